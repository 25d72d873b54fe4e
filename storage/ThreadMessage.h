/*
 * Brings a worker's completion to the thread that owns an object. The worker posts
 * kThreadDoneMessage to MessageWindow(), the owner's message loop dispatches it to WindowProc, and
 * that finds the object through the window's user data and calls OnThreadMessage. The owning
 * thread must therefore pump messages, and must also destroy the object itself, since
 * DestroyWindow works only on the thread that created the window.
 */
#pragma once
#include <windows.h>

#include "framework/ComponentRegistry.h"

namespace Vorel {

enum : UINT { kThreadDoneMessage = 2024 };

// A hidden window of the constructing thread that hands one posted message to its owner, so
// that a worker's completion is delivered on the owner's thread.
template <class C>
class TThreadMessage {
 public:
  TThreadMessage() {
    if (window_ != nullptr) return;
    window_ = CreateWindowExW(0, L"Static", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, LibraryModule(), nullptr);
    if (window_ == nullptr) return;
    previousProc_ = SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WindowProc));
    previousData_ = SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  virtual ~TThreadMessage() {
    if (window_ == nullptr) return;
    // The old procedure comes back before DestroyWindow, so that messages sent during destruction
    // go to the Static control and not through this half-destroyed object.
    SetWindowLongPtrW(window_, GWLP_WNDPROC, previousProc_);
    SetWindowLongPtrW(window_, GWLP_USERDATA, previousData_);
    DestroyWindow(window_);
    window_ = nullptr;
  }
  TThreadMessage(const TThreadMessage&) = delete;
  TThreadMessage& operator=(const TThreadMessage&) = delete;

  virtual LRESULT OnThreadMessage(WPARAM wParam, LPARAM lParam) = 0;

 protected:
  HWND MessageWindow() const { return window_; }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    TThreadMessage* self = reinterpret_cast<TThreadMessage*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == kThreadDoneMessage && self != nullptr) self->OnThreadMessage(wParam, lParam);
    return 1;
  }

  HWND window_ = nullptr;
  LONG_PTR previousProc_ = 0;
  LONG_PTR previousData_ = 0;
};

}  // namespace Vorel
