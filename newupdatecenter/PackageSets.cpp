/*
 * Turns the packages a version server reports for a branch into tasks in an install set and a
 * background set. Split checks the package order first, then converts each package with
 * FromServerPackage and hands the two lists to AddBranch. AddBranch normalises the strategies
 * before grouping, because Group cuts the list wherever neighbouring strategies differ. No state
 * is kept between calls; the results live in the caller's sets.
 */
#include "newupdatecenter/PackageSets.h"

#include <wchar.h>

#include "framework/StringManipulate.h"
#include "install/QeltMessageBoxImpl.h"
#include "storage/LiveUpdateConfig.h"

namespace Vorel {

namespace {

const wchar_t kCaption[] = L"登录提示";
const wchar_t kBackgroundNotLast[] = L"AppID : %d 预下载不安装包无效!";
const wchar_t kEura[] = L"eura";
// kGroupUnread is only a start value other than kGroupAllAdvise: if the read stores nothing,
// NormaliseStrategies still rewrites.
enum : i32 { kGroupUnread = -1, kGroupAllAdvise = 1, kTextChars = 260 };

// Reads at most N characters, so a field filled to its end without a terminator yields exactly N
// characters.
template <size_t N>
std::wstring Text(const wchar_t (&field)[N]) {
  return std::wstring(field, wcsnlen(field, N));
}

}  // namespace

stPackageInfo CPackageSets::FromServerPackage(const VERSIONSERVERPACKAGE& p, u32 appId) {
  stPackageInfo info;
  info.ullVersion = p.ullVersion;
  info.strPackageName = info.strFileName = Text(p.szFileName);
  info.strDescription = Text(p.szDescription);
  info.dwFileSize = p.dwFileSize;
  info.strFileHash = Text(p.szMD5);
  info.dwSelectFlag = kSelectFlag;
  info.dwUpdateStrategy = p.dwUpdateStrategy;
  info.dwMechanism = p.dwMechanism;
  info.strUrl = Text(p.szUrl);
  info.strTorrentUrl = Text(p.szTorrentUrl);
  info.strEura = kEura;
  // The TCP address decides for the whole peer block: when it is empty, ports and addresses keep
  // the defaults of stPackageInfo.
  if (p.szPeerTcpUrl[0] != L'\0') {
    info.wPeerUdpPort = p.wPeerUdpPort;
    info.wPeerTcpPort = p.wPeerTcpPort;
    info.wStunPort = p.wStunPort;
    info.strPeerUdpUrl = Text(p.szPeerUdpUrl);
    info.strPeerTcpUrl = Text(p.szPeerTcpUrl);
    info.strStunIP = Text(p.szStunIP);
  }
  info.dwHttpSpeedLimit = p.dwHttpSpeedLimit;
  info.dwHttpConnectionLimit = p.dwHttpConnectionLimit;
  info.dwTargetShareRate = p.dwTargetShareRate;
  if (p.stProxyInfo.ProxyIP[0] != L'\0') {
    const ProxyInfo& from = p.stProxyInfo;
    ProxyInfo& to = info.stProxyInfo;
    to.ProxyType = from.ProxyType;
    to.ProxyPort = from.ProxyPort;
    to.Spc = from.Spc;
    to.Spa = from.Spa;
    // Copied within each field, the last character kept for the terminator.
    wcsncpy(to.ProxyIP, from.ProxyIP, 31);
    wcsncpy(to.UserName, from.UserName, 259);
    wcsncpy(to.Password, from.Password, 259);
    wcsncpy(to.Domain, from.Domain, 259);
  }
  info.stPreDownloadInfo = p.stPreDownload;
  info.dwAppID = appId;
  return info;
}

// Walks from the last package to the first. Advise becomes kStrategyNormalised; once a normalised
// or kept strategy has been met, each earlier package below kStrategyKept is normalised too. A
// list ending in advise therefore has all its earlier strategies below kStrategyKept normalised.
void CPackageSets::NormaliseStrategies(VECPACKAGESINFO* packages) {
  if (packages == nullptr || packages->size() < 2) return;
  i32 group = kGroupUnread;
  CLiveUpdateConfig config;  // opens the shared configuration when no owner holds it
  CLiveUpdateConfig::GetTaskInfo(L"advisestrategy", L"group", &group);
  bool allAdvise = true;
  for (const stPackageInfo& p : *packages) allAdvise = allAdvise && p.dwUpdateStrategy == kStrategyAdvise;
  // A list of nothing but advise packages stays as it is when the configuration's group value is
  // 1.
  if (group == kGroupAllAdvise && allAdvise) return;
  bool seen = false;
  for (auto p = packages->rbegin(); p != packages->rend(); ++p) {
    u32& strategy = p->dwUpdateStrategy;
    if (strategy == kStrategyAdvise) strategy = kStrategyNormalised;
    if (!seen) {
      if (strategy == kStrategyNormalised || strategy == kStrategyKept) seen = true;
    } else if (strategy < kStrategyKept) {
      strategy = kStrategyNormalised;
    }
  }
}

VECTASKSPACKAGESINFO CPackageSets::Group(const VECPACKAGESINFO& packages) {
  VECTASKSPACKAGESINFO tasks;
  for (const stPackageInfo& p : packages) {
    // Only neighbours are compared, so order is preserved: strategies A A B A give three tasks,
    // not two.
    if (tasks.empty() || tasks.back().dwUpdateStrategy != p.dwUpdateStrategy) {
      tasks.emplace_back();
      tasks.back().dwUpdateStrategy = p.dwUpdateStrategy;
    }
    tasks.back().vecPackagesInfo.push_back(p);
  }
  return tasks;
}

void CPackageSets::AddBranch(stBranchesTasksInfo* set, const stBaseInfo& base, VECPACKAGESINFO packages) {
  if (set == nullptr || set->nCount < 0 || set->nCount >= static_cast<i32>(kMaxFilledBranches)) return;
  stBranchTasksInfo& branch = set->astBranches[set->nCount];
  branch.stBaseInfo = base;
  NormaliseStrategies(&packages);
  branch.vecTasksPackagesInfo = Group(packages);
  // Counted last, once the branch is filled.
  ++set->nCount;
}

// The order is checked completely before either set is touched. Strategies 1, 1, 5, 5 give first =
// 2: packages 0 and 1 are installed, 2 and 3 go to the background. With 1, 5, 1 the loop stops at
// index 2. A null or empty list succeeds and adds nothing.
bool CPackageSets::Split(const stBaseInfo& base, const VERSIONSERVERPACKAGE* packages, i32 count,
                         stBranchesTasksInfo* install, stBranchesTasksInfo* background) {
  if (packages == nullptr || count < 1) return true;
  i32 first = -1;
  for (i32 i = 0; i < count; ++i) {
    bool backgroundPackage = packages[i].dwUpdateStrategy == kStrategyBackground;
    if (backgroundPackage && first < 0) first = i;
    if (!backgroundPackage && first >= 0) {
      wchar_t text[kTextChars];
      StringOps::SafeFormat(text, kTextChars, 0, kBackgroundNotLast, static_cast<i32>(base.dwAppID));
      LogError(L"[Update][CPackageSets::Split]%s", text);
      QeltMessageBoxImpl(nullptr, text, kCaption, MB_OK);
      return false;
    }
  }
  VECPACKAGESINFO now, later;
  for (i32 i = 0; i < count; ++i) {
    (first >= 0 && i >= first ? later : now).push_back(FromServerPackage(packages[i], base.dwAppID));
  }
  // An empty half is skipped, so it takes no branch slot.
  if (!now.empty()) AddBranch(install, base, std::move(now));
  if (!later.empty()) AddBranch(background, base, std::move(later));
  return true;
}

}  // namespace Vorel
