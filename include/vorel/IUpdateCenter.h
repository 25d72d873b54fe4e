#pragma once
#include "vorel/DownloadRecords.h"
#include "vorel/IComponent.h"
#include "vorel/IEvent.h"

namespace Vorel {

// Fired on the thread that owns the update center; taskId is CreateUpdateTask's result.
struct IUpdateCenterEvent : IEvent {
  virtual void OnUpdateSuccess(i32 taskId) = 0;                  // 1
  virtual void OnUpdateFail(i32 taskId, u32 errorCode) = 0;      // 2: 0x2C000181 to 0x2C000190
};

// Turns a finished download into an update task (component 941).
struct IUpdateCenter : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = 941 };
  // 8: an update task id (1 or more) whose end comes as an event; 0 when there was no command to
  // run (no event follows); -1 on failure.
  virtual i32 CreateUpdateTask(const UpdateTaskInfo* info) = 0;
  virtual void SetValue(const wchar_t* name, u32 value) = 0;     // 9: null name or 0 ignored
  virtual void RemoveValue(const wchar_t* name) = 0;             // 10
  virtual i32 SetMaxUpdateTasks(i32 n) = 0;                      // 11: 1 to 3
};

}  // namespace Vorel
