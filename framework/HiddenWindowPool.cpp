#include "framework/HiddenWindowPool.h"

namespace Vorel {
namespace HiddenWindowPool {
namespace {

// A download thread needs about five at once; more than that per thread is not kept.
enum { kPerThread = 8, kParked = 64 };

thread_local bool t_keeps = false;

struct Parked {
  HWND window;
  DWORD thread;
};

struct Pool {
  CRITICAL_SECTION lock;
  Parked parked[kParked];
  int count = 0;
  Pool() { InitializeCriticalSection(&lock); }
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

// A thread that ended took its windows with it; its entries only take room.
void DropDead(Pool& pool) {
  int kept = 0;
  for (int i = 0; i < pool.count; ++i) {
    if (IsWindow(pool.parked[i].window)) pool.parked[kept++] = pool.parked[i];
  }
  pool.count = kept;
}

// One of this thread's parked windows, taken out of the pool; null when it has none.
HWND TakeParked(DWORD thread) {
  Pool& pool = ThePool();
  HWND found = nullptr;
  EnterCriticalSection(&pool.lock);
  for (int i = pool.count - 1; i >= 0 && found == nullptr; --i) {
    if (pool.parked[i].thread != thread) continue;
    HWND window = pool.parked[i].window;
    pool.parked[i] = pool.parked[--pool.count];
    // A thread id can come back with a new thread: the window must still be this thread's.
    if (IsWindow(window) && GetWindowThreadProcessId(window, nullptr) == thread) found = window;
  }
  LeaveCriticalSection(&pool.lock);
  return found;
}

bool Park(HWND window, DWORD thread) {
  Pool& pool = ThePool();
  bool parked = false;
  EnterCriticalSection(&pool.lock);
  int mine = 0;
  for (int i = 0; i < pool.count; ++i) mine += pool.parked[i].thread == thread ? 1 : 0;
  if (pool.count == kParked) DropDead(pool);
  if (mine < kPerThread && pool.count < kParked) {
    pool.parked[pool.count++] = Parked{window, thread};
    parked = true;
  }
  LeaveCriticalSection(&pool.lock);
  return parked;
}

}  // namespace

void KeepOnThisThread() { t_keeps = true; }

HWND Take(const wchar_t* title, WNDPROC proc, void* owner, WNDPROC* previous) {
  HWND window = TakeParked(GetCurrentThreadId());
  if (window != nullptr) {
    if (title != nullptr && title[0] != L'\0') SetWindowTextW(window, title);
  } else {
    window = CreateWindowExW(0, L"static", title, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                             nullptr, nullptr, nullptr);
    if (window == nullptr) return nullptr;
  }
  *previous = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc)));
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
  return window;
}

void GiveBack(HWND* window, WNDPROC previous, UINT_PTR timer) {
  HWND w = *window;
  *window = nullptr;
  if (w == nullptr) return;
  SetWindowLongPtrW(w, GWLP_USERDATA, 0);
  if (timer != 0) KillTimer(w, timer);
  DWORD thread = GetCurrentThreadId();
  bool own = GetWindowThreadProcessId(w, nullptr) == thread;
  bool keep = own && t_keeps;
  if (own) {
    MSG msg;
    while (PeekMessageW(&msg, w, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  if (previous != nullptr) SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
  // Untitled, so that a search by title finds only windows in use.
  if (keep && SetWindowTextW(w, L"") && Park(w, thread)) return;
  DestroyWindow(w);
}

}  // namespace HiddenWindowPool
}  // namespace Vorel
