#pragma once
#include "vorel/ClientUpdateRecords.h"
#include "vorel/IComponent.h"
#include "vorel/IDownloadStep.h"
#include "vorel/IEvent.h"

namespace Vorel {

enum : u32 { kTaskStrategyAdviseId = 1229, kTaskStrategyForcedSilentId = 1355 };

// Codes a task strategy reports besides its steps' own.
enum : u32 {
  kTaskErrDeclined = 0x2C0001A2,    // the host answered no to OnTaskAskUser
  kTaskErrNoStep = 0x2C00016B,      // a download or update client step could not be created
  kTaskErrCannotStart = 0x2C00019C, // a task list or a task that cannot start
  kTaskErrNotice = 0x2C0001A1,      // shown as a notice, ends nothing
};

// Fired on the thread that created the strategy; arguments by value. A receiver may release the
// strategy inside OnTaskSuccess.
struct ITaskStrategyEvent : IEvent {
  virtual void OnTaskSuccess() = 0;                                                          // 1
  virtual void OnTaskFail(u32 code, u32 uiHandle, u32 installProcess, const wchar_t* text) = 0;  // 2
  virtual void OnTaskStarted() = 0;                                                          // 3
  virtual void OnStrategyLiveUpdateInfo(stFreshUIData* data) = 0;                            // 4
  virtual void OnTaskFileName(const wchar_t* text) = 0;                                      // 5
  // *choice is 1 before the event; the answer is read when it returns (0 = no).
  virtual void OnTaskAskUser(u32 appId, i32* choice) = 0;                                    // 6
  virtual void OnTaskDownloadFinished() = 0;                                                 // 7
  virtual void OnTaskSizeNotice(u32 first, u32 second, u32 third) = 0;                       // 8
};

// Decides how the packages of one task are downloaded and installed, and how the user is asked.
struct ITaskStrategy : IComponent, IEventProducer {
  // FALSE for an empty list (nothing fired); TRUE otherwise, also when the task failed at once.
  virtual i32 StartTaskStrategy(const VECPACKAGESINFO* packages) = 0;  // 8
  virtual i32 StartUpdateClient() = 0;                                 // 9
  virtual i32 IsZRDownload(i32* out) = 0;                              // 10
  virtual i32 GetCurrentFileName(wchar_t* buffer, i32 length) = 0;     // 11
  virtual void BuildPackageUrl(PackageCheckReport* report) = 0;        // 12
  virtual void* GetStrategyData() = 0;                                 // 13
};

}  // namespace Vorel
