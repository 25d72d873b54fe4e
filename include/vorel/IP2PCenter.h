#pragma once
#include <stddef.h>

#include "vorel/IComponent.h"
#include "vorel/IDownloadConfig.h"
#include "vorel/IEvent.h"
#include "vorel/SocketTypes.h"

namespace Vorel {

enum : i32 { kP2PUrlChars = 260, kP2PSavePathChars = 260, kP2PNoTask = -1 };

// Failure codes of a peer-to-peer task (OnTaskFail), mapped from the outside engines' results.
enum : u32 {
  kP2PErrTimeout = 0x2C000155,
  kP2PErrCreateFile = 0x2C00015B,
  kP2PErrDiskSpace = 0x2C00015C,
  kP2PErrFolder = 0x2C00015D,
  kP2PErrFailed = 0x2C000167,
  kP2PErrEngine3 = 0x2C000174,
  kP2PErrEngine6 = 0x2C000175,  // engine error 6 before any other code was mapped
  kP2PErrEngine12 = 0x2C000176,
  kP2PErrEngine13 = 0x2C000177,
  kP2PErrEngine14 = 0x2C000178,
};

// One peer-to-peer download handed to IP2PCenter::Download.
struct P2PDownloadRequest {
  wchar_t Url[kP2PUrlChars];            // non-empty
  wchar_t SavePath[kP2PSavePathChars];  // non-empty; relative to the host executable's folder
  u32 BandWidth;                        // KB/s, 0 for none
  u32 UploadBandWidth;                  // KB/s, 0 for none
  u32 TimeOut;                          // seconds; not read by the centers
  Vorel::P2PParam P2PParam;
};

static_assert(offsetof(P2PDownloadRequest, SavePath) == 520 && offsetof(P2PDownloadRequest, BandWidth) == 1040 &&
                  offsetof(P2PDownloadRequest, UploadBandWidth) == 1044 &&
                  offsetof(P2PDownloadRequest, TimeOut) == 1048 && offsetof(P2PDownloadRequest, P2PParam) == 1052 &&
                  sizeof(P2PDownloadRequest) == 4348,
              "P2PDownloadRequest layout");

// Fired on the thread that created the center. Sizes in bytes, rates in bytes per second.
struct IP2PCenterEvent : IEvent {
  virtual void OnTaskSuccess(i32 taskId) = 0;                  // 1: the task is already gone
  virtual void OnTaskFail(i32 taskId, u32 errorCode) = 0;      // 2: a kP2PErr* code; already gone
  virtual void OnProgressChanged(i32 taskId, i32 fileSize, u32 downloadedSize, u32 rate1, u32 rate2) = 0;   // 3
  virtual void OnProgressVerify(i32 taskId, i32 fileSize, u32 downloadedSize, u32 rate1, u32 rate2) = 0;    // 4
  virtual void OnProgressFixing(i32 taskId, i32 fileSize, u32 downloadedSize, u32 rate1, u32 rate2) = 0;    // 5
  virtual void OnProgressUpdating(i32 taskId, i32 fileSize, u32 downloadedSize, u32 rate1, u32 rate2) = 0;  // 6
};

// Downloads single files through an outside peer-to-peer engine (components 945 and 1434). Lives
// on the thread that created it, which must pump messages.
struct IP2PCenter : IComponent, IEventProducer {
  // 8: the engine's task id, -1 on failure, 0 for a file that is already complete.
  virtual i32 Download(P2PDownloadRequest* request) = 0;
  virtual i32 StopTask(i32 taskId) = 0;                                       // 9
  virtual i32 DeleteTask(i32 taskId) = 0;                                     // 10
  virtual i32 ApplySpeedLimit(i32 taskId, u32 kbps) = 0;                      // 11
  virtual i32 SetTaskSpeedLimit(i32 taskId, u32 kbps) = 0;                    // 12
  virtual i32 SetSpeedLimit(u32 downloadKbps, u32 uploadKbps, i32 defer) = 0;  // 13
  virtual i32 SetTaskOption(i32 taskId, u32 value) = 0;                       // 14
  virtual i32 SetProxy(ProxyInfo* proxy) = 0;                                 // 15
  virtual void EnableSpeedLimit(i32 enable) = 0;                              // 16
  virtual void IsZRDownload(i32* out) = 0;                                    // 17
  virtual i32 LoadP2PModule() = 0;                                            // 18
  virtual i32 ReleaseP2PModule() = 0;                                         // 19
  virtual void SetClientType(i32 type) = 0;                                   // 20
};

// Component ids of the two centers: the COM-engine one, the default, and the engine-library one.
enum : u32 { kP2PCenterComId = 945, kP2PCenterVorelDLId = 1434 };

}  // namespace Vorel
