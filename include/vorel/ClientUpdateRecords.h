#pragma once
#include <stddef.h>

#include <string>
#include <vector>

#include "vorel/VersionServerRecords.h"

namespace Vorel {

// Records of the client-update road: the packages of a branch grouped into tasks, and the
// progress record of every fresh-UI event.
//
// stPackageInfo and the containers built of it hold std::wstring and std::vector: they pass only
// between components of this library and test programs built with the same compiler and
// standard library. stFreshUIData, stBranchesBaseInfo and the version-server records are plain
// layouts a host may read.

enum : u32 {
  kStrategyNormalised = 1,   // what the normalisation makes of the strategies it rewrites
  kStrategyAdvise = 2,       // rewritten to 1 before grouping
  kStrategyBackground = 5,   // download ahead of time, do not install
  kStrategyKept = 6,         // kept by the normalisation
  kSelectFlag = 17,
  kMaxBranches = 10,         // room in a set and in the status list
  kMaxFilledBranches = 9,    // a package set never fills more
};

// One installed file of a differential patch group ("version.list").
struct DiffPatchFile {
  enum : u32 { kNameChars = 260, kCrcChars = 64 };
  wchar_t szName[kNameChars];  // relative to the install path, A-Z folded to lower case
  wchar_t szCheckCrc[kCrcChars];
  wchar_t szNewCrc[kCrcChars];
  u32 dwFirstSizeKB;
  u32 dwSecondSizeKB;
};

// One package of a differential patch group: a full package and, optionally, a differential one.
struct DiffPatchPackage {
  enum : u32 { kNameChars = 260, kHashChars = 64 };
  enum : u32 { kCheckUnchanged = 0, kCheckChanged = 1, kCheckUpToDate = 2 };
  wchar_t szFullName[kNameChars];
  wchar_t szFullUrl[kNameChars];
  wchar_t szFullHash[kHashChars];
  u32 dwFullSize;  // bytes
  wchar_t szDiffName[kNameChars];
  wchar_t szDiffUrl[kNameChars];
  wchar_t szDiffHash[kHashChars];
  u32 dwDiffSize;  // bytes
  u32 dwCheckState;
  std::vector<DiffPatchFile> vecFiles;
};

struct stPackageInfo {
  std::wstring strPackageName;
  u64 ullVersion = 0;  // a.b.c.d, 16 bits each, a first
  std::wstring strDescription;
  u32 dwAppID = 0;
  u32 dwFileSize = 0;  // KB
  // The server's text: it becomes a path later, so whoever joins it to a folder checks it first.
  std::wstring strFileName;
  std::wstring strFileHash;
  u32 dwSelectFlag = 0;
  u32 dwUpdateStrategy = 0;
  u32 dwMechanism = 0;  // 0 plain HTTP
  std::wstring strUrl;
  std::wstring strEura;
  std::wstring strPeerUdpUrl;
  u16 wPeerUdpPort = 0;
  std::wstring strPeerTcpUrl;
  u16 wPeerTcpPort = 0;
  std::wstring strStunIP;
  u16 wStunPort = 0;
  std::wstring strTorrentUrl;
  u32 dwHttpSpeedLimit = 0;  // KB/s
  u32 dwSecondSpeedLimit = 0;
  u32 dwHttpConnectionLimit = 0;
  u32 dwTargetShareRate = 0;
  ProxyInfo stProxyInfo = {};
  PreDownloadBlock stPreDownloadInfo = {};
  std::vector<DiffPatchFile> vecInstalledFiles;
};

typedef std::vector<stPackageInfo> VECPACKAGESINFO;

struct stTaskPackagesInfo {
  u32 dwUpdateStrategy = 0;
  VECPACKAGESINFO vecPackagesInfo;
};

typedef std::vector<stTaskPackagesInfo> VECTASKSPACKAGESINFO;

struct stBranchTasksInfo {
  ::Vorel::stBaseInfo stBaseInfo = {};
  VECTASKSPACKAGESINFO vecTasksPackagesInfo;
};

struct stBranchesTasksInfo {
  i32 nCount = 0;
  stBranchTasksInfo astBranches[kMaxBranches];
};

// The status of every branch the servers reported, handed to the host.
struct stBranchesBaseInfo {
  i32 nCount;
  stBaseInfo astBaseInfo[kMaxBranches];
};

enum : u32 {
  ENM_LIVEUPDATESTEP_DOWNLOAD = 1,
  ENM_LIVEUPDATESTEP_INSTALL = 2,
  ENM_LIVEUPDATESTEP_VERIFY = 4,
  ENM_LIVEUPDATESTEP_FIXING = 5,
  ENM_LIVEUPDATESTEP_UPDATING = 6,
  ENM_LIVEUPDATESTEP_VERSIONLIST = 7,
  ENM_LIVEUPDATESTEP_FILECHECK = 8,
};

// Progress of a client update. Download figures are per mille, install figures percent.
struct stFreshUIData {
  enum : u32 { kNameChars = 260, kVersionChars = 128 };
  u32 dwAppID;
  i32 bShowUI;
  wchar_t CurrentFileName[kNameChars];
  wchar_t szVersion[kVersionChars];
  wchar_t szDescription[kVersionChars];
  wchar_t szBranchName[kNameChars];
  u32 CurrentFileSize;  // bytes
  u32 dwTotalFileSize;  // KB
  u32 DownloadSpeed;    // bytes per second
  u32 DownloadSize;     // KB
  u32 TotalProcess;
  u32 SingleProcess;
  u32 CurrentStep;
  u32 dwUpdateStrategy;
  wchar_t szExtraText[kNameChars];
};

static_assert(sizeof(stBranchesBaseInfo) == 4 + 10 * 1176, "stBranchesBaseInfo layout");
static_assert(sizeof(stFreshUIData) == 2112 && offsetof(stFreshUIData, CurrentFileName) == 8 &&
                  offsetof(stFreshUIData, szVersion) == 528 && offsetof(stFreshUIData, szDescription) == 784 &&
                  offsetof(stFreshUIData, szBranchName) == 1040 && offsetof(stFreshUIData, CurrentFileSize) == 1560 &&
                  offsetof(stFreshUIData, TotalProcess) == 1576 && offsetof(stFreshUIData, CurrentStep) == 1584 &&
                  offsetof(stFreshUIData, dwUpdateStrategy) == 1588 && offsetof(stFreshUIData, szExtraText) == 1592,
              "stFreshUIData layout");

}  // namespace Vorel
