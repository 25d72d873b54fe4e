// The single-path operations of "DELETE", "DELETEEX" and "COPY": backups, undo and commit.
#include "update/CommandInterpreter.h"

#include <shellapi.h>
#include <wchar.h>

namespace Vorel {

namespace {
// GetFileAttributesW returns this value on failure. It has all bits set, so any flag test on it
// succeeds; compare with it before looking at a single attribute bit.
enum : DWORD { kNoAttributes = INVALID_FILE_ATTRIBUTES };

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != kNoAttributes; }
bool IsFolder(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != kNoAttributes && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Reads the attributes into *before and sets them to normal when they hold read-only.
bool ClearReadOnly(const std::wstring& path, DWORD* before) {
  *before = GetFileAttributesW(path.c_str());
  // A path that is missing also gives true, since there is nothing to clear; true therefore does
  // not prove that the file exists.
  if (*before == kNoAttributes || !(*before & FILE_ATTRIBUTE_READONLY)) return true;
  // FILE_ATTRIBUTE_NORMAL drops the other settable attributes too, such as hidden and system.
  // *before keeps the full set for GiveBack.
  return SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL) != 0;
}

// Sets attributes read before once more, only when they held read-only.
void GiveBack(const std::wstring& path, DWORD attributes) {
  // A file that was not read-only was left untouched by ClearReadOnly, so it needs nothing back.
  // kNoAttributes makes the call a no-op, which lets callers pass it for a file that was not
  // there.
  if (attributes != kNoAttributes && (attributes & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(path.c_str(), attributes);
  }
}

// The folder part: the text before the last '\' or '/'; empty when there is none.
std::wstring ParentOf(const std::wstring& path) {
  // Repeated calls climb to an empty string: "C:\Game\data" gives "C:\Game", then "C:", then "",
  // which ends the loop in RecycleEmptyParents.
  size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

// Nothing but "." and ".."; a folder that cannot be listed counts as not empty.
bool IsEmptyFolder(const std::wstring& folder) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool empty = true;
  do {
    if (wcscmp(data.cFileName, L".") != 0 && wcscmp(data.cFileName, L"..") != 0) empty = false;
  } while (empty && FindNextFileW(find, &data));
  FindClose(find);
  return empty;
}
}  // namespace

// ---- "DELETE" ----

i32 CCommandInterpreter::DeleteFile(const wchar_t* path, const wchar_t*) {
  std::wstring p, b;
  // Both paths are settled before anything on disk changes, so a path that is refused, or whose
  // backup name would be too long, fails with the file still in place.
  if (!MakeAbsolute(path, &p) || !BackupOf(p, &b)) return 0;
  if (!Exists(p)) {
    const wchar_t* package = wcsstr(p.c_str(), kPackageExtension);
    // Only a path that goes on after the extension names an entry: for "a.vfs\x.txt" the character
    // at offset 4 is '\', for "a.vfs" it is the terminating zero. The second case, like any other
    // missing file, counts as already deleted and returns 1.
    if (package != nullptr && package[kPackageExtensionChars] != L'\0') return VFSDeleteFile(p.c_str());
    return 1;
  }
  DWORD attributes;
  ClearReadOnly(p, &attributes);
  // The attributes follow the file through the rename, so they are given back to the backup on
  // success and to the original path on failure.
  bool ok = MoveFileReplace(p, b);
  LogInfo(L"[Download][CCommandInterpreter::DeleteFile]Move File : %s -> %s, [%d]", p.c_str(), b.c_str(), ok ? 1 : 0);
  if (ok) {
    GiveBack(b, attributes);
    // From here on MoveFileReplace refuses to overwrite this backup. If a new file appears at the
    // path and a second DELETE comes before undo or commit, that DELETE fails and the first
    // original survives.
    NoteBackup(b);
  } else {
    GiveBack(p, attributes);
  }
  return ok ? 1 : 0;
}

i32 CCommandInterpreter::UnDeleteFile(const wchar_t* path, const wchar_t*) {
  std::wstring p, b;
  if (!MakeAbsolute(path, &p) || !BackupOf(p, &b)) return 0;
  // No backup means nothing to put back: the execute found no file, or the undo has already run.
  // Both count as success.
  if (!Exists(b)) return 1;
  DWORD attributes;
  ClearReadOnly(b, &attributes);
  bool ok = MoveFileReplace(b, p);
  LogInfo(L"[Download][CCommandInterpreter::UnDeleteFile]Move File : %s -> %s, [%d]", b.c_str(), p.c_str(),
          ok ? 1 : 0);
  if (ok) {
    GiveBack(p, attributes);
    // The backup path is free again, so a later command may use it.
    ForgetBackup(b);
  } else {
    GiveBack(b, attributes);
  }
  return ok ? 1 : 0;
}

i32 CCommandInterpreter::ClearDeleteFile(const wchar_t* path, const wchar_t*) {
  std::wstring p, b;
  if (!MakeAbsolute(path, &p) || !BackupOf(p, &b)) return 0;
  if (!Exists(b)) return 1;
  bool ok;
  // The execute moves with MoveFileW, which renames folders as well, so the backup can be a whole
  // tree.
  if (IsFolder(b)) {
    ok = DeletePath(b.c_str()) != 0;
    LogInfo(L"[Download][CCommandInterpreter::ClearDeleteFile]Delete Path : %s, [%d]", b.c_str(), ok ? 1 : 0);
  } else {
    DWORD attributes;
    // DeleteFileW refuses a read-only file, and the execute gave that attribute back to the
    // backup.
    ClearReadOnly(b, &attributes);
    ok = ::DeleteFileW(b.c_str()) != 0;
    LogInfo(L"[Download][CCommandInterpreter::ClearDeleteFile]Delete File : %s, [%d]", b.c_str(), ok ? 1 : 0);
  }
  if (ok) {
    ForgetBackup(b);
  } else {
    // For a folder this replaces the code that DeletePath has just set.
    errorCode_ = kCommandBackupDeleteFailed;
    LogInfo(L"[Download][CCommandInterpreter::ClearDeleteFile]删除文件 %s 失败", b.c_str());
  }
  return ok ? 1 : 0;
}

// The tree is deleted for good; it does not go to the recycle bin.
i32 CCommandInterpreter::DeletePath(const wchar_t* folder) {
  std::wstring f(folder);
  // The length check guards the wcscpy below. The longest accepted path has kCommandPathChars - 1
  // characters, which leaves two zeros in the buffer; SHFileOperationW needs both, as pFrom is a
  // list of paths closed by an empty one.
  if (!Exists(f) || f.size() >= static_cast<size_t>(kCommandPathChars)) return 0;
  DWORD attributes;
  ClearReadOnly(f, &attributes);
  wchar_t list[kCommandPathChars + 1] = {0};  // ends with two zero characters
  wcscpy(list, f.c_str());
  SHFILEOPSTRUCTW op = {};
  op.wFunc = FO_DELETE;
  op.pFrom = list;
  // Leaving out FOF_ALLOWUNDO is what bypasses the recycle bin. The two flags given suppress the
  // confirmation and error dialogs.
  op.fFlags = FOF_NOCONFIRMATION | FOF_NOERRORUI;
  bool ok = SHFileOperationW(&op) == 0;
  LogInfo(L"[Download][CCommandInterpreter::DeletePath]Delete Path : %s, [%d]", folder, ok ? 1 : 0);
  if (!ok) {
    LogInfo(L"[Download][CCommandInterpreter::DeletePath]删除文件%s 失败", folder);
    errorCode_ = kCommandDeletePathFailed;
  }
  return ok ? 1 : 0;
}

// ---- "DELETEEX" ----

// Sends the parents that the commit left empty to the recycle bin, from the nearest up. It stops
// at the first folder that is not empty, at a drive and at the client folder, which is never
// removed.
i32 CCommandInterpreter::RecycleEmptyParents(const wchar_t* path) {
  std::wstring a;
  if (!MakeAbsolute(path, &a)) return 0;
  if (!EnsureFileOperator()) return 0;
  std::wstring client = GetHostExeDirectory();
  // Removing one folder can leave its parent empty, so each parent is tested only after the folder
  // below it has gone.
  for (std::wstring folder = ParentOf(a); !folder.empty(); folder = ParentOf(folder)) {
    // Comparing lengths is enough because MakeAbsolute keeps the path inside the client folder.
    // With client "C:\Game" and path "C:\Game\data\old.txt", "C:\Game\data" (12 characters) may
    // go, while "C:\Game" (7) ends the loop.
    if (folder.size() <= client.size() || folder.back() == L':' || !IsEmptyFolder(folder)) break;
    if (!fileOperator_->DeleteToRecycleBin(folder.c_str())) {
      LogInfo(L"[Download][CCommandInterpreter::ClearDeleteFileEx]Error : Recycle Folder %s Fail", folder.c_str());
      return 0;
    }
  }
  return 1;
}

// ---- "COPY" ----

i32 CCommandInterpreter::ReplaceFile(const wchar_t* source, const wchar_t* target) {
  std::wstring s, t, b;
  if (!MakeAbsolute(source, &s) || !MakeAbsolute(target, &t) || !BackupOf(t, &b)) return 0;
  if (!Exists(s)) {
    LogInfo(L"[Download][CCommandInterpreter::ReplaceFile]Error : File【%s】Inexist", s.c_str());
    errorCode_ = kCommandSourceMissing;
    return 0;
  }
  // Going on would move the file to its own backup name and leave no source to move. The test
  // follows the existence check, so a missing file still fails.
  if (_wcsicmp(s.c_str(), t.c_str()) == 0) return 1;
  bool failed = false, backedUp = false, restoreFailed = false, folderFailed = false;
  DWORD sourceAttributes, targetAttributes = kNoAttributes;
  if (!ClearReadOnly(s, &sourceAttributes)) {
    LogInfo(L"[Download][CCommandInterpreter::ReplaceFile]Error : File【%s】Can Not Adjust READONLY Attribute, "
            L"ErrorID = 【%d】",
            s.c_str(), static_cast<int>(GetLastError()));
    errorCode_ = kCommandReadOnlyStuck;
    failed = true;
  }
  if (Exists(t)) {
    if (!ClearReadOnly(t, &targetAttributes)) {
      LogInfo(L"[Download][CCommandInterpreter::ReplaceFile]Error : File【%s】Can Not Adjust READONLY Attribute, "
              L"ErrorID = 【%d】",
              t.c_str(), static_cast<int>(GetLastError()));
      errorCode_ = kCommandReadOnlyStuck;
      failed = true;
    }
    if (!failed) {
      // A second COPY onto the same target before undo or commit has this move refused, because
      // the backup is already noted and holds the first original.
      backedUp = MoveFileReplace(t, b);
      LogInfo(L"[Download][CCommandInterpreter::ReplaceFile]Move File : %s -> %s, [%d]", t.c_str(), b.c_str(),
              backedUp ? 1 : 0);
      if (backedUp) {
        // The backup keeps the target's attributes, so that undo gives them back.
        GiveBack(b, targetAttributes);
      } else {
        LogInfo(L"[Download][CCommandInterpreter::ReplaceFile]Error : Move File : %s -> %s, Fail, ErrorID = 【%d】",
                t.c_str(), b.c_str(), static_cast<int>(GetLastError()));
        errorCode_ = kCommandMoveFailed;
        failed = true;
      }
    }
  }
  // Set before the source is moved, so only a failure up to this point leads to the hash
  // comparison; a failed move further down does not.
  bool checkHashes = failed;
  if (!failed) {
    std::wstring folder = t.substr(0, t.find_last_of(L'\\'));
    // A file in the folder's place passes for a made level: only a folder counts.
    if (!IsFolder(folder) &&
        (!EnsureFileOperator() || !fileOperator_->CreateDirectory(folder.c_str()) || !IsFolder(folder))) {
      LogInfo(L"[Download][CCommandInterpreter::ReplaceFile]Error : Create Directory 【%s】Fail, ErrorID = 【%d】",
              t.c_str(), static_cast<int>(GetLastError()));
      errorCode_ = kCommandTargetFolderFailed;
      // This does not end the method: the move is still tried, and its failure runs the rollback.
      folderFailed = true;
    }
    bool moved = MoveFileReplace(s, t);
    LogInfo(L"[Download][CCommandInterpreter::ReplaceFile]Move File : %s -> %s, [%d]", s.c_str(), t.c_str(),
            moved ? 1 : 0);
    if (!moved) {
      LogInfo(L"[Download][CCommandInterpreter::ReplaceFile]Error : Move File : %s -> %s, FAIL, ErrorID = 【%d】",
              s.c_str(), t.c_str(), static_cast<int>(GetLastError()));
      // A folder that could not be made is the cause; the failed move only follows from it.
      errorCode_ = folderFailed ? kCommandTargetFolderFailed : kCommandMoveFailed;
      failed = true;
      if (backedUp) {
        DWORD backupAttributes;
        ClearReadOnly(b, &backupAttributes);
        if (MoveFileReplace(b, t)) {
          LogInfo(L"[Download][CCommandInterpreter::ReplaceFile]Move File : %s -> %s, [1]", b.c_str(), t.c_str());
        } else {
          LogInfo(L"[Download][CCommandInterpreter::ReplaceFile]Error : Move File : %s -> %s, FAIL, ErrorID = 【%d】",
                  b.c_str(), t.c_str(), static_cast<int>(GetLastError()));
          errorCode_ = kCommandRestoreFailed;
          LogInfo(L"[Download][CCommandInterpreter::ReplaceFile]Can not roll back，Restore FAIL");
          GiveBack(b, backupAttributes);
          restoreFailed = true;
        }
      }
    } else {
      // The file now at the target came from the source, so it takes the source's attributes.
      GiveBack(t, sourceAttributes);
      if (backedUp) NoteBackup(b);
    }
  }
  bool result = !failed;
  if (checkHashes && EnsureFileOperator() && fileOperator_->CompareFileHashes(s.c_str(), t.c_str())) {
    // The target already holds the new content.
    DWORD attributes;
    ClearReadOnly(s, &attributes);
    // As after a move, the source must be gone for the command to succeed, so the result is that
    // of the deletion.
    result = ::DeleteFileW(s.c_str()) != 0;
  }
  // Here the target path, if occupied, holds its old file again or still, so the old attributes
  // fit. Without an earlier target, targetAttributes is kNoAttributes and nothing is set.
  if (!result && !restoreFailed) {
    if (Exists(t)) GiveBack(t, targetAttributes);
    if (Exists(s)) GiveBack(s, sourceAttributes);
  }
  if (result) {
    LogInfo(L"[Download][CCommandInterpreter::ReplaceFile]Copy File : %s -> %s Succsss", s.c_str(), t.c_str());
  } else {
    LogInfo(L"[Download][CCommandInterpreter::ReplaceFile]Copy File : %s -> %s Fail", s.c_str(), t.c_str());
  }
  return result ? 1 : 0;
}

// Two moves in a fixed order: target to source, then backup to target. The other way round,
// MoveFileReplace would delete the new file standing at the target. Without a backup the target
// path ends up empty, as it was before the copy.
i32 CCommandInterpreter::UnReplaceFile(const wchar_t* source, const wchar_t* target) {
  std::wstring s, t, b;
  if (!MakeAbsolute(source, &s) || !MakeAbsolute(target, &t) || !BackupOf(t, &b)) return 0;
  // The execute moved nothing between one path written in two ways; moving the target "back"
  // would delete the only copy.
  if (_wcsicmp(s.c_str(), t.c_str()) == 0) return 1;
  bool ok = true;
  DWORD targetAttributes = kNoAttributes, backupAttributes = kNoAttributes;
  if (Exists(t)) {
    ClearReadOnly(t, &targetAttributes);
    ok = MoveFileReplace(t, s);
    LogInfo(L"[Download][CCommandInterpreter::UnReplaceFile]Move File : %s -> %s, [%d]", t.c_str(), s.c_str(),
            ok ? 1 : 0);
    if (!ok) GiveBack(t, targetAttributes);
  }
  // The backup is touched only once the target path has been cleared; if the first move failed, it
  // stays where it is and stays noted.
  if (ok && Exists(b)) {
    ClearReadOnly(b, &backupAttributes);
    ok = MoveFileReplace(b, t);
    LogInfo(L"[Download][CCommandInterpreter::UnReplaceFile]Move File : %s -> %s, [%d]", b.c_str(), t.c_str(),
            ok ? 1 : 0);
    if (ok) {
      ForgetBackup(b);
    } else {
      GiveBack(b, backupAttributes);
    }
  }
  // The attributes change places with the files: those read at the target belong to the file now
  // at the source, and those of the backup to the file now at the target.
  if (ok) {
    GiveBack(s, targetAttributes);
    GiveBack(t, backupAttributes);
  }
  return ok ? 1 : 0;
}

i32 CCommandInterpreter::ClearReplaceFile(const wchar_t* source, const wchar_t* target) {
  std::wstring s, t, b;
  if (!MakeAbsolute(source, &s) || !MakeAbsolute(target, &t) || !BackupOf(t, &b)) return 0;
  // The execute made no backup for one path given twice, so a ".bkp" file found beside it does not
  // come from this command and must stay.
  if (_wcsicmp(s.c_str(), t.c_str()) == 0) return 1;
  // A copy to a path that was free made no backup, so there is nothing to commit.
  if (!Exists(b)) return 1;
  bool ok;
  if (IsFolder(b)) {
    // A folder that a folder replaced: DeleteFileW cannot remove it.
    ok = DeletePath(b.c_str()) != 0;
  } else {
    DWORD attributes;
    ClearReadOnly(b, &attributes);
    ok = ::DeleteFileW(b.c_str()) != 0;
  }
  LogInfo(L"[Download][CCommandInterpreter::UnReplaceFile]Delete File : %s, [%d]", b.c_str(), ok ? 1 : 0);
  if (ok) {
    ForgetBackup(b);
  } else {
    errorCode_ = kCommandBackupDeleteFailed;
    LogInfo(L"[Download][CCommandInterpreter::UnReplaceFile]删除文件 %s 失败", b.c_str());
  }
  return ok ? 1 : 0;
}

}  // namespace Vorel
