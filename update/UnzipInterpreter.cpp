/*
 * Unpacks a zip archive into a temporary folder, moves the files onto their targets with the old
 * ones set aside, and can later make that final or take it back. SetCommand must succeed first,
 * since it resolves the paths; Execute then does the step that SetMode chose. A successful Unzip
 * stores a Record under Key(), and Commit and Undo look it up there, so a later pass must set the
 * same command again. All work is done inside the call, and the result is both fired as an event
 * and returned.
 */
#include "update/UnzipInterpreter.h"

#include <wchar.h>
#include <wctype.h>

#include <algorithm>

#include "update/CommandParameter.h"
#include "update/CommandPaths.h"

namespace Vorel {

VOREL_REGISTER_COMPONENT(CUnzipInterpreter);

namespace {
const wchar_t kUnzip[] = L"UNZIP";
const wchar_t kTemporarySuffix[] = L".Folder";

// Windows compares file names without regard to case, so keys and reserved names are built in
// lower case.
std::wstring Lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return towlower(c); });
  return text;
}

size_t LastSeparator(const std::wstring& path) { return path.find_last_of(L"\\/"); }
}  // namespace

CUnzipInterpreter::CUnzipInterpreter() = default;

CUnzipInterpreter::~CUnzipInterpreter() = default;

i32 CUnzipInterpreter::GetTaskID() { return taskId_; }

void CUnzipInterpreter::SetTaskID(i32 id) { taskId_ = id; }

i32 CUnzipInterpreter::Execute() {
  VOREL_CALL_GUARD();
  bool ok = false;
  if (!commandReady_) {
    errorCode_ = kCommandUnknown;
  } else if (mode_ & kCommandModeExecute) {
    ok = Unzip();
  } else if (mode_ & kCommandModeCommit) {
    ok = Commit();
  } else if (mode_ & kCommandModeUndo) {
    ok = Undo();
  } else {
    errorCode_ = kCommandUnknown;
  }
  if (ok) {
    Fire(&ITaskExecutorEvent::OnTaskSuccess, taskId_);
    return kExecuteDone;
  }
  Fire(&ITaskExecutorEvent::OnTaskFail, taskId_, errorCode_);
  SetLastError(errorCode_);
  return kExecuteFailed;
}

i32 CUnzipInterpreter::Cancel() {
  VOREL_CALL_GUARD();
  // Takes back the command set last, whatever the mode. Without a ready command there is nothing
  // to undo and the answer is 1.
  return commandReady_ ? (Undo() ? 1 : 0) : 1;
}

i32 CUnzipInterpreter::Stop() { return Cancel(); }
i32 CUnzipInterpreter::Suspend() { return 0; }
i32 CUnzipInterpreter::Resume() { return Execute(); }
i32 CUnzipInterpreter::IsFinished() { return 1; }
float CUnzipInterpreter::GetProgressRate() { return 1.0f; }

i32 CUnzipInterpreter::Finalize() {
  VOREL_CALL_GUARD();
  ReleaseZip();
  return 1;
}

i32 CUnzipInterpreter::SetCommand(const wchar_t* type, const wchar_t* parameter) {
  VOREL_CALL_GUARD();
  // Cleared before any check, so that a refused command leaves nothing runnable from the one
  // before. records_ stays, because the commit and undo of earlier commands need it.
  errorCode_ = 0;
  commandReady_ = false;
  archive_.clear();
  target_.clear();
  temporary_.clear();
  if (type == nullptr || parameter == nullptr || wcscmp(type, kUnzip) != 0) return 0;
  wchar_t paths[2][kCommandPathChars] = {};
  std::wstring archive, folder;
  if (ParseCommandPaths(parameter, 2, paths)) {
    archive = paths[0];
    folder = paths[1];
  } else {
    // The archive alone: it is unpacked into its own folder.
    if (wcslen(parameter) >= static_cast<size_t>(kCommandPathChars)) return 0;
    archive = parameter;
    std::replace(archive.begin(), archive.end(), L'?', L' ');
    size_t first = archive.find_first_not_of(L' ');
    if (first == std::wstring::npos) return 0;
    archive = archive.substr(first, archive.find_last_not_of(L' ') - first + 1);
    size_t cut = LastSeparator(archive);
    if (cut == std::wstring::npos) return 0;
    folder = archive.substr(0, cut);
  }
  std::replace(archive.begin(), archive.end(), L'/', L'\\');
  std::replace(folder.begin(), folder.end(), L'/', L'\\');
  if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  if (!MakeAbsolute(archive.c_str(), &archive_) || !MakeAbsolute(folder.c_str(), &target_)) return 0;
  if (!target_.empty() && target_.back() == L'\\') target_.pop_back();
  // The archive's name without its extension names the folder it is unpacked into.
  std::wstring name = archive_.substr(LastSeparator(archive_) + 1);
  size_t dot = name.find_last_of(L'.');
  // C:\Client\data\pack.v1.zip unpacked into C:\Client\data gives C:\Client\data\pack.v1.Folder:
  // only the last extension is cut.
  temporary_ = target_ + L"\\" + (dot == std::wstring::npos ? name : name.substr(0, dot)) + kTemporarySuffix;
  if (temporary_.size() >= static_cast<size_t>(kCommandPathChars)) return 0;
  commandReady_ = true;
  return 1;
}

i32 CUnzipInterpreter::SetMode(u32 flags) {
  mode_ = flags;
  return 1;
}

// Nothing is handed out: records_ already holds what commit and undo need, so SetCopyPairs ignores
// what comes back.
i32 CUnzipInterpreter::GetCopyPairs(CopyPairList*) { return 1; }

void CUnzipInterpreter::SetCopyPairs(const CopyPairList*) {}

void CUnzipInterpreter::ComponentFinalize() {
  ReleaseZip();
  // Only the memory goes; the files of commands neither committed nor undone stay on disk as they
  // are.
  records_.clear();
}

bool CUnzipInterpreter::MakeAbsolute(const wchar_t* path, std::wstring* out) {
  // A path that is too long or outside is logged with its reason; any other failure only returns
  // false.
  CommandPathCheck check = ResolveCommandPath(path, out);
  if (check == kCommandPathTooLong) {
    LogInfo(L"[Download][CUnzipInterpreter::SetCommand]Error : Path %s does not fit %d characters", path,
            static_cast<int>(kCommandPathChars));
  } else if (check == kCommandPathOutside) {
    LogInfo(L"[Download][CUnzipInterpreter::SetCommand]Error : Path %s lies outside the client folder %s", path,
            GetHostExeDirectory());
  }
  return check == kCommandPathOk;
}

// A Windows file name cannot contain the bar, so two different pairs of paths cannot give the same
// key.
std::wstring CUnzipInterpreter::Key() const { return Lower(archive_) + L"|" + Lower(target_); }

std::wstring CUnzipInterpreter::ExtractedPath(const Record& record, const Item& item) const {
  return record.temporary + L"\\" + item.name;
}

// Uses the target_ of the current command, not one kept in a record. That fits because records are
// found by a key that includes target_.
std::wstring CUnzipInterpreter::TargetPath(const Item& item) const { return target_ + L"\\" + item.name; }

// ---- execute ----

bool CUnzipInterpreter::Unzip() {
  LogInfo(L"[Download][CommandType : Unzip],Param : %s -> %s", archive_.c_str(), target_.c_str());
  size_t dot = archive_.find_last_of(L'.');
  // In C:\v1.2\pack the last dot, at 5, comes before the last separator, at 7, and so starts no
  // extension.
  if (dot == std::wstring::npos || dot < LastSeparator(archive_) || _wcsicmp(archive_.c_str() + dot + 1, L"zip") != 0) {
    LogInfo(L"[Download][CUnzipInterpreter::Unzip]Error: Unzip %s, not zip file", archive_.c_str());
    errorCode_ = kUnzipNotZip;
    return false;
  }
  if (!InitZip()) {
    errorCode_ = kUnzipNoZipUtility;
    LogInfo(L"[Download][CUnzipInterpreter::Unzip]Error: create IZipUtilityThread FAIL");
    return false;
  }
  // A folder of that name is not ours: the commit would delete whatever it holds.
  if (GetFileAttributesW(temporary_.c_str()) != INVALID_FILE_ATTRIBUTES) {
    LogInfo(L"[Download][CUnzipInterpreter::Unzip]Error: %s exists already, %s not unpacked", temporary_.c_str(),
            archive_.c_str());
    errorCode_ = kCommandTargetFolderFailed;
    return false;
  }
  Record record;
  record.temporary = temporary_;
  // Names and paths are checked before anything is unpacked, so a failure here has nothing to take
  // back.
  if (!ReadItems(&record.items) || !CheckItemPaths(record.items)) {
    errorCode_ = kUnzipDecompressFailed;
    return false;
  }
  if (!zip_->UnzipFile(archive_.c_str(), temporary_.c_str(), 0)) {
    LogInfo(L"[Download][CUnzipInterpreter::Unzip]Error: Invoke IZipUtilityThread::UnzipFile( %s, %s, FALSE) Fail",
            archive_.c_str(), temporary_.c_str());
    // Only what this command made goes: its own folder. Backups were not made yet.
    errorCode_ = kUnzipDecompressFailed;
    LogInfo(L"[Download][CUnzipInterpreter::OnDecompressFail]Error : receive DecompressFail Event, Unzip %s -> %s",
            archive_.c_str(), target_.c_str());
    DeleteTemporary(temporary_);
    return false;
  }
  // The archive moves only after unpacking, which reads it at its old place. From here on each
  // failure takes back the steps before it.
  if (!PutArchiveAside(&record)) {
    DeleteTemporary(temporary_);
    return false;
  }
  if (!InstallFiles(&record)) {
    // A failed install puts the targets back itself; the archive goes back too.
    PutArchiveBack(record.archiveBackup);
    DeleteTemporary(temporary_);
    return false;
  }
  // Stored only when every step succeeded. A failed command has taken back its own steps, and an
  // undo that finds no record counts as done.
  records_[Key()] = std::move(record);
  return true;
}

bool CUnzipInterpreter::InitZip() {
  if (zip_ == nullptr && !this->CreateComponent(&zip_)) {
    LogInfo(L"[Download][]error, Create ZipUtility Thread Fail!");
  }
  zipReady_ = zip_ != nullptr ? 1 : 0;
  return zip_ != nullptr;
}

void CUnzipInterpreter::ReleaseZip() {
  if (zip_ != nullptr) this->ReleaseComponent(&zip_);
  zipReady_ = 0;
}

bool CUnzipInterpreter::ReadItems(std::vector<Item>* items) {
  i32 count = zip_->GetItemCount(archive_.c_str());
  // A negative count would turn into a huge size here, so it reserves nothing; the loop then does
  // not run either.
  items->reserve(count > 0 ? count : 0);
  for (i32 i = 0; i < count; ++i) {
    wchar_t name[kCommandPathChars];
    if (!zip_->GetItemName(archive_.c_str(), i, name, kCommandPathChars, 0)) {
      LogInfo(L"[Download][CUnzipInterpreter::Unzip]Error: entry %d of %s has no name that fits", static_cast<int>(i),
              archive_.c_str());
      return false;
    }
    items->emplace_back();
    items->back().name = name;
  }
  return true;
}

// Every unpacked path, target and backup must fit, and every target lie inside the target
// folder, before anything moves.
bool CUnzipInterpreter::CheckItemPaths(const std::vector<Item>& items) {
  for (const Item& item : items) {
    std::wstring target = TargetPath(item);
    // The 1 is the separator. BackupOf adds 4 characters, so a target may have at most
    // kCommandPathChars - 5.
    bool fits = temporary_.size() + 1 + item.name.size() < static_cast<size_t>(kCommandPathChars) &&
                BackupOf(target).size() < static_cast<size_t>(kCommandPathChars);
    wchar_t full[2 * kCommandPathChars];
    // Resolving folds the .. parts: under C:\Client\data the entry ..\a.txt becomes
    // C:\Client\a.txt and is refused. n is 0 for a path that does not fit as well as for a failed
    // call, and it is tested before full is read, since full is filled only by a call that
    // succeeds.
    DWORD n = fits ? GetFullPathNameW(target.c_str(), 2 * kCommandPathChars, full, nullptr) : 0;
    if (n == 0 || n >= static_cast<DWORD>(kCommandPathChars) || !IsPathBelow(full, target_)) {
      LogInfo(L"[Download][CUnzipInterpreter::Unzip]Error: entry %s of %s does not fit under %s", item.name.c_str(),
              archive_.c_str(), target_.c_str());
      return false;
    }
  }
  return true;
}

bool CUnzipInterpreter::PutArchiveAside(Record* record) {
  DWORD attributes = GetFileAttributesW(archive_.c_str());
  std::wstring backup = FreeBackupOf(archive_);
  bool moved = attributes != INVALID_FILE_ATTRIBUTES && !backup.empty() && MoveReplacing(archive_, backup);
  LogInfo(L"[Download][CUnzipInterpreter::OnDecompressSuccess]Move File : %s -> %s, [%d]", archive_.c_str(),
          backup.c_str(), moved ? 1 : 0);
  if (!moved) {
    errorCode_ = kCommandMoveFailed;
    return false;
  }
  record->archiveBackup = backup;
  return true;
}

bool CUnzipInterpreter::PutArchiveBack(const std::wstring& backup) {
  // No backup, or one that is no longer there, means there is nothing to put back, which is not an
  // error.
  if (backup.empty() || GetFileAttributesW(backup.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
  bool moved = MoveReplacing(backup, archive_);
  LogInfo(L"[Download][CUnzipInterpreter::Cancel]Move File : %s -> %s, [%d]", backup.c_str(), archive_.c_str(),
          moved ? 1 : 0);
  if (!moved) errorCode_ = kCommandMoveFailed;
  return moved;
}

std::wstring CUnzipInterpreter::FreeBackupOf(const std::wstring& path, const std::unordered_set<std::wstring>* reserved) {
  enum : int { kMaxBackupNumber = 99 };
  std::wstring backup = BackupOf(path);
  // For a.zip the names run a.zip.bkp, a.zip.1.bkp and so on to a.zip.99.bkp; with all 100 taken
  // the result is empty. Names in reserved must be lower case to match.
  for (int n = 1; GetFileAttributesW(backup.c_str()) != INVALID_FILE_ATTRIBUTES ||
                  (reserved != nullptr && reserved->count(LowerPath(backup)));
       ++n) {
    if (n > kMaxBackupNumber) return std::wstring();
    backup = path + L"." + std::to_wstring(n) + L".bkp";
  }
  return backup.size() < static_cast<size_t>(kCommandPathChars) ? backup : std::wstring();
}

std::wstring CUnzipInterpreter::LowerPath(std::wstring path) { return Lower(std::move(path)); }

void CUnzipInterpreter::DeleteTemporary(const std::wstring& folder) {
  if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  // A failure is only logged: the folder stays behind and the caller's result does not change.
  if (!DeleteTree(folder)) {
    LogInfo(L"[Download][CUnzipInterpreter::DeleteEmptyDirectory]Error : Directory %s delete fail", folder.c_str());
  }
}

// ---- commit and undo ----

bool CUnzipInterpreter::Commit() {
  auto found = records_.find(Key());
  if (found == records_.end()) return true;
  bool ok = DeleteBackups(found->second);
  DeleteTemporary(found->second.temporary);
  const std::wstring& backup = found->second.archiveBackup;
  if (!backup.empty()) {
    // DeleteFileW refuses a read-only file, so the attributes are reset first.
    SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(backup.c_str());
  }
  // This comes last because backup refers into the record. The record goes even when a backup
  // could not be deleted; the return value tells the caller.
  records_.erase(found);
  return ok;
}

bool CUnzipInterpreter::Undo() {
  LogInfo(L"[Download][CUnzipInterpreter::Cancel]enter");
  ReleaseZip();
  auto found = records_.find(Key());
  if (found == records_.end()) {
    LogInfo(L"[Download][CUnzipInterpreter::Cancel]result(%d)", 1);
    return true;
  }
  Record& record = found->second;
  // Works on the stored record: each item put back is cleared in it. After a failure the record
  // stays, and the next undo of this command goes on with the rest.
  bool ok = PutBackTargets(&record);
  if (ok) {
    // The archive first: while it is at its backup, the unpacking folder still tells what is
    // installed.
    ok = PutArchiveBack(record.archiveBackup);
    if (ok) DeleteTemporary(record.temporary);
    records_.erase(found);
  }
  LogInfo(L"[Download][CUnzipInterpreter::Cancel]result(%d)", ok ? 1 : 0);
  return ok;
}

}  // namespace Vorel
