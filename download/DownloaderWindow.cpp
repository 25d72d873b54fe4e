/*
 * Provides a re-entrant lock with a time limit, and a hidden window tied to an owner object. lock_
 * is held just briefly to guard owner_ and depth_, while waiters sleep on freed_ until the depth
 * falls to 0. The window functions form a pair: the procedure returned in *previous has to be
 * handed back on destruction, on the thread that made the window.
 */
#include "download/DownloaderWindow.h"

namespace Vorel {

bool TimedLock::Acquire(u32 waitMs) {
  const DWORD self = GetCurrentThreadId(), start = GetTickCount();
  AcquireSRWLockExclusive(&lock_);
  bool owned = true;
  while (depth_ != 0 && owner_ != self) {
    // Unsigned subtraction stays right when the tick count wraps. Waking early just repeats the
    // test: of 500 ms with 120 spent, 380 are left to sleep.
    DWORD spent = GetTickCount() - start;
    if (waitMs != INFINITE && spent >= waitMs) {
      owned = false;
      break;
    }
    SleepConditionVariableSRW(&freed_, &lock_, waitMs == INFINITE ? INFINITE : waitMs - spent, 0);
  }
  if (owned) {
    owner_ = self;
    ++depth_;
  }
  ReleaseSRWLockExclusive(&lock_);
  return owned;
}

void TimedLock::Release() {
  AcquireSRWLockExclusive(&lock_);
  // A call by a thread that does not own the lock changes nothing.
  bool freed = depth_ != 0 && owner_ == GetCurrentThreadId() && --depth_ == 0;
  if (freed) owner_ = 0;
  ReleaseSRWLockExclusive(&lock_);
  if (freed) WakeAllConditionVariable(&freed_);
}

TimedMutexGuard::TimedMutexGuard(TimedLock& lock, u32 waitMs) : lock_(lock), owned_(lock.Acquire(waitMs)) {}

TimedMutexGuard::~TimedMutexGuard() {
  if (owned_) lock_.Release();
}

HWND CreateOwnedStaticWindow(const wchar_t* title, WNDPROC proc, void* owner, WNDPROC* previous) {
  HWND window = CreateWindowExW(0, L"static", title, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                nullptr, nullptr, nullptr, nullptr);
  if (window != nullptr) {
    *previous = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc)));
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
  }
  return window;
}

void DestroyOwnedStaticWindow(HWND* window, WNDPROC previous) {
  if (*window == nullptr) return;
  // Cleared first, so a message delivered while the queue is being emptied finds no owner.
  SetWindowLongPtrW(*window, GWLP_USERDATA, 0);
  MSG msg;
  while (PeekMessageW(&msg, *window, 0, 0, PM_REMOVE)) {
  }
  SetWindowLongPtrW(*window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
  DestroyWindow(*window);
  *window = nullptr;
}

}  // namespace Vorel
