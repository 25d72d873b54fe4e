// The plain-disk file system: searches. Files only, breadth first: a folder's files come before
// those of its sub-folders, each folder in the order the disk lists it.
#include <string>

#include "framework/Locker.h"
#include "vfs/FileSys.h"
#include "vfs/PathHelpers.h"
#include "vorel/IHandleAlloc.h"

namespace Vorel {

namespace {
typedef CLocker<CCSWrapper> Hold;
bool Fits(const std::wstring& path) { return path.size() <= kVfsPathMaxLength; }
}  // namespace

// Runs when the last FindPtr goes, so a listing is not closed while another thread still steps
// through it.
CFileSys::FindRecord::~FindRecord() {
  if (find != INVALID_HANDLE_VALUE) ::FindClose(find);
}

// On success entry already holds the first result of the listing, which the caller must look at
// before asking for the next.
bool CFileSys::OpenListing(FindRecord* record, WIN32_FIND_DATAW* entry) {
  if (record->find != INVALID_HANDLE_VALUE) ::FindClose(record->find);
  std::wstring pattern = record->base + record->relative + L"*.*";
  record->find = Fits(pattern) ? ::FindFirstFileW(pattern.c_str(), entry) : INVALID_HANDLE_VALUE;
  return record->find != INVALID_HANDLE_VALUE;
}

// fresh says that entry holds a result not yet looked at, so the first pass must not fetch another
// and lose it. Opening a queued folder leaves such a result too, and the code falls through to use
// it.
bool CFileSys::StepToFile(FindRecord* record, WIN32_FIND_DATAW* entry, bool fresh) {
  for (;; fresh = false) {
    if (!fresh && !::FindNextFileW(record->find, entry)) {
      ::FindClose(record->find);
      record->find = INVALID_HANDLE_VALUE;
      if (!record->recursive || record->queue.empty()) return false;
      // If the base holds "a\" and "b\", and "a\" holds "c\", the folders are searched in the
      // order base, "a\", "b\", "a\c\".
      record->relative = std::move(record->queue.front());
      record->queue.pop_front();
      if (!OpenListing(record, entry)) return false;
    }
    std::wstring name = record->relative + entry->cFileName;
    if (entry->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // Queueing "." or ".." would search the same folders again. Sub-folders are queued even when
      // the search is not recursive, but then the queue is never read.
      if (entry->cFileName[0] != L'.' && Fits(record->base + name + L'\\')) record->queue.push_back(name + L'\\');
      continue;
    }
    if (!Fits(record->base + name)) continue;
    record->current = record->base + name;
    return true;
  }
}

// The returned search already stands on its first file, so callers read the name before calling
// FindNextFile. With no file to find, the result is kInvalidHandle and there is nothing to close.
u32 CFileSys::FindFirstFile(u32 root, const wchar_t* path, i32 recursive) {
  if (!initialised_ || root == kInvalidHandle || path == nullptr || !IsInsideRootPath(path)) {
    LogError(L"[vfs][CFileSys::FindFirstFile] Param Error!");
    return kInvalidHandle;
  }
  RootRecord rootRecord;
  if (!FindRoot(root, &rootRecord)) {
    LogError(L"[vfs][CFileSys::FindFirstFile] Root Not Exist");
    return kInvalidHandle;
  }
  FindPtr record = std::make_shared<FindRecord>();
  record->root = root;
  record->rootFolder = rootRecord.folder;
  record->recursive = recursive != 0;
  wchar_t base[kVfsPathCapacity];
  std::wstring joined;
  if (!RootPath(rootRecord.folder, path, &joined)) return kInvalidHandle;
  wcscpy(base, joined.c_str());
  // Folder form ends the base with a separator, so names can be appended to it and its length cut
  // off again in GetRelativeFindPathName.
  if (ToDirPath(base) < 0) return kInvalidHandle;
  record->base = base;
  WIN32_FIND_DATAW entry;
  if (!OpenListing(record.get(), &entry) || !StepToFile(record.get(), &entry, true)) return kInvalidHandle;
  // The handle is taken only once a file is found; on the earlier returns the record closes its
  // own listing.
  u32 handle = helpers_.handles->AllocHandle();
  Hold hold(lock_);
  finds_[handle] = record;
  return handle;
}

// Hands out a shared reference, so the record outlives a FindClose made on another thread after
// the lock is let go.
CFileSys::FindPtr CFileSys::FindSearch(u32 search) {
  Hold hold(lock_);
  auto found = finds_.find(search);
  return found == finds_.end() ? FindPtr() : found->second;
}

i32 CFileSys::FindNextFile(u32 search) {
  if (!initialised_ || search == kInvalidHandle) {
    LogError(L"[vfs][CFileSys::FindNextFile] Param Error!");
    return 0;
  }
  FindPtr record = FindSearch(search);
  if (!record) {
    LogError(L"[vfs][CFileSys::FindNextFile] Find Handle Not Eexist");
    return 0;
  }
  // StepToFile closes the listing at the end of the search, so further calls keep returning 0
  // until the search is closed.
  if (record->find == INVALID_HANDLE_VALUE) return 0;
  WIN32_FIND_DATAW entry;
  return StepToFile(record.get(), &entry, false) ? 1 : 0;
}

i32 CFileSys::FindClose(u32 search) {
  if (!initialised_ || search == kInvalidHandle) {
    LogError(L"[vfs][CFileSys::FindClose] Param Error!");
    return 0;
  }
  FindPtr record;  // closed once this call lets go of it
  // Locals are destroyed in reverse order: the lock is let go first, then record, so the listing
  // is closed outside the lock.
  Hold hold(lock_);
  auto found = finds_.find(search);
  if (found == finds_.end()) return 0;
  record = found->second;
  finds_.erase(found);
  helpers_.handles->FreeHandle(search);
  return 1;
}

u32 CFileSys::GetFindRoot(u32 search) {
  if (!initialised_ || search == kInvalidHandle) {
    LogError(L"[vfs][CFileSys::GetFindRoot] Param Error!");
    return kInvalidHandle;
  }
  FindPtr record = FindSearch(search);
  return record ? record->root : kInvalidHandle;
}

const wchar_t* CFileSys::GetFindPathName(u32 search) {
  if (!initialised_ || search == kInvalidHandle) {
    LogError(L"[vfs][CFileSys::GetFindPathName] Param Error!");
    return nullptr;
  }
  FindPtr record = FindSearch(search);
  if (!record) return nullptr;
  if (record->rootFolder.empty()) {
    LogError(L"[vfs][CFileSys::GetFindPathName] Find Root Invalid");
    return nullptr;
  }
  // For root folder "C:\game\", search path "maps" and current file "C:\game\maps\a\x.txt" this
  // gives "maps\a\x.txt", and GetRelativeFindPathName gives "a\x.txt". The pointer is into the
  // record, so the next step or closing the search ends its use.
  return record->current.c_str() + record->rootFolder.size();
}

const wchar_t* CFileSys::GetRelativeFindPathName(u32 search) {
  if (!initialised_ || search == kInvalidHandle) {
    LogError(L"[vfs][CFileSys::GetRelativeFindPathName] Param Error!");
    return nullptr;
  }
  FindPtr record = FindSearch(search);
  return record ? record->current.c_str() + record->base.size() : nullptr;
}

}  // namespace Vorel
