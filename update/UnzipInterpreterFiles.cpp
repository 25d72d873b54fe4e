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

std::vector<std::wstring> CUnzipInterpreter::EntryNames(const Record& record) {
  std::vector<std::wstring> names;
  names.reserve(record.items.size());
  for (const Item& item : record.items) names.push_back(item.name);
  return names;
}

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
  // A backup never takes the name of another target (that one's new file would land on it), of
  // another backup, or of a file there (a command before this one made it).
  std::unordered_set<std::wstring> reserved = targets;
  BackupPairs listed;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::wstring& target = paths[i];
    DWORD attributes = listings.Attributes(target);
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      std::wstring backup = BackupOf(target);
      if (reserved.count(LowerPath(backup)) || listings.Attributes(backup) != INVALID_FILE_ATTRIBUTES)
        backup = FreeBackupOf(target, &reserved);
      // Without a backup the old file could never come back: nothing moves.
      if (backup.empty()) {
        LogInfo(L"[Download][CUnzipInterpreter::MoveResource]Error : no backup name is free for %s", target.c_str());
        errorCode_ = kCommandMoveFailed;
        return false;
      }
      reserved.insert(LowerPath(backup));
      listed.emplace_back(files[i]->name, backup.substr(target_.size() + 1));
      aside.push_back({target, backup, false, attributes});
    }
    std::wstring extracted = ExtractedPath(*record, *files[i]);
    DWORD from = listings.Attributes(extracted);
    // Every unpacked file is expected; one the listing missed gets a lookup of its own.
    if (from == INVALID_FILE_ATTRIBUTES) from = GetFileAttributesW(extracted.c_str());
    // A file the extraction did not make is left out, as a missing source is by every walk.
    onto.push_back({extracted, from == INVALID_FILE_ATTRIBUTES ? std::wstring() : target, false, from});
  }
  std::wstring list = record->temporary + L"\\" + BackupListName(EntryNames(*record));
  if (!WriteBackupList(list, listed)) {
    LogInfo(L"[Download][CUnzipInterpreter::MoveResource]Error : %s not written, GetLastError = [%d]", list.c_str(),
            static_cast<int>(GetLastError()));
    errorCode_ = kCommandMoveFailed;
    return false;
  }
  if (!MoveResource(&aside, kAside, &reserved)) return false;
  // A name another process took meanwhile made a move take the next one.
  bool renamed = false;
  for (size_t a = 0; a < aside.size(); ++a) {
    std::wstring moved = aside[a].to.substr(target_.size() + 1);
    if (listed[a].second == moved) continue;
    listed[a].second = moved;
    renamed = true;
  }
  if (renamed) WriteBackupList(list, listed);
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

// The unpacked name is free, so a rename by handle does the move in fewer round trips to the
// file server than a move by name; anything unusual goes the long way.
bool CUnzipInterpreter::MoveOpen(const std::wstring& from, const std::wstring& to) {
  HANDLE file = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return MoveReplacing(from, to);
  bool moved = RenameOpenFile(file, to);
  CloseHandle(file);
  return moved || MoveReplacing(from, to);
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

// The folders are listed first, then their files are deleted on a few threads, then the folders
// themselves, deepest first.
bool CUnzipInterpreter::DeleteTree(const std::wstring& folder) {
  std::vector<std::wstring> folders(1, folder), files;
  for (size_t f = 0; f < folders.size(); ++f) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folders[f] + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) continue;
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = folders[f] + L"\\" + name;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        folders.push_back(std::move(path));
      else
        files.push_back(std::move(path));
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  auto step = [&](size_t i) { return ForceDelete(files[i]); };
  bool ok = RunFileSteps(files.size(), false, step);
  for (size_t f = folders.size(); f-- > 1;) ok = ::RemoveDirectoryW(folders[f].c_str()) != 0 && ok;
  return ::RemoveDirectoryW(folder.c_str()) != 0 && ok;
}

// First the installed files that had no old version go back into the unpacking folder, then a
// mark is left there, then each backup replaces its target (the installed file goes with that
// rename). So the disk alone tells, file by file, what is left to put back after a crash: without
// the mark, a file missing from the unpacking folder is installed; with it, a backup still there
// is. A failure stops here with every file either old or new, and the record says which, for
// another try.
bool CUnzipInterpreter::PutBackTargets(Record* record) {
  std::vector<Item*> added, replaced;
  for (Item& item : record->items) {
    if (!item.backup.empty())
      replaced.push_back(&item);
    else if (item.installed)
      added.push_back(&item);
  }
  auto takeBack = [&](size_t i) {
    Item& item = *added[i];
    std::wstring target = TargetPath(item), extracted = ExtractedPath(*record, item);
    bool ok = MoveOpen(target, extracted);
    LogInfo(L"[Download][CUnzipInterpreter::MoveResource]MoveFileEx : %s -> %s, [%d]", target.c_str(),
            extracted.c_str(), ok ? 1 : 0);
    if (!ok) {
      LogInfo(L"[Download][CUnzipInterpreter::Cancel]Error : %s not put back, GetLastError = [%d]", target.c_str(),
              static_cast<int>(GetLastError()));
      return false;
    }
    item.installed = false;
    return true;
  };
  auto restore = [&](size_t i) {
    Item& item = *replaced[i];
    std::wstring target = TargetPath(item);
    // The backup is held open first: one that another process holds stops the put-back with both
    // files in place.
    HANDLE backup = CreateFileW(item.backup.c_str(), DELETE | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    bool ok = backup != INVALID_HANDLE_VALUE;
    if (ok) {
      ok = RenameOpenFile(backup, target);
      CloseHandle(backup);
      if (!ok) ok = MoveReplacing(item.backup, target);
    }
    LogInfo(L"[Download][CUnzipInterpreter::MoveResource]MoveFileEx : %s -> %s, [%d]", item.backup.c_str(),
            target.c_str(), ok ? 1 : 0);
    if (!ok) {
      LogInfo(L"[Download][CUnzipInterpreter::Cancel]Error : %s not put back, GetLastError = [%d]", target.c_str(),
              static_cast<int>(GetLastError()));
      return false;
    }
    item.backup.clear();
    item.installed = false;
    return true;
  };
  bool ok = RunFileSteps(added.size(), true, takeBack);
  if (ok) {
    std::wstring mark = record->temporary + L"\\" + PutBackMarkName(EntryNames(*record));
    ok = MakePutBackMark(mark);
    DWORD error = GetLastError();
    LogInfo(L"[Download][CUnzipInterpreter::Cancel]Mark File : %s, [%d]", mark.c_str(), ok ? 1 : 0);
    if (!ok) {
      LogInfo(L"[Download][CUnzipInterpreter::Cancel]Error : %s not made, GetLastError = [%d]", mark.c_str(),
              static_cast<int>(error));
    }
  }
  if (ok && RunFileSteps(replaced.size(), true, restore)) return true;
  errorCode_ = kCommandMoveFailed;
  return false;
}

}  // namespace Vorel
