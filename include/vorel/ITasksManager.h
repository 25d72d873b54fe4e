/*
 * Declares both sides of a task run: the calls an owner makes and the events it gets back. The
 * owner listens through the IEventProducer base, hands over a proxy and the task list, and hears
 * of progress, questions and the end through ITasksManagerEvent. The number after each method is
 * its position in the virtual table, so callers built against this header depend on the
 * declaration order.
 */
#pragma once
#include "vorel/ClientUpdateRecords.h"
#include "vorel/IComponent.h"
#include "vorel/IEvent.h"
#include "vorel/ITaskStrategy.h"
#include "vorel/SocketTypes.h"

namespace Vorel {

enum : u32 { kTasksManagerId = 1210 };

struct ITasksManagerEvent : IEvent {
  virtual void OnTasksAllSuccess(i32 showNotice) = 0;                                        // 1
  virtual void OnTasksFail(u32 code, i32 showNotice, u32 uiHandle, u32 installProcess,
                           const wchar_t* text) = 0;                                         // 2
  virtual void OnTasksStarted() = 0;                                                         // 3
  virtual void OnForeGroundTaskSuccess() = 0;                                                // 4
  virtual void OnTasksFileName(const wchar_t* text) = 0;                                     // 5
  virtual void OnTasksManagerLiveUpdateInfo(stFreshUIData* data) = 0;                        // 6
  // The method returns nothing, so the handler's answer travels through *choice and has to be
  // written before the handler returns.
  virtual void OnTasksAskUser(u32 appId, i32* choice) = 0;                                   // 7
  virtual void OnTasksDownloadFinished() = 0;                                                // 8
  virtual void OnTasksSizeNotice(u32 first, u32 second, u32 third) = 0;                      // 9
};

// Runs the tasks of one branch one after another, each through the strategy the update
// configuration names for its strategy number (component 1210).
struct ITasksManager : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = kTasksManagerId };
  virtual i32 StartTasksManager(const VECTASKSPACKAGESINFO* tasks) = 0;  // 8
  virtual void SetProxy(const ProxyInfo* proxy) = 0;                     // 9
  virtual i32 StartUpdateClient() = 0;                                   // 10
  // "a.b.c.d;" per package; size in bytes.
  virtual void GetPackageVersions(wchar_t* buffer, i32 bytes) = 0;       // 11
  virtual i32 IsZRDownload(i32* out) = 0;                                // 12
  virtual i32 GetCurrentFileName(wchar_t* buffer, i32 length) = 0;       // 13
  virtual void BuildPackageUrl(PackageCheckReport* report) = 0;          // 14
  // Untyped: the caller must know the concrete type before casting, as the signature does not tell
  // which strategy the data belongs to.
  virtual void* GetStrategyData() = 0;                                   // 15
};

}  // namespace Vorel
