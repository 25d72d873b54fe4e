/*
 * Carries out file and folder work on top of the Win32 file functions and the shell: creating,
 * copying, moving, deleting, listing, comparing, and reading or writing whole files. Listings go
 * through FindFiles, which FindAll runs twice, once to count and once to fill an array that
 * CopyDir and Walk then step through. ReplaceFolder is the operation with state: BackUp fills
 * backups_ and added_, CopyContents then writes over the target, and after a failure Restore
 * undoes the work from those two lists. That order is fixed, since Restore knows only what BackUp
 * has noted.
 */
#include "storage/FileOperator.h"

#include <shellapi.h>
#include <string.h>
#include <wchar.h>

#include "framework/PathUtil.h"
#include "framework/VorelPtr.h"
#include "vorel/IMD5Hash.h"

namespace Vorel {

namespace {
const wchar_t kBackupSuffix[] = L".backup";

bool Exists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }
// INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them, so it must be ruled out
// before that bit is tested; otherwise a missing path would pass as a folder.
bool IsFolder(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A folder that already ends in a backslash gets no second one: "C:\" and "a" give "C:\a", and
// "C:\x" and "a" give "C:\x\a".
std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (!folder.empty() && folder.back() == L'\\') return folder + name;
  return folder + L"\\" + name;
}

bool IsDotOrBlank(const wchar_t* name) {
  return wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0 || IsBlankString(name);
}

// DeleteFileW refuses a file with the read-only attribute, so callers run this before they delete.
// Only that one bit is taken away; the other attributes stay.
void ClearReadOnly(const wchar_t* path) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
  }
}

// Removes a folder with all it holds; false when anything stays.
bool RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      // Inside do-while, continue jumps to the FindNextFileW condition, so the skipped entry is
      // still stepped over. Entering "." or ".." would send the recursion round in circles or up
      // out of the folder.
      if (wcscmp(data.cFileName, L".") == 0 || wcscmp(data.cFileName, L"..") == 0) continue;
      std::wstring path = folder + L"\\" + data.cFileName;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        // The result of the inner call can be dropped: whatever it leaves behind makes the
        // RemoveDirectoryW of this level fail too, because that call removes only empty folders.
        RemoveTree(path);
      } else {
        ClearReadOnly(path.c_str());
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(find, &data));
    // The search handle keeps the folder open, so it has to be closed before the folder itself can
    // go.
    FindClose(find);
  }
  return RemoveDirectoryW(folder.c_str()) != 0;
}

// The part of path before its last backslash, or before a later forward slash.
std::wstring FolderOf(const wchar_t* path) {
  std::wstring text(path);
  size_t cut = text.find_last_of(L"\\/");
  // Gives "C:\a" for "C:\a\b.txt", and an empty string for a bare "b.txt", which CopyFile reads as
  // no folder to create.
  return cut == std::wstring::npos ? std::wstring() : text.substr(0, cut);
}

// The name after the last separator of either kind.
const wchar_t* NameOf(const wchar_t* path) {
  const wchar_t* back = wcsrchr(path, L'\\');
  const wchar_t* forward = wcsrchr(path, L'/');
  // A separator that does not occur gives null, which compares below a pointer into the path, so
  // the later of the two separators wins. With neither present the whole path is the name.
  const wchar_t* cut = back > forward ? back : forward;
  return cut ? cut + 1 : path;
}

// Path lists of the shell end with two zero characters; a path of 260 characters or more leaves
// its list empty, and the operation then fails.
i32 Shell(UINT operation, const wchar_t* from, const wchar_t* to, FILEOP_FLAGS flags) {
  // Both buffers start zeroed and hold 261 characters. The longest accepted path has 259, which
  // leaves the elements at 259 and 260 as the two closing zeros.
  wchar_t fromList[MAX_PATH + 1] = {0}, toList[MAX_PATH + 1] = {0};
  if (from != nullptr && wcslen(from) < MAX_PATH) wcscpy(fromList, from);
  if (to != nullptr && wcslen(to) < MAX_PATH) wcscpy(toList, to);
  SHFILEOPSTRUCTW op = {};
  op.wFunc = operation;
  op.pFrom = fromList;
  // Deletes pass no target, and pTo then stays null instead of pointing at an empty list.
  op.pTo = to != nullptr ? toList : nullptr;
  op.fFlags = flags;
  return SHFileOperationW(&op) == 0 ? 1 : 0;
}

// Sharing is for reading only, so the open fails while another handle has the file open for
// writing, and such a handle cannot be opened until this one is closed.
HANDLE OpenShared(const wchar_t* path) {
  return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Reads up to count bytes; false on a read error.
bool ReadUpTo(HANDLE h, u8* buffer, DWORD count, DWORD* got) {
  *got = 0;
  // One ReadFile call may deliver less than was asked for, so the loop goes on until the buffer is
  // full or a read yields 0 bytes, which marks the end of the file. After a true result, *got
  // below count therefore means the end was reached.
  while (*got < count) {
    DWORD n = 0;
    if (!::ReadFile(h, buffer + *got, count - *got, &n, nullptr)) return false;
    if (n == 0) break;
    *got += n;
  }
  return true;
}
}  // namespace

// ---- folders and names ----

i32 CFileOperator::CreateDirectory(const wchar_t* path) {
  if (IsBlankString(path)) return 0;
  // The single call covers the usual case of an existing parent. It also fails when the folder is
  // already there, and CreateEachLevel then finds each level present and turns that into a
  // success.
  if (::CreateDirectoryW(path, nullptr)) return 1;
  return CreateEachLevel(path) ? 1 : 0;
}

// Cuts the path at one separator after the other and creates each prefix that is missing. For
// "C:\a\b" it tests "C:", "C:\a" and "C:\a\b" in turn. A path that begins with a separator has an
// empty first prefix and gives false. Levels made before a failure are left in place.
bool CFileOperator::CreateEachLevel(const wchar_t* path) {
  std::wstring text(path);
  size_t at = 0;
  for (;;) {
    size_t next = text.find(L'\\', at);
    if (next == std::wstring::npos) next = text.find(L'/', at);
    std::wstring prefix = next == std::wstring::npos ? text : text.substr(0, next);
    if (prefix.empty() || prefix.size() >= MAX_PATH) return false;
    if (!Exists(prefix.c_str()) && !::CreateDirectoryW(prefix.c_str(), nullptr)) return false;
    if (next == std::wstring::npos) return true;
    at = next + 1;
  }
}

i32 CFileOperator::MakeUniqueName(const wchar_t* folder, const wchar_t* prefix, wchar_t* out, i32 capacity) {
  if (folder == nullptr || prefix == nullptr || out == nullptr) return 0;
  // Tries prefix1, prefix2 and so on up to prefix19999 and takes the first that does not exist;
  // when all are in use the answer is 0. Nothing is created here, so the name stays free only
  // until somebody uses it.
  for (u32 n = 1; n < 20000; ++n) {
    std::wstring candidate = Join(folder, prefix + std::to_wstring(n));
    if (!IsFileExist(candidate.c_str())) return SafeStrCopy(out, capacity, candidate.c_str());
  }
  return 0;
}

i32 CFileOperator::MoveFile(const wchar_t* source, const wchar_t* target) {
  return ::MoveFileW(source, target) ? 1 : 0;
}

i32 CFileOperator::RebasePath(const wchar_t* path, const wchar_t* oldBase, const wchar_t* newBase, wchar_t* out,
                              i32 capacity, wchar_t* relative, i32 relativeCapacity) {
  if (path == nullptr || oldBase == nullptr || newBase == nullptr || out == nullptr || capacity < 1) return 0;
  size_t baseLength = wcslen(oldBase);
  if (wcsncmp(path, oldBase, baseLength) != 0) return 1;
  const wchar_t* rest = path + baseLength;
  SafeStrCat(out, capacity, newBase);
  SafeStrCat(out, capacity, rest);
  if (relative != nullptr) {
    SafeStrCopy(relative, relativeCapacity, (*rest == L'\\' || *rest == L'/') ? rest + 1 : rest);
  }
  return 1;
}

// ---- copies, moves and deletes ----

// Success means the copy was made, not only its folder.
i32 CFileOperator::CopyFile(const wchar_t* source, const wchar_t* target) {
  if (source == nullptr || target == nullptr) return 0;
  std::wstring folder = FolderOf(target);
  // CopyFileW does not create folders, so the target's folder must be there first. A target
  // without a folder part goes straight to the copy.
  if (!folder.empty() && !CreateDirectory(folder.c_str())) return 0;
  // FALSE stands for "do not fail if the target exists", so an existing file is overwritten.
  return ::CopyFileW(source, target, FALSE) ? 1 : 0;
}

i32 CFileOperator::CopyFileToDir(const wchar_t* source, const wchar_t* folder) {
  if (source == nullptr || folder == nullptr) return 0;
  std::wstring target = std::wstring(folder) + L"\\" + NameOf(source);
  return CopyFile(source, target.c_str());
}

i32 CFileOperator::DeleteToRecycleBin(const wchar_t* path) {
  if (path == nullptr || !Exists(path)) return 0;
  // FOF_ALLOWUNDO is what sends the entry to the recycle bin; DeleteFolder leaves this flag out
  // and so deletes for good.
  return Shell(FO_DELETE, path, nullptr, FOF_NOERRORUI | FOF_ALLOWUNDO | FOF_NOCONFIRMATION);
}

i32 CFileOperator::DeleteFolder(const wchar_t* path) {
  if (path == nullptr || !Exists(path)) return 0;
  return Shell(FO_DELETE, path, nullptr, FOF_NOERRORUI | FOF_NOCONFIRMATION);
}

i32 CFileOperator::MoveFolder(const wchar_t* source, const wchar_t* target) {
  // Both paths must already exist. With an existing folder as target the shell puts the source
  // inside it: moving "C:\a" to "D:\b" gives "D:\b\a".
  if (!IsFileExist(source) || !IsFileExist(target)) return 0;
  return Shell(FO_MOVE, source, target, FOF_ALLOWUNDO | FOF_NOCONFIRMATION);
}

i32 CFileOperator::CopyFolder(const wchar_t* source, const wchar_t* target) {
  if (!IsFileExist(source) || !IsFileExist(target)) return 0;
  std::wstring from(source), to(target);
  // The shell's file operation expects backslashes, so forward slashes are turned round in copies
  // of both paths; the caller's strings stay untouched.
  for (wchar_t& c : from) c = c == L'/' ? L'\\' : c;
  for (wchar_t& c : to) c = c == L'/' ? L'\\' : c;
  return Shell(FO_COPY, from.c_str(), to.c_str(), FOF_ALLOWUNDO | FOF_NOCONFIRMATION);
}

// The source is a search pattern such as "C:\a\*.txt". With useShell the shell expands it and does
// the copying; otherwise the matches are listed here and go through CopyFile one by one, which
// also creates the target folder.
i32 CFileOperator::CopyDir(const wchar_t* source, const wchar_t* target, i32 useShell) {
  if (source == nullptr || target == nullptr) return 0;
  if (useShell) {
    CreateDirectory(target);
    return Shell(FO_COPY, source, target, FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR);
  }
  FindFileEntry* entries = nullptr;
  i32 count = 0;
  if (!FindAll(source, &entries, &count) || count == 0) return 0;
  std::wstring folder = FolderOf(source);
  i32 result = 1;
  for (i32 i = 0; i < count; ++i) {
    // A pattern without a folder names files of the current folder, not of the drive's root.
    std::wstring from = folder.empty() ? entries[i].name : folder + L"\\" + entries[i].name;
    std::wstring to = std::wstring(target) + L"\\" + entries[i].name;
    // One failed copy makes the final answer 0, but the entries after it are still tried.
    if (!CopyFile(from.c_str(), to.c_str())) result = 0;
  }
  Free(entries);
  return result;
}

// ---- listing ----

i32 CFileOperator::FindFiles(const wchar_t* pattern, FindFileEntry* entries, i32 capacity, u32) {
  if (pattern == nullptr) return 0;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern, &data);
  if (find == INVALID_HANDLE_VALUE) return 0;
  i32 total = 0, stored = 0;
  do {
    if (IsDotOrBlank(data.cFileName)) continue;
    ++total;
    if (entries == nullptr || stored >= capacity) continue;
    FindFileEntry* entry = &entries[stored++];
    memset(entry, 0, sizeof(*entry));
    // At most 259 characters are copied, and wcsncpy adds no zero when it is cut off there; the
    // memset before it supplies the terminator.
    wcsncpy(entry->name, data.cFileName, 259);
    bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry->isFile = folder ? 0 : 1;
    entry->isDirectory = folder ? 1 : 0;
    entry->size = data.nFileSizeLow;
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return entries != nullptr && capacity > 0 ? stored : total;
}

// The entries of the pattern in an array from the memory component; none when nothing matches.
bool CFileOperator::FindAll(const wchar_t* pattern, FindFileEntry** entries, i32* count) {
  *entries = nullptr;
  *count = FindFiles(pattern, nullptr, 0, 0);
  // No match is a success with a null array, so callers must look at the count and not only at the
  // result.
  if (*count == 0) return true;
  void* block = nullptr;
  // The array has room for the number just counted. The folder may change before the second
  // search: additional files are then cut off by the capacity, and a smaller number is what *count
  // ends up with.
  if (!Alloc(&block, static_cast<u32>(*count) * sizeof(FindFileEntry), 1, 178)) return false;
  *entries = static_cast<FindFileEntry*>(block);
  *count = FindFiles(pattern, *entries, *count, 0);
  return true;
}

i32 CFileOperator::EnumFiles(const wchar_t* folder, const wchar_t* pattern, i32 recursive,
                             IEnumFileCallback* callback) {
  if (!IsFileExist(folder)) return 0;
  // The answer says only that the folder was there to be walked; a callback that stopped the walk
  // early still leads to 1.
  Walk(folder, pattern, recursive, callback);
  return 1;
}

// Only a callback's answer of 0 ends the walk (and every walk above it).
bool CFileOperator::Walk(const std::wstring& folder, const wchar_t* pattern, i32 recursive,
                         IEnumFileCallback* callback) {
  std::wstring search = IsBlankString(pattern) ? folder + L"\\*.*" : Join(folder, pattern);
  FindFileEntry* entries = nullptr;
  i32 count = 0;
  // A folder that cannot be listed counts as finished and not as a stop, so the walks above it
  // carry on with their next entry.
  if (!FindAll(search.c_str(), &entries, &count)) return true;
  bool goOn = true;
  for (i32 i = 0; goOn && i < count; ++i) {
    // The listing is complete and its search handle closed before the first callback runs, so no
    // search stays open while callbacks or deeper walks are at work.
    std::wstring full = Join(folder, entries[i].name);
    if (entries[i].isFile && callback != nullptr) {
      goOn = callback->OnEnumFile(full.c_str(), &entries[i]) != 0;
    } else if (entries[i].isDirectory && recursive) {
      goOn = Walk(full, pattern, recursive, callback);
    }
  }
  if (entries != nullptr) Free(entries);
  return goOn;
}

// ---- comparing ----

i32 CFileOperator::CompareFiles(const wchar_t* a, const wchar_t* b) {
  if (!IsFileExist(a) || !IsFileExist(b)) return 0;
  HANDLE ha = OpenShared(a), hb = OpenShared(b);
  i32 same = 0;
  LARGE_INTEGER sizeA = {}, sizeB = {};
  // Different sizes settle the matter without reading any content.
  if (ha != INVALID_HANDLE_VALUE && hb != INVALID_HANDLE_VALUE && GetFileSizeEx(ha, &sizeA) &&
      GetFileSizeEx(hb, &sizeB) && sizeA.QuadPart == sizeB.QuadPart) {
    u8 chunkA[1024], chunkB[1024];
    for (;;) {
      DWORD gotA = 0, gotB = 0;
      // A read error is never taken for the end of both files.
      if (!ReadUpTo(ha, chunkA, 1024, &gotA) || !ReadUpTo(hb, chunkB, 1024, &gotB)) break;
      if (gotA != gotB || memcmp(chunkA, chunkB, gotA) != 0) break;
      // Equality is declared only when both files have run out together. Two equal files of 2,500
      // bytes take rounds of 1024, 1024, 452 and 0 bytes; two empty files are equal in the first
      // round.
      if (gotA == 0) {
        same = 1;
        break;
      }
    }
  }
  if (ha != INVALID_HANDLE_VALUE) CloseHandle(ha);
  if (hb != INVALID_HANDLE_VALUE) CloseHandle(hb);
  return same;
}

// A file that cannot be hashed matches nothing: two unreadable files are not the same file.
i32 CFileOperator::CompareFileHashes(const wchar_t* a, const wchar_t* b) {
  TVorelPtr<IMD5Hash, 1> md5;
  if (!md5 || !FileExists(a, 0) || !FileExists(b, 0)) return 0;
  u8 digestA[16], digestB[16];
  // HashFile answers 0 on success, so any other value means that the digest cannot be used.
  if (md5->HashFile(digestA, a) != 0 || md5->HashFile(digestB, b) != 0) return 0;
  return memcmp(digestA, digestB, 16) == 0 ? 1 : 0;
}

// ---- whole files ----

u32 CFileOperator::GetFileSize(const wchar_t* path) {
  HANDLE h = OpenShared(path);
  if (h == INVALID_HANDLE_VALUE) return 0;
  LARGE_INTEGER size = {};
  BOOL ok = GetFileSizeEx(h, &size);
  CloseHandle(h);
  return ok ? size.LowPart : 0;
}

i32 CFileOperator::IsReadOnly(const wchar_t* path) { return static_cast<i32>(GetFileAttributesW(path) & 1); }

u32 CFileOperator::ReadFile(void* buffer, u32 count, const wchar_t* path) {
  if (!IsFileExist(path)) return 0;
  HANDLE h = OpenShared(path);
  if (h == INVALID_HANDLE_VALUE) return 0;
  DWORD got = 0;
  // The result is not needed, because got holds the bytes that arrived even when a later read
  // fails. The buffer must have room for count bytes.
  ReadUpTo(h, static_cast<u8*>(buffer), count, &got);
  CloseHandle(h);
  return got;
}

u32 CFileOperator::WriteFile(const void* buffer, u32 count, const wchar_t* path, i32 append) {
  // Appending opens the file or creates it when missing and keeps its content; otherwise an
  // existing file is emptied first.
  HANDLE h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  LARGE_INTEGER zero = {};
  DWORD written = 0;
  // A new handle starts at offset 0, so appending has to move to the end first. If that fails
  // nothing is written, since the data would land on the start of the file. The :: selects the
  // Win32 function and not this method.
  if (!append || SetFilePointerEx(h, zero, nullptr, FILE_END)) ::WriteFile(h, buffer, count, &written, nullptr);
  CloseHandle(h);
  return written;
}

// ---- replacing a folder ----

i32 CFileOperator::ReplaceFolder(const wchar_t* source, const wchar_t* target) {
  if (source == nullptr || target == nullptr || source[0] == L'\0' || target[0] == L'\0') return 0;
  wchar_t fullSource[520], fullTarget[520];
  if (!GetFullPath(source, fullSource, 520) || !GetFullPath(target, fullTarget, 520)) return 0;
  backups_.clear();
  added_.clear();
  // The && chain fixes the order: no file is copied before the backup of the whole tree has
  // succeeded. After a success the ".backup" files stay on disk, and a later run replaces them.
  bool ok = IsFolder(fullTarget) && BackUp(fullSource, fullTarget) && CopyContents(fullSource, fullTarget);
  if (!ok) {
    // The error code is taken first, because logging and Restore make calls of their own that can
    // change it.
    DWORD error = GetLastError();
    LogError(L"Copy Dir %s -> %s fail!ErrorCode = %d", fullSource, fullTarget, error);
    Restore();
  }
  backups_.clear();
  added_.clear();
  return ok ? 1 : 0;
}

// Moves each target file that a source file will replace to its ".backup" path, folder by folder.
// A file or folder the target does not have (an update removed it) has nothing to back up: it is
// only noted, so that a failure removes what the copy put there.
bool CFileOperator::BackUp(const std::wstring& source, const std::wstring& target) {
  if (!IsFolder(source)) return false;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((source + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  do {
    if (IsDotOrBlank(data.cFileName)) continue;
    std::wstring to = target + L"\\" + data.cFileName;
    DWORD attributes = GetFileAttributesW(to.c_str());
    // The reason has to be read right after the failed query. Only "file not found" and "path not
    // found" count as new; with another error, such as denied access, the entry is treated as
    // present and must pass the backup.
    DWORD missing = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
    if (missing == ERROR_FILE_NOT_FOUND || missing == ERROR_PATH_NOT_FOUND) {
      // A new folder is noted once and not entered: removing it in Restore takes away everything
      // below it.
      added_.push_back(to);
    } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // A source folder that meets a plain file of the same name in the target ends the backup
      // with a failure.
      ok = IsFolder(to) && BackUp(source + L"\\" + data.cFileName, to);
    } else {
      ok = BackUpFile(to);
    }
  } while (ok && FindNextFileW(find, &data));
  // FindClose may change the last error, so it is saved and set again for the log line in
  // ReplaceFolder.
  DWORD error = GetLastError();
  FindClose(find);
  SetLastError(error);
  return ok;
}

bool CFileOperator::BackUpFile(const std::wstring& file) {
  std::wstring backup = file + kBackupSuffix;
  ClearReadOnly(file.c_str());
  // MoveFileW does not replace an existing file, so a backup left by an earlier run has to be
  // deleted before the rename.
  if (Exists(backup.c_str())) {
    ClearReadOnly(backup.c_str());
    DeleteFileW(backup.c_str());
  }
  // Only a backup that was made is listed: restoring a stale one would replace the file itself.
  if (!::MoveFileW(file.c_str(), backup.c_str())) return false;
  backups_.push_back(backup);
  return true;
}

// Copies the files below source onto the same places below target. (Copying the folder itself
// onto an existing target would put it inside the target instead.)
bool CFileOperator::CopyContents(const std::wstring& source, const std::wstring& target) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((source + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  do {
    if (IsDotOrBlank(data.cFileName)) continue;
    std::wstring from = source + L"\\" + data.cFileName, to = target + L"\\" + data.cFileName;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // The subfolder must exist before its files are copied; one that the target already has is
      // used as it is.
      ok = (IsFolder(to) || ::CreateDirectoryW(to.c_str(), nullptr)) && CopyContents(from, to);
    } else {
      ok = ::CopyFileW(from.c_str(), to.c_str(), FALSE) != 0;
    }
  } while (ok && FindNextFileW(find, &data));
  DWORD error = GetLastError();
  FindClose(find);
  SetLastError(error);
  return ok;
}

void CFileOperator::Restore() {
  for (const std::wstring& path : added_) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    // BackUp notes new entries before the copy starts, so a copy that broke off early may not have
    // created this one.
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) ClearReadOnly(path.c_str());
    bool removed = attributes & FILE_ATTRIBUTE_DIRECTORY ? RemoveTree(path) : DeleteFileW(path.c_str()) != 0;
    if (!removed) LogError(L"Delete %s Fail!", path.c_str());
  }
  for (const std::wstring& backup : backups_) {
    if (!Exists(backup.c_str())) {
      LogError(L"File %s inexist", backup.c_str());
      continue;
    }
    // Cuts the suffix off again: "a.txt.backup" has 12 characters, less the 7 of ".backup" leaves
    // "a.txt".
    std::wstring original = backup.substr(0, backup.size() - wcslen(kBackupSuffix));
    ClearReadOnly(backup.c_str());
    if (Exists(original.c_str())) {
      // CopyFileW carries the source's attributes over, so the new file may be read-only and could
      // not be deleted otherwise. It has to go because MoveFileW does not overwrite.
      ClearReadOnly(original.c_str());
      DeleteFileW(original.c_str());
    }
    if (!::MoveFileW(backup.c_str(), original.c_str())) {
      LogError(L"Move File %s -> %s Fail!", backup.c_str(), original.c_str());
    }
  }
}

VOREL_REGISTER_COMPONENT(CFileOperator);

}  // namespace Vorel
