#pragma once
#include <stddef.h>

#include "vorel/SocketTypes.h"
#include "vorel/Types.h"

namespace Vorel {

typedef uint64_t u64;

// Records the outside version-server library "ver_23.dll" fills or reads. Their byte layout is the
// library's; every offset we rely on is checked below.

// One branch as the library reports it.
struct stBaseInfo {
  enum : u32 { kNameChars = 260 };
  u32 dwAppID;
  wchar_t szBranchName[kNameChars];
  u32 dwStatus;  // 0 ok; 100..106 the kinds of failure the updater maps to its codes
  u8 reserved[648];
};

// Pre-download block: where a copy of the package already lies inside a package file.
struct PreDownloadBlock {
  enum : u32 { kTextBytes = 128 };
  u32 dwRestoreVFS;
  char szPackageOffset[kTextBytes];  // ANSI hexadecimal
  char szPackageMD5[kTextBytes];
};

// One package of a branch.
struct VERSIONSERVERPACKAGE {
  enum : u32 {
    kFileNameChars = 128,
    kDescriptionChars = 254,
    kMd5Chars = 34,
    kUrlChars = 512,
    kPeerUrlChars = 254,
    kStunChars = 255,
  };
  u64 ullVersion;
  wchar_t szFileName[kFileNameChars];
  wchar_t szDescription[kDescriptionChars];
  u32 dwFileSize;  // KB
  wchar_t szMD5[kMd5Chars];
  u32 dwUpdateStrategy;
  u32 dwMechanism;
  wchar_t szUrl[kUrlChars];
  wchar_t szTorrentUrl[kUrlChars];
  u16 wPeerUdpPort;
  u16 wPeerTcpPort;
  u16 wStunPort;
  wchar_t szPeerUdpUrl[kPeerUrlChars];
  wchar_t szPeerTcpUrl[kPeerUrlChars];
  wchar_t szStunIP[kStunChars];
  u32 dwHttpSpeedLimit;
  u32 dwHttpConnectionLimit;
  u32 dwTargetShareRate;
  ProxyInfo stProxyInfo;
  PreDownloadBlock stPreDownload;
};

// Given by the caller of Update; the library fills it when the request cannot start.
struct VERSIONSERVERERRORINFO {
  enum : u32 { kTextChars = 259 };
  u32 dwAppID;
  u32 dwErrorCode;
  wchar_t szErrorText[kTextChars];
};

static_assert(sizeof(stBaseInfo) == 1176 && offsetof(stBaseInfo, szBranchName) == 4 &&
                  offsetof(stBaseInfo, dwStatus) == 524,
              "stBaseInfo layout");
static_assert(sizeof(PreDownloadBlock) == 260 && offsetof(PreDownloadBlock, szPackageOffset) == 4 &&
                  offsetof(PreDownloadBlock, szPackageMD5) == 132,
              "pre-download block layout");
static_assert(sizeof(VERSIONSERVERPACKAGE) == 6344 && offsetof(VERSIONSERVERPACKAGE, szFileName) == 8 &&
                  offsetof(VERSIONSERVERPACKAGE, szDescription) == 264 &&
                  offsetof(VERSIONSERVERPACKAGE, dwFileSize) == 772 && offsetof(VERSIONSERVERPACKAGE, szMD5) == 776 &&
                  offsetof(VERSIONSERVERPACKAGE, dwUpdateStrategy) == 844 &&
                  offsetof(VERSIONSERVERPACKAGE, dwMechanism) == 848 && offsetof(VERSIONSERVERPACKAGE, szUrl) == 852 &&
                  offsetof(VERSIONSERVERPACKAGE, szTorrentUrl) == 1876 &&
                  offsetof(VERSIONSERVERPACKAGE, wPeerUdpPort) == 2900 &&
                  offsetof(VERSIONSERVERPACKAGE, wPeerTcpPort) == 2902 &&
                  offsetof(VERSIONSERVERPACKAGE, wStunPort) == 2904 &&
                  offsetof(VERSIONSERVERPACKAGE, szPeerUdpUrl) == 2906 &&
                  offsetof(VERSIONSERVERPACKAGE, szPeerTcpUrl) == 3414 &&
                  offsetof(VERSIONSERVERPACKAGE, szStunIP) == 3922 &&
                  offsetof(VERSIONSERVERPACKAGE, dwHttpSpeedLimit) == 4432 &&
                  offsetof(VERSIONSERVERPACKAGE, dwHttpConnectionLimit) == 4436 &&
                  offsetof(VERSIONSERVERPACKAGE, dwTargetShareRate) == 4440 &&
                  offsetof(VERSIONSERVERPACKAGE, stProxyInfo) == 4444 &&
                  offsetof(VERSIONSERVERPACKAGE, stPreDownload) == 6084,
              "VERSIONSERVERPACKAGE layout");
static_assert(offsetof(VERSIONSERVERERRORINFO, dwErrorCode) == 4 && offsetof(VERSIONSERVERERRORINFO, szErrorText) == 8,
              "VERSIONSERVERERRORINFO layout");

}  // namespace Vorel
