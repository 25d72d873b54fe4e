/*
 * Declares the component that creates windows of its own classes and routes their messages to one
 * handler per window, keeping windows and class names until finalisation.
 */
#pragma once
#include <map>
#include <set>
#include <string>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/LogClient.h"
#include "vorel/IWindowMessageDispatcher.h"

namespace Vorel {

class CWindowMessageDispatcher
    : public IEventProducerImpl<IWindowMessageDispatcherEvent,
                                TComponentImpl<IWindowMessageDispatcher, CWindowMessageDispatcher, 33, 1, 0>>,
      public TLogHelp<CWindowMessageDispatcher, 33> {
 public:
  CWindowMessageDispatcher();

  i32 CreateDispatchWindow(HWND* out, IWindowMessageDispatcherEvent* handler) override;
  i32 CreateDispatchWindowEx(u32 style, u32 exStyle, HWND parent, const i32* rect, HWND* out,
                             IWindowMessageDispatcherEvent* handler) override;
  void ComponentFinalize() override;

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  bool RegisterWindowClass();

  std::map<HWND, IWindowMessageDispatcherEvent*> windows_;
  // Name of the latest class only; at most 99 characters are written, so the zero set by the
  // constructor still ends it.
  wchar_t className_[100];
  // Filled before registration is tried, one name per distinct class.
  std::set<std::wstring> classesUsed_;
};

}  // namespace Vorel
