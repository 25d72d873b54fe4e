#pragma once
#include "vorel/IComponent.h"
#include "vorel/IDownloadConfig.h"
#include "vorel/IEvent.h"
#include "vorel/IVersionControler.h"
#include "vorel/IVersionReader.h"
#include "vorel/SocketTypes.h"

namespace Vorel {

struct EngineParam {
  u32 MaxDownloadTasks;    // 1 to 3
  u32 MaxUpdateTasks;      // 1 to 3
  i32 ReloadVersionFiles;  // every controller loads its update file again
};

// Fired on the thread that created the version center. Progress keeps the engine's order.
struct IVersionCenterEvent : IEvent {
  virtual void OnGetResourceSuccess(i32 taskId) = 0;                      // 1: downloaded, updated, recorded
  virtual void OnDownloadFail(i32 taskId, u32 errorCode) = 0;             // 2
  virtual void OnProgressChanged(i32 taskId, u32 total, u32 done) = 0;    // 3
  virtual void OnUpdateSuccess() = 0;                                     // 4: resumed updates
  virtual void OnUpdateFail(u32 errorCode) = 0;                           // 5: resumed updates
};

// Joins the version files to the download engine (148): non-current files are downloaded, and
// their offered versions recorded once they are in place.
struct IVersionCenter : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = 280 };
  virtual i32 SetEngineParam(const EngineParam* params) = 0;                                 // 8
  // 9: the caller keeps the controller alive while it is set.
  virtual i32 SetVersionControler(const wchar_t* downloadType, IVersionControler* controller) = 0;
  virtual void RemoveVersionControler(const wchar_t* downloadType) = 0;                      // 10
  virtual i32 EnableVersionCheck(const wchar_t* downloadType, i32 enabled) = 0;              // 11
  // 12: a task id, 0 when every file is current (no event), below 0 on failure.
  virtual i32 CheckAndCreateResourceForDownload(const VersionFileList* list, u32 p1, u32 p2) = 0;
  virtual void SetPriority(i32 taskId, i32 priority) = 0;                                    // 13
  virtual void RegisterDownloader(const wchar_t* downloadType, IDownloadConfig* config) = 0;  // 14
  virtual void UnregisterDownloader(const wchar_t* downloadType) = 0;                        // 15
  virtual void SetDefaultProxy(const ProxyInfo* proxy) = 0;                                  // 16
  virtual void SetTotalBandWidth(u32 total) = 0;                                             // 17
  virtual i32 Stop(i32 taskId) = 0;                                                          // 18
  virtual void SetUpdateValue(const wchar_t* name, u32 value) = 0;                           // 19
  virtual void RemoveUpdateValue(const wchar_t* name) = 0;                                   // 20
  virtual i32 IsFileVersionCurrent(const wchar_t* downloadType, const wchar_t* fileName) = 0;  // 21
  virtual i32 ResumeCachedUpdates() = 0;                                                     // 22
  virtual void SetRetryParam(u32 periodSeconds, u32 maxTimes) = 0;                           // 23
};

}  // namespace Vorel
