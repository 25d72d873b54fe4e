#pragma once
#include "vorel/IVersionCenter.h"

namespace Vorel {

// The version center's events, relayed unchanged in slot and arguments.
struct IResourceStorageEvent : IEvent {
  virtual void OnGetResourceSuccess(i32 taskId) = 0;                    // 1
  virtual void OnGetResourceFail(i32 taskId, u32 errorCode) = 0;        // 2
  virtual void OnProgressChanged(i32 taskId, u32 total, u32 done) = 0;  // 3
  virtual void OnUpdateSuccess() = 0;                                   // 4
  virtual void OnUpdateFail(u32 errorCode) = 0;                         // 5
};

// The host's front of the resource check road: everything goes to its own version center (280).
struct IResourceStorage : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = 276 };
  // 8: a task id, 0 when every file is current, -1 for a null list or no version center.
  virtual i32 GetResource(const VersionFileList* list, u32 p1, u32 p2) = 0;
  // 9: one file; -1 for a null or too long name.
  virtual i32 GetResource(const wchar_t* downloadType, const wchar_t* fileName, u32 p1, u32 priority, u32 p2) = 0;
  virtual i32 Stop(i32 taskId) = 0;                                                          // 10
  virtual i32 SetVersionControler(const wchar_t* downloadType, IVersionControler* controller) = 0;  // 11
  virtual void RemoveVersionControler(const wchar_t* downloadType) = 0;                      // 12
  virtual i32 EnableVersionCheck(const wchar_t* downloadType, i32 enabled) = 0;              // 13
  virtual void RegisterDownloader(const wchar_t* downloadType, IDownloadConfig* config) = 0;  // 14
  virtual void UnregisterDownloader(const wchar_t* downloadType) = 0;                        // 15
  virtual void SetUpdateValue(const wchar_t* name, u32 value) = 0;                           // 16
  virtual void RemoveUpdateValue(const wchar_t* name) = 0;                                   // 17
  virtual void SetDefaultProxy(const ProxyInfo* proxy) = 0;                                  // 18
  virtual void SetTotalBandWidth(u32 total) = 0;                                             // 19
  virtual i32 ResumeCachedUpdates() = 0;                                                     // 20
  virtual void SetPriority(i32 taskId, i32 priority) = 0;                                    // 21
  virtual i32 SetEngineParam(const EngineParam* params) = 0;                                 // 22
  virtual void SetRetryParam(u32 periodSeconds, u32 maxTimes) = 0;                           // 23
};

}  // namespace Vorel
