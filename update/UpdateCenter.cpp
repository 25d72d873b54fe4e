/*
 * Takes an update record through set-up, list building, a check for an already committed batch,
 * journalling and executor creation, in that order, and any step that fails ends the attempt. The
 * id of the started task then links the executor in activeTasks_ with its journal in journals_
 * until OnTaskSuccess or OnTaskFail arrives. Executors hold a raw pointer to their journal and are
 * handed commandTasks_, so both must outlive them. ComponentFinalize therefore tears down
 * executors first, then the command manager, then the journals.
 */
#include "update/UpdateCenter.h"

#include <string.h>
#include <wchar.h>

#include <memory>
#include <vector>

namespace Vorel {

VOREL_REGISTER_COMPONENT(CUpdateCenter);

namespace {
const wchar_t kUnzip[] = L"UNZIP";
const wchar_t kThis[] = L"THIS";
// Must equal the length of kUnzip, since FindUnzipThis steps over the word by this count.
const i32 kUnzipLength = 5;

// Blanks become '?', which the interpreters turn back, so a path stays one parameter.
void QuotePath(const wchar_t* path, wchar_t* out) {
  out[0] = L'\0';
  StringOps::ReplaceAll(path, L" ", L"?", out, CUpdateCenter::kPathChars);
}

// Looks only at the text after the last dot, ignoring case: "a.ZIP" passes, "a.zip.tmp" and a name
// with no dot do not.
bool IsZipName(const wchar_t* path) {
  const wchar_t* dot = wcsrchr(path, L'.');
  return dot != nullptr && _wcsicmp(dot + 1, L"zip") == 0;
}

// The first "UNZIP" whose next token (blanks and ';' skipped) is exactly "THIS".
wchar_t* FindUnzipThis(wchar_t* cmd) {
  // A miss resumes the search behind the word, so in "UNZIP b.zip;UNZIP THIS" the first hit is
  // rejected on "b.zip" and the second is returned. The match is case-sensitive.
  for (wchar_t* at = wcsstr(cmd, kUnzip); at != nullptr; at = wcsstr(at + kUnzipLength, kUnzip)) {
    const wchar_t* p = at + kUnzipLength;
    while (*p == L' ' || *p == L';') ++p;
    size_t n = wcscspn(p, L" ;");
    if (n > 0 && n < static_cast<size_t>(CUpdateCenter::kPathChars) && n == wcslen(kThis) && wcsncmp(p, kThis, n) == 0) {
      return at;
    }
  }
  return nullptr;
}

// Cuts the command at 'at' with the ';' that ends it; the text from it on when none does.
void CutCommand(wchar_t* cmd, wchar_t* at) {
  wchar_t* end = wcschr(at, L';');
  if (end == nullptr) {
    *at = L'\0';
    return;
  }
  // The ranges overlap, hence a move and not a copy; the extra 1 carries the terminator. "A;UNZIP
  // THIS;B" cut at the U becomes "A;B".
  wmemmove(at, end + 1, wcslen(end + 1) + 1);
}
}  // namespace

// Recovery runs in the constructor, so leftovers of earlier batches are dealt with before this
// object can start a new one.
CUpdateCenter::CUpdateCenter() { RecoverUnfinishedBatches(); }
CUpdateCenter::~CUpdateCenter() = default;

bool CUpdateCenter::Initialize() {
  // Each manager is created only while missing, so a call after a partial failure retries just the
  // part that failed.
  if (activeTasks_ == nullptr) CreateComponent(&activeTasks_);
  if (commandTasks_ == nullptr && CreateComponent(&commandTasks_)) commandTasks_->SetMaxParallelTasks(kStartingParallelTasks);
  if (activeTasks_ == nullptr) LogInfo(L"[Download][CUpdateCenter::Initialize]Create Task Manager");
  initialised_ = activeTasks_ != nullptr && commandTasks_ != nullptr;
  return initialised_;
}

i32 CUpdateCenter::CreateUpdateTask(const UpdateTaskInfo* info) {
  VOREL_CALL_GUARD();
  if (info == nullptr) return -1;
  if (!initialised_ && !Initialize()) return -1;
  return CreateNewUpdateTask(info);
}

bool CUpdateCenter::BuildUpdateCommands(const UpdateTaskInfo* info, UpdateCommandList* list) {
  if (info == nullptr || list == nullptr) return false;
  // Count indexes the fixed arrays below, so it is checked before the loop; 0 is accepted and
  // gives an empty list.
  if (info->Count < 0 || info->Count > kMaxDownloadFiles) return false;
  for (i32 i = 0; i < info->Count; ++i) {
    list->Priority[i] = info->Priority[i];
    wchar_t cmd[kUpdateCommandListChars];
    StringOps::SafeStrCopy(cmd, kUpdateCommandListChars, info->CommandList[i]);
    wmemcpy(list->DownloadType[i], info->DownloadType[i], kDownloadNameChars);
    list->DownloadType[i][kDownloadNameChars - 1] = L'\0';
    const wchar_t* save = info->SaveFileName[i];
    const wchar_t* file = info->SubstituteFileName[i];
    if (save[0] != L'\0' && file[0] != L'\0') {
      if (wcschr(save, L';') != nullptr || wcschr(file, L';') != nullptr) return false;
      wchar_t s[kPathChars], f[kPathChars];
      QuotePath(save, s);
      QuotePath(file, f);
      // When both quoted paths are equal, apart from case, the file is already in place and no
      // "COPY" is added. Otherwise save "d\a b.zip", file "c\a.zip" and command "UNZIP THIS" give
      // "COPY d\a?b.zip c\a.zip;UNZIP THIS".
      if (_wcsicmp(s, f) != 0) {
        wchar_t prefixed[kUpdateCommandListChars];
        StringOps::SafeFormat(prefixed, kUpdateCommandListChars, 1, L"%s %s %s;%s", L"COPY", s, f, cmd);
        StringOps::SafeStrCopy(cmd, kUpdateCommandListChars, prefixed);
      }
      // Has to come before the replacement below, which would take away the literal "THIS" that
      // the search relies on.
      wchar_t* unzip = FindUnzipThis(cmd);
      if (unzip != nullptr && !IsZipName(file)) CutCommand(cmd, unzip);
      wchar_t replaced[kUpdateCommandListChars];
      StringOps::ReplaceAll(cmd, kThis, f, replaced, kUpdateCommandListChars);
      StringOps::SafeStrCopy(cmd, kUpdateCommandListChars, replaced);
    }
    wmemcpy(list->Command[i], cmd, kUpdateCommandListChars);
  }
  // Set only after every entry was built, so a refused record leaves the caller's Count as it was.
  list->Count = info->Count;
  return true;
}

i32 CUpdateCenter::CreateNewUpdateTask(const UpdateTaskInfo* info) {
  std::unique_ptr<UpdateCommandList> list(new UpdateCommandList());
  memset(list.get(), 0, sizeof(UpdateCommandList));
  if (!BuildUpdateCommands(info, list.get())) {
    LogError(L"[Download][CUpdateCenter::CreateNewUpdateTask]Error : a path of the record holds a ';'");
    return -1;
  }
  // 0 means there is nothing to run, as opposed to -1 for an error and 1 or more for a started
  // task.
  if (AlreadyCommitted(*list)) return 0;
  // Nothing may change on disk that a later update center could not find out about.
  std::unique_ptr<UpdateJournal> journal = UpdateJournal::Begin(*list);
  if (!journal) {
    LogError(L"[Download][CUpdateCenter::CreateNewUpdateTask]Error : the journal of the update could not be written in %s",
             UpdateJournal::Folder().c_str());
    return -1;
  }
  IBatchUpdateExecutor* executor = nullptr;
  if (!CreateComponent(&executor)) {
    journal->Remove();
    return -1;
  }
  auto* client = dynamic_cast<IUpdateJournalClient*>(executor);
  // The executor gets only a borrowed pointer; ownership stays here and moves to journals_ once
  // the task has started. The failure paths below release the executor before the journal goes.
  if (client != nullptr) client->SetJournal(journal.get(), -1);
  if (!InitBatchUpdateExecutor(executor, list.get())) {
    ReleaseComponent(&executor);
    journal->Remove();
    return -1;
  }
  i32 id = activeTasks_->AddTask(executor, kAddTaskStart, kExecutorPriority, nullptr);
  LogInfo(L"[Download][CUpdateCenter::CreateNewUpdateTask]Create new Task(%d)", id);
  if (id >= 1) {
    executor->AddEventSink(static_cast<ITaskExecutorEvent*>(this), 0);
    journals_[id] = std::move(journal);
  } else {
    // Nothing was started.
    ReleaseComponent(&executor);
    journal->Remove();
  }
  return id;
}

bool CUpdateCenter::InitBatchUpdateExecutor(IBatchUpdateExecutor* executor, const UpdateCommandList* list) {
  // Values are handed over once, at creation, so a later SetValue or RemoveValue affects only
  // batches created after it.
  for (const auto& value : values_) executor->SetValue(value.first.c_str(), value.second);
  return executor->SetTaskManager(commandTasks_) && executor->SetCommandList(list);
}

void CUpdateCenter::SetValue(const wchar_t* name, u32 value) {
  VOREL_CALL_GUARD();
  // A zero is ignored and leaves an earlier value standing; RemoveValue is the way to drop one.
  if (name != nullptr && value != 0) values_[name] = value;
}

void CUpdateCenter::RemoveValue(const wchar_t* name) {
  VOREL_CALL_GUARD();
  if (name != nullptr) values_.erase(name);
}

i32 CUpdateCenter::SetMaxUpdateTasks(i32 n) {
  VOREL_CALL_GUARD();
  // Outside 1 to 3 the call returns 0 and the current limit stays.
  if (n < 1 || n > 3) return 0;
  if (!initialised_ && !Initialize()) return 0;
  commandTasks_->SetMaxParallelTasks(n);
  return 1;
}

void CUpdateCenter::RemoveFinishedTask(i32 taskId) {
  if (activeTasks_ == nullptr) return;
  ITaskExecutor* task = activeTasks_->RemoveTask(taskId);
  // A task no longer in the manager ends the call here, so its sink is not removed and it is not
  // released a second time.
  if (task == nullptr) return;
  task->RemoveEventSink(static_cast<ITaskExecutorEvent*>(this));
  ReleaseComponent(&task);
}

// The journal goes only once the engine has heard of the end (and dropped its saved group); a
// batch whose end no pass reached keeps it for the next update center.
void CUpdateCenter::EndJournal(i32 taskId) {
  auto found = journals_.find(taskId);
  if (found == journals_.end()) return;
  u32 phase = found->second->phase();
  if (phase == kJournalCommitted || phase == kJournalUndone) found->second->Remove();
  journals_.erase(found);
}

void CUpdateCenter::OnTaskSuccess(i32 taskId) {
  VOREL_CALL_GUARD();
  RemoveFinishedTask(taskId);
  // Listeners run while the journal still exists. If the process ends during this call, the
  // committed record is still on disk for AlreadyCommitted to find.
  Fire(&IUpdateCenterEvent::OnUpdateSuccess, taskId);
  EndJournal(taskId);
}

void CUpdateCenter::OnTaskFail(i32 taskId, u32 errorCode) {
  VOREL_CALL_GUARD();
  RemoveFinishedTask(taskId);
  Fire(&IUpdateCenterEvent::OnUpdateFail, taskId, errorCode);
  EndJournal(taskId);
}

// Progress is not passed on to the listeners; they hear only of a batch's end.
void CUpdateCenter::OnProgressChanged(i32, u32, u32) {}

// Each executor stops its lists between commands and waits for their workers; what they did
// stays journalled for the next update center to finish or take back.
void CUpdateCenter::RemoveAllTasks(ITaskManager* manager) {
  // Ids are gathered first because removing tasks during the GetFirstTask/GetNextTask walk would
  // change the list being walked.
  std::vector<i32> ids;
  for (ITaskExecutor* task = manager->GetFirstTask(); task != nullptr; task = manager->GetNextTask()) {
    ids.push_back(task->GetTaskID());
  }
  for (i32 id : ids) {
    ITaskExecutor* task = manager->RemoveTask(id);
    if (task == nullptr) continue;
    // The sink comes off before Stop, so a batch stopped at shutdown is not reported to the
    // listeners as a success or failure.
    task->RemoveEventSink(static_cast<ITaskExecutorEvent*>(this));
    if (manager == activeTasks_) task->Stop();
    ReleaseComponent(&task);
  }
}

void CUpdateCenter::ComponentFinalize() {
  LogInfo(L"[Download][CUpdateCenter::ComponentFinalize]");
  if (activeTasks_ != nullptr) {
    RemoveAllTasks(activeTasks_);
    ReleaseComponent(&activeTasks_);
  }
  if (commandTasks_ != nullptr) {
    // The executors took their updaters off already; anything left belongs to nobody else.
    std::vector<i32> ids;
    for (ITaskExecutor* task = commandTasks_->GetFirstTask(); task != nullptr; task = commandTasks_->GetNextTask()) {
      ids.push_back(task->GetTaskID());
    }
    for (i32 id : ids) commandTasks_->RemoveTask(id);
    ReleaseComponent(&commandTasks_);
  }
  // Only now, with the executors stopped and released, may the journals they pointed to be
  // destroyed.
  journals_.clear();
  // Makes a later CreateUpdateTask or SetMaxUpdateTasks build both managers again.
  initialised_ = false;
}

}  // namespace Vorel
