// The update center's start-up: batches that a crash cut off are taken back, or their commit is
// finished, so that the client folder holds exactly the old files or exactly the new ones. Each
// step looks at the disk first and is skipped when it was done already, so a recovery that is
// itself cut off is simply done again by the next update center.
#include <wchar.h>
#include <wctype.h>

#include <algorithm>
#include <set>

#include "update/CommandParameter.h"
#include "update/CommandPaths.h"
#include "update/FileSteps.h"
#include "update/UpdateCenter.h"
#include "vorel/IZipUtility.h"

namespace Vorel {

namespace {
const wchar_t kBackup[] = L".bkp";
enum : int { kMaxBackupNumber = 99 };

DWORD AttributesOf(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }
bool Exists(const std::wstring& path) { return AttributesOf(path) != INVALID_FILE_ATTRIBUTES; }
bool IsFolder(const std::wstring& path) {
  DWORD a = AttributesOf(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring Lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return towlower(c); });
  return text;
}

bool IsPattern(const std::wstring& path) {
  size_t cut = path.find_last_of(L"\\/");
  std::wstring name = cut == std::wstring::npos ? path : path.substr(cut + 1);
  size_t first = name.find_first_not_of(L' ');
  return first != std::wstring::npos && name[first] == L'*';
}

bool Paths(const std::wstring& parameter, i32 count, std::wstring* out) {
  wchar_t paths[kCommandMaxPaths][kCommandPathChars] = {};
  if (!ParseCommandPaths(parameter.c_str(), count, paths)) return false;
  for (i32 i = 0; i < count; ++i) {
    if (ResolveCommandPath(paths[i], &out[i]) != kCommandPathOk) return false;
  }
  return true;
}

// As the unzip interpreter reads its parameter: archive and folder, or the archive alone.
bool UnzipPaths(const std::wstring& parameter, std::wstring* archive, std::wstring* folder) {
  std::wstring two[2];
  if (Paths(parameter, 2, two)) {
    *archive = two[0];
    *folder = two[1];
  } else {
    std::wstring a = parameter;
    std::replace(a.begin(), a.end(), L'?', L' ');
    size_t first = a.find_first_not_of(L' ');
    if (first == std::wstring::npos) return false;
    a = a.substr(first, a.find_last_not_of(L' ') - first + 1);
    if (ResolveCommandPath(a.c_str(), archive) != kCommandPathOk) return false;
    size_t cut = archive->find_last_of(L'\\');
    if (cut == std::wstring::npos) return false;
    *folder = archive->substr(0, cut);
  }
  while (!folder->empty() && (folder->back() == L'\\' || folder->back() == L'/')) folder->pop_back();
  return true;
}

std::wstring TemporaryOf(const std::wstring& archive, const std::wstring& folder) {
  std::wstring name = archive.substr(archive.find_last_of(L'\\') + 1);
  size_t dot = name.find_last_of(L'.');
  return folder + L"\\" + (dot == std::wstring::npos ? name : name.substr(0, dot)) + L".Folder";
}

// The archive's backup is the first free name when it was made: "a.zip.bkp", else "a.zip.1.bkp"
// and on, so the one with the highest number is the newest.
std::wstring ArchiveBackupOf(const std::wstring& archive) {
  std::wstring found;
  if (Exists(archive + kBackup)) found = archive + kBackup;
  for (int n = 1; n <= kMaxBackupNumber; ++n) {
    std::wstring candidate = archive + L"." + std::to_wstring(n) + kBackup;
    if (Exists(candidate)) found = candidate;
  }
  return found;
}

// The ".bkp" files a '*' pattern's command left: (backup, original) pairs.
std::vector<std::pair<std::wstring, std::wstring>> PatternBackups(const std::wstring& pattern) {
  std::vector<std::pair<std::wstring, std::wstring>> found;
  size_t cut = pattern.find_last_of(L'\\');
  if (cut == std::wstring::npos) return found;
  std::wstring folder = pattern.substr(0, cut);
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((pattern + kBackup).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return found;
  do {
    std::wstring name = data.cFileName;
    size_t at = Lower(name).rfind(kBackup);
    if (name == L"." || name == L".." || at == std::wstring::npos) continue;
    found.emplace_back(folder + L"\\" + name, folder + L"\\" + name.substr(0, at));
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return found;
}

bool CreateFolders(const std::wstring& folder) {
  if (folder.empty() || IsFolder(folder)) return true;
  size_t cut = folder.find_last_of(L'\\');
  if (cut != std::wstring::npos && !CreateFolders(folder.substr(0, cut))) return false;
  return CreateDirectoryW(folder.c_str(), nullptr) != 0 || IsFolder(folder);
}
}  // namespace

void CUpdateCenter::RecoverUnfinishedBatches() {
  for (std::unique_ptr<UpdateJournal>& journal : UpdateJournal::TakeOrphans()) {
    LogInfo(L"[Download][CUpdateCenter::RecoverUnfinishedBatches]Unfinished batch %s, phase %d",
            journal->path().c_str(), static_cast<int>(journal->phase()));
    if (!Recover(journal.get())) {
      LogError(L"[Download][CUpdateCenter::RecoverUnfinishedBatches]Error : batch %s not recovered, tried again at the next start",
               journal->path().c_str());
    }
  }
}

bool CUpdateCenter::Recover(UpdateJournal* journal) {
  u32 phase = journal->phase();
  const std::vector<UpdateJournal::List>& lists = journal->lists();
  if (phase == kJournalUndone) {
    journal->Remove();
    return true;
  }
  if (phase == kJournalCommitted) return true;  // kept until the engine's saved group has been seen
  bool forward = phase == kJournalCommit;
  bool ok = true;
  // Lists that share paths ran in list order, so the last list goes first; inside a list the
  // last command goes first, as the passes do.
  for (auto list = lists.rbegin(); list != lists.rend() && ok; ++list) {
    std::vector<ListedCommand> commands = ParseCommandList(list->text.c_str());
    i32 started = forward ? static_cast<i32>(commands.size())
                          : std::min<i32>(list->executed, static_cast<i32>(commands.size()));
    for (i32 k = started; k-- > 0 && ok;) {
      ok = forward ? CommitCommand(commands[k]) : UndoCommand(commands[k]);
      if (!ok) {
        LogError(L"[Download][CUpdateCenter::Recover]Error : %s %s could not be %s", commands[k].type.c_str(),
                 commands[k].parameter.c_str(), forward ? L"committed" : L"taken back");
      }
    }
  }
  if (!ok) return false;
  LogInfo(L"[Download][CUpdateCenter::Recover]Batch %s %s", journal->path().c_str(),
          forward ? L"committed: the new files stand" : L"taken back: the old files stand");
  journal->PhaseChanging(forward ? kJournalCommitted : kJournalUndone);
  if (!forward) journal->Remove();
  return true;
}

// What the disk shows of a command in the execute pass: a "COPY" has moved its source when the
// source is gone and the target there; a backup present has not been put back yet.
bool CUpdateCenter::UndoCommand(const ListedCommand& command) {
  const std::wstring& type = command.type;
  if (type == L"COPY") {
    std::wstring p[2];
    if (!Paths(command.parameter, 2, p)) return false;
    if (_wcsicmp(p[0].c_str(), p[1].c_str()) == 0) return true;
    if (IsPattern(p[0])) {
      LogError(L"[Download][CUpdateCenter::UndoCommand]Error : the files of COPY %s are not known after a restart",
               command.parameter.c_str());
      return true;
    }
    bool ok = true;
    if (!Exists(p[0]) && Exists(p[1])) ok = MovePath(p[1], p[0]);
    if (ok && Exists(p[1] + kBackup)) ok = MovePath(p[1] + kBackup, p[1]);
    return ok;
  }
  if (type == L"DELETE" || type == L"DELETEEX") {
    std::wstring p[1];
    if (!Paths(command.parameter, 1, p)) return false;
    if (IsPattern(p[0])) {
      bool ok = true;
      for (const auto& pair : PatternBackups(p[0])) ok = MovePath(pair.first, pair.second) && ok;
      return ok;
    }
    return !Exists(p[0] + kBackup) || MovePath(p[0] + kBackup, p[0]);
  }
  if (type == L"UNZIP") {
    std::wstring archive, folder;
    return UnzipPaths(command.parameter, &archive, &folder) && UndoUnzip(archive, folder);
  }
  // "INSERT" is final at once; a host's own command type is not known here.
  LogInfo(L"[Download][CUpdateCenter::UndoCommand]%s %s is not taken back", type.c_str(), command.parameter.c_str());
  return true;
}

bool CUpdateCenter::CommitCommand(const ListedCommand& command) {
  const std::wstring& type = command.type;
  if (type == L"COPY" || type == L"DELETE" || type == L"DELETEEX") {
    bool copy = type == L"COPY";
    std::wstring p[2];
    if (!Paths(command.parameter, copy ? 2 : 1, p)) return false;
    const std::wstring& changed = copy ? p[1] : p[0];
    if (!copy && IsPattern(changed)) {
      bool ok = true;
      for (const auto& pair : PatternBackups(changed)) ok = RemovePath(pair.first) && ok;
      return ok;
    }
    return !Exists(changed + kBackup) || RemovePath(changed + kBackup);
  }
  if (type == L"UNZIP") {
    std::wstring archive, folder;
    return UnzipPaths(command.parameter, &archive, &folder) && CommitUnzip(archive, folder);
  }
  return true;
}

// While the archive is at its backup, the undo first takes the installed files that had no old
// version back into the unpacking folder, marks that there, then moves each backup the list of
// the execute names onto its target, as the interpreter's undo does. Without the mark a file
// without a listed backup that is missing from the folder is installed; with it, such a file is
// an old one already put back. The archive comes back before the folder goes.
bool CUpdateCenter::UndoUnzip(const std::wstring& archive, const std::wstring& folder) {
  std::wstring temporary = TemporaryOf(archive, folder);
  if (Exists(archive)) return !Exists(temporary) || RemovePath(temporary);
  // The unpacking folder stays from the unpacking until the archive is back: without it nothing
  // of this command is installed, and a backup of the archive's name is the command before's.
  if (!Exists(temporary)) return true;
  std::wstring backup = ArchiveBackupOf(archive);
  if (backup.empty()) return true;  // never moved aside: nothing of it was installed
  std::vector<std::wstring> files, entries;
  if (!ReadArchiveItems(backup, &files, &entries)) return false;
  BackupPairs pairs;
  // Without a whole list nothing was moved aside yet.
  ReadBackupList(temporary + L"\\" + BackupListName(entries), &pairs);
  std::set<std::wstring> replaced;
  for (const auto& pair : pairs) replaced.insert(Lower(pair.first));
  std::wstring mark = temporary + L"\\" + PutBackMarkName(entries);
  if (!Exists(mark) || IsFolder(mark)) {
    for (const std::wstring& name : files) {
      std::wstring extracted = temporary + L"\\" + name, target = folder + L"\\" + name;
      if (replaced.count(Lower(name)) || Exists(extracted) || !Exists(target) || IsFolder(target)) continue;
      if (!CreateFolders(extracted.substr(0, extracted.find_last_of(L'\\'))) || !MovePath(target, extracted)) return false;
    }
    if (!MakePutBackMark(mark)) return false;
  }
  for (const auto& pair : pairs) {
    std::wstring old = folder + L"\\" + pair.second;
    if (Exists(old) && !MovePath(old, folder + L"\\" + pair.first)) return false;
  }
  if (!MovePath(backup, archive)) return false;
  return !Exists(temporary) || RemovePath(temporary);
}

bool CUpdateCenter::CommitUnzip(const std::wstring& archive, const std::wstring& folder) {
  std::wstring temporary = TemporaryOf(archive, folder);
  std::wstring backup = ArchiveBackupOf(archive);
  bool ok = true;
  std::vector<std::wstring> files, entries;
  BackupPairs pairs;
  // Without the unpacking folder the targets' backups are gone already. A backup that is no
  // archive belongs to the command before, whose commit deletes it all the same.
  if (!backup.empty() && Exists(temporary) && ReadArchiveItems(backup, &files, &entries) &&
      ReadBackupList(temporary + L"\\" + BackupListName(entries), &pairs)) {
    for (const auto& pair : pairs) {
      std::wstring old = folder + L"\\" + pair.second;
      if (Exists(old)) ok = RemovePath(old) && ok;
    }
  }
  if (!ok) return false;
  if (Exists(temporary) && !RemovePath(temporary)) return false;
  return backup.empty() || RemovePath(backup);
}

// The archive's file entries, each once; entries gets every entry's name, folders too.
bool CUpdateCenter::ReadArchiveItems(const std::wstring& archive, std::vector<std::wstring>* files,
                                     std::vector<std::wstring>* entries) {
  IZipUtility* zip = nullptr;
  if (!CreateComponent(&zip)) return false;
  i32 count = zip->GetItemCount(archive.c_str());
  std::set<std::wstring> seen;
  bool ok = count > 0;
  for (i32 i = 0; i < count && ok; ++i) {
    wchar_t name[kCommandPathChars];
    ok = zip->GetItemName(archive.c_str(), i, name, kCommandPathChars, 0) != 0;
    std::wstring item = name;
    std::replace(item.begin(), item.end(), L'/', L'\\');
    if (ok) entries->push_back(item);
    if (!ok || item.empty() || item.back() == L'\\') continue;
    if (seen.insert(Lower(item)).second) files->push_back(item);
  }
  ReleaseComponent(&zip);
  if (!ok) LogError(L"[Download][CUpdateCenter::ReadArchiveItems]Error : the entries of %s could not be read", archive.c_str());
  return ok;
}

// Replaces what stands at the destination (read-only or not); folders move as a whole.
bool CUpdateCenter::MovePath(const std::wstring& from, const std::wstring& to) {
  bool moved = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  if (!moved && Exists(to)) {
    moved = RemovePath(to) && MoveFileW(from.c_str(), to.c_str()) != 0;
  }
  LogInfo(L"[Download][CUpdateCenter::Recover]Move : %s -> %s, [%d]", from.c_str(), to.c_str(), moved ? 1 : 0);
  return moved;
}

bool CUpdateCenter::RemovePath(const std::wstring& path) {
  DWORD attributes = AttributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  bool removed = true;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") removed = RemovePath(path + L"\\" + name) && removed;
      } while (FindNextFileW(find, &data));
      FindClose(find);
    }
    removed = RemoveDirectoryW(path.c_str()) != 0 && removed;
  } else {
    removed = DeleteFileW(path.c_str()) != 0;
  }
  LogInfo(L"[Download][CUpdateCenter::Recover]Remove : %s, [%d]", path.c_str(), removed ? 1 : 0);
  return removed;
}

bool CUpdateCenter::AlreadyCommitted(const UpdateCommandList& list) {
  for (std::unique_ptr<UpdateJournal>& journal : UpdateJournal::TakeOrphans()) {
    if (journal->phase() != kJournalCommitted || !journal->SameLists(list)) continue;
    // Only when its downloads were used up: a later download of the same files is applied anew.
    bool used = false, present = false;
    for (const UpdateJournal::List& l : journal->lists()) {
      for (const ListedCommand& command : ParseCommandList(l.text.c_str())) {
        std::wstring source, folder;
        if (command.type == L"COPY") {
          std::wstring p[2];
          if (!Paths(command.parameter, 2, p) || IsPattern(p[0]) || _wcsicmp(p[0].c_str(), p[1].c_str()) == 0) continue;
          source = p[0];
        } else if (command.type != L"UNZIP" || !UnzipPaths(command.parameter, &source, &folder)) {
          continue;
        }
        used = true;
        present = present || Exists(source);
      }
    }
    if (!used) continue;
    if (present) {
      // The same downloads came again: they are applied anew, and the record has had its day.
      journal->Remove();
      continue;
    }
    LogInfo(L"[Download][CUpdateCenter::AlreadyCommitted]The update was committed before a restart (%s)",
            journal->path().c_str());
    journal->Remove();
    return true;
  }
  return false;
}

}  // namespace Vorel
