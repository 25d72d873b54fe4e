// The plain-disk file system: working roots and the operations on paths relative to them.
// Paths come from downloaded command lists: one that would leave its root is refused.
#include <wchar.h>

#include <string>
#include <vector>

#include "framework/Locker.h"
#include "vfs/FileSys.h"
#include "vfs/PathHelpers.h"
#include "vorel/IBuffer.h"
#include "vorel/IHandleAlloc.h"

namespace Vorel {

namespace {
typedef CLocker<CCSWrapper> Hold;
// Largest piece handed to one write call.
enum : DWORD { kWriteChunk = 16u << 20 };
// GetTempFileNameW uses at most three characters of a prefix, so this one is used whole.
const wchar_t kTempPrefix[] = L"~vf";

bool Fits(const std::wstring& path) { return path.size() <= kVfsPathMaxLength; }

// The trailing backslash stays, so L"c:\\data\\a.bin" gives L"c:\\data\\". A path without a
// backslash gives an empty string.
std::wstring ParentOf(const std::wstring& path) {
  size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}
}  // namespace

// Joins a root's folder and a relative path into out. On refusal out is left untouched, so a
// caller that logs it afterwards prints what it held before.
bool CFileSys::RootPath(const std::wstring& folder, const wchar_t* path, std::wstring* out) const {
  if (!IsInsideRootPath(path)) return false;
  wchar_t joined[kVfsPathCapacity];
  // This test has to come before the two unbounded copies into the fixed array below.
  if (folder.size() + wcslen(path) > kVfsPathMaxLength) return false;
  wcscpy(joined, folder.c_str());
  wcscat(joined, path);
  ToBackslashPath(joined);
  *out = joined;
  return true;
}

// Copies the record out while the lock is held. Callers then do their disk work on the copy,
// without the lock, and a CloseRoot running meanwhile cannot pull the record from under them.
bool CFileSys::FindRoot(u32 root, RootRecord* out) {
  Hold hold(lock_);
  auto found = roots_.find(root);
  if (found == roots_.end()) return false;
  *out = *found->second;
  return true;
}

u32 CFileSys::OpenRoot(const wchar_t* path, u32 mode) {
  wchar_t full[kVfsPathCapacity];
  // GetFullPathNameW returns 0 on failure and the needed size when the array is too small, so the
  // two length tests below cover both. A null path is mapped to 0 and fails the same way.
  DWORD length = path == nullptr ? 0 : ::GetFullPathNameW(path, kVfsPathCapacity, full, nullptr);
  if (!initialised_ || length == 0 || length > kVfsPathMaxLength || ToDirPath(full) < 0) {
    LogError(L"[vfs][CFileSys::OpenRoot] Param Error!");
    return kInvalidHandle;
  }
  std::unique_ptr<RootRecord> record(new (std::nothrow) RootRecord());
  if (!record) return kInvalidHandle;
  record->mode = mode;
  record->folder = full;
  Lower(&record->folder);
  // The handle is taken once the record exists, so a failed allocation above uses up no handle.
  u32 handle = helpers_.handles->AllocHandle();
  Hold hold(lock_);
  roots_[handle] = std::move(record);
  return handle;
}

i32 CFileSys::CloseRoot(u32 root) {
  if (!initialised_ || root == kInvalidHandle) {
    LogError(L"[vfs][CFileSys::CloseRoot] Param Error!");
    return 0;
  }
  Hold hold(lock_);
  auto found = roots_.find(root);
  if (found == roots_.end()) {
    LogError(L"[vfs][CFileSys::CloseRoot] Root Not Exist");
    return 0;
  }
  // The record goes before the handle is given back, both under lock_. An OpenRoot that is handed
  // the same number at once must wait for the lock to store its own record, which this erase
  // therefore cannot hit.
  roots_.erase(found);
  helpers_.handles->FreeHandle(root);
  return 1;
}

IBuffer* CFileSys::ReadFile(u32 root, const wchar_t* path) {
  if (!initialised_ || root == kInvalidHandle || path == nullptr || !IsInsideRootPath(path)) {
    LogError(L"[vfs][CFileSys::ReadFile] Param Error!");
    return nullptr;
  }
  RootRecord record;
  if (!FindRoot(root, &record)) {
    LogError(L"[vfs][CFileSys::ReadFile] Src Root Not Found");
    return nullptr;
  }
  std::wstring real;
  IBuffer* buffer = nullptr;
  // Starts as an open failure, so a path that RootPath refuses is reported like a file that would
  // not open.
  ReadResult read = kOpenFailed;
  if (RootPath(record.folder, path, &real)) {
    read = ReadWholeFile(real.c_str(), &buffer);
  } else {
    // Joined for the log message alone; nothing is opened under this name.
    real = record.folder + path;
  }
  if (read == kOpenFailed) {
    LogError(L"[vfs][CFileSys::ReadFile] File [%s] Open Error!", real.c_str());
  } else if (read == kReadFailed) {
    LogError(L"[vfs][CFileSys::ReadFile] File [%s] Read Error!", real.c_str());
  }
  return buffer;
}

// The data goes to a new file beside the target, which then replaces it: a failed write (a full
// disk) leaves the old content in place.
i32 CFileSys::WriteFile(u32 root, const wchar_t* path, IBuffer* data) {
  if (!initialised_ || root == kInvalidHandle || path == nullptr || data == nullptr || !IsInsideRootPath(path)) {
    LogError(L"[vfs][CFileSys::WriteFile] Param Error!");
    return 0;
  }
  const u8* bytes = data->GetData();
  i32 length = data->GetLength();
  if (bytes == nullptr || length < 0) {
    LogError(L"[vfs][CFileSys::WriteFile] Invalid Buffer!");
    return 0;
  }
  RootRecord record;
  if (!FindRoot(root, &record)) {
    LogError(L"[vfs][CFileSys::WriteFile] Trg Root Not Found");
    return 0;
  }
  // Tested before the first disk access, so a read-only root gets neither new folders nor a
  // temporary file.
  if (record.mode == kRootReadOnly) {
    LogError(L"[vfs][CFileSys::WriteFile] Trg Root Is Read Only");
    return 0;
  }
  std::wstring real;
  wchar_t temp[MAX_PATH] = {0};
  HANDLE file = INVALID_HANDLE_VALUE;
  if (RootPath(record.folder, path, &real)) {
    CreatePathDirs(real.c_str());
    // With 0 as its number argument the call also creates the empty file, which is why it is
    // deleted when opening it fails. It lies in the target's own folder because the later move,
    // made without the copy flag, cannot cross volumes.
    if (::GetTempFileNameW(ParentOf(real).c_str(), kTempPrefix, 0, temp)) {
      file = ::CreateFileW(temp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) ::DeleteFileW(temp);
    }
  }
  if (file == INVALID_HANDLE_VALUE) {
    LogError(L"[vfs][CFileSys::WriteFile] File [%s] Open Error!", real.c_str());
    return 0;
  }
  // For 40 MiB the loop writes pieces of 16, 16 and 8 MiB. With length 0 it does not run, and an
  // empty file replaces the target.
  u32 done = 0, total = static_cast<u32>(length);
  while (done < total) {
    DWORD want = total - done < kWriteChunk ? total - done : kWriteChunk, wrote = 0;
    // A call that succeeds but writes nothing also ends the loop, which would otherwise spin
    // forever.
    if (!::WriteFile(file, bytes + done, want, &wrote, nullptr) || wrote == 0) break;
    done += wrote;
  }
  // Read before CloseHandle, which could overwrite the thread's last error.
  DWORD error = done == total ? 0 : ::GetLastError();
  ::CloseHandle(file);
  // The move has to follow CloseHandle: the file was opened with no sharing, so it could not be
  // renamed while still open.
  if (done == total && !::MoveFileExW(temp, real.c_str(), MOVEFILE_REPLACE_EXISTING)) error = ::GetLastError();
  // Both tests are needed: a successful write of zero bytes can leave error at 0 with done short
  // of total, while a failed move leaves done equal to total.
  if (done != total || error != 0) {
    ::DeleteFileW(temp);
    LogError(L"[vfs][CFileSys::WriteFile] Write File [%s] Error, System Error Code [%d]", real.c_str(), error);
    return 0;
  }
  return 1;
}

i32 CFileSys::DelFile(u32 root, const wchar_t* path) {
  if (!initialised_ || root == kInvalidHandle || path == nullptr || !IsInsideRootPath(path)) {
    LogError(L"[vfs][CFileSys::DelFile] Param Error!");
    return 0;
  }
  RootRecord record;
  if (!FindRoot(root, &record)) {
    LogError(L"[vfs][CFileSys::DelFile] Src Root Not Found");
    return 0;
  }
  if (record.mode == kRootReadOnly) {
    LogError(L"[vfs][CFileSys::DelFile] No Right Ro Del File");
    return 0;
  }
  std::wstring real;
  // The result is 1 only when the path is accepted and the deletion succeeds. A missing file gives
  // 0, without a log entry.
  return RootPath(record.folder, path, &real) && ::DeleteFileW(real.c_str()) ? 1 : 0;
}

i32 CFileSys::CopyFile(u32 srcRoot, const wchar_t* srcPath, u32 dstRoot, const wchar_t* dstPath) {
  if (!initialised_ || srcRoot == kInvalidHandle || dstRoot == kInvalidHandle || srcPath == nullptr ||
      dstPath == nullptr || !IsInsideRootPath(srcPath) || !IsInsideRootPath(dstPath)) {
    LogError(L"[vfs][CFileSys::CopyFile] Param Error!");
    return 0;
  }
  // Only the target's mode is tested below, so copying out of a read-only root is allowed. Both
  // handles may name the same root, since each lookup takes and drops the lock by itself.
  RootRecord target, source;
  if (!FindRoot(dstRoot, &target)) {
    LogError(L"[vfs][CFileSys::CopyFile] Target Root Not Found");
    return 0;
  }
  if (target.mode == kRootReadOnly) {
    LogError(L"[vfs][CFileSys::CopyFile] Target Path Couldn't Write");
    return 0;
  }
  if (!FindRoot(srcRoot, &source)) {
    LogError(L"[vfs][CFileSys::CopyFile] Source Root Not Found");
    return 0;
  }
  std::wstring from, to;
  // Both paths are resolved before the disk is touched, so a refused source creates no folders
  // under the target.
  if (!RootPath(source.folder, srcPath, &from) || !RootPath(target.folder, dstPath, &to)) return 0;
  CreatePathDirs(to.c_str());
  // A read-only target is replaced like any other.
  ::SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_ARCHIVE);
  // FALSE lets the copy overwrite an existing target.
  return ::CopyFileW(from.c_str(), to.c_str(), FALSE) ? 1 : 0;
}

i32 CFileSys::GetPathType(u32 root, const wchar_t* path) {
  if (!initialised_ || root == kInvalidHandle || path == nullptr || !IsInsideRootPath(path)) {
    LogError(L"[vfs][CFileSys::GetPathType] Param Error!");
    return kPathMissing;
  }
  RootRecord record;
  std::wstring real;
  // An unknown root and a refused path give the same answer as a missing file, here without a log
  // entry.
  if (!FindRoot(root, &record) || !RootPath(record.folder, path, &real)) return kPathMissing;
  return GetPathKind(real.c_str());
}

// Files first, folders depth first; the folders are removed afterwards, each before its parent.
// A link to a folder is removed as a link: what it leads to is never entered.
i32 CFileSys::DelTree(u32 root, const wchar_t* path) {
  if (!initialised_ || root == kInvalidHandle || path == nullptr || !IsInsideRootPath(path)) {
    LogError(L"[vfs][CFileSys::DelTree] Param Error!");
    return 0;
  }
  RootRecord record;
  if (!FindRoot(root, &record)) {
    LogError(L"[vfs][CFileSys::DelTree] Src Root Not Found");
    return 0;
  }
  if (record.mode == kRootReadOnly) {
    LogError(L"[vfs][CFileSys::DelTree] No Right To Del File");
    return 0;
  }
  wchar_t start[kVfsPathCapacity];
  std::wstring joined;
  if (!RootPath(record.folder, path, &joined)) return 0;
  wcscpy(start, joined.c_str());
  if (ToDirPath(start) < 0) return 0;
  std::wstring startFolder = start;
  // The trailing backslash is cut off because a link's name with one can resolve to the folder
  // behind it. Without it the attributes read and the folder removed are the link's own.
  std::wstring startLink = startFolder.substr(0, startFolder.size() - 1);
  DWORD startAttributes = ::GetFileAttributesW(startLink.c_str());
  if (startAttributes != INVALID_FILE_ATTRIBUTES && (startAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return ::RemoveDirectoryW(startLink.c_str()) ? 1 : 0;
  }
  // toVisit is a stack. If the start folder holds b and c, and b holds d, the visits run c, b, d
  // and the removals d, b, c, then the start folder.
  std::vector<std::wstring> toVisit;
  std::vector<std::wstring> visited;  // in visiting order; removed from the back
  std::wstring current = startFolder;
  for (;;) {
    std::wstring pattern = current + L"*.*";
    WIN32_FIND_DATAW entry;
    // A folder whose pattern is too long is not listed. Its removal at the end then succeeds only
    // if it is empty.
    HANDLE find = Fits(pattern) ? ::FindFirstFileW(pattern.c_str(), &entry) : INVALID_HANDLE_VALUE;
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring full = current + entry.cFileName;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          if (entry.cFileName[0] == L'.') continue;
          // Where the link cannot be removed, its parent's removal fails and reports it.
          if (IsReparseFolder(entry)) {
            ::RemoveDirectoryW(full.c_str());
            continue;
          }
          // The backslash counts towards the limit. A folder that does not fit is not queued, so
          // it stays, and its parent's removal fails and returns 0.
          if (Fits(full + L'\\')) toVisit.push_back(full + L'\\');
          continue;
        }
        // The first file that cannot be deleted ends the whole call. What was deleted before it
        // stays deleted.
        if (!Fits(full) || !::DeleteFileW(full.c_str())) {
          LogError(L"[vfs][CFileSys::DelTree] Del File Error");
          ::FindClose(find);
          return 0;
        }
      } while (::FindNextFileW(find, &entry));
      ::FindClose(find);
    }
    if (toVisit.empty()) break;
    current = toVisit.back();
    toVisit.pop_back();
    visited.push_back(current);
  }
  // A folder enters visited before the folders found in it, so going backwards empties each parent
  // first. The start folder is not in the list and is removed last.
  for (auto it = visited.rbegin(); it != visited.rend(); ++it) {
    if (!::RemoveDirectoryW(it->c_str())) return 0;
  }
  return ::RemoveDirectoryW(startFolder.c_str()) ? 1 : 0;
}

}  // namespace Vorel
