/*
 * Runs one file command of an update, and can later take it back or make it final. SetCommand and
 * SetMode come first; Execute then looks the type up in a table of adapters, picks the one for the
 * mode, passes it the stored parameter and turns its result into a success or fail event. The
 * operations handle a plain path directly and spread a pattern over its matches. For deletes the
 * passes are tied together by ".bkp" names, for pattern copies by a list of source and target
 * pairs.
 */
#include "update/CommandInterpreter.h"

#include <wchar.h>

namespace Vorel {

VOREL_REGISTER_COMPONENT(CCommandInterpreter);

namespace {
const wchar_t kDelete[] = L"DELETE";
const wchar_t kDeleteEx[] = L"DELETEEX";
const wchar_t kCopy[] = L"COPY";
const wchar_t kInsert[] = L"INSERT";
}  // namespace

CCommandInterpreter::CCommandInterpreter() {
  // Both delete types share execute and undo and part only at commit, where DELETEEX also clears
  // away parent folders left empty.
  Operations& del = table_[kDelete];
  del.execute.reset(new Adapter(this, &CCommandInterpreter::DeleteExecute));
  del.undo.reset(new Adapter(this, &CCommandInterpreter::DeleteUndo));
  del.commit.reset(new Adapter(this, &CCommandInterpreter::DeleteCommit));
  Operations& deleteEx = table_[kDeleteEx];
  deleteEx.execute.reset(new Adapter(this, &CCommandInterpreter::DeleteExecute));
  deleteEx.undo.reset(new Adapter(this, &CCommandInterpreter::DeleteUndo));
  deleteEx.commit.reset(new Adapter(this, &CCommandInterpreter::DeleteExCommit));
  Operations& copy = table_[kCopy];
  copy.execute.reset(new Adapter(this, &CCommandInterpreter::CopyExecute));
  copy.undo.reset(new Adapter(this, &CCommandInterpreter::CopyUndo));
  copy.commit.reset(new Adapter(this, &CCommandInterpreter::CopyCommit));
  // Undo and commit stay null here, so code that takes an adapter from the table has to test it
  // before calling Invoke.
  table_[kInsert].execute.reset(new Adapter(this, &CCommandInterpreter::InsertExecute));
}

CCommandInterpreter::~CCommandInterpreter() {
  if (packageMutex_ != nullptr) CloseHandle(packageMutex_);
}

i32 CCommandInterpreter::GetTaskID() {
  VOREL_CALL_GUARD();
  return taskId_;
}

void CCommandInterpreter::SetTaskID(i32 id) {
  VOREL_CALL_GUARD();
  taskId_ = id;
}

i32 CCommandInterpreter::Execute() {
  VOREL_CALL_GUARD();
  auto found = table_.find(type_);
  LogInfo(L"[Download][CCommandInterpreter::Execute]CommandType : %s, Param : %s", type_, parameter_);
  Adapter* operation = nullptr;
  bool modeChosen = true;
  if (found != table_.end()) {
    // The flags are tested in a fixed order and the first match wins: a mode with both the commit
    // and the undo bit set commits.
    if (mode_ & kCommandModeExecute) {
      operation = found->second.execute.get();
    } else if (mode_ & kCommandModeCommit) {
      operation = found->second.commit.get();
    } else if (mode_ & kCommandModeUndo) {
      operation = found->second.undo.get();
    } else {
      modeChosen = false;
    }
  }
  if (found == table_.end() || !modeChosen) {
    Fire(&ITaskExecutorEvent::OnTaskFail, taskId_, static_cast<u32>(kCommandUnknown));
    // Set after the event, because whatever a handler calls may change the thread's last error.
    SetLastError(kCommandUnknown);
    return kExecuteFailed;
  }
  // A known type with nothing to do in this mode ("INSERT" at undo or commit) is done: failing it
  // would end the update's pass before the commands after it are undone or committed.
  i32 r = operation != nullptr ? operation->Invoke(parameter_) : kExecuteDone;
  if (operation == nullptr) {
    LogInfo(L"[Download][CCommandInterpreter::Execute]CommandType : %s has nothing to do in mode %d", type_,
            static_cast<int>(mode_));
  }
  if (r == kExecuteDone) {
    Fire(&ITaskExecutorEvent::OnTaskSuccess, taskId_);
    return kExecuteDone;
  }
  // SetCommand zeroes errorCode_, Execute does not; the event and the last error carry the same
  // code.
  Fire(&ITaskExecutorEvent::OnTaskFail, taskId_, errorCode_);
  SetLastError(errorCode_);
  return kExecuteFailed;
}

// Runs the type's undo whatever mode_ holds, and fires no event.
i32 CCommandInterpreter::Cancel() {
  VOREL_CALL_GUARD();
  auto found = table_.find(type_);
  i32 r = 0;
  if (found != table_.end() && found->second.undo) r = found->second.undo->Invoke(parameter_);
  LogInfo(L"[Download][CCommandInterpreter::Cancel], Command = [ %s %s ], result( %d )", type_, parameter_, r);
  return r == 0 ? 1 : 0;
}

i32 CCommandInterpreter::Stop() {
  VOREL_CALL_GUARD();
  return Cancel();
}

i32 CCommandInterpreter::Suspend() { return 0; }

i32 CCommandInterpreter::Resume() {
  VOREL_CALL_GUARD();
  // Nothing is kept of a partial run: the whole command runs again in the current mode.
  return Execute();
}

// Execute returns only once the operation has ended, so there is no halfway state to report.
i32 CCommandInterpreter::IsFinished() { return 1; }

float CCommandInterpreter::GetProgressRate() { return 1.0f; }

i32 CCommandInterpreter::Finalize() {
  VOREL_CALL_GUARD();
  if (packageMutex_ != nullptr) CloseHandle(packageMutex_);
  // Nulled so that the destructor does not close the handle a second time.
  packageMutex_ = nullptr;
  ReleaseFileSys();
  packageReady_ = 0;
  finalized_ = 1;
  return 1;
}

// A type that does not fit, and a null parameter, leave nothing of the last command behind: the
// new type must never act on the old paths.
i32 CCommandInterpreter::SetCommand(const wchar_t* type, const wchar_t* parameter) {
  VOREL_CALL_GUARD();
  errorCode_ = 0;
  parameter_[0] = L'\0';
  if (parameter != nullptr && SafeStrCopy(parameter_, kCommandParameterChars, parameter)) {
    // Only the stored copy changes: "bin/a.dll" is kept as "bin\a.dll".
    for (wchar_t* c = parameter_; *c; ++c) *c = *c == L'/' ? L'\\' : *c;
  }
  if (type == nullptr || !SafeStrCopy(type_, kCommandPathChars, type)) {
    type_[0] = L'\0';
    return 0;
  }
  return 1;
}

i32 CCommandInterpreter::SetMode(u32 flags) {
  VOREL_CALL_GUARD();
  mode_ = flags;
  return 1;
}

i32 CCommandInterpreter::GetCopyPairs(CopyPairList* pairs) {
  VOREL_CALL_GUARD();
  if (pairs == nullptr || wcscmp(type_, kCopy) != 0) return 0;
  wchar_t paths[2][kCommandPathChars];
  if (!ParseCommandPaths(parameter_, 2, paths)) return 0;
  size_t n = wcslen(paths[1]);
  // CopyExecute cuts one trailing slash the same way, so "bin\" and "bin" give the same targets
  // here and there.
  if (n > 0 && (paths[1][n - 1] == L'\\' || paths[1][n - 1] == L'/')) paths[1][n - 1] = L'\0';
  if (!IsPattern(paths[0])) return 0;
  return CollectCopyPairs(paths[0], paths[1], pairs);
}

void CCommandInterpreter::SetCopyPairs(const CopyPairList* pairs) {
  VOREL_CALL_GUARD();
  // The list is copied, so the caller keeps its own; null leaves the present pairs in place.
  if (pairs != nullptr) copyPairs_ = *pairs;
}

void CCommandInterpreter::ComponentFinalize() {
  if (fileOperator_ != nullptr) this->ReleaseComponent(&fileOperator_);
  // A host that never called Finalize still gives the package file system back.
  ReleaseFileSys();
  // The adapters point back at this object. With the table empty, a later Execute finds no type
  // and fails with kCommandUnknown.
  table_.clear();
}

// ---- the command table's operations ----

i32 CCommandInterpreter::DeleteExecute(const wchar_t* path) {
  if (IsPattern(path)) return ProcessWildcard(path, nullptr, &CCommandInterpreter::DeleteFile, kKeepNames);
  return DeleteFile(path);
}

i32 CCommandInterpreter::DeleteUndo(const wchar_t* path) {
  if (IsPattern(path)) {
    // The pattern has to match the backups: "data\*.dll" becomes "data\*.dll.bkp". The suffix is
    // cut from each match, since UnDeleteFile takes the original name, as it does for a plain path
    // below.
    std::wstring pattern = std::wstring(path) + L".bkp";
    return ProcessWildcard(pattern.c_str(), nullptr, &CCommandInterpreter::UnDeleteFile, kCutBackupSuffix);
  }
  return UnDeleteFile(path);
}

i32 CCommandInterpreter::DeleteCommit(const wchar_t* path) {
  if (IsPattern(path)) {
    std::wstring pattern = std::wstring(path) + L".bkp";
    return ProcessWildcard(pattern.c_str(), nullptr, &CCommandInterpreter::ClearDeleteFile, kCutBackupSuffix);
  }
  return ClearDeleteFile(path);
}

i32 CCommandInterpreter::DeleteExCommit(const wchar_t* path) {
  // The backups go first, as a folder still holding one is not empty; if that fails, the folders
  // are left alone.
  if (!DeleteCommit(path)) return 0;
  return RecycleEmptyParents(path);
}

i32 CCommandInterpreter::CopyExecute(const wchar_t* source, const wchar_t* target) {
  if (!IsPattern(source)) return ReplaceFile(source, target);
  std::wstring folder(target);
  if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return ProcessWildcard(source, folder.c_str(), &CCommandInterpreter::ReplaceFile, kKeepNames);
}

i32 CCommandInterpreter::CopyUndo(const wchar_t* source, const wchar_t* target) {
  if (!IsPattern(source)) return UnReplaceFile(source, target);
  // Goes by the pairs rather than matching the source again, as a new match could name other files
  // than those the execute copied.
  return ForEachCopyPair(&CCommandInterpreter::UnReplaceFile);
}

i32 CCommandInterpreter::CopyCommit(const wchar_t* source, const wchar_t* target) {
  if (!IsPattern(source)) return ClearReplaceFile(source, target);
  return ForEachCopyPair(&CCommandInterpreter::ClearReplaceFile);
}

// Each entry of a '*' source would need a target inside the package that the command does not
// name, so the first entry fails the command; no entry at all is nothing to do.
i32 CCommandInterpreter::InsertExecute(const wchar_t* source, const wchar_t* target) {
  if (!IsPattern(source)) return VFSInsertFile(source, target);
  return ProcessWildcard(source, nullptr, &CCommandInterpreter::VFSInsertFile, kKeepNames);
}

}  // namespace Vorel
