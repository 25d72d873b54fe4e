/*
 * Runs a batch of command lists as held tasks of a task manager, and either commits all of them or
 * takes them back. SetCommandList makes one updater per list and sorts them into waves, so that
 * lists touching the same paths run one after another and the others side by side. Execute starts
 * the first wave; from then on the end events drive the work through OnEntryEnd, Advance and
 * NextWave. After the last wave BeginPass queues the same updaters again to commit, or after a
 * failure to undo in reverse order, and Finish reports the result once.
 */
#include "update/BatchUpdateExecutor.h"

#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <set>

#include "update/CommandList.h"

namespace Vorel {

VOREL_REGISTER_COMPONENT(CBatchUpdateExecutor);

namespace {

// Starts with a control character, which a Windows file name cannot hold, so these keys do not
// collide with ordinary paths.
const std::wstring kUnzipInto = L"\x1unzip into ";

// Gives different spellings of a path one key: "Data/Maps/" and "data\maps" both become
// "data\maps".
std::wstring PathKey(std::wstring path) {
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  CharLowerBuffW(&path[0], static_cast<DWORD>(path.size()));
  return path;
}

// Splits at blanks and tabs; several in a row yield no empty tokens.
std::vector<std::wstring> Tokens(const std::wstring& text) {
  std::vector<std::wstring> tokens;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of(L" \t", at);
    if (end == std::wstring::npos) end = text.size();
    if (end > at) tokens.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return tokens;
}

// Every path a list names, and for each UNZIP the folder it unpacks into.
std::set<std::wstring> TouchedPaths(const std::wstring& list) {
  std::set<std::wstring> keys;
  for (const ListedCommand& command : ParseCommandList(list.c_str())) {
    std::vector<std::wstring> tokens = Tokens(command.parameter);
    for (const std::wstring& token : tokens) keys.insert(PathKey(token));
    if (command.type == L"UNZIP" && !tokens.empty()) {
      // Without a second parameter the archive unpacks beside itself: "packs\a.zip" gives the
      // folder "packs".
      std::wstring folder = tokens.size() > 1 ? tokens[1] : tokens[0].substr(0, tokens[0].find_last_of(L"\\/"));
      keys.insert(kUnzipInto + PathKey(folder));
    }
  }
  return keys;
}

// A common path, or an archive unpacked into a folder that holds a path of the other list.
bool Overlap(const std::set<std::wstring>& a, const std::set<std::wstring>& b) {
  for (const std::wstring& key : a) {
    if (b.count(key) != 0) return true;
    if (key.compare(0, kUnzipInto.size(), kUnzipInto) != 0) continue;
    // The added backslash keeps the folder "data" from matching "database\x.bin".
    std::wstring folder = key.substr(kUnzipInto.size()) + L"\\";
    for (const std::wstring& other : b) {
      if (other.compare(0, folder.size(), folder) == 0) return true;
    }
  }
  return false;
}

}  // namespace

CBatchUpdateExecutor::CBatchUpdateExecutor() { memset(&commands_, 0, sizeof commands_); }
CBatchUpdateExecutor::~CBatchUpdateExecutor() = default;

i32 CBatchUpdateExecutor::GetTaskID() { return taskId_; }
void CBatchUpdateExecutor::SetTaskID(i32 id) { taskId_ = id; }

// Puts each list one wave after the latest earlier list it overlaps. If the first touches a, the
// second b and the third both, the waves are 1, 1 and 2. Lists that share a path therefore keep
// their given order.
std::vector<i32> CBatchUpdateExecutor::PlanWaves(const std::vector<std::wstring>& lists) {
  std::vector<std::set<std::wstring>> touched;
  std::vector<i32> waves;
  for (const std::wstring& list : lists) {
    std::set<std::wstring> keys = TouchedPaths(list);
    i32 wave = 1;
    for (size_t j = 0; j < touched.size(); ++j) {
      bool shared = Overlap(keys, touched[j]) || Overlap(touched[j], keys);
      if (shared) wave = std::max(wave, waves[j] + 1);
    }
    touched.push_back(keys);
    waves.push_back(wave);
  }
  return waves;
}

i32 CBatchUpdateExecutor::SetCommandList(const UpdateCommandList* list) {
  VOREL_CALL_GUARD();
  if (list != nullptr) memcpy(&commands_, list, sizeof commands_);
  prepared_ = true;
  if (list == nullptr) return 0;
  i32 result = 1;
  // Count comes from the caller and is held between 0 and the size of the arrays.
  i32 count = std::min<i32>(std::max<i32>(commands_.Count, 0), kMaxDownloadFiles);
  std::vector<std::wstring> texts;
  for (i32 i = 0; i < count; ++i) {
    wchar_t* command = commands_.Command[i];
    // Terminates the text by force before anything reads it as a string.
    command[kUpdateCommandListChars - 1] = L'\0';
    StringOps::TrimSpaces(command, command, kUpdateCommandListChars);
    if (command[0] == L'\0') continue;
    result = AddCommandTask(i) ? 1 : 0;
    // Only lists that became entries are added, so texts, waves and entries_ share one order and k
    // fits them all, even with blank commands skipped.
    if (result) texts.push_back(command);
  }
  std::vector<i32> waves = PlanWaves(texts);
  for (size_t k = 0; k < entries_.size(); ++k) entries_[k].wave = waves[k];
  return result;
}

// Uses the manager, the journal and the interpreter values as they are now, so SetTaskManager,
// SetJournal and SetValue must come before SetCommandList.
bool CBatchUpdateExecutor::AddCommandTask(i32 index) {
  if (manager_ == nullptr) return false;
  IResourceUpdator* updater = nullptr;
  if (!CreateComponent(&updater)) return false;
  for (const auto& value : values_) {
    updater->RegisterInterpreter(value.first.c_str(), reinterpret_cast<ICommandInterpreter*>(static_cast<uintptr_t>(value.second)));
  }
  updater->SetCommandList(commands_.Command[index], commands_.Priority[index]);
  updater->SetMode(kUpdateModeExecute);
  if (auto* client = dynamic_cast<IUpdateJournalClient*>(updater)) client->SetJournal(journal_, index);
  // The task is added as held: nothing runs until StartWave starts it.
  i32 id = manager_->AddTask(updater, kAddTaskHeld, commands_.Priority[index], static_cast<ITaskExecutorEvent*>(this));
  if (id < 1) {
    ReleaseComponent(&updater);
    return false;
  }
  Entry entry;
  entry.updater = updater;
  entry.taskId = id;
  entry.priority = commands_.Priority[index];
  entries_.push_back(entry);
  return true;
}

void CBatchUpdateExecutor::SetValue(const wchar_t* name, u32 value) {
  VOREL_CALL_GUARD();
  // A zero is ignored, so it cannot remove a value set earlier.
  if (name != nullptr && value != 0) values_[name] = value;
}

void CBatchUpdateExecutor::SetJournal(IUpdateJournal* journal, i32) { journal_ = journal; }

void CBatchUpdateExecutor::Journal(u32 phase) {
  if (journal_ != nullptr) journal_->PhaseChanging(phase);
}

i32 CBatchUpdateExecutor::SetTaskManager(ITaskManager* manager) {
  VOREL_CALL_GUARD();
  if (manager == nullptr) return 0;
  manager_ = manager;
  return 1;
}

void CBatchUpdateExecutor::DumpInfo() {
  LogInfo(L"[Download][CBatchUpdateExecutor::DumpInfo]Submit Command TaskID 【 %d 】:", taskId_);
  LogInfo(L"[Download][CBatchUpdateExecutor::DumpInfo]Command List : \n Count = %d", commands_.Count);
  for (i32 i = 0; i < commands_.Count && i < kMaxDownloadFiles; ++i) {
    LogInfo(L"[Download][CBatchUpdateExecutor::DumpInfo]Command 【 %d 】: Priority : %d, DownloadType : %s , Command : %s", i,
            commands_.Priority[i], commands_.DownloadType[i], commands_.Command[i]);
  }
}

i32 CBatchUpdateExecutor::Execute() {
  VOREL_CALL_GUARD();
  DumpInfo();
  // An empty batch is done at once and fires no event.
  if (manager_ == nullptr || entries_.empty()) return kExecuteDone;
  phase_ = kPhaseExecute;
  wave_ = 1;
  if (StartWave()) return kExecuteStarted;
  errorCode_ = kBatchUpdateListFailed;
  if (!AnyRunning()) {
    // Nothing ran, so nothing is to be taken back; the caller sees the failure at once.
    SetLastError(kBatchUpdateListFailed);
    return kExecuteFailed;
  }
  // Part of the wave is already running. The caller is told that the batch has started, and the
  // failure arrives as an event after those lists have ended and the undo pass is over.
  failing_ = true;
  StopRunning();
  return kExecuteStarted;
}

// Starts the lists of the current wave and gives up at the first refusal. The refused entry is
// marked finished because no end event will come for it, and AnyRunning must not wait for one.
bool CBatchUpdateExecutor::StartWave() {
  bool ok = true;
  for (Entry& entry : entries_) {
    if (entry.wave != wave_ || entry.started || entry.finished) continue;
    i32 r = manager_->StartHeldTask(entry.taskId);
    if (r == kNoTaskId) {
      entry.finished = true;
      ok = false;
      break;
    }
    entry.started = true;
  }
  return ok;
}

bool CBatchUpdateExecutor::AnyRunning() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.started && !e.finished; });
}

// This is a request only: an entry counts as running until its end event reaches OnEntryEnd.
void CBatchUpdateExecutor::StopRunning() {
  for (Entry& entry : entries_) {
    if (entry.started && !entry.finished) entry.updater->Stop();
  }
}

CBatchUpdateExecutor::Entry* CBatchUpdateExecutor::FindEntry(i32 taskId) {
  for (Entry& entry : entries_) {
    if (entry.taskId == taskId) return &entry;
  }
  return nullptr;
}

void CBatchUpdateExecutor::OnTaskSuccess(i32 taskId) {
  VOREL_CALL_GUARD();
  OnEntryEnd(taskId, true, 0);
}

void CBatchUpdateExecutor::OnTaskFail(i32 taskId, u32 errorCode) {
  VOREL_CALL_GUARD();
  OnEntryEnd(taskId, false, errorCode);
  LogInfo(L"[Download][CBatchUpdateExecutor::OnTaskFail]CBatchUpdateExecutor::OnTaskFail( %d, %d)", taskId, errorCode);
}

void CBatchUpdateExecutor::OnProgressChanged(i32, u32, u32) {}

void CBatchUpdateExecutor::OnEntryEnd(i32 taskId, bool success, u32 errorCode) {
  Entry* entry = FindEntry(taskId);
  // BeginPass gives each entry a new task id, so a late event from an earlier pass finds no entry
  // here. Repeated events and those after the final report are dropped as well.
  if (entry == nullptr || entry->finished || reported_) return;
  entry->finished = true;
  // Remembered for Finish, which then leaves out the closing journal record.
  if (!success && phase_ != kPhaseExecute) passFailed_ = true;
  if (!success) {
    // Keeps the first error; the lists stopped because of it may fail with codes of their own.
    if (errorCode_ == 0) errorCode_ = errorCode != 0 ? errorCode : static_cast<u32>(kBatchUpdateListFailed);
    if (phase_ == kPhaseExecute && !failing_) {
      failing_ = true;
      StopRunning();
    }
  }
  Advance();
}

void CBatchUpdateExecutor::Advance() {
  // A wave is a barrier: nothing moves on until its last running list has ended.
  if (AnyRunning()) return;
  if (phase_ == kPhaseExecute) {
    if (failing_) {
      BeginPass(kPhaseUndo);
    } else if (!NextWave()) {
      BeginPass(kPhaseCommit);
    }
    return;
  }
  // A failed commit of one list does not fail the batch: its backups stay, the files are new.
  if (!NextWave()) Finish(phase_ == kPhaseCommit);
}

// Moves to the next wave and starts it: upwards to execute or commit, downwards to undo. Returns
// false when no wave is left, and true when lists are running or the batch has turned to undo.
// With waves 1 and 2, executing ends when next is 3 and undoing when it is 0.
bool CBatchUpdateExecutor::NextWave() {
  for (;;) {
    i32 next = phase_ == kPhaseUndo ? wave_ - 1 : wave_ + 1;
    bool any = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.wave == next; });
    bool beyond = phase_ == kPhaseUndo ? next < 1
                                       : std::none_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.wave >= next; });
    if (beyond) return false;
    wave_ = next;
    if (!any) continue;
    if (!StartWave()) {
      if (errorCode_ == 0) errorCode_ = kBatchUpdateListFailed;
      if (phase_ == kPhaseExecute) {
        failing_ = true;
        StopRunning();
        // With nothing running no end event would arrive, so the undo starts here. Returning true
        // keeps Advance from beginning a commit on top of it.
        if (!AnyRunning()) BeginPass(kPhaseUndo);
        return true;
      }
    }
    if (AnyRunning()) return true;
  }
}

void CBatchUpdateExecutor::BeginPass(Phase phase) {
  phase_ = phase;
  passFailed_ = false;
  // The journal learns of the new phase before any list of the pass is started.
  Journal(phase == kPhaseUndo ? kJournalUndo : kJournalCommit);
  u32 mode = phase == kPhaseUndo ? kUpdateModeUndo : kUpdateModeCommit;
  i32 highest = 1;
  for (Entry& entry : entries_) {
    // Each updater is queued again under a new id with its flags cleared, so the same wave logic
    // serves every pass.
    ITaskExecutor* task = manager_->RemoveTask(entry.taskId);
    (void)task;  // the executor owns its updaters; the manager only gives the record back
    entry.updater->SetMode(mode);
    i32 id = manager_->AddTask(entry.updater, kAddTaskHeld, entry.priority, static_cast<ITaskExecutorEvent*>(this));
    if (id < 1) {
      LogError(L"[Download][CBatchUpdateExecutor::BeginPass]Error : list of task %d not put back", entry.taskId);
      entry.taskId = -1;
      errorCode_ = kBatchUpdateRequeueFailed;
      // The pass did not run to its end, so ended is false and no closing record is written. The
      // id of -1 tells ReleaseEntries that this entry has no task to remove.
      Finish(false, false);
      // Must leave at once, as Finish has emptied the vector this loop walks over.
      return;
    }
    entry.taskId = id;
    entry.started = false;
    entry.finished = false;
    highest = std::max(highest, entry.wave);
  }
  // Starts one step outside the range, as NextWave moves before it starts anything: with 3 as the
  // highest wave an undo begins at 4 and runs 3 first.
  wave_ = phase == kPhaseUndo ? highest + 1 : 0;
  if (!NextWave()) Finish(phase == kPhaseCommit);
}

i32 CBatchUpdateExecutor::Cancel() {
  VOREL_CALL_GUARD();
  if (manager_ == nullptr) return 0;
  // Once the batch is committing, undoing or reported, the call changes nothing and still returns
  // 1.
  if (phase_ != kPhaseExecute || failing_ || reported_) return 1;
  failing_ = true;
  StopRunning();
  if (!AnyRunning()) BeginPass(kPhaseUndo);
  return 1;
}

void CBatchUpdateExecutor::Finish(bool success, bool ended) {
  if (reported_) return;
  // Set before the entries are released, so that events caused by stopping them cannot lead to a
  // second report.
  reported_ = true;
  ReleaseEntries();
  if (ended && !passFailed_) Journal(success ? kJournalCommitted : kJournalUndone);
  if (success) {
    Fire(&ITaskExecutorEvent::OnTaskSuccess, taskId_);
  } else {
    Fire(&ITaskExecutorEvent::OnTaskFail, taskId_, errorCode_);
  }
}

// A running list is stopped before its next command; taking it off the manager then waits for
// its worker, which ends with that command instead of being cut off in the middle of it.
void CBatchUpdateExecutor::ReleaseEntries() {
  StopRunning();
  std::vector<Entry> entries;
  // Empties the member first, so that an event arriving during the removal finds no entry.
  entries.swap(entries_);
  for (Entry& entry : entries) {
    if (manager_ != nullptr && entry.taskId >= 1) manager_->RemoveTask(entry.taskId);
    entry.updater->RemoveEventSink(static_cast<ITaskExecutorEvent*>(this));
    ReleaseComponent(&entry.updater);
  }
}

// Drops the lists without undoing them and without reporting an end; Cancel is the way to have the
// work taken back.
i32 CBatchUpdateExecutor::Stop() {
  VOREL_CALL_GUARD();
  ReleaseEntries();
  return 1;
}

i32 CBatchUpdateExecutor::Suspend() { return 0; }

// Starts what is still held in the current wave. Returns 1 if something was started, 0 if there
// was nothing to start and -1 if the manager refused a task.
i32 CBatchUpdateExecutor::Resume() {
  VOREL_CALL_GUARD();
  if (manager_ == nullptr) return 0;
  i32 result = 0;
  for (Entry& entry : entries_) {
    if (entry.finished || entry.started || entry.wave != wave_) continue;
    i32 r = manager_->StartHeldTask(entry.taskId);
    if (r == kNoTaskId) return -1;
    entry.started = true;
    result = 1;
  }
  return result;
}

i32 CBatchUpdateExecutor::IsFinished() {
  // True for an empty batch too, and so also after the entries have been released.
  return std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.finished; }) ? 1 : 0;
}

float CBatchUpdateExecutor::GetProgressRate() {
  if (entries_.empty()) return 0.0f;
  // Counts the current pass alone: one of four lists finished gives 0.25, and the value falls back
  // to 0 when a commit or undo pass clears the flags.
  size_t done = std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.finished; });
  return static_cast<float>(done) / static_cast<float>(entries_.size());
}

i32 CBatchUpdateExecutor::Finalize() {
  Stop();
  return 1;
}

void CBatchUpdateExecutor::ComponentFinalize() { ReleaseEntries(); }

}  // namespace Vorel
