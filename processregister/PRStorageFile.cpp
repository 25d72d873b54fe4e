// The process-register file on disk: opening, loading, creating and writing it whole.
#include <wchar.h>

#include <mutex>
#include <string>

#include "framework/FileManipulate.h"
#include "processregister/PRFileLayout.h"
#include "processregister/PRFileLock.h"
#include "processregister/PRProcessEnd.h"
#include "processregister/PRStorage.h"

namespace Vorel {

namespace {
enum : int { kLoadAttempts = 2 };
enum : u32 { kTempChars = 2 * kPRNameChars };

// Another process's running save may still use its aside file; a process that ended (killed
// mid-save) never will. OpenProcess also fails for a process this one may not see: it runs.
bool ProcessRuns(DWORD pid) {
  if (pid == GetCurrentProcessId()) return true;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return runs;
}

// "<pid hex>.tmp" or "<pid hex>.tmp.tmp" (the document component's own aside file of ours).
bool AsidePid(const wchar_t* rest, DWORD* pid) {
  const wchar_t* p = rest;
  DWORD value = 0;
  int digits = 0;
  for (; iswxdigit(*p) && digits < 8; ++p, ++digits) {
    value = value * 16 + (*p <= L'9' ? *p - L'0' : (*p | 0x20) - L'a' + 10);
  }
  if (digits == 0 || (_wcsicmp(p, L".tmp") != 0 && _wcsicmp(p, L".tmp.tmp") != 0)) return false;
  *pid = value;
  return true;
}

}  // namespace

CPRStorage::~CPRStorage() { PRLiveStorages::Remove(this); }

void CPRStorage::ComponentFinalize() {
  PRLiveStorages::Remove(this);
  std::lock_guard<SlimLock> hold(lock_);
  if (document_ != nullptr) {
    // Edits not yet flushed reach the file; a document that never loaded is never written.
    if (loaded_ && dirty_) WriteFile();
    ReleaseComponent(&document_);
  }
  path_[0] = L'\0';
  loaded_ = dirty_ = false;
}

// A relative path is taken from the host's folder; a path that does not fit is refused rather
// than cut to another file's name.
bool CPRStorage::ResolvePath(const wchar_t* path) {
  i32 ok = IsRelativePath(path) ? SafeFormat(path_, kPRNameChars, 0, L"%s\\%s", GetHostExeDirectory(), path)
                                : SafeStrCopy(path_, kPRNameChars, path);
  if (!ok) path_[0] = L'\0';
  return ok != 0;
}

CPRStorage::FileStamp CPRStorage::StampOf(const wchar_t* path) {
  FileStamp stamp = {};
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return stamp;
  stamp.valid = true;
  stamp.sizeLow = data.nFileSizeLow;
  stamp.sizeHigh = data.nFileSizeHigh;
  stamp.written = data.ftLastWriteTime;
  stamp.created = data.ftCreationTime;
  return stamp;
}

bool CPRStorage::SameStamp(const FileStamp& a, const FileStamp& b) {
  return a.valid && b.valid && a.sizeLow == b.sizeLow && a.sizeHigh == b.sizeHigh &&
         CompareFileTime(&a.written, &b.written) == 0 && CompareFileTime(&a.created, &b.created) == 0;
}

// The document holds a register only when the file parsed and has the top element.
bool CPRStorage::LoadRegister() {
  loaded_ = dirty_ = false;
  changes_.Clear();
  currentKey_.clear();
  if (path_[0] == L'\0') return false;
  // Not while another process of ours renames its save onto the file: a reader's handle
  // makes that rename fail.
  CPRFileLock turn(path_);
  stamp_ = StampOf(path_);
  if (!document_->LoadFile(path_)) return false;
  document_->ResetToTop();
  loaded_ = document_->FindElement(PRFile::kRootElement) != 0;
  document_->ResetToTop();
  return loaded_;
}

// Own unsaved edits win over the file; otherwise the file is read again when it changed since
// this process last read or wrote it.
bool CPRStorage::Reload() {
  if (loaded_ && (dirty_ || SameStamp(stamp_, StampOf(path_)))) return true;
  if (LoadRegister()) return true;
  // Missing, or left empty by a create whose first save was refused: new, as at the open.
  FileStamp now = StampOf(path_);
  if (path_[0] == L'\0' || (now.valid && (now.sizeLow != 0 || now.sizeHigh != 0))) return false;
  return CreateNewFile() && LoadRegister();
}

bool CPRStorage::FormatTempPath(wchar_t* temp, u32 capacity) {
  return path_[0] != L'\0' &&
         SafeFormat(temp, capacity, 0, PRFile::kTempSuffixFormat, path_, static_cast<u32>(GetCurrentProcessId()));
}

// Processes take turns at the file. When another one saved since this one last read or wrote
// it, its file is the base and this process's edits are laid over it; else the working copy is
// the file plus those edits already.
bool CPRStorage::WriteFile() {
  wchar_t temp[kTempChars];
  if (!FormatTempPath(temp, kTempChars)) return false;
  CPRFileLock turn(path_);
  if (!turn.held()) return false;
  FileStamp now = StampOf(path_);
  if (now.valid && !SameStamp(stamp_, now)) return MergeIntoFile(temp);
  return WriteWorkingCopy(temp);
}

bool CPRStorage::MergeIntoFile(const wchar_t* temp) {
  ITinyXMLParser* fresh = nullptr;
  if (!CreateComponent(&fresh) || fresh == nullptr) return false;
  bool read = fresh->LoadFile(path_) != 0;
  fresh->ResetToTop();
  bool whole = read && fresh->FindElement(PRFile::kRootElement) != 0;
  fresh->ResetToTop();
  if (whole) {
    std::swap(document_, fresh);
    currentKey_.clear();
    for (const PRChange& change : changes_.Changes()) Replay(change);
    document_->EndEdit();
  }
  ReleaseComponent(&fresh);
  if (!whole) {
    // Held open by another process (the document component reads with reading shared only):
    // the rename would fail as well; try again at the next save.
    HANDLE probe = CreateFileW(path_, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
    if (probe == INVALID_HANDLE_VALUE) return false;
    CloseHandle(probe);
    // Damaged since it was read: kept for whoever can mend it, the working copy takes its place.
    if (!MoveAside()) return false;
  }
  return WriteWorkingCopy(temp);
}

// The whole document goes to a file of this process beside the register, which then replaces
// the register in one step: a crash or a full disk leaves the old file whole.
bool CPRStorage::WriteWorkingCopy(const wchar_t* temp) {
  bool ok = document_->SaveFile(temp) != 0;
  FileStamp written = StampOf(temp);
  ok = ok && MoveFileExW(temp, path_, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) {
    DeleteFileW(temp);
    return false;
  }
  stamp_ = written;
  dirty_ = false;
  changes_.Clear();
  return true;
}

i32 CPRStorage::Save() {
  VOREL_CALL_GUARD();
  std::lock_guard<SlimLock> hold(lock_);
  if (document_ == nullptr || !loaded_) return 0;
  return WriteFile() ? 1 : 0;
}

// An unreadable register is kept for whoever can mend it: "<file>.bad", "<file>.bad1", ...
bool CPRStorage::MoveAside() {
  wchar_t aside[2 * kPRNameChars];
  for (u32 n = 0; n < PRFile::kMaxAsideFiles; ++n) {
    i32 named = n == 0 ? SafeFormat(aside, 2 * kPRNameChars, 0, L"%s%s", path_, PRFile::kAsideSuffix)
                       : SafeFormat(aside, 2 * kPRNameChars, 0, L"%s%s%u", path_, PRFile::kAsideSuffix, n);
    if (!named) return false;
    if (MoveFileExW(path_, aside, 0)) {
      LogError(L"[CPRStorage::Open] unreadable register %s kept as %s", path_, aside);
      return true;
    }
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
  }
  LogError(L"[CPRStorage::Open] unreadable register %s could not be kept aside (error %lu)", path_, GetLastError());
  return false;
}

// Aside files of saves that were cut off, by processes that no longer run.
void CPRStorage::RemoveDeadAsideFiles() {
  std::wstring pattern = std::wstring(path_) + L".*.tmp*";
  size_t slash = pattern.find_last_of(L"\\/");
  std::wstring folder = slash == std::wstring::npos ? std::wstring() : pattern.substr(0, slash + 1);
  std::wstring prefix = std::wstring(path_).substr(folder.size()) + L".";
  CPRFileLock turn(path_);
  if (!turn.held()) return;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    DWORD pid = 0;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (_wcsnicmp(found.cFileName, prefix.c_str(), prefix.size()) != 0) continue;
    if (!AsidePid(found.cFileName + prefix.size(), &pid) || ProcessRuns(pid)) continue;
    DeleteFileW((folder + found.cFileName).c_str());
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

i32 CPRStorage::Open(const wchar_t* path) {
  VOREL_CALL_GUARD();
  std::lock_guard<SlimLock> hold(lock_);
  if (document_ == nullptr || path == nullptr || !ResolvePath(path)) return 0;
  // No other process of ours saves meanwhile: even a probe's handle makes its rename fail.
  CPRFileLock turn(path_);
  RemoveDeadAsideFiles();
  DWORD attributes = GetFileAttributesW(path_);
  if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path_, FILE_ATTRIBUTE_NORMAL);
    // A file another process holds, or one this process may not read, stays as it is.
    HANDLE probe = CreateFileW(path_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER size = {};
    bool sized = GetFileSizeEx(probe, &size) != 0;
    CloseHandle(probe);
    if (!sized) return 0;
    // A 0-byte file, as a crash while creating leaves it, counts as new.
    if (size.QuadPart > 0) {
      for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
        if (LoadRegister()) return 1;
        // Replaced while it was read: read the new one before judging it.
        if (SameStamp(stamp_, StampOf(path_))) break;
      }
      if (!MoveAside()) return 0;
    }
  }
  if (!CreateNewFile()) return 0;
  return LoadRegister() ? 1 : 0;
}

bool CPRStorage::CreateNewFile() {
  bool folder = FileOps::EnsureParentFolder(path_) != 0;
  if (!folder) LogInfo(L"Error : 目录 %s 创建失败!", path_);
  HANDLE file = CreateFileW(path_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    bool empty = false;
    if (GetLastError() == ERROR_FILE_EXISTS) {
      FileStamp existing = StampOf(path_);
      empty = existing.valid && existing.sizeLow == 0 && existing.sizeHigh == 0;
    }
    if (!empty) return folder;
  } else {
    // Closed before anything replaces it: a file held open cannot be replaced.
    CloseHandle(file);
  }
  // Another process that found the file new as well may have written its register meanwhile.
  wchar_t temp[kTempChars];
  CPRFileLock turn(path_);
  FileStamp existing = StampOf(path_);
  if (existing.valid && (existing.sizeLow != 0 || existing.sizeHigh != 0)) return true;
  if (!turn.held() || !FormatTempPath(temp, kTempChars)) return false;
  loaded_ = document_->LoadFile(path_) && document_->AddNode(ITinyXMLParser::kNodeDeclaration, PRFile::kDeclaration) &&
            document_->AddElement(PRFile::kRootElement, L"", 0);
  document_->EndEdit();
  bool ok = loaded_ && WriteWorkingCopy(temp);
  loaded_ = false;
  return ok;
}

}  // namespace Vorel
