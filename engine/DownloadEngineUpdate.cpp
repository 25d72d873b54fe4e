// The hand-over of a finished download to the update center, and the saving of lists whose update
// could not run to the command cache.
#include <windows.h>
#include <string.h>
#include <wchar.h>

#include "engine/DownloadEngine.h"

namespace Vorel {

namespace {
// Turns a download list into an update record, runs it through the update center and reports how
// it ended. Resumed cache groups take the same path through CreateUpdateTask, but are tracked by
// group in m_cachedStates, while a finished download is found through m_updates. The two end
// events look in m_updates first and treat an id missing there as a resumed group's. Download
// tasks are reported one by one; resumed groups are reported together, once none is still running.
const wchar_t kZipFolder[] = L"ZIP_FOLDER";
}  // namespace

void CDownloadEngine::ReplaceZipFolder(wchar_t* commands, const wchar_t* fileName) {
  wchar_t stem[kDownloadNameChars] = L"";
  // A name without a dot leaves the stem empty, so the key is then simply cut out of the commands.
  const wchar_t* dot = wcsrchr(fileName, L'.');
  if (dot != nullptr) {
    size_t n = static_cast<size_t>(dot - fileName);
    if (n >= kDownloadNameChars) n = kDownloadNameChars - 1;
    wmemcpy(stem, fileName, n);
    stem[n] = L'\0';
  }
  const size_t keyLength = wcslen(kZipFolder), stemLength = wcslen(stem);
  size_t length = wcslen(commands);
  wchar_t* at = commands;
  while ((at = wcsstr(at, kZipFolder)) != nullptr) {
    // Checked before each replacement, as a stem longer than the key makes the text grow; the
    // limit leaves room for the terminator.
    if (length - keyLength + stemLength >= static_cast<size_t>(kUpdateCommandListChars)) break;
    size_t tail = length - static_cast<size_t>(at - commands) - keyLength;
    // The tail moves first, with its terminator, as the ranges may overlap. With
    // "ZIP_FOLDER\a.exe" and "pack.zip", length is 16 and tail 6: seven characters move to offset
    // 4, "pack" fills the gap, and the new length is 10.
    wmemmove(at + stemLength, at + keyLength, tail + 1);
    wmemcpy(at, stem, stemLength);
    length = length - keyLength + stemLength;
    at += stemLength;  // the inserted text is not searched again
  }
}

i32 CDownloadEngine::FillUpdateTaskInfo(const DownloadFileList* files, UpdateTaskInfo* info) {
  if (files == nullptr || info == nullptr || !IsDownloadFileCountValid(files->Count) || m_pStrategyManager == nullptr) {
    return 0;
  }
  info->Count = files->Count;
  i32 ok = 1;
  for (i32 i = 0; ok && i < files->Count; ++i) {
    IDownloadConfig* config = nullptr;
    // The chain stops at the first call that fails, and the current file is set before its names
    // and commands are read. One unreadable file fails the whole list.
    ok = m_pStrategyManager->GetDownloadParam(files->DownloadType[i], &config) && config != nullptr &&
         config->SetCurrentFile(files->FileName[i]) &&
         config->GetSaveFileName(info->SaveFileName[i], kDownloadNameChars) &&
         config->GetSubstituteFileName(info->SubstituteFileName[i], kDownloadNameChars) &&
         config->GetCommandList(info->CommandList[i], kUpdateCommandListChars);
    if (!ok) break;
    // ReplaceZipFolder measures the text with wcslen, so it must be terminated within the buffer
    // first.
    info->CommandList[i][kUpdateCommandListChars - 1] = L'\0';
    ReplaceZipFolder(info->CommandList[i], files->FileName[i]);
    wmemcpy(info->DownloadType[i], files->DownloadType[i], kDownloadNameChars);
    info->Priority[i] = files->Priority[i];
  }
  if (!ok) {
    m_dwCachedUpdateError = kEngineErrFillUpdate;
    LogError(L"[Download][CDownloadEngine::FillUpdateTaskInfo]a download type of the list could not be read");
  }
  return ok;
}

bool CDownloadEngine::HasUpdateWork(const UpdateTaskInfo& info) {
  for (i32 i = 0; i < info.Count && i < kMaxDownloadFiles; ++i) {
    // Paths are compared without regard to case, so names that differ only in case do not count as
    // work.
    if (_wcsicmp(info.SaveFileName[i], info.SubstituteFileName[i]) != 0 || info.CommandList[i][0] != L'\0') return true;
  }
  return false;
}

// Returns the update center's task id when positive, 0 when there is nothing to update, and -1
// when the record cannot be filled or there is no update center. ResumeCachedUpdates stores this
// value directly as the group's state.
i32 CDownloadEngine::CreateUpdateTask(const DownloadFileList* files) {
  if (files == nullptr) return -1;
  std::unique_ptr<UpdateTaskInfo> info(new UpdateTaskInfo());
  memset(info.get(), 0, sizeof(UpdateTaskInfo));
  if (!FillUpdateTaskInfo(files, info.get())) return -1;
  // A list with nothing to update ends well even where no update center can be had.
  if (!HasUpdateWork(*info)) return 0;
  if (m_pUpdateCenter == nullptr) return -1;
  i32 id = m_pUpdateCenter->CreateUpdateTask(info.get());
  if (id > 0) {
    LogInfo(L"[Download][CDownloadEngine::OutputUpdateTaskInfo]UPDATE TAST ID 【 %d 】", id);
    for (i32 i = 0; i < info->Count; ++i) {
      LogInfo(L"[Download][CDownloadEngine::OutputUpdateTaskInfo]DOWNLOADTYPE : %s, FileNAME : %s", info->DownloadType[i],
              info->SubstituteFileName[i]);
      LogInfo(L"[Download][CDownloadEngine::OutputUpdateTaskInfo]COMMANDLIST : %s", info->CommandList[i]);
    }
  }
  return id;
}

ICommandCacheManager* CDownloadEngine::CommandCache() {
  // Created on first use. The pointer can still be null afterwards, so callers test it, and the
  // next call tries again.
  if (m_pCommandCache == nullptr) CreateComponent(&m_pCommandCache);
  return m_pCommandCache;
}

void CDownloadEngine::WriteScript(const DownloadFileList* files) {
  ICommandCacheManager* cache = CommandCache();
  u32 group = 0;
  // Group id 0 counts as failure, which is only logged; the caller is not told.
  if (files != nullptr && files->Count > 0 && cache != nullptr) group = cache->AddGroup(files);
  if (group == 0) LogInfo(L"[Download][CDownloadEngine::WriteScript]WriteScript FAIL");
}

i32 CDownloadEngine::ResumeCachedUpdates() {
  VOREL_CALL_GUARD();
  ICommandCacheManager* cache = CommandCache();
  if (cache == nullptr) return -1;
  bool anyUpdate = false;
  u32 group = 0;
  std::unique_ptr<DownloadFileList> list(new DownloadFileList());
  memset(list.get(), 0, sizeof(DownloadFileList));
  for (i32 more = cache->GetFirstGroup(&group, list.get()); more; more = cache->GetNextGroup(&group, list.get())) {
    i32 update = CreateUpdateTask(list.get());
    m_cachedStates[group] = update;
    m_cachedLists[group].reset(new DownloadFileList(*list));
    if (update != 0) {
      anyUpdate = true;
      // Stands as the error of a group that could not start, unless a running update fails later
      // and puts its own code here.
      m_dwCachedUpdateError = kEngineErrResumeNotStarted;
    }
    // Cleared so that nothing of this group's list is left over when the next one is read.
    memset(list.get(), 0, sizeof(DownloadFileList));
  }
  i32 result = anyUpdate ? CachedBatchState() : 0;
  if (result <= 0) {
    // Nothing runs: after the renumbering these states would name other groups.
    CleanCommandCache();
    m_cachedStates.clear();
    m_cachedLists.clear();
  }
  return result;
}

i32 CDownloadEngine::CachedBatchState() const {
  bool failed = false;
  for (const auto& state : m_cachedStates) {
    // A running group outweighs a failed one: states 7, -1, 0 give 1, and once update 7 ends well,
    // 0, -1, 0 give -1.
    if (state.second >= 1) return 1;
    failed = failed || state.second == -1;
  }
  return failed ? -1 : 0;
}

// Groups that ended well leave the command cache; failed ones stay for the next resumption. The
// states are emptied too, since renumbering gives the remaining groups other ids.
void CDownloadEngine::CleanCommandCache() {
  ICommandCacheManager* cache = CommandCache();
  if (cache == nullptr) return;
  for (const auto& state : m_cachedStates) {
    if (state.second == 0) cache->RemoveGroup(static_cast<i32>(state.first));
  }
  // Group ids change here, so both callers empty m_cachedStates and m_cachedLists after this
  // returns.
  cache->RenumberGroups();
}

void CDownloadEngine::FireCachedUpdateEnd(bool success) {
  // Must run before the maps are cleared, since it reads the states to know which groups to
  // remove.
  CleanCommandCache();
  std::unique_ptr<DownloadFileList> done(new DownloadFileList());
  memset(done.get(), 0, sizeof(DownloadFileList));
  for (const auto& state : m_cachedStates) {
    // Only groups that ended well are listed, so a failure report also names the files that were
    // updated. The merged list stops at kMaxDownloadFiles entries.
    if (state.second != 0) continue;
    const DownloadFileList& files = *m_cachedLists[state.first];
    for (i32 i = 0; i < files.Count && i < kMaxDownloadFiles && done->Count < kMaxDownloadFiles; ++i) {
      i32 k = done->Count++;
      done->Version[k] = files.Version[i];
      wmemcpy(done->DownloadType[k], files.DownloadType[i], kDownloadNameChars);
      wmemcpy(done->FileName[k], files.FileName[i], kDownloadNameChars);
    }
  }
  // Maps and error code are reset before the event fires, so a sink that resumes cached updates
  // from its handler starts with empty tables.
  m_cachedStates.clear();
  m_cachedLists.clear();
  u32 code = m_dwCachedUpdateError;
  if (!success) m_dwCachedUpdateError = 0;
  if (!Firing()) return;
  if (success) {
    Fire(&IDownloadAndUpdateEvent::OnUpdateSuccess, static_cast<const DownloadFileList*>(done.get()));
  } else {
    Fire(&IDownloadAndUpdateEvent::OnUpdateFail, code, static_cast<const DownloadFileList*>(done.get()));
  }
}

void CDownloadEngine::OnCachedUpdateEnd(i32 updateTaskId, bool success, u32 errorCode) {
  for (auto& state : m_cachedStates) {
    if (state.second != updateTaskId) continue;
    state.second = success ? 0 : -1;
    if (!success) m_dwCachedUpdateError = errorCode;
    i32 batch = CachedBatchState();
    // The batch is reported only when its last running group ends. FireCachedUpdateEnd empties the
    // map being walked, so the loop must be left right after it.
    if (batch != 1) FireCachedUpdateEnd(batch == 0);
    return;
  }
}

void CDownloadEngine::OnUpdateSuccess(i32 updateTaskId) {
  VOREL_CALL_GUARD();
  auto it = m_updates.find(updateTaskId);
  if (it == m_updates.end()) {
    OnCachedUpdateEnd(updateTaskId, true, 0);
    return;
  }
  // Copied out first, because erasing the entry invalidates the iterator.
  i32 taskId = it->second;
  m_updates.erase(it);
  LogInfo(L"[Download][CDownloadEngine::OnUpdateSuccess]Global Task ID 【 %d 】 Update Success", taskId);
  // The task now belongs to this function, which keeps its file list alive while the sinks read
  // it.
  std::unique_ptr<Task> task = TakeTask(taskId);
  if (task && Firing()) {
    Fire(&IDownloadAndUpdateEvent::OnDownloadSuccess, taskId, static_cast<const DownloadFileList*>(&task->files));
  }
}

void CDownloadEngine::OnUpdateFail(i32 updateTaskId, u32 errorCode) {
  VOREL_CALL_GUARD();
  auto it = m_updates.find(updateTaskId);
  if (it == m_updates.end()) {
    OnCachedUpdateEnd(updateTaskId, false, errorCode);
    return;
  }
  i32 taskId = it->second;
  m_updates.erase(it);
  LogInfo(L"[Download][CDownloadEngine::OnUpdateFail]Global Task ID 【 %d 】 Update Fail", taskId);
  std::unique_ptr<Task> task = TakeTask(taskId);
  if (!task) return;
  // Saved before the error is reported, so a sink that calls ResumeCachedUpdates in response can
  // already find the list in the cache.
  WriteScript(&task->files);
  if (Firing()) Fire(&IDownloadAndUpdateEvent::OnDownloadError, taskId, errorCode);
}

}  // namespace Vorel
