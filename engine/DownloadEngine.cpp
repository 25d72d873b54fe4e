/*
 * Takes lists of files through a download stage and then an update stage, and reports progress and
 * results to event sinks. Download validates a list, then reuses a task that already holds its
 * files or fills a batch executor and hands it to the active task manager. Executor events return
 * to the On methods, which drop the executor and start the update. The shared state is m_tasks,
 * task id to files and executor (null once the download stage is over), and m_updates, update id
 * to task id. ComponentFinalize releases the components, so it has to run before destruction.
 */
#include "engine/DownloadEngine.h"

#include <windows.h>
#include <string.h>
#include <wchar.h>

#include "storage/LiveUpdateConfig.h"

namespace Vorel {

VOREL_REGISTER_COMPONENT(CDownloadEngine);

namespace {
// Relative path; TerminateP2PEngineProcess joins it to the host path before looking for the
// process.
const wchar_t kP2PEngineProcess[] = L"Vorel\\VorelDL\\VorelDL.exe";
}  // namespace

// A component that could not be created does not stop construction, so the methods test these
// pointers before use. The peer-to-peer center is not made here but in the first single-file
// Download.
CDownloadEngine::CDownloadEngine() {
  // An empty ProxyIP means no proxy; InitBatchDownloadExecutor tests for it.
  memset(&m_proxy, 0, sizeof m_proxy);
  CreateComponent(&m_pStrategyManager);
  CreateComponent(&m_pActiveTaskManager);
  CreateComponent(&m_pMultiThreadTaskManager);
  CreateComponent(&m_pUpdateCenter);
  {
    CLiveUpdateConfig config;
    i32 id = 0;
    CLiveUpdateConfig::GetTaskInfo(L"DownloadComponent", L"DownloadComponentID", &id);
    // An id of 0 counts as not configured and gives the built-in COM center.
    m_dwP2PCenterId = id != 0 ? static_cast<u32>(id) : kP2PCenterComId;
  }
  if (m_pMultiThreadTaskManager != nullptr) m_pMultiThreadTaskManager->SetMaxParallelTasks(kInitialParallelDownloads);
  // The cast picks the base whose address the update center stores; ComponentFinalize uses the
  // same cast so that the removal matches.
  if (m_pUpdateCenter != nullptr) m_pUpdateCenter->AddEventSink(static_cast<IUpdateCenterEvent*>(this), 0);
}

// Releases no component itself; ComponentFinalize has done that by now.
CDownloadEngine::~CDownloadEngine() = default;

// Wraps one file in a list of one and passes it to the list overload, so validation, reuse of
// running tasks and the returned id are the same for both.
i32 CDownloadEngine::Download(const wchar_t* downloadType, const wchar_t* fileName, u32 version, u32 timeOut,
                              u32 priority, u32 progressFlag) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CDownloadEngine::Download](LPTSTR  %s, LPTSTR  %s, DWORD  %ld): enter;",
          downloadType ? downloadType : L"(null)", fileName ? fileName : L"(null)", timeOut);
  // Made on first use, so the center id in force at this moment decides which center is used for
  // as long as the pointer is held. Detach hands the reference to m_pP2PCenter, which
  // ComponentFinalize releases.
  if (m_pP2PCenter == nullptr) {
    TVorelPtr<IP2PCenter, 1> center(nullptr, m_dwP2PCenterId);
    m_pP2PCenter = center.Detach();
  }
  if (downloadType == nullptr || fileName == nullptr) return kDownloadRefused;
  std::unique_ptr<DownloadFileList> files(new DownloadFileList());
  // Zeroing leaves the texts as empty strings, so a file name that is not copied is refused by
  // IsValidList.
  memset(files.get(), 0, sizeof(DownloadFileList));
  files->Count = 1;
  files->Version[0] = version;
  files->Priority[0] = priority;
  // A name that does not fit stays empty rather than naming another file.
  SafeStrCopy(files->DownloadType[0], kDownloadNameChars, downloadType);
  SafeStrCopy(files->FileName[0], kDownloadNameChars, fileName);
  return Download(files.get(), timeOut, progressFlag);
}

bool CDownloadEngine::IsValidList(const DownloadFileList& files) {
  // The count comes first because it bounds the array indexes used in the loop.
  if (!IsDownloadFileCountValid(files.Count)) return false;
  for (i32 i = 0; i < files.Count; ++i) {
    if (files.Priority[i] < kTaskPriorityMin || files.Priority[i] > kTaskPriorityMax) return false;
    // An empty type is a key like any other: the download step queues every package under it.
    if (files.FileName[i][0] == L'\0') return false;
    // The terminator must lie inside the array: later steps compare, log and copy these texts as
    // ordinary strings and would read past the end without one.
    if (wmemchr(files.DownloadType[i], L'\0', kDownloadNameChars) == nullptr ||
        wmemchr(files.FileName[i], L'\0', kDownloadNameChars) == nullptr) {
      return false;
    }
  }
  return true;
}

// True when stored has all files of wanted, in any order and ignoring case; versions and
// priorities are not compared. With stored holding A/x and A/y, a wanted list of a/Y matches,
// while A/x plus A/z does not, because z ends the search with false.
bool CDownloadEngine::ListContains(const DownloadFileList& stored, const DownloadFileList& wanted) {
  for (i32 i = 0; i < wanted.Count; ++i) {
    bool found = false;
    for (i32 j = 0; j < stored.Count && !found; ++j) {
      found = _wcsicmp(stored.DownloadType[j], wanted.DownloadType[i]) == 0 &&
              _wcsicmp(stored.FileName[j], wanted.FileName[i]) == 0;
    }
    if (!found) return false;
  }
  return true;
}

// Returns a positive task id when the list is running or was started. Other values come from a
// refusal or from CreateNewDownloadTask, where 0 means there was neither anything to download nor
// to update.
i32 CDownloadEngine::Download(const DownloadFileList* files, u32 timeOut, u32 progressFlag) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CDownloadEngine::Download]Timecheck : CDownloadEngine::Download(), time : 【%d】",
          static_cast<i32>(GetTickCount()));
  i32 result = kDownloadRefused;
  if (files != nullptr && !IsValidList(*files)) {
    LogError(L"[Download][CDownloadEngine::Download]refused: %d files, or a priority outside 2 to 8, or an empty name",
             files->Count);
  } else if (files != nullptr) {
    i32 existing = 0;
    // One task may serve several callers: a list wholly contained in a stored one gets that task's
    // id, and its own timeout, versions and priorities are not applied.
    for (auto& entry : m_tasks) {
      if (ListContains(entry.second->files, *files)) {
        existing = entry.first;
        break;
      }
    }
    if (existing != 0) {
      // Asking again moves the running download ahead. A task already in its update stage has no
      // executor, so nothing moves, but its id is still returned.
      AdvanceTask(existing, kExistingTaskAdvance);
      result = existing;
    } else {
      result = CreateNewDownloadTask(files, timeOut, progressFlag);
    }
    if (result > 0) {
      LogInfo(L"[Download][CDownloadEngine::Download]Submit TaskID = [ %d ]:\nFileList:", result);
      for (i32 i = 0; i < files->Count; ++i) {
        LogInfo(L"[Download][CDownloadEngine::Download][ %d ] : ( %s, %s,  %ld, 0x%x)", i, files->DownloadType[i],
                files->FileName[i], timeOut, files->Priority[i]);
      }
    }
  }
  LogInfo(L"[Download][CDownloadEngine::Download]Timecheck :  exit time : 【%d】", static_cast<i32>(GetTickCount()));
  return result;
}

// Builds the executor completely before AddTask, since that call may start it. On failure the
// executor is released here; on success the entry in m_tasks holds it until RemoveDownloadTask or
// ComponentFinalize.
i32 CDownloadEngine::CreateNewDownloadTask(const DownloadFileList* files, u32 timeOut, u32 progressFlag) {
  i32 result = kDownloadRefused;
  IBatchDownloadExecutor* executor = nullptr;
  if (!CreateComponent(&executor) || executor == nullptr) return result;
  executor->SetRetryParam(m_dwRetryPeriod, m_dwRetryTimes);
  bool hasP2PFile = false;
  if (!InitBatchDownloadExecutor(executor, files, timeOut, progressFlag, &hasP2PFile)) {
    ReleaseComponent(&executor);
    return result;
  }
  i32 id = m_pActiveTaskManager != nullptr
               ? m_pActiveTaskManager->AddTask(executor, kAddTaskStart, kAddTaskPriority,
                                               static_cast<ITaskExecutorEvent*>(this))
               : kNoTaskId;
  if (id >= 1) {
    executor->AddEventSink(static_cast<IBatchDownloadExecutorEvent*>(this), 0);
    std::unique_ptr<Task> task(new Task());
    // A copy, because the list is needed again for the update and for the success event, long
    // after the caller's pointer may be gone.
    task->files = *files;
    task->executor = executor;
    task->hasP2PFile = hasP2PFile;
    m_tasks[id] = std::move(task);
    result = id;
  } else {
    ReleaseComponent(&executor);
    // Here the download stage is already complete, so the update starts at once. A result of 0 or
    // below is returned as it is and leaves no task behind.
    if (id == kExecuteDone) {
      i32 update = CreateUpdateTask(files);
      if (update <= 0) {
        result = update;
      } else {
        // The id comes from the manager that also numbers running downloads, so both kinds can
        // share m_tasks. The entry gets no executor, which marks it as past its download.
        result = m_pActiveTaskManager->NewTaskId();
        std::unique_ptr<Task> task(new Task());
        task->files = *files;
        m_tasks[result] = std::move(task);
        // Ties the update to the task, so that the end of the update can be traced back to the id
        // the caller holds.
        m_updates[update] = result;
      }
    }
  }
  LogInfo(L"[Download][CDownloadEngine::CreateNewDownloadTask]Create new Task(%d)", result);
  LogInfo(L"[Download][CDownloadEngine::CreateNewDownloadTask]Create new Task, time : 【 %d 】",
          static_cast<i32>(GetTickCount()));
  return result;
}

// All or nothing: ok carries the first failure through the remaining steps and ends the loop, so
// one unknown type or refused name fails the whole list and the caller releases the executor.
i32 CDownloadEngine::InitBatchDownloadExecutor(IBatchDownloadExecutor* executor, const DownloadFileList* files,
                                               u32 timeOut, u32 progressFlag, bool* hasP2PFile) {
  i32 ok = executor != nullptr && files != nullptr && m_pStrategyManager != nullptr &&
           m_pMultiThreadTaskManager != nullptr;
  LogInfo(L"[Download][CDownloadEngine::InitBatchDownloadExecutor]Timecheck : enter time 【 %d 】",
          static_cast<i32>(GetTickCount()));
  if (ok) {
    executor->SetMultiThreadTaskManager(m_pMultiThreadTaskManager);
    executor->SetP2PCenter(m_pP2PCenter);
    if (m_proxy.ProxyIP[0] != L'\0') executor->SetProxy(&m_proxy);
    // Files started after a total was set get their share too.
    if (m_dwBandWidthShare != 0) executor->SetBandWidth(static_cast<i32>(m_dwBandWidthShare));
  }
  for (i32 i = 0; ok && i < files->Count; ++i) {
    IDownloadConfig* config = nullptr;
    ok = m_pStrategyManager->GetDownloadParam(files->DownloadType[i], &config) && config != nullptr;
    LogInfo(L"[Download][CDownloadEngine::InitBatchDownloadExecutor]~: exit time 【 %d 】", static_cast<i32>(GetTickCount()));
    // The config's paths point at one file at a time. SetCurrentFile must therefore come before
    // AddDownloadItem, and the item must be added before the same config moves on to the next
    // file.
    if (ok) ok = config->SetCurrentFile(files->FileName[i]);
    LogInfo(L"[Download][CDownloadEngine::InitBatchDownloadExecutor]~~: exit time 【 %d 】", static_cast<i32>(GetTickCount()));
    wchar_t name[kDownloadNameChars] = L"";
    if (ok) ok = config->GetDownloaderType(name, kDownloadNameChars);
    LogInfo(L"[Download][CDownloadEngine::InitBatchDownloadExecutor]~~~: exit time 【 %d 】", static_cast<i32>(GetTickCount()));
    u32 downloaderId = 0;
    if (ok) downloaderId = m_pStrategyManager->GetDownloaderID(name);
    LogInfo(L"[Download][CDownloadEngine::InitBatchDownloadExecutor]~~~~: exit time 【 %d 】",
            static_cast<i32>(GetTickCount()));
    if (ok) {
      // One such file is enough to put the whole task under the missing-rate check in
      // OnProgressChanged.
      if (downloaderId == kDownloaderIdP2P) *hasP2PFile = true;
      ok = executor->AddDownloadItem(config, downloaderId, files->Priority[i], files->Version[i], timeOut, progressFlag);
    }
  }
  LogInfo(L"[Download][CDownloadEngine::InitBatchDownloadExecutor]Timecheck : exit time 【 %d 】",
          static_cast<i32>(GetTickCount()));
  return ok ? 1 : 0;
}

// The executor the active task manager runs under the id; the engine's table holds it typed.
IBatchDownloadExecutor* CDownloadEngine::RunningExecutor(i32 taskId) {
  // Callers check m_pActiveTaskManager first, as it is used here without a test. Null comes back
  // for an unknown id, for one the manager no longer runs and for a task in its update stage.
  auto it = m_tasks.find(taskId);
  if (it == m_tasks.end() || m_pActiveTaskManager->GetTask(taskId) == nullptr) return nullptr;
  return it->second->executor;
}

void CDownloadEngine::SetTaskPriority(i32 taskId, i32 priority) {
  VOREL_CALL_GUARD();
  // The limits are cast to signed so that a negative priority compares as below the minimum
  // instead of turning into a huge unsigned number.
  if (m_pActiveTaskManager == nullptr || taskId < 1 || priority < static_cast<i32>(kTaskPriorityMin) ||
      priority > static_cast<i32>(kTaskPriorityMax)) {
    return;
  }
  if (IBatchDownloadExecutor* executor = RunningExecutor(taskId)) executor->SetPriority(priority);
}

void CDownloadEngine::AdvanceTask(i32 taskId, i32 places) {
  VOREL_CALL_GUARD();
  // A move of more than three places either way is ignored, not clipped to three.
  if (m_pActiveTaskManager == nullptr || taskId < 1 || places < -3 || places > 3) return;
  if (IBatchDownloadExecutor* executor = RunningExecutor(taskId)) executor->AdvanceTask(places);
}

void CDownloadEngine::RegisterDownloader(const wchar_t* downloadType, IDownloadConfig* config) {
  VOREL_CALL_GUARD();
  if (downloadType != nullptr && config != nullptr && m_pStrategyManager != nullptr) {
    m_pStrategyManager->RegisterDownloadConfig(downloadType, config);
  }
}

void CDownloadEngine::UnregisterDownloader(const wchar_t* downloadType) {
  VOREL_CALL_GUARD();
  if (downloadType != nullptr && m_pStrategyManager != nullptr) m_pStrategyManager->UnregisterDownloadConfig(downloadType);
}

void CDownloadEngine::SetUpdateValue(const wchar_t* name, u32 value) {
  VOREL_CALL_GUARD();
  // A value of 0 is ignored and does not clear an earlier one; RemoveUpdateValue does that.
  if (name != nullptr && value != 0 && m_pUpdateCenter != nullptr) m_pUpdateCenter->SetValue(name, value);
}

void CDownloadEngine::RemoveUpdateValue(const wchar_t* name) {
  VOREL_CALL_GUARD();
  if (name != nullptr && m_pUpdateCenter != nullptr) m_pUpdateCenter->RemoveValue(name);
}

void CDownloadEngine::SetDefaultProxy(const ProxyInfo* proxy) {
  VOREL_CALL_GUARD();
  // Copied, and read when an executor is set up, so downloads already running keep their settings.
  // A proxy with an empty ProxyIP turns it off for later tasks.
  if (proxy != nullptr) m_proxy = *proxy;
}

void CDownloadEngine::SetTotalBandWidth(u32 totalKbps) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CDownloadEngine::SetTotalBandWidth](DWORD  %ld);", totalKbps);
  if (totalKbps == 0 || m_pMultiThreadTaskManager == nullptr) return;
  // The total is kept besides the share, because SetMaxDownloadTasks has to divide it again when
  // the number of parallel downloads changes.
  m_dwTotalBandWidth = totalKbps;
  ApplyBandWidthShare();
}

// Gives each parallel slot an equal part of the total, rounded down: 1000 over 3 slots gives 333,
// over 2 gives 500. Both callers have checked that the multi-thread task manager exists.
void CDownloadEngine::ApplyBandWidthShare() {
  i32 parallel = m_pMultiThreadTaskManager->GetMaxParallelTasks();
  if (parallel < 1) parallel = 1;
  m_dwBandWidthShare = m_dwTotalBandWidth / static_cast<u32>(parallel);
  for (ITaskExecutor* t = m_pMultiThreadTaskManager->GetFirstTask(); t != nullptr;
       t = m_pMultiThreadTaskManager->GetNextTask()) {
    // The cast requires that the tasks in this manager are downloaders.
    static_cast<IDownloader*>(t)->SetBandWidth(m_dwBandWidthShare);
  }
  // Files an executor starts later (a retry, a file still waiting for its start) get it too.
  for (auto& entry : m_tasks) {
    if (entry.second->executor != nullptr) entry.second->executor->SetBandWidth(static_cast<i32>(m_dwBandWidthShare));
  }
}

i32 CDownloadEngine::Stop(i32 taskId) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CDownloadEngine::Stop]");
  if (m_pActiveTaskManager == nullptr) return 0;
  // Stopped while the manager still knows the id; TakeTask then removes it there. No event is
  // fired for a stopped task, and 1 is returned for an unknown id too.
  m_pActiveTaskManager->StopTask(taskId);
  // A stopped list is forgotten: a later Download of it starts afresh instead of getting an id
  // that never reports again.
  TakeTask(taskId);
  return 1;
}

i32 CDownloadEngine::SetMaxDownloadTasks(i32 n) {
  VOREL_CALL_GUARD();
  if (m_pMultiThreadTaskManager == nullptr) return 0;
  // A number outside 1 to 3 changes nothing, yet the call still returns 1.
  if (n >= 1 && n <= 3) {
    m_pMultiThreadTaskManager->SetMaxParallelTasks(n);
    // The total holds for the new number of parallel downloads.
    if (m_dwTotalBandWidth != 0) ApplyBandWidthShare();
  }
  return 1;
}

i32 CDownloadEngine::SetMaxUpdateTasks(i32 n) {
  VOREL_CALL_GUARD();
  if (m_pUpdateCenter == nullptr) return 0;
  if (n >= 1 && n <= 3) m_pUpdateCenter->SetMaxUpdateTasks(n);
  return 1;
}

void CDownloadEngine::SetRetryParam(u32 periodInSeconds, u32 maxTimes) {
  VOREL_CALL_GUARD();
  // CreateNewDownloadTask hands these to a new executor, so tasks already running keep their
  // earlier values.
  m_dwRetryPeriod = periodInSeconds;
  m_dwRetryTimes = maxTimes;
}

i32 CDownloadEngine::SetP2PSpeedLimit(u32 downloadKbps, u32 uploadKbps, i32 defer) {
  VOREL_CALL_GUARD();
  return m_pP2PCenter != nullptr ? m_pP2PCenter->SetSpeedLimit(downloadKbps, uploadKbps, defer) : 0;
}

void CDownloadEngine::EnableP2PSpeedLimit(i32 enable) {
  VOREL_CALL_GUARD();
  if (m_pP2PCenter != nullptr) m_pP2PCenter->EnableSpeedLimit(enable);
}

void CDownloadEngine::IsZRDownload(i32* out) {
  VOREL_CALL_GUARD();
  // Without a center, out is left untouched, so the caller should set it beforehand.
  if (m_pP2PCenter != nullptr) m_pP2PCenter->IsZRDownload(out);
}

void CDownloadEngine::TerminateP2PEngineProcess(i32 useComCenter) {
  VOREL_CALL_GUARD();
  // With 0 this just selects the other center and touches no process. Either choice matters only
  // until Download has created the center, as the id is not read again while one is held.
  if (!useComCenter) {
    m_dwP2PCenterId = kP2PCenterVorelDLId;
    return;
  }
  m_dwP2PCenterId = kP2PCenterComId;
  wchar_t path[MAX_PATH];
  if (!JoinHostPath(kP2PEngineProcess, path, MAX_PATH)) return;
  // Gives the process time to end by itself. The pause comes before each check but the first, so n
  // checks wait n - 1 times, and the calling thread is blocked meanwhile.
  for (u32 i = 0; i < kProcessCheckTries; ++i) {
    if (i != 0) Sleep(kProcessCheckPauseMs);
    if (!CheckProcessIsRuningByName(path) && !CheckProcessIsRuningByName_AddShell(path)) return;
  }
  // Reached when the process was still found at the last check.
  ProcessOps::TerminateByPath(path, kProcessEndWaitMs);
}

void CDownloadEngine::ComponentFinalize() {
  if (m_pActiveTaskManager != nullptr) {
    // Shutdown is announced before the tasks are taken out one by one.
    m_pActiveTaskManager->BeginShutdown();
    for (auto& entry : m_tasks) {
      IBatchDownloadExecutor* executor = entry.second->executor;
      // A task in its update stage has nothing left to release here.
      if (executor == nullptr) continue;
      m_pActiveTaskManager->RemoveTask(entry.first);
      executor->RemoveEventSink(static_cast<IBatchDownloadExecutorEvent*>(this));
      // The executor lets go of the center before the engine releases its own reference at the end
      // of this method.
      executor->SetP2PCenter(nullptr);
      ReleaseComponent(&executor);
    }
    m_tasks.clear();
    ReleaseComponent(&m_pActiveTaskManager);
  }
  m_updates.clear();
  ReleaseComponent(&m_pMultiThreadTaskManager);
  if (m_pUpdateCenter != nullptr) {
    // Unhooked before the release, so that an update center still held elsewhere cannot call into
    // an engine that is gone.
    m_pUpdateCenter->RemoveEventSink(static_cast<IUpdateCenterEvent*>(this));
    ReleaseComponent(&m_pUpdateCenter);
  }
  ReleaseComponent(&m_pStrategyManager);
  ReleaseComponent(&m_pCommandCache);
  ReleaseComponent(&m_pP2PCenter);
}

// Ends the download stage only: the entry stays in m_tasks with its file list for the update. A
// second call for the same id finds no executor and does nothing.
void CDownloadEngine::RemoveDownloadTask(i32 taskId) {
  auto it = m_tasks.find(taskId);
  if (it == m_tasks.end() || it->second->executor == nullptr) return;
  IBatchDownloadExecutor* executor = it->second->executor;
  // Cleared before the calls below, so a success or progress event arriving during them is taken
  // as late and dropped.
  it->second->executor = nullptr;
  if (m_pActiveTaskManager != nullptr) m_pActiveTaskManager->RemoveTask(taskId);
  executor->RemoveEventSink(static_cast<IBatchDownloadExecutorEvent*>(this));
  ReleaseComponent(&executor);
}

// Forgets the task completely and hands its record to the caller, who may still need the file
// list; null for an unknown id.
std::unique_ptr<CDownloadEngine::Task> CDownloadEngine::TakeTask(i32 taskId) {
  RemoveDownloadTask(taskId);
  std::unique_ptr<Task> task;
  auto it = m_tasks.find(taskId);
  if (it != m_tasks.end()) {
    task = std::move(it->second);
    m_tasks.erase(it);
  }
  for (auto u = m_updates.begin(); u != m_updates.end();) {
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
    u = u->second == taskId ? m_updates.erase(u) : std::next(u);
  }
  return task;
}

void CDownloadEngine::EndTaskWithError(i32 taskId, u32 errorCode) {
  // The task goes before the event is fired, so a handler that calls Download for the same files
  // gets a new task and not the failed one.
  TakeTask(taskId);
  if (Firing()) Fire(&IDownloadAndUpdateEvent::OnDownloadError, taskId, errorCode);
}

void CDownloadEngine::OnTaskSuccess(i32 taskId) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CDownloadEngine::OnTaskSuccess]Global Task ID 【 %d 】 Download Success", taskId);
  auto it = m_tasks.find(taskId);
  // The task manager and the executor's own sink both lead here, so one end can be reported twice;
  // the second report stops at this test.
  if (it == m_tasks.end() || it->second->executor == nullptr) return;  // ended already
  RemoveDownloadTask(taskId);
  i32 update = CreateUpdateTask(&it->second->files);
  if (update == 0) {
    // The local pointer keeps the file list alive while the sinks read it, although the task is
    // already out of m_tasks.
    std::unique_ptr<Task> task = TakeTask(taskId);
    if (Firing()) Fire(&IDownloadAndUpdateEvent::OnDownloadSuccess, taskId, static_cast<const DownloadFileList*>(&task->files));
  } else if (update < 0) {
    WriteScript(&it->second->files);
    EndTaskWithError(taskId, kEngineErrUpdateNotStarted);
  } else {
    // The success event waits: the task stays listed under its id while the update runs.
    m_updates[update] = taskId;
  }
  LogInfo(L"[Download][CDownloadEngine::OnDownloadSuccess](%d), out", taskId);
}

void CDownloadEngine::OnTaskFail(i32 taskId, u32 errorCode) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CDownloadEngine::OnTaskFail]Global Task ID 【 %d 】 Download Fail, ErrorCode 【 %d 】", taskId,
          errorCode);
  // A repeated failure report finds no entry, so sinks hear of the failure once.
  if (m_tasks.count(taskId) == 0) return;
  EndTaskWithError(taskId, errorCode);
}

void CDownloadEngine::OnProgressChanged(i32 taskId, u32 total, u32 done) {
  // This form carries no rates and passes 0 for both, which counts as an event without a rate in a
  // task with a peer-to-peer file.
  OnProgressChanged(taskId, total, done, 0, 0);
}

void CDownloadEngine::OnBatchSuccess(i32 taskId) { OnTaskSuccess(taskId); }

void CDownloadEngine::OnBatchFail(i32 taskId, u32 errorCode) { OnTaskFail(taskId, errorCode); }

void CDownloadEngine::OnProgressChanged(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) {
  VOREL_CALL_GUARD();
  auto it = m_tasks.find(taskId);
  if (it == m_tasks.end() || it->second->executor == nullptr) return;
  Task& task = *it->second;
  // Only a peer-to-peer engine reports rates; a download that reports none for this long has
  // stalled there. HTTP progress always carries 0 and is never counted.
  if (task.hasP2PFile) {
    // Counts events in a row, not time: download rates of 0, 0, 5, 0 give counts of 1, 2, 0, 1.
    task.noRateEvents = downloadRate != 0 ? 0 : task.noRateEvents + 1;
    if (task.noRateEvents >= kNoRateEventLimit) {
      EndTaskWithError(taskId, kEngineErrNoRate);
      // EndTaskWithError has destroyed the record that task refers to, so nothing may use it after
      // this point.
      return;
    }
  }
  if (Firing()) Fire(&IDownloadAndUpdateEvent::OnProgressChanged, taskId, total, done, downloadRate, uploadRate);
}

void CDownloadEngine::OnProgressVerify(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) {
  VOREL_CALL_GUARD();
  // Needs just an entry in m_tasks, unlike OnProgressChanged, which also wants an executor.
  if (m_tasks.count(taskId) == 0 || !Firing()) return;
  Fire(&IDownloadAndUpdateEvent::OnProgressVerify, taskId, total, done, downloadRate, uploadRate);
}

void CDownloadEngine::OnProgressFixing(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) {
  VOREL_CALL_GUARD();
  if (m_tasks.count(taskId) == 0 || !Firing()) return;
  Fire(&IDownloadAndUpdateEvent::OnProgressFixing, taskId, total, done, downloadRate, uploadRate);
}

void CDownloadEngine::OnProgressUpdating(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) {
  VOREL_CALL_GUARD();
  // Testing for an executor here would silence the update stage, since RemoveDownloadTask has
  // cleared it by then.
  if (m_tasks.count(taskId) == 0 || !Firing()) return;
  Fire(&IDownloadAndUpdateEvent::OnProgressUpdating, taskId, total, done, downloadRate, uploadRate);
}

}  // namespace Vorel
