#pragma once
#include <stddef.h>

#include "vorel/IComponent.h"
#include "vorel/IEvent.h"
#include "vorel/SocketTypes.h"

namespace Vorel {

enum : u32 { kRedirectSlots = 16, kMaxRedirects = 15, kRedirectUrlChars = 1024 };

// The "Location: " values of a 302 answer; valid only during the OnRedirect call.
struct RedirectList {
  u16 count;
  wchar_t url[kRedirectSlots][kRedirectUrlChars];
};

static_assert(offsetof(RedirectList, url) == 2 && sizeof(RedirectList) == 32770, "RedirectList layout");

// Codes of a failed HTTP download: OnDownloadFail's argument, or the thread's last error when
// Download returns -1.
enum : u32 {
  kHttpErrConnectFailed = 0x2C000153,
  kHttpErrBadStatus = 0x2C000154,
  kHttpErrTimeout = 0x2C000155,
  kHttpErrWriteFailed = 0x2C000158,
  kHttpErrResumeMismatch = 0x2C000159,
  kHttpErrClosedEarly = 0x2C00015A,
  kHttpErrFileOpen = 0x2C00015B,
  kHttpErrDiskSpace = 0x2C00015C,
  kHttpErrFolder = 0x2C00015D,
  kHttpErrDelete = 0x2C00015E,
  kHttpErrBadHost = 0x2C000162,
  kHttpErrBadUrl = 0x2C00016F,
  kHttpErrProxyType = 0x2C000170,
};

// Fired on the handler's thread, from its connector's and its own window.
struct IHttpProtocolHandlerEvent : IEvent {
  virtual void OnDownloadSuccess() = 0;                                  // 1
  virtual void OnDownloadFail(u32 errorCode) = 0;                        // 2
  virtual void OnProgressChanged(u32 totalSize, u32 finishedSize) = 0;   // 3: at most once per percent
  virtual void OnRedirect(const RedirectList* urls) = 0;                 // 4: nothing else follows by itself
};

// One file from one HTTP server by one HTTP/1.0 GET, resumed with a Range request when part of it
// is on disk and its record agrees (component 142). Lives and fires on the thread that created it.
struct IHttpProtocolHandler : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = 142 };
  virtual i32 SetBandWidth(i32 kbps) = 0;                                   // 8
  virtual i32 SetProxy(const ProxyInfo* proxy) = 0;                         // 9: before the connection only
  virtual void SetTimeOut(u32 timeOutSeconds, u32 noDataTimeOutSeconds) = 0;  // 10: 0 keeps a value
  virtual void SetHostName(const wchar_t* name) = 0;                        // 11: the Host header's name
  virtual void EnableProgressEvent(u32 flag) = 0;                           // 12
  // 13: 1 started (events follow), 0 already downloaded (no event), -1 failed (thread's last error).
  virtual i32 Download(const wchar_t* url, const wchar_t* saveFileName, u32 version) = 0;
  virtual i32 CancelDownload() = 0;                                         // 14: fires nothing
};

}  // namespace Vorel
