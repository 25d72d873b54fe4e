#include "framework/WindowMessageDispatcher.h"

#include <stdio.h>
#include <string.h>

namespace Vorel {

CWindowMessageDispatcher::CWindowMessageDispatcher() { memset(className_, 0, sizeof(className_)); }

i32 CWindowMessageDispatcher::CreateDispatchWindow(HWND* out, IWindowMessageDispatcherEvent* handler) {
  return CreateDispatchWindowEx(0, 0, nullptr, nullptr, out, handler);
}

i32 CWindowMessageDispatcher::CreateDispatchWindowEx(u32 style, u32 exStyle, HWND parent, const i32* rect,
                                                     HWND* out, IWindowMessageDispatcherEvent* handler) {
  if (out == nullptr || handler == nullptr) return 0;
  i32 box[4] = {0, 0, 0, 0};
  if (rect != nullptr) memcpy(box, rect, sizeof(box));
  _snwprintf(className_, 99, L"ClassName%d", static_cast<int>(GetTickCount()));
  HWND window = nullptr;
  if (RegisterWindowClass()) {
    window = CreateWindowExW(exStyle, className_, className_, style, box[0], box[1], box[2] - box[0],
                             box[3] - box[1], parent, nullptr, LibraryModule(), nullptr);
  }
  if (window == nullptr) {
    LogError(L"创建窗口失败");
    return 0;
  }
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  windows_[window] = handler;
  *out = window;
  return 1;
}

// The class is registered under this library's module so that finalisation can unregister it.
bool CWindowMessageDispatcher::RegisterWindowClass() {
  classesUsed_.insert(className_);
  WNDCLASSEXW existing;
  existing.cbSize = sizeof(existing);
  if (GetClassInfoExW(LibraryModule(), className_, &existing)) return true;
  WNDCLASSEXW wc;
  memset(&wc, 0, sizeof(wc));
  wc.cbSize = sizeof(wc);
  wc.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
  wc.lpfnWndProc = &CWindowMessageDispatcher::WindowProc;
  wc.hInstance = LibraryModule();
  wc.lpszClassName = className_;
  return RegisterClassExW(&wc) != 0;
}

// The handler may release the dispatcher: nothing here touches it after the call.
LRESULT CALLBACK CWindowMessageDispatcher::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<CWindowMessageDispatcher*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self != nullptr) {
    auto it = self->windows_.find(window);
    if (it != self->windows_.end() && it->second != nullptr) {
      LRESULT result = 0;
      if (it->second->OnWindowMessage(window, message, wParam, lParam, &result)) return result;
    }
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Windows first: a class with windows cannot be unregistered.
void CWindowMessageDispatcher::ComponentFinalize() {
  for (auto& entry : windows_) {
    // A handle destroyed by other means may since name someone else's window.
    if (!IsWindow(entry.first) || GetWindowLongPtrW(entry.first, GWLP_USERDATA) != reinterpret_cast<LONG_PTR>(this))
      continue;
    // A window of another thread survives DestroyWindow; it must not lead back here.
    SetWindowLongPtrW(entry.first, GWLP_USERDATA, 0);
    DestroyWindow(entry.first);
  }
  windows_.clear();
  for (const std::wstring& name : classesUsed_) UnregisterClassW(name.c_str(), LibraryModule());
  classesUsed_.clear();
}

VOREL_REGISTER_COMPONENT(CWindowMessageDispatcher);

}  // namespace Vorel
