#pragma once
#include "vorel/IComponent.h"
#include "vorel/IEvent.h"
#include "vorel/ITaskExecutor.h"

namespace Vorel {

// Add flags: start (or queue) at once, or store held until StartHeldTask / StartAllHeldTasks.
enum : u32 { kAddTaskStart = 1, kAddTaskHeld = 0xF0000000 };
// Priorities run from 2 to 8; the first of the bits 2, 4, 8 that is set names the class, and
// class 2 is served first.
enum : u32 { kTaskPriorityMin = 2, kTaskPriorityMax = 8, kTaskClassHigh = 2, kTaskClassNormal = 4, kTaskClassLow = 8 };
enum : i32 { kNoTaskId = -1 };
// The code of OnTaskFail for a task that no worker could run (multi-thread manager): none could
// be made or started while no other task was running to hand it over when done, or the worker's
// thread could not make its window.
enum : u32 { kTaskErrNoWorker = 0x2C000171 };

// Queues and runs tasks; every operation runs on the thread that created the manager.
struct ITaskManager : IComponent {
  virtual i32 AddTask(ITaskExecutor* task, u32 flags, u32 priority, ITaskExecutorEvent* sink) = 0;  // 8
  virtual void StartAllHeldTasks() = 0;                       // 9
  virtual void BeginShutdown() = 0;                           // 10
  virtual ITaskExecutor* RemoveTask(i32 taskId) = 0;          // 11: 0 for an unknown id
  virtual float GetTaskProgressRate(i32 taskId) = 0;          // 12: 0.0 unless running
  virtual i32 StartHeldTask(i32 taskId) = 0;                  // 13
  virtual void StopTask(i32 taskId) = 0;                      // 14
  virtual i32 CancelTask(i32 taskId) = 0;                     // 15
  virtual void SetPriority(i32 taskId, u32 priority) = 0;     // 16
  virtual void RaisePriorityBy(i32 taskId, i32 delta) = 0;    // 17
  virtual void AdvanceTask(i32 taskId, i32 places) = 0;       // 18
  virtual ITaskExecutor* GetTask(i32 taskId) = 0;             // 19
  // 20, 21: running, waiting class 2, 4, 8, held, stopped, each by ascending id.
  virtual ITaskExecutor* GetFirstTask() = 0;
  virtual ITaskExecutor* GetNextTask() = 0;
  virtual void SetMaxParallelTasks(i32 n) = 0;                // 22
  virtual i32 GetMaxParallelTasks() = 0;                      // 23
  virtual i32 NewTaskId() = 0;                                // 24
};

// Starts each task on the caller's own thread (component 274).
struct IActiveTaskManager : ITaskManager {
  enum : u32 { DefaultComponentID = 274 };
};

// Runs each task on a worker thread of its own pool and brings the results back to the creating
// thread (component 948). Its event sinks are stored and never called.
struct IMultiThreadTaskManager : ITaskManager, IEventProducer {
  enum : u32 { DefaultComponentID = 948 };
};

}  // namespace Vorel
