// What the updater makes of the version servers' reports and of the live update's events.
#include <wchar.h>

#include <algorithm>

#include "framework/PathUtil.h"
#include "framework/StringManipulate.h"
#include "install/VersionServerLibrary.h"
#include "newupdatecenter/BranchWalk.h"
#include "newupdatecenter/versionupdater_componentmode/CommonVersionUpdater.h"
#include "newupdatecenter/versionupdater_componentmode/UpdateInfoStandard.h"
#include "newupdatecenter/versionupdater_componentmode/VersionHistory.h"

namespace Vorel {

namespace {

const wchar_t kBackgroundFile[] = L"config\\bkgdownload.cfg";
const wchar_t kInfoPrefix[] = L"[Update][CCommonVersionUpdater::OnLiveUpdateInfo]";
const wchar_t kStars[] = L"**************************************************";
enum : i32 { kPathBuffer = 520, kVersionChars = 64 };

// Keeps a count usable as an array bound: -3 becomes 0, and anything above kMaxBranches becomes
// kMaxBranches. The loops and sorts here rely on it to stay inside the fixed arrays.
i32 ClampedCount(i32 count) {
  return count < 0 ? 0 : count > static_cast<i32>(kMaxBranches) ? static_cast<i32>(kMaxBranches) : count;
}

// The sort is stable, so branches with the same application id keep their order relative to each
// other.
void SortSet(stBranchesTasksInfo* set) {
  std::stable_sort(set->astBranches, set->astBranches + ClampedCount(set->nCount),
                   [](const stBranchTasksInfo& a, const stBranchTasksInfo& b) {
                     return a.stBaseInfo.dwAppID < b.stBaseInfo.dwAppID;
                   });
}

// 0 stands for "no version" and covers null, empty and unparsable text alike; callers compare
// against it.
u64 VersionOf(const wchar_t* text) {
  u64 value = 0;
  if (text == nullptr || text[0] == L'\0' || !VersionServerLibrary::GetVersionByVersionString(text, &value)) return 0;
  return value;
}

}  // namespace

void CCommonVersionUpdater::OnConneted(IVersionServer* server) {
  if (Gone()) return;
  VOREL_CALL_GUARD();
  if (IsFirst(server)) {
    m_bFirstConnected = 1;
    LogInfo(L"[Update][CCommonVersionUpdater::OnConneted]for QeltUpdate");
  } else if (IsSecond(server)) {
    m_bSecondConnected = 1;
    LogInfo(L"[Update][CCommonVersionUpdater::OnConneted]for SafeUpdate");
  } else {
    LogError(L"[Update][CCommonVersionUpdater::OnConneted]for unknown update");
    return;
  }
  // With one server in use its connection is enough. With two, the host hears nothing until both
  // flags are set, in whichever order the servers connect.
  if (m_bFirstConnected && (!m_bSecondInUse || m_bSecondConnected)) {
    Fire(&IVersionUpdaterEvent::OnVersionServerConnectEnd);
    // The handler of the first event may release the updater, so the second is fired only after
    // another test.
    if (Gone()) return;
    Fire(&IVersionUpdaterEvent::OnVersionServerConnected);
  }
}

void CCommonVersionUpdater::OnGetPreDlPackage(IVersionServer* server, const wchar_t* text) {
  if (Gone()) return;
  VOREL_CALL_GUARD();
  // Null becomes an empty string, because the text goes both into a %s and to the host.
  const wchar_t* shown = text != nullptr ? text : L"";
  if (IsFirst(server)) {
    LogInfo(L"[Update][CCommonVersionUpdater::OnGetPreDlPackage] %s for QeltUpdate", shown);
  } else if (IsSecond(server)) {
    LogInfo(L"[Update][CCommonVersionUpdater::OnGetPreDlPackage] %s for SafeUpdate", shown);
  } else {
    LogError(L"[Update][CCommonVersionUpdater::OnGetPreDlPackage] %s for unknown update", shown);
    return;
  }
  Fire(&IVersionUpdaterEvent::OnPackageInfoFileReady, shown);
}

// "No change" takes the same way as an update: the server's answer is still walked and the server
// marked done. Without that, a request with two servers would wait for this one forever.
void CCommonVersionUpdater::OnNoChange(IVersionServer* server) {
  if (Gone()) return;
  VOREL_CALL_GUARD();
  if (IsFirst(server)) {
    LogInfo(L"[Update][CCommonVersionUpdater::OnNoChange]for QeltUpdate");
  } else if (IsSecond(server)) {
    LogInfo(L"[Update][CCommonVersionUpdater::OnNoChange]for SafeUpdate");
  } else {
    LogError(L"[Update][CCommonVersionUpdater::OnNoChange]for Unknown Upate");
  }
  // An unknown server gets this far too; the check at the top of HandleUpdateRequest turns it
  // away.
  HandleUpdateRequest(server);
}

void CCommonVersionUpdater::OnUpdateRequest(IVersionServer* server) {
  if (Gone()) return;
  VOREL_CALL_GUARD();
  HandleUpdateRequest(server);
}

// Takes one server's report: asks the host, walks the answer, drops the server, and completes the
// request once no server is outstanding. With two servers, the first report leaves one done flag
// at 0, so nothing more happens until the second arrives.
void CCommonVersionUpdater::HandleUpdateRequest(IVersionServer* server) {
  LogInfo(L"[Update][CCommonVersionUpdater::OnUpdateRequest]");
  // A server already walked (its pointer is dropped) or one we never asked has nothing to add.
  if (m_bRequestEnded || (!IsFirst(server) && !IsSecond(server))) {
    LogError(L"[Update][CCommonVersionUpdater::OnUpdateRequest]report of a server not asked, ignored");
    return;
  }
  // The host can clear this to hold the report back. Nothing has been marked or dropped by then,
  // so a later report of the same server can still be walked.
  i32 proceed = 1;
  Fire(&IVersionUpdaterEvent::OnBeforeUpdateRequest, &proceed);
  if (Gone() || !proceed) return;
  bool walked = true;
  if (IsFirst(server) && !m_bFirstDone) {
    walked = WalkServer(server, true);
    if (Gone()) return;
    // Dropped only after the walk, which reads from the server. From here on IsFirst fails for it,
    // so a repeated report is ignored.
    DropServer(&m_pFirstServer);
    m_bFirstDone = 1;
  } else if (IsSecond(server) && !m_bSecondDone) {
    walked = WalkServer(server, false);
    if (Gone()) return;
    DropServer(&m_pSecondServer);
    m_bSecondDone = 1;
  }
  // One refused answer ends the whole request, even when the other server's answer was already
  // walked.
  if (!walked) {
    RefuseRequest();
  } else if (m_bFirstDone && (!m_bSecondInUse || m_bSecondDone)) {
    CompleteRequest();
  }
}

// An answer the walk refused ends the request as a server error does: nothing of it is used.
void CCommonVersionUpdater::RefuseRequest() {
  // Set before anything is released or fired, so a report that comes in during those calls finds
  // the request ended.
  m_bRequestEnded = 1;
  DropServers();
  LogError(L"[Update][CCommonVersionUpdater::OnUpdateRequest]the server's branches were refused, errorcode=%d",
           static_cast<i32>(kVersionUpdaterErrBadAnswer));
  Fire(&IVersionUpdaterEvent::OnVersionUpdateFail, &m_stStatus, static_cast<u32>(kVersionUpdaterErrBadAnswer),
       static_cast<const wchar_t*>(L""));
}

// Passes the server's text and value to the host before walking the branches. The flag only
// selects which pair of events is used.
bool CCommonVersionUpdater::WalkServer(IVersionServer* server, bool first) {
  wchar_t text[kTextChars] = L"";
  server->GetServerText(text, kTextChars);
  // Terminates the buffer whatever the library wrote into it, since it is passed on as a string.
  text[kTextChars - 1] = L'\0';
  u32 value = 0;
  server->GetServerValue(&value);
  Fire(first ? &IVersionUpdaterEvent::OnClientServerText : &IVersionUpdaterEvent::OnSafeServerText,
       static_cast<const wchar_t*>(text));
  // True only means "not refused". The caller tests Gone() before it looks at the result, so the
  // value has no effect here.
  if (Gone()) return true;
  Fire(first ? &IVersionUpdaterEvent::OnClientServerValue : &IVersionUpdaterEvent::OnSafeServerValue, value);
  if (Gone()) return true;
  // Both servers' walks are given the same three records, which CompleteRequest later reads as one
  // result.
  return CBranchWalk::Walk(server, &m_stStatus, m_pInstallSet.get(), m_pBackgroundSet.get()) != 0;
}

void CCommonVersionUpdater::SortSets() {
  // The order matters beyond display: CompleteRequest takes the first non-zero status, which after
  // this sort is the one with the lowest application id.
  std::stable_sort(m_stStatus.astBaseInfo, m_stStatus.astBaseInfo + ClampedCount(m_stStatus.nCount),
                   [](const stBaseInfo& a, const stBaseInfo& b) { return a.dwAppID < b.dwAppID; });
  SortSet(m_pInstallSet.get());
  SortSet(m_pBackgroundSet.get());
}

void CCommonVersionUpdater::WriteBackgroundSet() {
  if (m_pBackgroundSet->nCount < 1) return;
  wchar_t path[kPathBuffer];
  if (!JoinHostPath(kBackgroundFile, path, kPathBuffer)) return;
  // The host is told of the file only when it was written.
  if (CUpdateInfoStandard::WritePackageInfo(*m_pBackgroundSet, path)) {
    Fire(&IVersionUpdaterEvent::OnPackageInfoFileReady, static_cast<const wchar_t*>(path));
  }
}

// Ends a request whose servers have all been walked. A branch status other than 0 comes first and
// means failure; otherwise tasks go to the live update, and with no tasks the request succeeds at
// once.
void CCommonVersionUpdater::CompleteRequest() {
  m_bRequestEnded = 1;
  // Sorting comes before writing, so the background file lists its branches by application id.
  SortSets();
  WriteBackgroundSet();
  if (Gone()) return;
  const i32 count = ClampedCount(m_stStatus.nCount);
  u32 status = kStatusOk;
  // Stops at the first non-zero status: for 0, 103, 101 it ends with 103, which StatusToCode turns
  // into 0x2C0001C8.
  for (i32 i = 0; i < count && status == kStatusOk; ++i) status = m_stStatus.astBaseInfo[i].dwStatus;
  // A failed branch keeps the install set from running at all, even if other branches have tasks.
  if (status != kStatusOk) {
    Fire(&IVersionUpdaterEvent::OnVersionUpdateFail, &m_stStatus, StatusToCode(status), static_cast<const wchar_t*>(L""));
    return;
  }
  // A branch may be present with an empty package list, so the number of branches alone does not
  // show whether there is work.
  bool tasks = false;
  for (i32 i = 0; i < ClampedCount(m_pInstallSet->nCount); ++i) {
    tasks = tasks || !m_pInstallSet->astBranches[i].vecTasksPackagesInfo.empty();
  }
  if (tasks && Live() == nullptr) {
    // Nothing would ever report on the tasks.
    LogError(L"[Update][CCommonVersionUpdater::OnUpdateRequest]no live update for the tasks, errorcode=%d",
             static_cast<i32>(kVersionUpdaterErrNoLiveUpdate));
    Fire(&IVersionUpdaterEvent::OnVersionUpdateFail, &m_stStatus, static_cast<u32>(kVersionUpdaterErrNoLiveUpdate),
         static_cast<const wchar_t*>(L""));
  } else if (tasks) {
    StartLiveUpdate(m_pInstallSet.get());
  } else {
    Fire(&IVersionUpdaterEvent::OnVersionUpdateSuccess, &m_stStatus);
  }
}

// Collects the version numbers of a rollback and hands them to the live update. It leaves the
// request's done and ended flags alone.
void CCommonVersionUpdater::OnRollBack(IVersionServer* server, u32 low, u32 high, const wchar_t* version, u32 a,
                                       u32 b) {
  if (Gone()) return;
  VOREL_CALL_GUARD();
  if (version == nullptr || version[0] == L'\0') {
    LogError(L"[Update][CCommonVersionUpdater::OnRollBack]%d%d, Version String is null", static_cast<i32>(low),
             static_cast<i32>(high));
    return;
  }
  if (!IsFirst(server) && !IsSecond(server)) {
    LogError(L"[Update][CCommonVersionUpdater::OnRollBack]for unknown update, ignored");
    return;
  }
  // This text serves the log only; the live update receives the number and the server's own
  // string.
  wchar_t target[kVersionChars] = L"";
  VersionServerLibrary::VersionInt2String(low, high, target, kVersionChars);
  LogInfo(IsFirst(server) ? L"[Update][CCommonVersionUpdater::OnRollBack]for qeltupate, %s, %s"
                          : L"[Update][CCommonVersionUpdater::OnRollBack]for safeupdate, %s, %s",
          target, version);
  wchar_t client[kTextChars];
  ReadClientVersion(client, kTextChars);
  // 0 when the client's version cannot be read, and the rollback is passed on all the same.
  const u64 current = VersionOf(client);
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 2
  // give 0x100000002.
  const u64 wanted = (static_cast<u64>(high) << 32) | low;
  // The halves arrive low first, so b is the upper one.
  const u64 lowest = (static_cast<u64>(b) << 32) | a;
  if (ILiveUpdate* live = Live()) live->RollBack(current, wanted, version, lowest);
}

void CCommonVersionUpdater::OnError(IVersionServer* server, u32 code, const wchar_t* text) {
  if (Gone()) return;
  VOREL_CALL_GUARD();
  // Worked out before any event is fired, because the log line below still needs it after handlers
  // have run.
  const bool first = IsFirst(server);
  if (m_bRequestEnded || (!first && !IsSecond(server))) {
    LogError(L"[Update][CCommonVersionUpdater::OnError]for unknown update, errorcode=%d, ignored", static_cast<i32>(code));
    return;
  }
  // Set before the events, so a report or second error that arrives while handlers run is ignored.
  m_bRequestEnded = 1;
  const wchar_t* shown = text != nullptr ? text : L"";
  Fire(&IVersionUpdaterEvent::OnVersionServerConnectEnd);
  if (Gone()) return;
  Fire(&IVersionUpdaterEvent::OnVersionUpdateFail, &m_stStatus, code, static_cast<const wchar_t*>(L""));
  if (Gone()) return;
  LogError(first ? L"[Update][CCommonVersionUpdater::OnError]for qeltupdate, errorcode=%d str=%s id2str=%s"
                 : L"[Update][CCommonVersionUpdater::OnError]for safeupdate, errorcode=%d str=%s id2str=%s",
           static_cast<i32>(code), shown, PromptText(code));
  // Both servers go, not just the failing one, so the other cannot carry on with a request that
  // has ended.
  DropServers();
  i32 flag = 1;
  Fire(&IVersionUpdaterEvent::OnVersionServerError, &flag, code);
  if (Gone()) return;
  Fire(&IVersionUpdaterEvent::OnVersionUpdateFail, &m_stStatus, code, static_cast<const wchar_t*>(L""));
}

// Remembers the version a progress record names, then passes the record to the host and logs it.
// Null is still passed on, but neither remembered nor logged.
void CCommonVersionUpdater::OnLiveUpdateInfo(stFreshUIData* data) {
  if (Gone()) return;
  VOREL_CALL_GUARD();
  if (data != nullptr) {
    // Strategy 2 has a keeper of its own, which RecordTargetVersion prefers.
    wchar_t* keep = data->dwUpdateStrategy == kStrategyTwo ? m_szStrategy2Version : m_szLastVersion;
    // Read within the record's field; the keeper is larger, so the text always fits.
    const size_t n = wcsnlen(data->szVersion, stFreshUIData::kVersionChars);
    wmemcpy(keep, data->szVersion, n);
    keep[n] = L'\0';
    // A record of another strategy outdates the strategy 2 version: after 2 with "1.2" and then 1
    // with "1.3", the target is "1.3". In the reverse order it is "1.2".
    if (data->dwUpdateStrategy != kStrategyTwo) m_szStrategy2Version[0] = L'\0';
  }
  Fire(&IVersionUpdaterEvent::OnVersionUpdateProgress, data);
  if (Gone() || data == nullptr) return;
  LogRecord(data);
}

void CCommonVersionUpdater::LogRecord(const stFreshUIData* data) {
  // Copied with a bound, since the field may fill up without a terminator and %s needs one.
  std::wstring file(data->CurrentFileName, wcsnlen(data->CurrentFileName, stFreshUIData::kNameChars));
  LogInfo(L"%s%s", kInfoPrefix, kStars);
  LogInfo(L"%sCurrentFileName=%s", kInfoPrefix, file.c_str());
  LogInfo(L"%sCurrentFileSize=%d(bytes)", kInfoPrefix, static_cast<i32>(data->CurrentFileSize));
  LogInfo(L"%sdwTotalFileSize=%d(bytes)", kInfoPrefix, static_cast<i32>(data->dwTotalFileSize));
  LogInfo(L"%sDownloadSpeed=%d(bytes/s)", kInfoPrefix, static_cast<i32>(data->DownloadSpeed));
  LogInfo(L"%sDownloadSize=%d(bytes)", kInfoPrefix, static_cast<i32>(data->DownloadSize));
  LogInfo(L"%sTotalProcess=%d", kInfoPrefix, static_cast<i32>(data->TotalProcess));
  LogInfo(L"%sSingleProcess=%d", kInfoPrefix, static_cast<i32>(data->SingleProcess));
  LogInfo(L"%sCurrentStep=%d", kInfoPrefix, static_cast<i32>(data->CurrentStep));
  LogInfo(L"%s%s", kInfoPrefix, kStars);
}

// The target of a finished update joins the history only when "mmog_data.xml" does not already
// say it: packages that carry that file record their version themselves.
void CCommonVersionUpdater::RecordTargetVersion() {
  const wchar_t* target = m_szStrategy2Version[0] != L'\0' ? m_szStrategy2Version : m_szLastVersion;
  wchar_t client[kTextChars];
  ReadClientVersion(client, kTextChars);
  const u64 wanted = VersionOf(target);
  // A target that cannot be parsed is not recorded. An unreadable client version counts as 0,
  // differs from the target, and so lets it be recorded.
  if (wanted == 0 || wanted == VersionOf(client)) return;
  // The text is rebuilt from the number, so the history gets the library's spelling rather than
  // the one in the progress record.
  wchar_t text[kVersionChars] = L"";
  if (!VersionServerLibrary::VersionInt2String(static_cast<u32>(wanted), static_cast<u32>(wanted >> 32), text,
                                               kVersionChars)) {
    return;
  }
  CVersionHistory::Append(m_szVersionHistoryPath, text);
}

void CCommonVersionUpdater::OnLiveUpdateSuccess() {
  if (Gone()) return;
  VOREL_CALL_GUARD();
  // Has to run before ClearVersions, which empties the texts it reads, and before the event, whose
  // handler may finalize the updater.
  RecordTargetVersion();
  ClearVersions();
  Fire(&IVersionUpdaterEvent::OnVersionUpdateSuccess, &m_stStatus);
}

void CCommonVersionUpdater::OnLiveUpdateFail(u32 code, const wchar_t* text) {
  if (Gone()) return;
  VOREL_CALL_GUARD();
  // Forgets the versions of the failed run, so that a later success cannot record them.
  ClearVersions();
  // Two codes are not passed on as failures. This one becomes a request for a self-update.
  if (code == 0x2C0001F0) {
    Fire(&IVersionUpdaterEvent::OnSelfUpdateRequired);
  } else if (code == 0x2C0001A2) {
    // This code is told to the host as a success, but the history gets no entry, since the
    // versions are already cleared.
    Fire(&IVersionUpdaterEvent::OnVersionUpdateSuccess, &m_stStatus);
  } else {
    Fire(&IVersionUpdaterEvent::OnVersionUpdateFail, &m_stStatus, code, text != nullptr ? text : L"");
  }
}

// The text goes on unchanged, null included, so the host's handler has to allow for that.
void CCommonVersionUpdater::OnLiveUpdateFileName(const wchar_t* text) {
  if (Gone()) return;
  VOREL_CALL_GUARD();
  Fire(&IVersionUpdaterEvent::OnVersionUpdateFileName, text);
}

void CCommonVersionUpdater::OnLiveUpdateDownloadFinished() {
  if (Gone()) return;
  VOREL_CALL_GUARD();
  Fire(&IVersionUpdaterEvent::OnVersionUpdateDownloadFinished);
}

void CCommonVersionUpdater::OnLiveUpdateStarted() {
  if (Gone()) return;
  VOREL_CALL_GUARD();
  Fire(&IVersionUpdaterEvent::OnVersionUpdateTasksStarted);
}

// The choice pointer is passed straight through, so an answer the handler writes lands in the live
// update's own variable.
void CCommonVersionUpdater::OnLiveUpdateAskUser(u32 appId, i32* choice) {
  if (Gone()) return;
  VOREL_CALL_GUARD();
  Fire(&IVersionUpdaterEvent::OnVersionUpdateAskUser, appId, choice);
}

void CCommonVersionUpdater::OnLiveUpdateSizeNotice(u32 first, u32 second, u32 third) {
  if (Gone()) return;
  VOREL_CALL_GUARD();
  Fire(&IVersionUpdaterEvent::OnVersionUpdateSizeNotice, first, second, third);
}

}  // namespace Vorel
