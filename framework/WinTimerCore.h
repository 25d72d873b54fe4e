#pragma once
#include <map>

#include "framework/EventImpl.h"
#include "framework/VorelPtr.h"
#include "vorel/IWinTimer.h"
#include "vorel/IWindowMessageDispatcher.h"

namespace Vorel {

// The hidden window and the timer table shared by every window timer of the library. The
// window belongs to the thread of the first arming; no lock is taken.
class CWinTimerCore : public TVorel<CWinTimerCore>, public IEventImpl<IWindowMessageDispatcherEvent, 1> {
 public:
  CWinTimerCore() = default;
  ~CWinTimerCore() override;

  u32 SetWinTimer(const void* owner, u32 ms, u32 param, IWinTimerEvent* sink);
  i32 ResetWinTimer(const void* owner, u32 timerId, u32 ms);
  i32 KillWinTimer(const void* owner, u32 timerId);
  void KillAllWinTimers(const void* owner);
  // The owner is finalised: its timers go, and the window too when no owner is left.
  void Finalize(const void* owner);

  i32 OnWindowMessage(HWND window, u32 message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

 private:
  struct Entry {
    u32 param;
    IWinTimerEvent* sink;
  };
  typedef std::map<u32, Entry> OwnerTimers;

  bool EnsureWindow();
  OwnerTimers* Find(const void* owner);

  HWND window_ = nullptr;
  u32 nextId_ = 1;
  IWindowMessageDispatcher* dispatcher_ = nullptr;
  std::map<const void*, OwnerTimers> timers_;
};

CWinTimerCore& WinTimerCore();

}  // namespace Vorel
