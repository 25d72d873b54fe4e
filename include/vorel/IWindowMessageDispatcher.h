#pragma once
#include <windows.h>

#include "vorel/IComponent.h"
#include "vorel/IEvent.h"

namespace Vorel {

// The handler of one dispatcher window; called on the window's thread.
struct IWindowMessageDispatcherEvent : IEvent {
  // Non-zero when the handler took the message and wrote *result.
  virtual i32 OnWindowMessage(HWND window, u32 message, WPARAM wParam, LPARAM lParam, LRESULT* result) = 0;  // 1
};

// Creates windows on the calling thread whose messages go to a handler object (component 33).
struct IWindowMessageDispatcher : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = 33 };
  virtual i32 CreateDispatchWindow(HWND* out, IWindowMessageDispatcherEvent* handler) = 0;  // 8
  // rect: left, top, right, bottom; may be null.
  virtual i32 CreateDispatchWindowEx(u32 style, u32 exStyle, HWND parent, const i32* rect, HWND* out,
                                     IWindowMessageDispatcherEvent* handler) = 0;  // 9
};

}  // namespace Vorel
