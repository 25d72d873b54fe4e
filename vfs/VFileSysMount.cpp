// The package file system: mounted packages and the files opened from them.
#include <new>

#include "framework/Locker.h"
#include "vfs/PackageHeader.h"
#include "vfs/PathHelpers.h"
#include "vfs/VFileSys.h"
#include "vorel/IBuffer.h"
#include "vorel/IBufferCache.h"
#include "vorel/IFileMapper.h"
#include "vorel/IHandleAlloc.h"

namespace Vorel {

namespace {
typedef CLocker<CCSWrapper> Hold;
}  // namespace

// Opens a package read-only, reads its header and table, and maps each file's path under the mount
// point. A handle is allocated only when all reading has succeeded, so the error returns before
// that have none to give back.
u32 CVFileSys::MountRoot(const wchar_t* realPath, const wchar_t* mountPoint) {
  if (!initialised_) return kInvalidHandle;
  if (realPath == nullptr || mountPoint == nullptr) {
    LogError(L"[vfs][VFileSys] param error!");
    return kInvalidHandle;
  }
  {
    Hold hold(lock_);
    for (const auto& mount : mounts_) {
      // Both the package path and the mount point must match, after folding, for the existing
      // handle to be returned. The same package under another mount point becomes a separate
      // mount.
      if (FoldEntryName(mount.second->package.path) == FoldEntryName(realPath) &&
          FoldEntryName(mount.second->mountPoint) == FoldEntryName(mountPoint)) {
        LogInfo(L"[vfs] Same Mount");
        return mount.first;
      }
    }
  }
  HANDLE file = ::CreateFileW(realPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    LogError(L"[vfs][mount] Open File %s Failed", realPath);
    return kInvalidHandle;
  }
  MountPtr mount(new (std::nothrow) PackageMount());
  if (!mount) {
    ::CloseHandle(file);
    LogError(L"[vfs][VFileSys] memory not enough");
    return kInvalidHandle;
  }
  // From here the file handle belongs to the mount's CPackageFile, so later error returns drop the
  // mount and do not close the handle themselves.
  mount->package.file.reset(new CPackageFile(file));
  mount->package.path = realPath;
  mount->package.mode = kOpenReadOnly;
  mount->mountPoint = mountPoint;
  PackageRoot* root = &mount->package.root;
  if (!ReadPackageHeader(file, &root->header)) {
    LogError(L"[vfs][mount] Read Head Failed");
    return kInvalidHandle;
  }
  if (!directory_->ReadFDT(mount->package.file.get(), root)) {
    LogError(L"[vfs][mount] Read FDT Failed");
    return kInvalidHandle;
  }
  // MapVRoot walks topHead, next and firstChild, so it may run only after the relink has
  // succeeded.
  if (!directory_->FdtRelink(root)) {
    LogError(L"[vfs][mount] FDT Relink Failed");
    return kInvalidHandle;
  }
  u32 handle = helpers_.handles->AllocHandle();
  // Held from mapping until the mount is in mounts_. A thread that already finds a new path
  // through the mapper waits for this lock in OpenFile and then finds the handle registered.
  Hold hold(lock_);
  // MapVRoot refuses kInvalidHandle, so a failed handle allocation never becomes a key in mounts_.
  if (!MapVRoot(handle, mount.get())) {
    helpers_.handles->FreeHandle(handle);
    return kInvalidHandle;
  }
  mounts_[handle] = mount;
  return handle;
}

// Breadth first over the tree: a folder's files, then its sub-folders in the order met.
i32 CVFileSys::MapVRoot(u32 handle, PackageMount* mount) {
  if (!initialised_) return 0;
  if (handle == kInvalidHandle || mount == nullptr) {
    LogError(L"[vfs][VFileSys][MapVRoot] Param Error!");
    return 0;
  }
  Hold hold(lock_);
  std::deque<PendingDir> queue;
  // The mount point is put before the names as it stands, with no separator added: "data\" and
  // "a.txt" give "data\a.txt", but "data" would give "dataa.txt".
  std::wstring prefix = mount->mountPoint;
  for (FdtEntry* cur = mount->package.root.topHead;;) {
    for (; cur != nullptr; cur = cur->next) {
      if (cur->fields.kind & kEntryKindDirectoryBit) {
        if (cur->firstChild) queue.push_back({prefix, cur});
        continue;
      }
      std::wstring key = prefix + cur->name;
      // A path the virtual file system cannot name stays unmapped.
      if (key.size() > kVfsPathMaxLength) continue;
      Lower(&key);
      mount->files.push_back({cur, key});
      // The mapped value is the file's position in mount->files counted from 1, so the first file
      // gets 1 and 0 can mean no file. Paths that are too long are skipped before push_back, so
      // they use up no number. OpenFile turns the value back with value - 1.
      helpers_.mapper->MapFile(key.c_str(), handle, static_cast<u32>(mount->files.size()));
    }
    if (queue.empty()) break;
    PendingDir next = std::move(queue.front());
    queue.pop_front();
    prefix = next.prefix + next.dir->name + L'\\';
    cur = next.dir->firstChild;
  }
  return 1;
}

void CVFileSys::UnMountAll() {
  if (!initialised_) return;
  Hold hold(lock_);
  helpers_.cache->Clear();
  // This must come before mounts_ is cleared: EndSearches picks its searches by looking their
  // roots up there, and their records point into the trees about to go.
  EndSearches(kInvalidHandle, true);
  for (const auto& mount : mounts_) helpers_.handles->FreeHandle(mount.first);
  mounts_.clear();
  // Only this file system and its cache map into this mapper; the entries would name freed
  // handles and discarded trees.
  helpers_.mapper->Clear();
}

u32 CVFileSys::OpenFile(u32 root, const wchar_t* path, u32 value) {
  if (root == kInvalidHandle || path == nullptr) {
    LogError(L"[vfs][VFileSys] param error!");
    return kInvalidHandle;
  }
  if (!initialised_) return kInvalidHandle;
  // TakeCached gets the addresses of root and value and may change both, so the code below works
  // with what it leaves there. If it clears root without a hit, the return below hands back
  // kInvalidHandle.
  u32 cached = helpers_.TakeCached(path, &root, &value);
  if (cached != kInvalidHandle || root == kInvalidHandle) return cached;
  MountPtr mount;
  FdtEntry* entry = nullptr;
  {
    Hold hold(lock_);
    auto found = mounts_.find(root);
    if (found == mounts_.end()) {
      LogError(L"[vfs][VFileSys] hroot [%d] not exist!", root);
      return kInvalidHandle;
    }
    mount = found->second;
    // The value must lie in 1 to files.size(), and the path must equal the stored key exactly.
    // Keys were lowered when mapped, so a path with upper-case A-Z letters does not match.
    if (value == 0 || value > mount->files.size() || mount->files[value - 1].path != path) {
      LogError(L"[vfs][VFileSys] file [%s] not found", path);
      return kInvalidHandle;
    }
    entry = mount->files[value - 1].entry;
  }
  // The mount stays alive for the read even if it is unmounted meanwhile.
  IBuffer* buffer = blocks_->ReadFileData(&mount->package, entry);
  if (buffer == nullptr) return kInvalidHandle;
  Hold hold(lock_);
  auto found = mounts_.find(root);
  // Finding the handle again is not enough, since its number may have gone to another mount during
  // the read; the mount itself is compared too.
  if (found == mounts_.end() || found->second != mount) {
    // Unmounted during the read: the emptied cache must not take the file in.
    buffer->Release();
    LogError(L"[vfs][VFileSys] hroot [%d] not exist!", root);
    return kInvalidHandle;
  }
  // On success the cache takes over the buffer reference. On failure it is still held here and
  // must be released.
  u32 file = helpers_.cache->Add(path, root, value, buffer);
  if (file == kInvalidHandle) buffer->Release();
  return file;
}

// Gets the root and the file's number in one lookup, then lets OpenFile check both against the
// mount.
u32 CVFileSys::OpenFileByPath(const wchar_t* path) {
  if (!initialised_ || path == nullptr) return kInvalidHandle;
  u32 value = 0;
  u32 root = helpers_.mapper->GetMap(path, &value);
  if (root == kInvalidHandle) return kInvalidHandle;
  return OpenFile(root, path, value);
}

IBuffer* CVFileSys::GetFileBuffer(u32 file) {
  if (!initialised_) return nullptr;
  if (file == kInvalidHandle) {
    LogError(L"[vfs][VFileSys] param error!");
    return nullptr;
  }
  return helpers_.cache->GetBuffer(file);
}

i32 CVFileSys::CloseFile(u32 file) {
  if (!initialised_) return -1;
  // Returns 0 when no reference is left and -1 while others remain: a remaining count of 1 gives
  // -1, a count of 0 gives 0.
  return helpers_.cache->DecRefCount(file) > 0 ? -1 : 0;
}

}  // namespace Vorel
