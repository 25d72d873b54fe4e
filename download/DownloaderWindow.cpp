#include "download/DownloaderWindow.h"

namespace Vorel {

TimedMutexGuard::TimedMutexGuard(HANDLE mutex, u32 waitMs)
    : mutex_(mutex), owned_(mutex != nullptr && WaitForSingleObject(mutex, waitMs) == WAIT_OBJECT_0) {}

TimedMutexGuard::~TimedMutexGuard() {
  if (owned_) ReleaseMutex(mutex_);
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
  SetWindowLongPtrW(*window, GWLP_USERDATA, 0);
  MSG msg;
  while (PeekMessageW(&msg, *window, 0, 0, PM_REMOVE)) {
  }
  SetWindowLongPtrW(*window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
  DestroyWindow(*window);
  *window = nullptr;
}

}  // namespace Vorel
