/*
 * Runs a list of update tasks one after another, creating for each the strategy component that the
 * configuration assigns to its strategy number. A strategy reports back through the event sink;
 * success moves on to the next task, failure is passed to the listeners, and progress events are
 * forwarded. Handlers may start a new list or finalize the manager while an event is being fired,
 * so two serial numbers, one for the strategy and one for the list, are compared after such calls
 * to stop work that has become stale.
 */
#include "newupdatecenter/TasksManager.h"

#include <string.h>
#include <wchar.h>

#include <string>

#include "framework/StringManipulate.h"

namespace Vorel {

namespace {

const i32 kKeyChars = 64;

// Builds the configuration key, for example 3 gives "taskstrategy3".
void StrategyKey(u32 number, wchar_t* key) { StringOps::SafeFormat(key, kKeyChars, 1, L"taskstrategy%d", static_cast<i32>(number)); }

}  // namespace

// Takes a copy of the list, so the caller's need not outlive the call. An empty or null list
// returns 0 and leaves the current one running.
i32 CTasksManager::StartTasksManager(const VECTASKSPACKAGESINFO* tasks) {
  if (IsFinalized()) return 0;
  VOREL_CALL_GUARD();
  LogInfo(L"[Update][CTasksManager::StartTasksManager]VECTASKSPACKAGESINFO");
  if (tasks == nullptr || tasks->empty()) {
    LogError(L"[Update][CTasksManager::StartTasksManager]VECTASKSPACKAGESINFO is empty");
    return 0;
  }
  VECTASKSPACKAGESINFO copy(*tasks);
  m_vecTasksPackagesInfo.swap(copy);
  m_nCurrent = 0;
  m_nEnd = m_vecTasksPackagesInfo.size();
  // Tells an OnTaskSuccess still on the stack that its list is gone, so it does not advance the
  // position in the new one.
  ++m_nEndSerial;
  LogInfo(L"[Update][CTasksManager::StartTasksManager]GetTasksInfo = TRUE, fire-ITasksManagerEvent::OnTasksStarted");
  return StartTaskStrategy();
}

// Raises the serial so that a StartTaskStrategy still on the stack sees its strategy replaced. The
// pointer leaves m_pStrategy before the teardown, so a nested call returns at the first check.
void CTasksManager::ReleaseStrategy() {
  if (!m_pStrategy) return;
  ++m_nStrategySerial;
  std::unique_ptr<StrategyPtr> held(m_pStrategy.release());
  (*held)->RemoveEventSink(Sink());
  held.reset();
}

// Looks up the component for the current task, replaces the old strategy and starts the new one.
// Returns 0 if there is no task, creation fails or a handler overtakes the call; otherwise the
// strategy's own result.
i32 CTasksManager::StartTaskStrategy() {
  if (!HasCurrentTask()) return 0;
  const u32 number = m_vecTasksPackagesInfo[m_nCurrent].dwUpdateStrategy;
  wchar_t key[kKeyChars];
  StrategyKey(number, key);
  i32 id = 0;
  CLiveUpdateConfig::GetTaskInfo(L"TaskStrategyComponentID", key, &id);
  LogInfo(L"[Update][CTasksManager::StartTaskStrategy]szTaskStrategy = %s, get nTaskStrategyComponentID = %d", key, id);
  if (m_pStrategy) {
    LogInfo(L"[Update][CTasksManager::StartTaskStrategy]before creating taskstrategy release last taskstrategy");
    ReleaseStrategy();
  }
  // Created in a local first, so m_pStrategy receives nothing but a working component. With
  // nothrow, a failed allocation shows as null and is caught by the first test below.
  std::unique_ptr<StrategyPtr> made(new (std::nothrow) StrategyPtr(nullptr, static_cast<u32>(id)));
  if (!made || !*made) {
    LogError(L"[Update][CTasksManager::StartTaskStrategy]CreateVorelComponentByID = FALSE");
    return 0;
  }
  m_pStrategy.swap(made);
  const u32 serial = ++m_nStrategySerial;
  // This record lives on the stack, so handlers must not keep its pointer after the event.
  stFreshUIData fresh = {};
  fresh.dwUpdateStrategy = number;
  stFreshUIData* record = &fresh;
  Fire(&ITasksManagerEvent::OnTasksManagerLiveUpdateInfo, record);
  // A handler may have started another list. If serial was 5, the nested start releases this
  // strategy (6) and installs its own (7), so this call stops without touching it.
  if (IsFinalized() || serial != m_nStrategySerial) return 0;
  LogInfo(L"[Update][CTasksManager::StartTaskStrategy]CreateVorelComponentByID = TRUE");
  ITaskStrategy* strategy = Strategy();
  // The sink goes in before the start, so events fired during StartTaskStrategy already reach this
  // manager.
  strategy->AddEventSink(Sink(), 0);
  // The strategy gets a copy: the events it fires may replace this manager's list.
  VECPACKAGESINFO packages(m_vecTasksPackagesInfo[m_nCurrent].vecPackagesInfo);
  i32 r = strategy->StartTaskStrategy(&packages);
  // A new list may have started inside the call; its own task's flags are not this one's.
  if (r && !IsFinalized() && serial == m_nStrategySerial) {
    i32 show = 0, start = 0;
    CLiveUpdateConfig::GetTaskInfo(L"IsShowNotifyMsg", key, &show);
    m_bIsShowNotifyMsg = show != 0 ? 1 : 0;
    LogInfo(L"[Update][CTasksManager::IsTaskStrategyShowNotify]szTaskStrategy = %s, nIsShowNofity = %d", key, show);
    // IsStartClient is keyed by the bare number, such as "3", while IsShowNotifyMsg uses
    // "taskstrategy3".
    wchar_t number10[kKeyChars];
    StringOps::SafeFormat(number10, kKeyChars, 1, L"%d", static_cast<i32>(number));
    CLiveUpdateConfig::GetTaskInfo(L"IsStartClient", number10, &start);
    m_bIsStartClient = start != 0 ? 1 : 0;
    LogInfo(L"[Update][CTasksManager::IsTaskStrategyShowNotify]szTaskStrategy = %s, nIsShowNofity = %d", number10, start);
  }
  return r;
}

void CTasksManager::FireForeground() {
  if (m_bIsStartClient) Fire(&ITasksManagerEvent::OnForeGroundTaskSuccess);
  // Set even when m_bIsStartClient is 0 and no event was fired, so the foreground step is not
  // tried again by a later task.
  m_bForeGroundReported = 1;
}

void CTasksManager::SetProxy(const ProxyInfo* proxy) {
  // Kept for the record: the downloads take each package's own proxy.
  if (proxy == nullptr || proxy->ProxyIP[0] == L'\0') return;
  m_stProxy = *proxy;
}

i32 CTasksManager::StartUpdateClient() {
  if (IsFinalized()) return 0;
  VOREL_CALL_GUARD();
  ITaskStrategy* strategy = Strategy();
  return strategy != nullptr ? strategy->StartUpdateClient() : 0;
}

// The size is in bytes, not characters. With no tasks the buffer is left untouched rather than
// cleared.
void CTasksManager::GetPackageVersions(wchar_t* buffer, i32 bytes) {
  if (buffer == nullptr || bytes <= 0 || m_vecTasksPackagesInfo.empty()) return;
  memset(buffer, 0, static_cast<size_t>(bytes));
  const size_t chars = static_cast<size_t>(bytes) / sizeof(wchar_t);
  if (chars == 0) return;
  std::wstring text;
  for (const stTaskPackagesInfo& task : m_vecTasksPackagesInfo) {
    for (const stPackageInfo& package : task.vecPackagesInfo) {
      wchar_t one[kKeyChars];
      const u64 v = package.ullVersion;
      StringOps::SafeFormat(one, kKeyChars, 1, L"%u.%u.%u.%u;", static_cast<u32>((v >> 48) & 0xFFFF),
                            static_cast<u32>((v >> 32) & 0xFFFF), static_cast<u32>((v >> 16) & 0xFFFF),
                            static_cast<u32>(v & 0xFFFF));
      text += one;
    }
  }
  const size_t n = text.size() < chars - 1 ? text.size() : chars - 1;
  text.copy(buffer, n);
}

i32 CTasksManager::IsZRDownload(i32* out) {
  ITaskStrategy* strategy = Strategy();
  return strategy != nullptr ? strategy->IsZRDownload(out) : 0;
}

i32 CTasksManager::GetCurrentFileName(wchar_t* buffer, i32 length) {
  ITaskStrategy* strategy = Strategy();
  return strategy != nullptr ? strategy->GetCurrentFileName(buffer, length) : 0;
}

void CTasksManager::BuildPackageUrl(PackageCheckReport* report) {
  if (ITaskStrategy* strategy = Strategy()) strategy->BuildPackageUrl(report);
}

void* CTasksManager::GetStrategyData() {
  ITaskStrategy* strategy = Strategy();
  return strategy != nullptr ? strategy->GetStrategyData() : nullptr;
}

void CTasksManager::ComponentFinalize() {
  // Raised before the strategy goes, so a StartTaskStrategy still on the stack does not carry on
  // with it.
  ++m_nStrategySerial;
  m_pStrategy.reset();
  m_vecTasksPackagesInfo.clear();
  m_nCurrent = m_nEnd = 0;
}

// Ends the current task: reports the foreground success if this task is the configured one, then
// starts the next task or reports that all are done.
void CTasksManager::OnTaskSuccess() {
  if (IsFinalized()) return;
  VOREL_CALL_GUARD();
  LogInfo(L"[Update][CTasksManager::OnTaskSuccess]");
  // Detached first, so the finished strategy can send this manager no further events.
  if (ITaskStrategy* strategy = Strategy()) strategy->RemoveEventSink(Sink());
  if (!HasCurrentTask()) return;
  i32 position = 0, foreground = 0;
  // The foreground strategy is found in two steps. If strategyindex is 2, the entry
  // "taskstrategy2" of TaskSequence is read; if that holds 5, the task whose dwUpdateStrategy is 5
  // counts as the foreground one.
  CLiveUpdateConfig::GetTaskInfo(L"StartClientTaskStrategy", L"strategyindex", &position);
  wchar_t key[kKeyChars];
  StrategyKey(static_cast<u32>(position), key);
  CLiveUpdateConfig::GetTaskInfo(L"TaskSequence", key, &foreground);
  const u32 listSerial = m_nEndSerial;
  if (m_vecTasksPackagesInfo[m_nCurrent].dwUpdateStrategy == static_cast<u32>(foreground) && !m_bForeGroundReported) {
    LogInfo(L"[Update][CTasksManager::OnTaskSuccess]current success strategy eque the startegy");
    FireForeground();
    // The handler may have replaced the list, and advancing m_nCurrent would then skip a task of
    // the new one.
    if (IsFinalized() || listSerial != m_nEndSerial) return;
  }
  ++m_nCurrent;
  if (HasCurrentTask()) {
    LogInfo(L"[Update][CTasksManager::OnTaskSuccess]m_itTasksPackagesInfo != m_itTasksPackagesInfoEnd");
    i32 r = StartTaskStrategy();
    // A later task that cannot start would leave the branch without an end.
    if (!r && !IsFinalized() && listSerial == m_nEndSerial) {
      LogError(L"[Update][CTasksManager::OnTaskSuccess]next task cannot start, OnTasksFail");
      // Tasks can finish inside their own start, which nests these calls. The raised serial keeps
      // the outer ones from reporting the same failure again.
      ++m_nEndSerial;
      Fire(&ITasksManagerEvent::OnTasksFail, static_cast<u32>(kTaskErrCannotStart), m_bIsShowNotifyMsg, 0u, 0u, L"");
    }
    return;
  }
  LogInfo(L"[Update][CTasksManager::OnTaskSuccess]m_itTasksPackagesInfo == m_itTasksPackagesInfoEnd, all tasks success");
  Fire(&ITasksManagerEvent::OnTasksAllSuccess, m_bIsShowNotifyMsg);
  if (IsFinalized()) return;
  // No task matched the foreground strategy, so its success is reported after the whole list.
  if (!m_bForeGroundReported) {
    LogInfo(L"[Update][CTasksManager::OnTaskSuccess]TasksAllSuccess, OnForeGroundTaskSuccess");
    FireForeground();
  }
}

// Passes the failure on and leaves m_nCurrent where it is, so the remaining tasks are not started.
// Null text becomes an empty string.
void CTasksManager::OnTaskFail(u32 code, u32 uiHandle, u32 installProcess, const wchar_t* text) {
  if (IsFinalized()) return;
  VOREL_CALL_GUARD();
  LogError(L"[Update][CTasksManager::OnTaskFail]ITasksManagerEvent::OnTasksFail, dwErrorCode = %d", static_cast<i32>(code));
  m_dwUIHandle = uiHandle;
  m_dwInstallProcessHandle = installProcess;
  // Raised before the event, so if the strategy failed inside its own start, OnTaskSuccess does
  // not report a second failure for the 0 it gets back.
  ++m_nEndSerial;
  Fire(&ITasksManagerEvent::OnTasksFail, code, m_bIsShowNotifyMsg, uiHandle, installProcess, text != nullptr ? text : L"");
}

void CTasksManager::OnTaskStarted() {
  if (IsFinalized()) return;
  VOREL_CALL_GUARD();
  LogInfo(L"[Update][CTasksManager::OnTaskStarted]");
  Fire(&ITasksManagerEvent::OnTasksStarted);
}

// Overwrites bShowUI and the strategy number in the strategy's own record, whatever it had put
// there; a null record is forwarded as it is.
void CTasksManager::OnStrategyLiveUpdateInfo(stFreshUIData* data) {
  if (IsFinalized()) return;
  VOREL_CALL_GUARD();
  LogInfo(L"[Update][CTasksManager::OnStrategyLiveUpdateInfo]");
  if (data != nullptr && HasCurrentTask()) {
    data->bShowUI = 1;
    data->dwUpdateStrategy = m_vecTasksPackagesInfo[m_nCurrent].dwUpdateStrategy;
  }
  Fire(&ITasksManagerEvent::OnTasksManagerLiveUpdateInfo, data);
}

void CTasksManager::OnTaskFileName(const wchar_t* text) {
  if (IsFinalized()) return;
  VOREL_CALL_GUARD();
  Fire(&ITasksManagerEvent::OnTasksFileName, text);
}

// The choice pointer is handed through, so an answer written by a handler lands directly in the
// strategy's variable.
void CTasksManager::OnTaskAskUser(u32 appId, i32* choice) {
  if (IsFinalized()) return;
  VOREL_CALL_GUARD();
  Fire(&ITasksManagerEvent::OnTasksAskUser, appId, choice);
}

void CTasksManager::OnTaskDownloadFinished() {
  if (IsFinalized()) return;
  VOREL_CALL_GUARD();
  Fire(&ITasksManagerEvent::OnTasksDownloadFinished);
}

void CTasksManager::OnTaskSizeNotice(u32 first, u32 second, u32 third) {
  if (IsFinalized()) return;
  VOREL_CALL_GUARD();
  Fire(&ITasksManagerEvent::OnTasksSizeNotice, first, second, third);
}

VOREL_REGISTER_COMPONENT(CTasksManager);

}  // namespace Vorel
