#pragma once
#include <stddef.h>

#include "vorel/IDownloadConfig.h"
#include "vorel/IHttpProtocolHandler.h"
#include "vorel/ITaskExecutor.h"
#include "vorel/SocketTypes.h"

namespace Vorel {

enum : u32 { kDownloaderNoVersion = 0xFFFFFFFF };

// Codes of the downloaders themselves; the handler's codes (kHttpErr*) are passed on unchanged.
enum : u32 {
  kDownloaderErrBadParam = 0x2C000162,    // group: no address, no path or file, or already running
  kDownloaderErrNoWindow = 0x2C000163,
  kDownloaderErrNoDetect = 0x2C000164,
  kDownloaderErrProxy = 0x2C000165,
  kDownloaderErrUrlTooLong = 0x2C000157,
  kDownloaderErrNoComponent = 0x2C00016B,
  kDownloaderErrNotInited = 0x2C00016D,
  kDownloaderErrBusy = 0x2C00016E,
};

// Posted to a downloader's hidden window from any thread: wParam is the new limit in KB/s.
enum : u32 { kDownloaderSetBandWidthMessage = 0x3341 };

// A sink registered with this cookie also hears OnRedirect; any other cookie marks a plain
// ITaskExecutorEvent sink (a task manager's worker), which has no such slot.
enum : u32 { kHttpDownloaderEventCookie = 0x48444C45 };

// The parameters of one download (IDownloader::Init). addressCount and addresses lie exactly as
// an IPPortPacketList.
struct DownloaderParam {
  u32 version;  // kDownloaderNoVersion for none
  ProxyInfo proxy;  // empty ProxyIP: no proxy
  wchar_t serverPath[kServerPathChars];
  wchar_t saveFileName[kLocalPathChars];
  u32 bandWidth;        // KB/s
  u32 uploadBandWidth;  // KB/s, peer-to-peer only
  u32 noDataArriveTimeOut;  // seconds
  u32 timeOut;              // seconds
  u32 notifyProgress;
  u32 detectPort;  // 0: shuffle the addresses instead of probing them
  u16 addressCount;
  u16 reserved;
  IPPortPacket addresses[kMaxServerAddresses];
  P2PParam p2pParam;
};

static_assert(offsetof(DownloaderParam, proxy) == 4 && offsetof(DownloaderParam, serverPath) == 1644 &&
                  offsetof(DownloaderParam, saveFileName) == 9836 && offsetof(DownloaderParam, bandWidth) == 10356 &&
                  offsetof(DownloaderParam, uploadBandWidth) == 10360 &&
                  offsetof(DownloaderParam, noDataArriveTimeOut) == 10364 &&
                  offsetof(DownloaderParam, timeOut) == 10368 && offsetof(DownloaderParam, notifyProgress) == 10372 &&
                  offsetof(DownloaderParam, detectPort) == 10376 && offsetof(DownloaderParam, addressCount) == 10380 &&
                  offsetof(DownloaderParam, addresses) == 10384 && offsetof(DownloaderParam, p2pParam) == 19088 &&
                  sizeof(DownloaderParam) == 22384,
              "DownloaderParam layout");
static_assert(offsetof(DownloaderParam, addresses) - offsetof(DownloaderParam, addressCount) ==
                  offsetof(IPPortPacketList, packets),
              "DownloaderParam address list lies as an IPPortPacketList");

// A task that downloads one file; prepared with Init before it is run.
struct IDownloader : ITaskExecutor {
  virtual i32 Init(const DownloaderParam* param) = 0;  // 18: 0 with the code in the thread's last error
  virtual i32 SetBandWidth(u32 kbps) = 0;              // 19: from any thread; applied on the running one
  virtual u32 GetBandWidth() = 0;                      // 20
};

// Fired on the thread that runs the download. The first three have the form of ITaskExecutorEvent.
struct IHttpDownloaderEvent : IEvent {
  virtual void OnTaskSuccess(u32 taskId) = 0;                                  // 1
  virtual void OnTaskFail(u32 taskId, u32 errorCode) = 0;                      // 2
  virtual void OnProgressChanged(u32 taskId, u32 totalSize, u32 finishedSize) = 0;  // 3
  virtual void OnRedirect(u32 taskId, const RedirectList* urls) = 0;           // 4: valid during the call
};

// One file from one HTTP server, from addresses[0] of its record (component 135).
struct IHttpDownloader : IDownloader {
  enum : u32 { DefaultComponentID = 135 };
};

// One file from a group of server addresses, one HTTP downloader at a time (component 137).
struct IIPGroupDownloader : IDownloader {
  enum : u32 { DefaultComponentID = 137 };
};

}  // namespace Vorel
