#pragma once
#include "vorel/IComponent.h"
#include "vorel/IEvent.h"

namespace Vorel {

// The client of a worker thread; every callback runs on the worker thread.
struct IThreadEvent : IEvent {
  virtual void OnThreadEntry() = 0;  // 1
  virtual i32 Run() = 0;             // 2: non-zero to continue, 0 to end
  virtual void OnThreadExit() = 0;   // 3
};

// One background thread (component 132) with a cooperative stop.
struct IThreadObject : IComponent {
  enum : u32 { DefaultComponentID = 132 };
  virtual u32 GetThreadId() = 0;                                // 8
  virtual i32 Resume() = 0;                                     // 9
  virtual i32 Suspend() = 0;                                    // 10
  virtual i32 WaitForStop(u32 ms) = 0;                          // 11: 1 when no stop came within ms
  virtual i32 Stop(u32 ms) = 0;                                 // 12: 0xFFFFFFFF waits without limit
  virtual i32 Start(IThreadEvent* runnable, i32 startSuspended) = 0;  // 13
  virtual i32 GetPriority() = 0;                                // 14
  virtual i32 SetPriority(i32 priority) = 0;                    // 15
};

}  // namespace Vorel
