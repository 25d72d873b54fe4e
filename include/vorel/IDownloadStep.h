#pragma once
#include <stddef.h>

#include "vorel/ClientUpdateRecords.h"
#include "vorel/IComponent.h"
#include "vorel/IEvent.h"
#include "vorel/SocketTypes.h"

namespace Vorel {

enum : u32 { kDownloadStepId = 1000 };

// Codes of OnDownloadFail besides the engine's own.
enum : u32 {
  kStepErrCreateConfig = 0x2C00019A,    // no parameter object, a URL without host or path, a bad file name
  kStepErrInvalidTask = 0x2C00019B,     // the engine queued nothing
  kStepErrNoHash = 0x2C0001F2,          // the server sent no MD5 for the package
  kStepErrFileAccess = 0x2C0001F3,      // the package could not be read for hashing
  kStepErrCheckNotStarted = 0x2C0001F6, // a pre-downloaded package failed its restore, or no worker
  kStepErrMd5Mismatch = 263,            // ERROR_KLAV_DOWNLOAD_MD5CHECKFAILED
};

// What BuildPackageUrl hands a host that reports a failed package.
struct PackageCheckReport {
  enum : u32 { kUrlChars = 4096, kTextChars = 260, kEdgeBytes = 126 };
  wchar_t szUrl[kUrlChars];            // the package URL with "keyid=" appended
  wchar_t szFileName[kTextChars];
  wchar_t szServerHash[kTextChars];
  wchar_t szComputedHash[kTextChars];  // the step's last computed hash
  wchar_t szReserved[kTextChars];      // never written
  u32 dwFileSize;                      // KB
  u32 dwAccessError;                   // system error of the last failed file access of a check
  u32 dwP2PFlag;                       // what IsZRDownload reported, 0 without an engine
  u8 abHead[kEdgeBytes];               // first and last bytes of the last mismatching file
  u8 abTail[kEdgeBytes];
};

static_assert(sizeof(PackageCheckReport) == 10536 && offsetof(PackageCheckReport, szFileName) == 8192 &&
                  offsetof(PackageCheckReport, szServerHash) == 8712 &&
                  offsetof(PackageCheckReport, szComputedHash) == 9232 &&
                  offsetof(PackageCheckReport, szReserved) == 9752 && offsetof(PackageCheckReport, dwFileSize) == 10272 &&
                  offsetof(PackageCheckReport, dwAccessError) == 10276 &&
                  offsetof(PackageCheckReport, dwP2PFlag) == 10280 && offsetof(PackageCheckReport, abHead) == 10284 &&
                  offsetof(PackageCheckReport, abTail) == 10410,
              "PackageCheckReport layout");

// Fired on the thread that created the step; a sink may release the step inside any of them.
struct IDownloadStepEvent : IEvent {
  virtual void OnDownloadAllSuccess() = 0;                           // 1
  virtual void OnDownloadFail(u32 code, const wchar_t* text) = 0;    // 2: file name or local package path
  virtual void OnDownloadFreshUI(stFreshUIData* data) = 0;           // 3: valid during the call; per mille
  virtual void OnDownloadFileName(const wchar_t* text) = 0;          // 4: "F:<name>T:<x|t>"
};

// Downloads the packages of one update task one after another through the download engine and
// proves each by its MD5 (component 1000). The creating thread must run a message loop.
struct IDownloadStep : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = kDownloadStepId };
  virtual void StartDownload(const VECPACKAGESINFO* packages) = 0;      // 8
  virtual i32 SetP2PSpeedLimit(u32 a, u32 b, u32 c) = 0;                // 9
  virtual void SetProxy(const ProxyInfo* proxy) = 0;                    // 10
  virtual void Uninit() = 0;                                            // 11
  virtual i32 EnableP2PSpeedLimit(i32 enable) = 0;                      // 12
  virtual i32 IsZRDownload(i32* out) = 0;                               // 13
  virtual i32 GetCurrentFileName(wchar_t* buffer, i32 length) = 0;      // 14
  virtual void BuildPackageUrl(PackageCheckReport* report) = 0;         // 15
};

}  // namespace Vorel
