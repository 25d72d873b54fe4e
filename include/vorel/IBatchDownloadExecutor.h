#pragma once
#include "vorel/IDownloadConfig.h"
#include "vorel/IEvent.h"
#include "vorel/IP2PCenter.h"
#include "vorel/ITaskExecutor.h"
#include "vorel/ITaskManager.h"
#include "vorel/SocketTypes.h"

namespace Vorel {

enum : u32 { kBatchMaxItems = 20 };

// Codes of OnBatchFail besides a file's own last failure code.
enum : u32 {
  kBatchErrMoveFailed = 0x2C00015E,     // a finished file could not be moved into place
  kBatchErrRestartFailed = 0x2C000167,  // a failed file could not be started again
};

// Fired on the executor's thread (the host's) under the executor's own task id. Totals are the
// sums over the batch's started files, in bytes; rates come from the peer-to-peer center, else 0.
struct IBatchDownloadExecutorEvent : IEvent {
  virtual void OnBatchSuccess(i32 taskId) = 0;                  // 1: every file is in place
  virtual void OnBatchFail(i32 taskId, u32 errorCode) = 0;      // 2
  virtual void OnProgressChanged(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) = 0;   // 3
  virtual void OnProgressVerify(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) = 0;    // 4
  virtual void OnProgressFixing(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) = 0;    // 5
  virtual void OnProgressUpdating(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) = 0;  // 6
};

// Downloads the files of one task as one unit, each through its own downloader on a multi-thread
// task manager or through the peer-to-peer center, then moves them into place (component 139).
struct IBatchDownloadExecutor : ITaskExecutor {
  enum : u32 { DefaultComponentID = 139 };
  // 18: 0 for a null config, a 21st item or a failing getter.
  virtual i32 AddDownloadItem(IDownloadConfig* config, u32 downloaderId, u32 priority, u32 version, u32 timeOut,
                              u32 progressFlag) = 0;
  virtual void SetPriority(i32 priority) = 0;                          // 19: 2 to 8
  virtual void AdvanceTask(i32 places) = 0;                            // 20: -3 to 3
  virtual i32 SetMultiThreadTaskManager(ITaskManager* manager) = 0;    // 21: not owned
  virtual void SetP2PCenter(IP2PCenter* center) = 0;                   // 22: not owned; null allowed
  virtual i32 SetBandWidth(i32 kbps) = 0;                              // 23: always 0
  virtual void SetProxy(const ProxyInfo* proxy) = 0;                   // 24: for items added afterwards
  virtual void SetRetryParam(u32 dwPeriodInSecond, u32 dwMaxTimes) = 0;  // 25
};

}  // namespace Vorel
