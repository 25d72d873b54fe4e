#pragma once
#include "vorel/IComponent.h"
#include "vorel/IEvent.h"

namespace Vorel {

struct IWinTimerEvent : IEvent {
  virtual void OnWinTimer(u32 timerId, u32 param) = 0;  // 1
};

// Numbered window timers on one hidden window shared by the whole library (component 795).
struct IWinTimer : IComponent {
  enum : u32 { DefaultComponentID = 795 };
  virtual i32 ResetWinTimer(u32 timerId, u32 ms) = 0;                     // 8
  virtual u32 SetWinTimer(u32 ms, u32 param, IWinTimerEvent* sink) = 0;  // 9: the timer id, or 0
  virtual i32 KillWinTimer(u32 timerId) = 0;                              // 10
  virtual void KillAllWinTimers() = 0;                                   // 11
};

}  // namespace Vorel
