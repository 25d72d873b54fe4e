/*
 * Walks a version server's branches and copies each into the caller's lists, refusing the whole
 * answer when a count is out of bounds. For each branch, ReadBranch asks for the package count,
 * allocates that many records and has them filled. Walk then names the branch, checks the room in
 * the lists, appends it to the status list and lets CPackageSets::Split distribute its packages.
 * The record and package array are fresh for each branch, so nothing carries over between them.
 */
#include "newupdatecenter/BranchWalk.h"

#include <winsock2.h>
#include <windows.h>
#include <wchar.h>

#include <memory>
#include <new>

#include "framework/StringManipulate.h"
#include "newupdatecenter/PackageSets.h"
#include "storage/CommonConfig.h"

namespace Vorel {

namespace {

const wchar_t kSourceFile[] = L"versionupdater_componentmode";
enum : i32 { kSectionChars = 32 };

// Both calls for one branch must go to the same server method, so Walk changes first only after
// the branch is complete. A take of 0 asks for the count, 1 for the packages.
i32 BranchCall(IVersionServer* server, bool first, stBaseInfo* base, VERSIONSERVERPACKAGE* packages, i32* count,
               i32 take) {
  return first ? server->GetFirstBranchInfo(base, packages, count, take)
               : server->GetNextBranchInfo(base, packages, count, take);
}

// Logs a failed call the way every checked call of the walk is logged.
bool Check(i32 result, i32 line, const wchar_t* call) {
  if (result == 0) return true;
  CBranchWalk::LogError(L"file : %s , line %d, %s fai!Return %d, GetLastError : %d, WSAGetLastError = %d", kSourceFile,
                        line, call, result, static_cast<i32>(GetLastError()), WSAGetLastError());
  return false;
}

// The server's name may lack a terminator, so the last character is forced to null. App id 0 keeps
// that name; another id replaces it with the configured one, looked up for id 7 in section
// "branch7".
void NameBranch(stBaseInfo* base) {
  base->szBranchName[stBaseInfo::kNameChars - 1] = L'\0';
  if (base->dwAppID == 0) return;
  wchar_t section[kSectionChars];
  StringOps::SafeFormat(section, kSectionChars, 0, L"branch%d", static_cast<i32>(base->dwAppID));
  CCommonConfig common;
  base->szBranchName[0] = L'\0';
  CCommonConfig::GetConfigInfo(section, L"name", base->szBranchName, stBaseInfo::kNameChars, L"");
}

// A null set was not asked for and so can't be full.
bool HasRoom(const stBranchesTasksInfo* set) {
  return set == nullptr || (set->nCount >= 0 && set->nCount < static_cast<i32>(kMaxFilledBranches));
}

// One branch in the two-call way: its record and count, then its packages.
bool ReadBranch(IVersionServer* server, bool first, const wchar_t* name, stBaseInfo* base,
                std::unique_ptr<VERSIONSERVERPACKAGE[]>* packages, i32* count, bool* ended) {
  *count = 0;
  i32 result = BranchCall(server, first, base, nullptr, count, 0);
  if (result != 0) {
    // The first non-zero answer ends the list; on the first call it is logged as the failure it
    // may be, and the server has then reported no branch.
    *ended = true;
    if (first) Check(result, __LINE__, name);
    return true;
  }
  // A branch without packages is still reported: the take call's result is only logged, and Walk
  // adds the branch to the status list.
  if (*count < 1) {
    i32 none = 0;
    i32 taken = BranchCall(server, first, base, nullptr, &none, 1);
    CBranchWalk::LogInfo(L"[Update][CBranchWalk::Walk]branch %d without packages, take returned %d",
                         static_cast<i32>(base->dwAppID), taken);
    *count = 0;
    return true;
  }
  if (*count > CBranchWalk::kMaxPackages) {
    CBranchWalk::LogError(L"[Update][CBranchWalk::Walk]branch %d reports %d packages, more than %d",
                          static_cast<i32>(base->dwAppID), *count, static_cast<i32>(CBranchWalk::kMaxPackages));
    return false;
  }
  const i32 asked = *count;
  packages->reset(new (std::nothrow) VERSIONSERVERPACKAGE[asked]());
  if (!*packages) return false;
  // Goes in as the array's capacity and comes back as the number filled: 11 for 12 asked refuses
  // the answer.
  i32 filled = asked;
  if (!Check(BranchCall(server, first, base, packages->get(), &filled, 1), __LINE__, name)) return false;
  if (filled != asked) {
    CBranchWalk::LogError(L"[Update][CBranchWalk::Walk]branch %d filled %d packages for %d asked",
                          static_cast<i32>(base->dwAppID), filled, asked);
    return false;
  }
  return true;
}

}  // namespace

// Appends from status->nCount on without resetting it, so the caller sets the starting count.
// Either package set may be null. Each pass adds one branch, so a server that reports no end is
// stopped by the limit on the status list.
i32 CBranchWalk::Walk(IVersionServer* server, stBranchesBaseInfo* status, stBranchesTasksInfo* install,
                      stBranchesTasksInfo* background) {
  if (server == nullptr || status == nullptr) return 0;
  bool first = true;
  const wchar_t* name = L"GetFirstBranchInfo";
  for (;;) {
    stBaseInfo base = {};
    std::unique_ptr<VERSIONSERVERPACKAGE[]> packages;
    i32 count = 0;
    bool ended = false;
    if (!ReadBranch(server, first, name, &base, &packages, &count, &ended)) return 0;
    if (ended) return 1;
    NameBranch(&base);
    // A branch left out would be an update reported whole without it.
    if (status->nCount < 0 || status->nCount >= static_cast<i32>(kMaxBranches)) {
      LogError(L"[Update][CBranchWalk::Walk]branch %d beyond %d branches", static_cast<i32>(base.dwAppID),
               static_cast<i32>(kMaxBranches));
      return 0;
    }
    // Checked before the status list grows, and only for branches with packages: an empty branch
    // takes no place in the sets.
    if (count > 0 && (!HasRoom(install) || !HasRoom(background))) {
      LogError(L"[Update][CBranchWalk::Walk]branch %d has packages beyond %d branches with packages",
               static_cast<i32>(base.dwAppID), static_cast<i32>(kMaxFilledBranches));
      return 0;
    }
    status->astBaseInfo[status->nCount++] = base;
    if (count > 0) CPackageSets::Split(base, packages.get(), count, install, background);
    first = false;
    name = L"GetNextBranchInfo";
  }
}

}  // namespace Vorel
