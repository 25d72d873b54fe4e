/*
 * Pairs each kind of thread timer with its own callback interface. The param given when arming
 * comes back in the callback, so one sink can serve several timers. The arming thread must keep
 * pumping messages.
 */
#pragma once
#include "vorel/IComponent.h"
#include "vorel/IEvent.h"

namespace Vorel {

struct IIntervalEvent : IEvent {
  virtual void OnInterval(u32 param) = 0;  // 1
};

struct ITimeoutEvent : IEvent {
  virtual void OnTimeout(u32 param) = 0;  // 1
};

// Repeating thread timer (component 50); fires on the arming thread's message loop.
struct IInterval : IComponent {
  enum : u32 { DefaultComponentID = 50 };
  virtual i32 SetInterval(u32 ms, IIntervalEvent* sink, u32 param, u32 reserved, IComponent* creator) = 0;  // 8
  virtual void ClearInterval() = 0;                                                                       // 9
};

// One-shot thread timer (component 51).
struct ITimeout : IComponent {
  enum : u32 { DefaultComponentID = 51 };
  // Unlike SetInterval there is no reserved argument, so creator comes fourth here and fifth
  // there.
  virtual i32 SetTimeout(u32 ms, ITimeoutEvent* sink, u32 param, IComponent* creator) = 0;  // 8
  virtual void ClearTimeout() = 0;                                                         // 9
};

}  // namespace Vorel
