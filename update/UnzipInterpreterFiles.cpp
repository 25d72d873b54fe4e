// The unzip interpreter's moves: unpacked files onto their targets, targets to their backups,
// and every move of a failed walk taken back.
#include <wchar.h>
#include <wctype.h>

#include "update/UnzipInterpreter.h"

#include "framework/PathUtil.h"
#include "update/FileSteps.h"

namespace Vorel {

namespace {
bool IsFolderEntry(const std::wstring& name) { return !name.empty() && (name.back() == L'\\' || name.back() == L'/'); }
enum : int { kBackupNameTries = 4 };
}  // namespace

bool CUnzipInterpreter::InstallFiles(Record* record) {
  if (record->items.empty()) return false;
  std::vector<Move> aside, onto;
  std::vector<Item*> files;
  std::unordered_set<std::wstring> targets;
  std::vector<std::wstring> paths;
  for (Item& item : record->items) {
    if (IsFolderEntry(item.name)) continue;
    std::wstring target = TargetPath(item);
    // A name that repeats was unpacked once, the later entry over the earlier.
    if (!targets.insert(LowerPath(target)).second) continue;
    files.push_back(&item);
    paths.push_back(std::move(target));
  }
  FolderListings listings;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::wstring& target = paths[i];
    DWORD attributes = listings.Attributes(target);
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      // A backup never takes the name of another target: that one's new file would land on it.
      std::wstring backup = BackupOf(target);
      if (targets.count(LowerPath(backup))) backup = FreeBackupOf(target, &targets);
      aside.push_back({target, backup, false, attributes});
    }
    std::wstring extracted = ExtractedPath(*record, *files[i]);
    DWORD from = listings.Attributes(extracted);
    // Every unpacked file is expected; one the listing missed gets a lookup of its own.
    if (from == INVALID_FILE_ATTRIBUTES) from = GetFileAttributesW(extracted.c_str());
    // A file the extraction did not make is left out, as a missing source is by every walk.
    onto.push_back({extracted, from == INVALID_FILE_ATTRIBUTES ? std::wstring() : target, false, from});
  }
  if (!MoveResource(&aside, kAside, &targets)) return false;
  if (!MoveResource(&onto, kClearReadOnly)) {
    std::vector<Move> restore;
    for (auto m = aside.rbegin(); m != aside.rend(); ++m) {
      if (m->moved) restore.push_back({m->to, m->from});
    }
    MoveResource(&restore, kKeepAttributes);
    return false;
  }
  // aside holds the targets that existed, in item order.
  size_t a = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (a < aside.size() && aside[a].from == paths[i]) {
      if (aside[a].moved) files[i]->backup = aside[a].to;
      ++a;
    }
    files[i]->installed = onto[i].moved;
  }
  return true;
}

// The folders come first, one by one; then the moves run on a few threads, each file on its own.
// A failure anywhere takes back every move that happened, whichever thread made it.
bool CUnzipInterpreter::MoveResource(std::vector<Move>* moves, MoveKind kind,
                                     const std::unordered_set<std::wstring>* reserved) {
  std::unordered_set<std::wstring> known;
  std::vector<std::wstring> created;
  std::vector<size_t> steps;
  steps.reserve(moves->size());
  for (size_t i = 0; i < moves->size(); ++i) {
    Move& m = (*moves)[i];
    if (m.to.empty()) continue;
    DWORD attributes = m.attributes != 0 ? m.attributes : GetFileAttributesW(m.from.c_str());
    // Folders are never moved: what they hold is moved file by file.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    if (!EnsureFolderOf(m.to, &known, &created)) {
      errorCode_ = kCommandTargetFolderFailed;
      WalkBack(moves, i, created);
      return false;
    }
    m.attributes = attributes;
    steps.push_back(i);
  }
  auto step = [&](size_t s) {
    Move& m = (*moves)[steps[s]];
    DWORD attributes = m.attributes;
    bool cleared = kind == kClearReadOnly && (attributes & FILE_ATTRIBUTE_READONLY);
    if (cleared) SetFileAttributesW(m.from.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (kind == kAside) {
      // A backup of that name belongs to a command before this one: take the next free name.
      // Another thread may take the same free name first, hence a few tries.
      m.moved = ::MoveFileW(m.from.c_str(), m.to.c_str()) != 0;
      for (int tries = 0; !m.moved && tries < kBackupNameTries &&
                          (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS);
           ++tries) {
        m.to = FreeBackupOf(m.from, reserved);
        m.moved = !m.to.empty() && ::MoveFileW(m.from.c_str(), m.to.c_str()) != 0;
      }
    } else {
      m.moved = MoveReplacing(m.from, m.to);
    }
    LogInfo(L"[Download][CUnzipInterpreter::MoveResource]MoveFileEx : %s -> %s, [%d]", m.from.c_str(), m.to.c_str(),
            m.moved ? 1 : 0);
    if (!m.moved) {
      DWORD error = GetLastError();
      LogInfo(L"[Download][CUnzipInterpreter::MoveResource]Error : MoveFileEx : %s -> %s Fail, GetLastError = [%d]",
              m.from.c_str(), m.to.c_str(), static_cast<int>(error));
      if (cleared) SetFileAttributesW(m.from.c_str(), attributes);
    }
    return m.moved;
  };
  if (RunFileSteps(steps.size(), true, step)) return true;
  errorCode_ = kCommandMoveFailed;
  WalkBack(moves, moves->size(), created);
  return false;
}

// Only the moves that happened are taken back, last first; the folders this walk made go when
// they are left empty.
void CUnzipInterpreter::WalkBack(std::vector<Move>* moves, size_t failed, const std::vector<std::wstring>& created) {
  for (size_t i = failed; i-- > 0;) {
    Move& m = (*moves)[i];
    if (!m.moved) continue;
    if (!MoveReplacing(m.to, m.from)) {
      LogInfo(L"[Download][CUnzipInterpreter::MoveResource]不可恢复的错误，文件无法改回原来的名字");
      return;
    }
    SetFileAttributesW(m.from.c_str(), m.attributes);
    m.moved = false;
  }
  for (auto folder = created.rbegin(); folder != created.rend(); ++folder) RemoveDirectoryW(folder->c_str());
}

bool CUnzipInterpreter::EnsureFolderOf(const std::wstring& path, std::unordered_set<std::wstring>* known,
                                       std::vector<std::wstring>* created) {
  size_t cut = path.find_last_of(L'\\');
  if (cut == std::wstring::npos) return false;
  std::wstring folder = path.substr(0, cut);
  if (known->count(folder)) return true;
  // Up to the first folder that is there, then down again creating each one.
  std::vector<std::wstring> missing;
  for (std::wstring at = folder; !at.empty();) {
    DWORD attributes = GetFileAttributesW(at.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
      break;
    }
    missing.push_back(at);
    size_t up = at.find_last_of(L'\\');
    at = up == std::wstring::npos ? std::wstring() : at.substr(0, up);
  }
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    bool made = ::CreateDirectoryW(level->c_str(), nullptr) != 0;
    LogInfo(L"[Download][CUnzipInterpreter::MoveResource]Create Directory : %s, [%d]", level->c_str(), made ? 1 : 0);
    if (!made) return false;
    created->push_back(*level);
  }
  known->insert(folder);
  return true;
}

// What stands at the destination is deleted first (read-only cleared): a leftover of an earlier
// run, since the walks move every target aside before anything lands on it.
bool CUnzipInterpreter::MoveReplacing(const std::wstring& from, const std::wstring& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  DWORD error = GetLastError();
  if (error != ERROR_ACCESS_DENIED) return false;
  DWORD attributes = GetFileAttributesW(to.c_str());
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(to.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (!::DeleteFileW(to.c_str())) {
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(to.c_str(), attributes);
    return false;
  }
  return ::MoveFileW(from.c_str(), to.c_str()) != 0;
}

bool CUnzipInterpreter::DeleteBackups(const Record& record) {
  std::vector<const std::wstring*> backups;
  for (const Item& item : record.items) {
    if (!item.backup.empty()) backups.push_back(&item.backup);
  }
  // Every backup gets its try, whatever failed before it.
  auto step = [&](size_t i) {
    const std::wstring& backup = *backups[i];
    bool deleted = ForceDelete(backup);
    LogInfo(L"[Download][CUnzipInterpreter::DeleteResource]Delete File : %s, [%d]", backup.c_str(), deleted ? 1 : 0);
    if (!deleted) LogInfo(L"[Download][CUnzipInterpreter::DeleteResource]Delete file fail");
    return deleted;
  };
  if (RunFileSteps(backups.size(), false, step)) return true;
  errorCode_ = kCommandBackupDeleteFailed;
  return false;
}

bool CUnzipInterpreter::ForceDelete(const std::wstring& path) {
  if (::DeleteFileW(path.c_str())) return true;
  if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) return false;
  SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (::DeleteFileW(path.c_str())) return true;
  SetFileAttributesW(path.c_str(), attributes);
  return false;
}

bool CUnzipInterpreter::DeleteTree(const std::wstring& folder) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  bool ok = true;
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = folder + L"\\" + name;
      bool deleted = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? DeleteTree(path) : ForceDelete(path);
      ok = ok && deleted;
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  return ::RemoveDirectoryW(folder.c_str()) != 0 && ok;
}

// The backup is held open before the installed file goes, so a backup that another process holds
// stops here with both files in place. The rename then lands on a free name: a rename that
// replaces a file makes some file systems (those under Wine among them) write the renamed file's
// data out first, which cost an undo most of its time.
bool CUnzipInterpreter::RestoreBackup(const std::wstring& backup, const std::wstring& target) {
  HANDLE file = CreateFileW(backup.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  if (!DeleteInstalled(target)) {
    DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return false;
  }
  bool renamed = RenameOpenFile(file, target);
  CloseHandle(file);
  // The installed file is gone and the backup still has its own name: a move by name is the
  // last try, and another undo finds the backup where its record says.
  return renamed || MoveReplacing(backup, target);
}

// The handle is looked at before it closes, so the last reference to the file's data is this
// thread's: under Wine the data is then let go here, not by the one server thread that all the
// workers wait on. A read-only, missing or held file takes the plain way, which says which it was.
bool CUnzipInterpreter::DeleteInstalled(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ForceDelete(path);
  LARGE_INTEGER size;
  GetFileSizeEx(file, &size);
  CloseHandle(file);
  return true;
}

// Each installed file gives way to its backup in one move (or goes when there was none); the
// archive, still at its backup, holds the new content. A failure stops here with every file
// either old or new, and the record says which, for another try.
bool CUnzipInterpreter::PutBackTargets(Record* record) {
  auto step = [&](size_t i) {
    Item& item = record->items[i];
    std::wstring target = TargetPath(item);
    bool ok = true;
    if (!item.backup.empty()) {
      ok = RestoreBackup(item.backup, target);
      LogInfo(L"[Download][CUnzipInterpreter::MoveResource]MoveFileEx : %s -> %s, [%d]", item.backup.c_str(),
              target.c_str(), ok ? 1 : 0);
      if (ok) item.backup.clear();
    } else if (item.installed) {
      ok = DeleteInstalled(target);
      LogInfo(L"[Download][CUnzipInterpreter::DeleteResource]Delete File : %s, [%d]", target.c_str(), ok ? 1 : 0);
    }
    if (!ok) {
      LogInfo(L"[Download][CUnzipInterpreter::Cancel]Error : %s not put back, GetLastError = [%d]", target.c_str(),
              static_cast<int>(GetLastError()));
      return false;
    }
    item.installed = false;
    return true;
  };
  if (RunFileSteps(record->items.size(), true, step)) return true;
  errorCode_ = kCommandMoveFailed;
  return false;
}

}  // namespace Vorel
