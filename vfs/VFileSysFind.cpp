// The package file system: searches. Files only, breadth first: a folder's files in sibling
// order, then its folders in the order met.
#include <wchar.h>

#include <new>

#include "framework/Locker.h"
#include "vfs/PathHelpers.h"
#include "vfs/VFileSys.h"
#include "vorel/IHandleAlloc.h"

namespace Vorel {

namespace {
// The lock is held for the life of the object. CloseRoot, UnMountAll and TakeBack already hold
// lock_ when they call EndSearches, which takes it again, so the lock must let its owning thread
// in a second time.
typedef CLocker<CCSWrapper> Hold;
}  // namespace

// A search holds references into a tree: once entries may have gone, it reports nothing more.
void CVFileSys::EndSearches(u32 root, bool everyMount) {
  Hold hold(lock_);
  for (auto& search : finds_) {
    PackageFindRecord& record = *search.second;
    // With everyMount set, only searches whose root is in mounts_ end, and searches in packages
    // opened by OpenRoot go on. The test needs mounts_ still filled, so UnMountAll calls this
    // before clearing it.
    if (everyMount ? mounts_.count(record.root) == 0 : record.root != root) continue;
    // The record stays in finds_ and its handle stays taken until FindClose. Only the raw entry
    // pointers are dropped, so the last reported name can still be read.
    record.ended = true;
    record.next = nullptr;
    record.pending.clear();
  }
}

// Moves to the next file and stores where to resume, so FindFirstFile and FindNextFile share it.
// The prefix is the current folder relative to the start path. With file "a" and folder "d"
// holding "b", the first call reports "a"; the second queues "d", runs off the chain, takes "d"
// from the queue, sets the prefix to "d\" and reports "d\b".
bool CVFileSys::Scan(PackageFindRecord* record, FdtEntry* cur, std::wstring prefix) {
  for (;;) {
    for (; cur != nullptr; cur = cur->next) {
      if (cur->fields.kind & kEntryKindDirectoryBit) {
        if (cur->firstChild) record->pending.push_back({prefix, cur});
        continue;
      }
      std::wstring full = record->startPath + prefix + cur->name;
      // A path the virtual file system cannot name is passed over.
      if (full.size() > kVfsPathMaxLength) continue;
      record->fullName = std::move(full);
      record->next = cur->next;
      record->prefix = std::move(prefix);
      return true;
    }
    // Both ways of ending are lasting: next is null and either the queue is empty or the search is
    // not recursive, so a further call returns false again.
    if (!record->recursive || record->pending.empty()) {
      record->next = nullptr;
      return false;
    }
    PendingDir dir = std::move(record->pending.front());
    record->pending.pop_front();
    prefix = dir.prefix + dir.dir->name + L'\\';
    cur = dir.dir->firstChild;
  }
}

u32 CVFileSys::FindFirstFile(u32 root, const wchar_t* path, i32 recursive) {
  if (!initialised_) return kInvalidHandle;
  if (root == kInvalidHandle || path == nullptr) {
    LogError(L"[vfs][VFileSys] param error!");
    return kInvalidHandle;
  }
  Hold hold(lock_);
  std::wstring mountPoint;
  PackageRoot* package = GetPackageRoot(root, &mountPoint);
  // Without its trailing backslash, mount point "data\" gives a skip of 4. Path "data" then leaves
  // an empty rest and "data\maps" leaves "\maps", and both are accepted.
  if (!mountPoint.empty() && mountPoint.back() == L'\\') mountPoint.pop_back();
  size_t skip = mountPoint.size();
  // The mount point ends at a separator of the path: "data" does not lead into "database".
  if (package == nullptr || wcsncmp(path, mountPoint.c_str(), skip) != 0 ||
      (skip != 0 && path[skip] != 0 && path[skip] != L'\\')) {
    LogError(L"[vfs][VFileSys] root not found");
    return kInvalidHandle;
  }
  if (package->entries.empty()) return kInvalidHandle;
  std::unique_ptr<PackageFindRecord> record(new (std::nothrow) PackageFindRecord());
  if (!record) {
    LogError(L"[vfs][VFileSys] memory not enough");
    return kInvalidHandle;
  }
  wchar_t start[kVfsPathCapacity];
  FdtEntry* first = nullptr;
  if (NormalizeMountPoint(path + skip, start) >= 0) {
    record->startPath = start[0] == L'\\' ? start + 1 : start;
    if (record->startPath.empty()) {
      first = package->topHead;
    } else {
      FdtEntry* dir = directory_->FindFdtEntry(package, record->startPath.c_str(), 0);
      if (dir && (dir->fields.kind & kEntryKindDirectoryBit)) first = dir->firstChild;
    }
  }
  // A folder that exists but has no children also ends here, because its firstChild is null.
  if (first == nullptr) {
    LogError(L"[vfs][VFileSys] start path not found!");
    return kInvalidHandle;
  }
  record->root = root;
  record->recursive = recursive != 0;
  // The first file is found before a handle is allocated, so a search without results leaves
  // nothing to close.
  if (!Scan(record.get(), first, std::wstring())) return kInvalidHandle;
  u32 handle = helpers_.handles->AllocHandle();
  finds_[handle] = std::move(record);
  return handle;
}

i32 CVFileSys::FindNextFile(u32 search) {
  if (!initialised_) return 0;
  if (search == kInvalidHandle) {
    LogError(L"[vfs][VFileSys] param error!");
    return 0;
  }
  Hold hold(lock_);
  auto found = finds_.find(search);
  if (found == finds_.end()) {
    LogError(L"[vfs][VFileSys] hfind not exist");
    return 0;
  }
  PackageFindRecord* record = found->second.get();
  if (record->ended) return 0;
  // Scan takes the prefix by value, so it can overwrite record->prefix while working from its own
  // copy.
  return Scan(record, record->next, record->prefix) ? 1 : 0;
}

i32 CVFileSys::FindClose(u32 search) {
  if (!initialised_) return 0;
  if (search == kInvalidHandle) {
    LogError(L"[vfs][VFileSys] param error!");
    return 0;
  }
  Hold hold(lock_);
  auto found = finds_.find(search);
  if (found == finds_.end()) {
    LogError(L"[vfs][VFileSys] hfind not exist");
    return 0;
  }
  finds_.erase(found);
  helpers_.handles->FreeHandle(search);
  return 1;
}

// The lock is released on return, so the pointer is good only until FindClose erases the record.
CVFileSys::PackageFindRecord* CVFileSys::FindSearch(u32 search) {
  if (!initialised_) return nullptr;
  if (search == kInvalidHandle) {
    LogError(L"[vfs][VFileSys] param error!");
    return nullptr;
  }
  Hold hold(lock_);
  auto found = finds_.find(search);
  return found == finds_.end() ? nullptr : found->second.get();
}

u32 CVFileSys::GetFindRoot(u32 search) {
  PackageFindRecord* record = FindSearch(search);
  return record ? record->root : kInvalidHandle;
}

// The names point into the record: valid until the search's next FindNextFile or FindClose.
const wchar_t* CVFileSys::GetFindPathName(u32 search) {
  PackageFindRecord* record = FindSearch(search);
  return record ? record->fullName.c_str() : nullptr;
}

// fullName begins with startPath, so skipping that many characters leaves the part below the
// start: with start "maps\", "maps\a\b.txt" gives "a\b.txt".
const wchar_t* CVFileSys::GetRelativeFindPathName(u32 search) {
  PackageFindRecord* record = FindSearch(search);
  return record ? record->fullName.c_str() + record->startPath.size() : nullptr;
}

}  // namespace Vorel
