#pragma once
#include <stddef.h>
#include <windows.h>

#include "vorel/IComponent.h"

namespace Vorel {

// The record the engine's Init takes: 828 bytes, little-endian.
struct VorelDownloaderInitRecord {
  u32 businessId;  // DownloadComponent\P2PBusinessID of the update configuration, 0 when absent
  u32 one;         // always kVorelInitRecordOne
  u8 reserved[820];  // all zero
};
enum : u32 { kVorelInitRecordOne = 1 };
static_assert(sizeof(VorelDownloaderInitRecord) == 828 && offsetof(VorelDownloaderInitRecord, one) == 4 &&
                  offsetof(VorelDownloaderInitRecord, reserved) == 8,
              "VorelDownloaderInitRecord layout");

// The engine's progress information handed to OnDownloadTaskProgress: 12 bytes, read only.
struct VorelDownloadProgressInfo {
  u32 downloadedBytes;
  u32 fileSize;
  u32 speedKBps;
};
static_assert(sizeof(VorelDownloadProgressInfo) == 12, "VorelDownloadProgressInfo layout");

// The engine's callback interface; the peer-to-peer center implements it. The engine calls it
// from threads of its own.
struct IDownloadCallBack {
  // 0: a state report (2 started, 3 downloading, 4 finished, 5 failed, 7 repairing, 101 size
  // known); info may be null.
  virtual void OnDownloadTaskProgress(i32 taskId, i32 state, const VorelDownloadProgressInfo* info) = 0;
  virtual void OnDownloadTaskFail(i32 taskId, i32 error) = 0;  // 1: the engine's error number
  virtual void OnSwitchToZRDownload(i32 unused) = 0;          // 2

 protected:
  ~IDownloadCallBack() = default;
};

// The outside peer-to-peer engine object of "VorelDL.dll", reached through its table of virtual
// operations only (it is no component). Positions 2 and 9 are not called by this library.
struct IVorelDownloader {
  virtual i32 Init(const VorelDownloaderInitRecord* record) = 0;                 // 0
  virtual void SetCallback(IDownloadCallBack* callback) = 0;                     // 1: null to forget it
  virtual i32 EngineOperation2() = 0;                                            // 2
  virtual i32 CreateTask(const char* utf8Url, const char* utf8SavePath) = 0;     // 3: task id, -1 on failure
  virtual i32 StartTask(i32 taskId) = 0;                                         // 4
  virtual i32 StopTask(i32 taskId) = 0;                                          // 5
  virtual i32 DeleteTask(i32 taskId) = 0;                                        // 6
  virtual i32 SetDownloadMode(i32 mode) = 0;                                     // 7: 1 or 2
  virtual i32 SetSpeedLimit(i32 zero, u32 kbps) = 0;                             // 8: first argument always 0
  virtual i32 EngineOperation9() = 0;                                            // 9
  virtual i32 Uninit() = 0;                                                      // 10
  virtual void Exit() = 0;                                                       // 11
};

// Ordinal 1 of "VorelDL.dll", called without arguments.
typedef IVorelDownloader* (*CreateVorelDownloaderFn)();
enum : u32 { kVorelCreateDownloaderOrdinal = 1, kVorelDownloadModeDefault = 1 };

// The process's one connection to the peer-to-peer engine library: a per-user copy of the engine
// files made when it is created, the library loaded and the engine initialised on first demand,
// shut down and unloaded once (component 1435, a singleton).
struct IVorelDLManager : IComponent {
  enum : u32 { DefaultComponentID = 1435 };
  virtual HMODULE GetModule() = 0;                 // 8: loads on demand; null when not loaded
  virtual IVorelDownloader* GetDownloader() = 0;   // 9: loads on demand; null when none
  // 10: shuts the engine down and unloads the library; later Get* calls load it again. The
  // only way the engine is ended: a user of the handles never calls Exit or frees it itself.
  virtual void ReleaseVorelDL() = 0;
};

}  // namespace Vorel
