/*
 * Flattens a set of branches, tasks and packages into numbered text blocks and puts the finished
 * file in place with a move. WritePackageInfo builds the target and side names, opens the side
 * file and hands each package to WritePackage, whose lines go through one CBlockWriter. The
 * writer's flag, the close and the move are folded into a single result. The close has to come
 * before the move, and a failure after the open deletes the side file.
 */
#include "newupdatecenter/versionupdater_componentmode/UpdateInfoStandard.h"

#include <windows.h>
#include <wchar.h>

#include "framework/PathUtil.h"
#include "framework/StringManipulate.h"
#include "framework/VorelPtr.h"
#include "vorel/ITextFile.h"

namespace Vorel {

namespace {

enum : i32 { kPathBuffer = 280 };
const wchar_t kAsideSuffix[] = L".writing";

// Lines of one file; after the first failed line nothing more is written.
class CBlockWriter {
 public:
  // The file is borrowed: the writer neither opens nor closes it, so it must outlive the writer.
  explicit CBlockWriter(ITextFile* file) : file_(file) {}
  template <class... Args>
  void Line(const wchar_t* format, Args... args) {
    // The outcome is kept instead of returned, so WritePackage need not test each line; the caller
    // asks ok() once at the end.
    if (ok_) ok_ = file_->WriteFormat(format, args...) != 0;
  }
  bool ok() const { return ok_; }

 private:
  ITextFile* file_;
  bool ok_ = true;
};

// The number k must be unique in the whole file, since both the block markers and the GUID are
// built from it. The Line calls here add up to kLinesPerPackage in the header, so adding or
// dropping one changes both places.
void WritePackage(CBlockWriter* w, i32 k, u32 appId, const stPackageInfo& p) {
  const ProxyInfo& proxy = p.stProxyInfo;
  w->Line(L"[INSTALL_PACKAGE%d_BEGIN]", k);
  w->Line(L"GUID:pkg%d", k);
  w->Line(L"APPID:%d", static_cast<i32>(appId));
  w->Line(L"NAME:%s", p.strPackageName.c_str());
  // The 64-bit version is printed as two halves, high one first. The zero padding keeps the digits
  // in place: 0x100000002 becomes 0000000100000002.
  w->Line(L"VERSION:%08x%08x", static_cast<u32>(p.ullVersion >> 32), static_cast<u32>(p.ullVersion));
  w->Line(L"PATCHNUM:0");
  w->Line(L"QBNUM:0");
  w->Line(L"DESCRIPTION:%s", p.strDescription.c_str());
  w->Line(L"TYPE:0");
  w->Line(L"FILESIZE:%d", static_cast<i32>(p.dwFileSize));
  w->Line(L"FILENAME:%s", p.strPackageName.c_str());
  w->Line(L"FILEHASH:%s", p.strFileHash.c_str());
  w->Line(L"SELECTFLAG:17");
  w->Line(L"UPDATESTRATEGY:%d", static_cast<i32>(p.dwUpdateStrategy));
  w->Line(L"SELFUPDATE:1");
  w->Line(L"MECHANISM:%d", static_cast<i32>(p.dwMechanism));
  w->Line(L"URL:%s", p.strUrl.c_str());
  w->Line(L"EURA:eura");
  w->Line(L"EURAHASH:");
  w->Line(L"PEERUDPURL:%s", p.strPeerUdpUrl.c_str());
  w->Line(L"PEERUDPPORT:%u", static_cast<u32>(p.wPeerUdpPort));
  w->Line(L"PEERTCPURL:%s", p.strPeerTcpUrl.c_str());
  w->Line(L"PEERTCPPORT:%u", static_cast<u32>(p.wPeerTcpPort));
  w->Line(L"STUNIP:%s", p.strStunIP.c_str());
  w->Line(L"STUNPORT:%u", static_cast<u32>(p.wStunPort));
  w->Line(L"TORRENURL:%s", p.strTorrentUrl.c_str());
  w->Line(L"HTTPSPEEDLIMIT:%d", static_cast<i32>(p.dwHttpSpeedLimit));
  w->Line(L"HTTPCONNECTIONLIMIT:%d", static_cast<i32>(p.dwHttpConnectionLimit));
  w->Line(L"TARGETSHARERATE:%d", static_cast<i32>(p.dwTargetShareRate));
  // Fixed-size texts of the record: read within their fields even when unterminated.
  std::wstring host(proxy.ProxyIP, wcsnlen(proxy.ProxyIP, 32));
  std::wstring user(proxy.UserName, wcsnlen(proxy.UserName, 260));
  std::wstring password(proxy.Password, wcsnlen(proxy.Password, 260));
  std::wstring domain(proxy.Domain, wcsnlen(proxy.Domain, 260));
  w->Line(L"PROXYTYPE:%d", static_cast<i32>(proxy.ProxyType));
  w->Line(L"PROXYIP:%s", host.c_str());
  w->Line(L"PROXYPORT:%u", static_cast<u32>(proxy.ProxyPort));
  w->Line(L"USERNAME:%s", user.c_str());
  // The readers of this file take the proxy login from it; it is never logged.
  w->Line(L"PASSWORD:%s", password.c_str());
  w->Line(L"HTTPDOMAIN:%s", domain.c_str());
  w->Line(L"SPC:%d", proxy.Spc);
  w->Line(L"SPA:%d", proxy.Spa);
  w->Line(L"[INSTALL_PACKAGE%d_END]", k);
}

}  // namespace

i32 CUpdateInfoStandard::WritePackageInfo(stBranchesTasksInfo set, const wchar_t* path) {
  if (set.nCount < 1 || path == nullptr || path[0] == L'\0') return 0;
  wchar_t target[kPathBuffer], aside[kPathBuffer];
  // The side file sits in the target's own directory, so the later move stays on one volume:
  // C:\a\b.cfg is written as C:\a\b.cfg.writing. If either name cannot be built, nothing has been
  // opened yet and there is nothing to undo.
  if (!GetFullPath(path, target, kPathBuffer) ||
      !StringOps::SafeFormat(aside, kPathBuffer, 0, L"%s%s", target, kAsideSuffix)) {
    return 0;
  }
  TVorelPtr<ITextFile, 1> file(nullptr, ITextFile::DefaultComponentID);
  if (!file) return 0;
  if (!file->OpenWrite(aside, 0)) {
    LogError(L"[Update][CUpdateInfoStandard::WritePackageInfo]OpenFileForWrite=FALSE, FileName=%s", path);
    return 0;
  }
  LogInfo(L"[Update][CUpdateInfoStandard::WritePackageInfo]OpenFileForWrite=TRUE, FileName=%s", path);
  CBlockWriter writer(file);
  // A count above kMaxBranches is cut to it, so astBranches is not indexed past that limit.
  const i32 branches = set.nCount < static_cast<i32>(kMaxBranches) ? set.nCount : static_cast<i32>(kMaxBranches);
  i32 k = 0;
  for (i32 b = 0; b < branches; ++b) {
    const stBranchTasksInfo& branch = set.astBranches[b];
    for (const stTaskPackagesInfo& task : branch.vecTasksPackagesInfo) {
      // k runs on across tasks and branches: tasks with 2 and 1 packages give blocks 0, 1 and 2.
      // With no packages at all no line can fail, so a file without blocks replaces the target.
      for (const stPackageInfo& package : task.vecPackagesInfo) WritePackage(&writer, k++, branch.stBaseInfo.dwAppID, package);
    }
  }
  // Closed on the failed path too: a handle open without delete sharing would block both the move
  // and the delete below.
  const bool closed = file->Close() != 0;
  i32 result = writer.ok() && closed ? 1 : 0;
  if (result && !MoveFileExW(aside, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    LogError(L"[Update][CUpdateInfoStandard::WritePackageInfo]MoveFile %s fail!ErrorCode = %d", path,
             static_cast<i32>(GetLastError()));
    result = 0;
  }
  if (!result) {
    LogError(L"[Update][CUpdateInfoStandard::WritePackageInfo]write of %s failed, the old file is kept", path);
    DeleteFileW(aside);
  }
  return result;
}

}  // namespace Vorel
