/*
 * Takes an install set through its branches by handing each branch's task list to the tasks
 * manager and acting on the events that come back. A success leads to the next branch or ends the
 * update, a failure is sorted by its code, and the other events go on to the listeners, with
 * progress records completed from the current branch first. Listeners and the manager can call
 * back into this object before a call returns, so the code checks again whether it has ended, and
 * a serial number shows whether a start was overtaken. Finalizing unsubscribes from the manager
 * and ends a kept installer process; the component's own finalize then releases both managers.
 */
#include "newupdatecenter/LiveUpdate.h"

#include <string.h>
#include <wchar.h>

#include <string>

#include "framework/StringManipulate.h"
#include "install/VersionServerLibrary.h"
#include "vorel/IUpdateClientStep.h"

namespace Vorel {

// Copies src only when it fits whole, as the record's fields are shown as they stand.
void CLiveUpdate::CopyWhenItFits(wchar_t* dst, size_t capacity, const wchar_t* src) {
  // The count stops at capacity, so a result equal to it means there is no room for the
  // terminator. With capacity 4, "abc" is copied and "abcd" leaves dst as it was.
  size_t n = wcsnlen(src, capacity);
  if (n >= capacity) return;
  memcpy(dst, src, (n + 1) * sizeof(wchar_t));
}

namespace {

void VersionText(u64 version, wchar_t* out, i32 outLen) {
  if (VersionServerLibrary::VersionInt2String(static_cast<u32>(version), static_cast<u32>(version >> 32), out, outLen) &&
      out[0] != L'\0') {
    return;
  }
  StringOps::SafeFormat(out, outLen, 1, L"%u.%u.%u.%u", static_cast<u32>((version >> 48) & 0xFFFF),
                        static_cast<u32>((version >> 32) & 0xFFFF), static_cast<u32>((version >> 16) & 0xFFFF),
                        static_cast<u32>(version & 0xFFFF));
}

}  // namespace

CLiveUpdate::CLiveUpdate() {
  SetState(kStateConstructed);
  m_pTasksManager.reset(new (std::nothrow) ManagerPtr());
  // A holder without an object in it is dropped, so the rest of the code has a single null case to
  // test.
  if (m_pTasksManager && !*m_pTasksManager) m_pTasksManager.reset();
  if (ITasksManager* manager = Manager()) manager->AddEventSink(Sink(), 0);
  m_pNotifyManager.reset(new (std::nothrow) NotifyPtr());
  if (m_pNotifyManager && !*m_pNotifyManager) m_pNotifyManager.reset();
  wchar_t exe[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // A length of MAX_PATH means the path was cut off; the history path then stays empty.
  if (n > 0 && n < MAX_PATH) {
    std::wstring path(exe, n);
    // For "C:\App\x.exe" this gives "C:\App\config\version.cfg". Without a separator npos + 1
    // wraps to 0 and the path becomes relative.
    path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"config\\version.cfg";
    StringOps::SafeStrCopy(m_szVersionHistoryPath, MAX_PATH, path.c_str());
  }
}

void CLiveUpdate::SetState(u32 state) {
  m_dwState = state;
  // m_dwState keeps just the latest state; the list keeps the whole path for the dump.
  m_vecStates.push_back(state);
}

i32 CLiveUpdate::Initialize(const stBranchesTasksInfo* branches) {
  if (Ended()) return 1;
  VOREL_CALL_GUARD();
  LogInfo(L"[Update][CLiveUpdate::Initialize]");
  SetState(kStateInitialize);
  if (branches == nullptr) return 1;
  i32 count = branches->nCount;
  // The count later bounds the index into astBranches, so it is forced into range here: -1 becomes
  // 0, and anything above kMaxBranches becomes kMaxBranches.
  if (count < 0 || count > static_cast<i32>(kMaxBranches)) {
    LogError(L"[Update][CLiveUpdate::Initialize]nCount = %d outside 0..%d", count, static_cast<i32>(kMaxBranches));
    count = count < 0 ? 0 : static_cast<i32>(kMaxBranches);
  }
  m_stBranches.nCount = count;
  for (u32 i = 0; i < kMaxBranches; ++i) m_stBranches.astBranches[i] = branches->astBranches[i];
  SetState(kStateInitialized);
  if (ITasksManager* manager = Manager()) {
    // The constructor has already subscribed this sink; removing it first avoids a second
    // registration.
    manager->RemoveEventSink(Sink());
    manager->AddEventSink(Sink(), 0);
  }
  return 1;
}

i32 CLiveUpdate::Run() {
  if (Ended()) return 1;
  VOREL_CALL_GUARD();
  LogInfo(L"[Update][CLiveUpdate::Run]");
  UpdateNextBranch();
  return 1;
}

void CLiveUpdate::UpdateNextBranch() {
  LogInfo(L"[Update][LiveUpdate:UpdateNextBranch]");
  SetState(kStateStartTasks);
  // Kept to find out after each call below whether another start, success or failure came in
  // meanwhile.
  const u32 serial = ++m_nEndSerial;
  VECTASKSPACKAGESINFO tasks;
  // With 2 branches the index goes from -1 to 0 and then to 1. After that it stays, and the
  // manager is started with an empty list.
  if (m_nCurrentBranch < BranchCount() - 1) {
    ++m_nCurrentBranch;
    tasks = m_stBranches.astBranches[m_nCurrentBranch].vecTasksPackagesInfo;
  }
  // Sends one blank record for each step, so that listeners drop the figures of the branch before.
  // It goes through the normal event handler, which fills in the new branch's version and name.
  stFreshUIData reset = {};
  reset.bShowUI = 1;
  reset.CurrentStep = ENM_LIVEUPDATESTEP_INSTALL;
  OnTasksManagerLiveUpdateInfo(&reset);
  // A listener may have finalized the update or moved it on during the event; starting this task
  // list would then be out of date.
  if (Ended() || serial != m_nEndSerial) return;
  reset.CurrentStep = ENM_LIVEUPDATESTEP_DOWNLOAD;
  OnTasksManagerLiveUpdateInfo(&reset);
  if (Ended() || serial != m_nEndSerial) return;
  ITasksManager* manager = Manager();
  i32 r = manager != nullptr ? manager->StartTasksManager(&tasks) : 0;
  if (Ended()) return;
  if (r) {
    LogInfo(L"[Update][CLiveUpdate::UpdateNextBranch]StartTasksManager success");
    SetState(kStateTasksAccepted);
    return;
  }
  LogError(L"[Update][CLiveUpdate::UpdateNextBranch]StartTasksManager fail");
  SetState(kStateTasksRefused);
  // Without a report here the host would wait for an end that never comes; a failure the call
  // already reported, or a branch it already moved on to, is not reported again.
  if (serial == m_nEndSerial) {
    ++m_nEndSerial;
    Fire(&ILiveUpdateEvent::OnLiveUpdateFail, static_cast<u32>(kTaskErrCannotStart), L"");
  }
}

// Starts a list given by the caller and leaves the current branch alone. A refusal goes to the
// user notice and the return value; OnLiveUpdateFail is not fired here.
i32 CLiveUpdate::StartUpdateWork(const VECTASKSPACKAGESINFO* tasks) {
  if (Ended()) return 0;
  VOREL_CALL_GUARD();
  LogInfo(L"[Update][LiveUpdate:StartUpdateWork]");
  SetState(kStateStartTasks);
  // Read without being advanced, unlike in UpdateNextBranch: a change after the call means an end
  // was already handled.
  const u32 serial = m_nEndSerial;
  ITasksManager* manager = Manager();
  i32 r = manager != nullptr ? manager->StartTasksManager(tasks) : 0;
  if (Ended()) return r;
  if (r) {
    LogInfo(L"[Update][CLiveUpdate::StartUpdateWork]StartTasksManager success");
    SetState(kStateTasksAccepted);
    return r;
  }
  LogError(L"[Update][CLiveUpdate::StartUpdateWork]StartTasksManager fail");
  SetState(kStateTasksRefused);
  if (serial == m_nEndSerial) NotifyUser(1, 0, kTaskErrCannotStart, L"", NotifyType(kTaskErrCannotStart));
  return r;
}

void CLiveUpdate::Finalize() {
  if (IsFinalized()) return;
  VOREL_CALL_GUARD();
  DoFinalize();
}

void CLiveUpdate::DoFinalize() {
  LogInfo(L"[Update][CLiveUpdate::Finalize]");
  // Set before the sink is removed, so events that still arrive during the removal are dropped by
  // Ended().
  m_bFinalized = 1;
  if (ITasksManager* manager = Manager()) manager->RemoveEventSink(Sink());
  SetState(kStateFinalize);
  m_vecStates.clear();
  EndInstallProcess();
}

// value is a handle of this process passed as a number. The handle kept for an earlier failure is
// closed in any case, so 0 simply lets go of it.
void CLiveUpdate::KeepInstallProcess(u32 value) {
  if (m_hInstallProcess != nullptr) CloseHandle(m_hInstallProcess);
  m_hInstallProcess = nullptr;
  if (value == 0) return;
  HANDLE source = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  // Asks only for the rights EndInstallProcess uses: one to terminate the process and one to wait
  // for it.
  if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &m_hInstallProcess,
                       PROCESS_TERMINATE | SYNCHRONIZE, FALSE, 0)) {
    LogError(L"[Update][CLiveUpdate::OnTasksFail]InstallProcessHandle = %u cannot be held, SysErrorCode=%d", value,
             static_cast<i32>(GetLastError()));
    m_hInstallProcess = nullptr;
  }
}

void CLiveUpdate::EndInstallProcess() {
  if (m_hInstallProcess == nullptr) return;
  TerminateProcess(m_hInstallProcess, 0);
  // TerminateProcess returns before the process is gone. The wait gives it up to 2 seconds to
  // release its files, and the handle is closed even if that runs out.
  WaitForSingleObject(m_hInstallProcess, kTerminateWaitMs);
  CloseHandle(m_hInstallProcess);
  m_hInstallProcess = nullptr;
}

void CLiveUpdate::SetProxy(const ProxyInfo* proxy) {
  // An empty address is not passed on, so it cannot be used to clear a proxy set earlier.
  if (proxy == nullptr || proxy->ProxyIP[0] == L'\0') return;
  if (ITasksManager* manager = Manager()) manager->SetProxy(proxy);
}

i32 CLiveUpdate::StartUpdateClient() {
  if (Ended()) return 0;
  VOREL_CALL_GUARD();
  ITasksManager* manager = Manager();
  return manager != nullptr ? manager->StartUpdateClient() : 0;
}

void CLiveUpdate::GetPackageVersions(wchar_t* buffer, i32 bytes) {
  // The plain queries do not test Ended(); they rely on Manager() being null once
  // ComponentFinalize has released it.
  if (ITasksManager* manager = Manager()) manager->GetPackageVersions(buffer, bytes);
}

i32 CLiveUpdate::FinishLiveUpdate() {
  if (Ended()) return 1;
  VOREL_CALL_GUARD();
  // Takes the same path as a success from the manager, so with branches left it starts the next
  // one instead of ending the update.
  AllTasksSucceeded();
  return 1;
}

i32 CLiveUpdate::IsZRDownload(i32* out) {
  ITasksManager* manager = Manager();
  return manager != nullptr ? manager->IsZRDownload(out) : 0;
}

i32 CLiveUpdate::GetCurrentFileName(wchar_t* buffer, i32 length) {
  ITasksManager* manager = Manager();
  return manager != nullptr ? manager->GetCurrentFileName(buffer, length) : 0;
}

void CLiveUpdate::BuildPackageUrl(PackageCheckReport* report) {
  if (ITasksManager* manager = Manager()) manager->BuildPackageUrl(report);
}

void* CLiveUpdate::GetStrategyData() {
  ITasksManager* manager = Manager();
  return manager != nullptr ? manager->GetStrategyData() : nullptr;
}

void CLiveUpdate::ComponentFinalize() {
  LogInfo(L"[Update][CLiveUpdate::ComponentFinalize]");
  // Has to come before the managers are released, as it needs the tasks manager to remove the
  // sink.
  if (!m_bFinalized) DoFinalize();
  DumpLiveUpdateStateInfo();
  m_pTasksManager.reset();
  m_pNotifyManager.reset();
}

void CLiveUpdate::AllTasksSucceeded() {
  LogInfo(L"[Update][CLiveUpdate::OnTasksAllSuccess]");
  ++m_nEndSerial;
  // With 2 branches, index 0 goes on to the next and index 1 ends the update. With none, -1 >= -1
  // holds and success is reported at once.
  if (m_nCurrentBranch >= BranchCount() - 1) {
    LogInfo(L"[Update][LiveUpdate:OnTasksAllSuccess]OnLiveUpdateSuccess");
    Fire(&ILiveUpdateEvent::OnLiveUpdateSuccess);
    return;
  }
  UpdateNextBranch();
}

void CLiveUpdate::OnTasksAllSuccess(i32) {
  if (Ended()) return;
  VOREL_CALL_GUARD();
  AllTasksSucceeded();
}

void CLiveUpdate::OnTasksFail(u32 code, i32 showNotice, u32 uiHandle, u32 installProcess, const wchar_t* text) {
  if (Ended()) return;
  VOREL_CALL_GUARD();
  LogInfo(L"[Update][LiveUpdate:OnTasksFail]dwErrorCode = %d, bIsShowNotifyMsg = %d, hUIHandle = %u",
          static_cast<i32>(code), showNotice, uiHandle);
  SetState(kStateTasksFail);
  ++m_nEndSerial;
  // Done before any listener hears of the failure, so that one which finalizes from the event
  // still ends this installer.
  KeepInstallProcess(installProcess);
  switch (code) {
    // A declined task does not fail the update: the branch counts as done and the next one
    // follows.
    case kTaskErrDeclined:
      AllTasksSucceeded();
      return;
    case static_cast<u32>(kUpdateClientErrSelfUpdate):
      Fire(&ILiveUpdateEvent::OnLiveUpdateFail, code, L"");
      return;
    // Ends in the user notice; no OnLiveUpdateFail is fired for this code.
    case kTaskErrNotice:
      NotifyUser(showNotice, uiHandle, code, L"", NotifyType(code));
      return;
    default:
      LogInfo(L"[Update][LiveUpdate:OnTasksFail]OnLiveUpdateFail");
      Fire(&ILiveUpdateEvent::OnLiveUpdateFail, code, text != nullptr ? text : L"");
  }
}

void CLiveUpdate::OnTasksStarted() {
  if (Ended()) return;
  VOREL_CALL_GUARD();
  LogInfo(L"[Update][CLiveUpdate::OnTasksStarted]");
  Fire(&ILiveUpdateEvent::OnLiveUpdateStarted);
  if (Ended()) return;
  LogInfo(L"[Update][CLiveUpdate::NotifyClient]IPCMsgTpye = %d", 4);
  LogInfo(L"[Update][CLiveUpdate::NotifyClient]IsComponentMode=TRUE");
}

void CLiveUpdate::OnTasksFileName(const wchar_t* text) {
  if (Ended()) return;
  VOREL_CALL_GUARD();
  Fire(&ILiveUpdateEvent::OnLiveUpdateFileName, text);
}

void CLiveUpdate::CompleteRecord(stFreshUIData* data) {
  // Before the first branch has started the index is -1 and the record goes out as it came.
  if (m_nCurrentBranch < 0 || m_nCurrentBranch >= BranchCount()) return;
  const stBranchTasksInfo& branch = m_stBranches.astBranches[m_nCurrentBranch];
  if (!branch.vecTasksPackagesInfo.empty() && !branch.vecTasksPackagesInfo.back().vecPackagesInfo.empty()) {
    // The last package of the last task stands for the version the branch leads to. It fills only
    // fields the manager left empty, while the app id below is overwritten every time.
    const stPackageInfo& last = branch.vecTasksPackagesInfo.back().vecPackagesInfo.back();
    if (data->szVersion[0] == L'\0') VersionText(last.ullVersion, data->szVersion, stFreshUIData::kVersionChars);
    if (data->szDescription[0] == L'\0') {
      CopyWhenItFits(data->szDescription, stFreshUIData::kVersionChars, last.strDescription.c_str());
    }
  }
  data->dwAppID = branch.stBaseInfo.dwAppID;
  CopyWhenItFits(data->szBranchName, stFreshUIData::kNameChars, branch.stBaseInfo.szBranchName);
}

void CLiveUpdate::OnTasksManagerLiveUpdateInfo(stFreshUIData* data) {
  if (Ended()) return;
  VOREL_CALL_GUARD();
  LogInfo(L"[Update][CLiveUpdate::OnTasksManagerLiveUpdateInfo]");
  if (data != nullptr) {
    CompleteRecord(data);
    // Kept for a later notice, which shows it as the project name. A record without extra text
    // does not erase the one before.
    if (data->szExtraText[0] != L'\0') CopyWhenItFits(m_szNoticeText, kTextChars, data->szExtraText);
  }
  Fire(&ILiveUpdateEvent::OnLiveUpdateInfo, data);
}

void CLiveUpdate::OnTasksAskUser(u32 appId, i32* choice) {
  // Once ended, choice keeps the value the caller put in.
  if (Ended()) return;
  VOREL_CALL_GUARD();
  Fire(&ILiveUpdateEvent::OnLiveUpdateAskUser, appId, choice);
}

void CLiveUpdate::OnTasksDownloadFinished() {
  if (Ended()) return;
  VOREL_CALL_GUARD();
  Fire(&ILiveUpdateEvent::OnLiveUpdateDownloadFinished);
}

void CLiveUpdate::OnTasksSizeNotice(u32 first, u32 second, u32 third) {
  if (Ended()) return;
  VOREL_CALL_GUARD();
  Fire(&ILiveUpdateEvent::OnLiveUpdateSizeNotice, first, second, third);
}

u32 CLiveUpdate::NotifyType(u32 code) {
  wchar_t section[32];
  // The section name is the code as a signed decimal, so 0xFFFFFFFF looks up "-1".
  StringOps::SafeFormat(section, 32, 1, L"%d", static_cast<i32>(code));
  i32 type = 0;
  CLiveUpdateConfig::GetTaskInfo(section, L"type", &type);
  // 68 is kept, while 69 and -1 both become 4.
  return type < 0 || type > kNotifyTypeMax ? static_cast<u32>(kNotifyTypeDefault) : static_cast<u32>(type);
}

void CLiveUpdate::NotifyUser(i32 show, u32 uiHandle, u32 code, const wchar_t* section, u32 type) {
  LogError(L"[Update][CLiveUpdate::NotifyUser]LiveUpdate ErrorArbitrate, ErrorCode is %d", static_cast<i32>(code));
  SetState(kStateNotify);
  LogInfo(L"[Update][CLiveUpdate::NotifyUser]ShowNofity = %d, UIHandle = %u, dwErrorCode = %d, Section = %s, NotifyType = %d",
          show, uiHandle, static_cast<i32>(code), section, static_cast<i32>(type));
  if (show == 0) {
    LogInfo(L"[Update][CLiveUpdate::NotifyUser]ShowNofity = FALSE");
  } else if (m_pNotifyManager) {
    stNotifyInfo info = {};
    info.hWnd = uiHandle;
    info.ErrorCode = code;
    StringOps::SafeFormat(info.Section, stNotifyInfo::kTextChars, 1, L"%s", section);
    info.NotifyType = type;
    info.DefaultResult = 1;
    StringOps::SafeFormat(info.PatchProjectName, stNotifyInfo::kTextChars, 1, L"%s", m_szNoticeText);
    (*m_pNotifyManager)->Notify(&info);
    // The update may have been finalized while the notice was up; the state list is then already
    // cleared and not worth dumping.
    if (Ended()) return;
  }
  DumpLiveUpdateStateInfo();
}

void CLiveUpdate::DumpLiveUpdateStateInfo() {
  LogInfo(L"[Update][CLiveUpdate::DumpLiveUpdateStateInfo]Dump Liveupdate State Info==>");
  // A hex escape swallows every hex digit after it, so the word behind it must not begin with a
  // digit or a letter from A to F.
  LogInfo(L"[Update][CLiveUpdate::DumpLiveUpdateStateInfo]1\x3001LiveUpdate state record:");
  std::wstring line;
  for (u32 state : m_vecStates) {
    std::wstring one = std::to_wstring(state) + L"->";
    // Stops at 259 characters and drops the newest states rather than cutting a number in two. An
    // accepted first start reads "0->1->2->4->5->".
    if (line.size() + one.size() > static_cast<size_t>(kTextChars - 1)) break;
    line += one;
  }
  LogInfo(L"%s", line.c_str());
  LogInfo(L"[Update][CLiveUpdate::DumpLiveUpdateStateInfo]2\x3001Member value:");
  LogInfo(L"[Update][CLiveUpdate::DumpLiveUpdateStateInfo]m_bStartupCheckUpdate = %d", m_bStartupCheckUpdate);
  LogInfo(L"[Update][CLiveUpdate::DumpLiveUpdateStateInfo]m_bClientOnline = %d", m_bClientOnline);
  LogInfo(L"[Update][CLiveUpdate::DumpLiveUpdateStateInfo]Dump Liveupdate State Info<==");
}

VOREL_REGISTER_COMPONENT(CLiveUpdate);

}  // namespace Vorel
