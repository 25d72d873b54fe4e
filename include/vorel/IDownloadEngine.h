#pragma once
#include "vorel/DownloadRecords.h"
#include "vorel/IComponent.h"
#include "vorel/IDownloadConfig.h"
#include "vorel/IEvent.h"
#include "vorel/SocketTypes.h"

namespace Vorel {

// Codes the engine itself fires with OnDownloadError / OnUpdateFail; a file's own code and the
// update center's codes are passed on unchanged.
enum : u32 {
  kEngineErrNoRate = 0x2C000155,          // a peer-to-peer download stopped moving
  kEngineErrFillUpdate = 0x2C000166,      // an update record could not be filled
  kEngineErrResumeNotStarted = 0x2C00018D,  // a resumed group's update could not be started
  kEngineErrUpdateNotStarted = 0x2C00018F,  // the update of a finished download could not be started
};

// Results of the list Download besides a task id (1 or more).
enum : i32 { kDownloadNothingToDo = 0, kDownloadRefused = -1 };

// Fired on the thread that created the engine. List pointers are valid during the call only.
struct IDownloadAndUpdateEvent : IEvent {
  virtual void OnDownloadSuccess(i32 taskId, const DownloadFileList* files) = 0;   // 1
  virtual void OnDownloadError(i32 taskId, u32 errorCode) = 0;                    // 2
  // 3-6: sums in bytes over the task's files that have reported so far (each capped at
  // 0xFFFFFFFF); the rates are the peer-to-peer center's (KB/s), 0 for every other download. A
  // host may rely on these events coming before the task's end and never after it, and on
  // nothing more: total grows as each file's size arrives, so it is the list's whole size only
  // once every file has reported and done/total can fall meanwhile; a file restarted after a
  // failure takes its bytes out of both sums until it reports again, and a file that needed no
  // download may never be counted. A host that shows progress keeps its own highest figures and
  // counts finished lists by OnDownloadSuccess.
  virtual void OnProgressChanged(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) = 0;
  virtual void OnProgressVerify(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) = 0;
  virtual void OnProgressFixing(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) = 0;
  virtual void OnProgressUpdating(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) = 0;
  // 7, 8: only for updates resumed by ResumeCachedUpdates.
  virtual void OnUpdateSuccess(const DownloadFileList* files) = 0;
  virtual void OnUpdateFail(u32 errorCode, const DownloadFileList* files) = 0;
};

// The download service (component 148): one task per file list, reported through
// IDownloadAndUpdateEvent sinks added with the IEventProducer base. Every operation runs on the
// thread that created the engine, whose message loop must run.
struct IDownloadEngine : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = 148 };
  // 8: one file; a task id, or -1 (0xFFFFFFFF) when it could not be queued.
  virtual i32 Download(const wchar_t* downloadType, const wchar_t* fileName, u32 version, u32 timeOut,
                       u32 priority, u32 progressFlag) = 0;
  // 9: a task id (1 or more); 0 when everything was complete and needs no update (no event
  // follows); -1 when refused (no event follows).
  virtual i32 Download(const DownloadFileList* files, u32 timeOut, u32 progressFlag) = 0;
  virtual void SetTaskPriority(i32 taskId, i32 priority) = 0;                      // 10: 2 to 8
  virtual void AdvanceTask(i32 taskId, i32 places) = 0;                            // 11: -3 to 3
  virtual void RegisterDownloader(const wchar_t* downloadType, IDownloadConfig* config) = 0;  // 12
  virtual void UnregisterDownloader(const wchar_t* downloadType) = 0;             // 13
  virtual void SetUpdateValue(const wchar_t* name, u32 value) = 0;                 // 14
  virtual void RemoveUpdateValue(const wchar_t* name) = 0;                         // 15
  virtual void SetDefaultProxy(const ProxyInfo* proxy) = 0;                        // 16: tasks made later
  virtual void SetTotalBandWidth(u32 totalKbps) = 0;                               // 17
  virtual i32 Stop(i32 taskId) = 0;                                                // 18
  virtual i32 ResumeCachedUpdates() = 0;                                           // 19: 1, 0 or -1
  virtual i32 SetMaxDownloadTasks(i32 n) = 0;                                      // 20: 1 to 3
  virtual i32 SetMaxUpdateTasks(i32 n) = 0;                                        // 21: 1 to 3
  virtual void SetRetryParam(u32 periodInSeconds, u32 maxTimes) = 0;               // 22: tasks made later
  virtual i32 SetP2PSpeedLimit(u32 downloadKbps, u32 uploadKbps, i32 defer) = 0;   // 23
  virtual void EnableP2PSpeedLimit(i32 enable) = 0;                                // 24
  virtual void IsZRDownload(i32* out) = 0;                                         // 25: out untouched without a center
  virtual void TerminateP2PEngineProcess(i32 useComCenter) = 0;                    // 26
};

}  // namespace Vorel
