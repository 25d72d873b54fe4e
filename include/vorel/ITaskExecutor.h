#pragma once
#include "vorel/IComponent.h"
#include "vorel/IEvent.h"

namespace Vorel {

// Results of ITaskExecutor::Execute.
enum : i32 { kExecuteStarted = 1, kExecuteDone = 0, kExecuteFailed = -1 };

// Fired by a task on the thread that runs it.
struct ITaskExecutorEvent : IEvent {
  virtual void OnTaskSuccess(i32 taskId) = 0;                      // 1
  virtual void OnTaskFail(i32 taskId, u32 errorCode) = 0;          // 2: a 0x2C0001xx code
  virtual void OnProgressChanged(i32 taskId, u32 total, u32 done) = 0;  // 3: in the task's own unit
};

// One unit of work that runs by itself once started and reports its end by events. A task
// manager never owns or releases it.
struct ITaskExecutor : IComponent, IEventProducer {
  virtual i32 GetTaskID() = 0;           // 8
  virtual void SetTaskID(i32 id) = 0;    // 9: once, before anything else
  // 10: 1 started (the end comes as an event), 0 already complete, -1 failed with the code in the
  // thread's last error. On a worker thread the task fires OnTaskSuccess / OnTaskFail for 0 / -1
  // before it returns.
  virtual i32 Execute() = 0;
  virtual i32 Cancel() = 0;              // 11
  virtual i32 Stop() = 0;                // 12
  virtual i32 Suspend() = 0;             // 13: queued or held instead of started
  virtual i32 Resume() = 0;              // 14
  virtual i32 IsFinished() = 0;          // 15
  virtual float GetProgressRate() = 0;   // 16: 0.0 to 1.0
  virtual i32 Finalize() = 0;            // 17: on the thread that ran the task, after its end
};

}  // namespace Vorel
