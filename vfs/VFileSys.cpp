// The package file system: helpers, filters, settings and the path queries.
#include "vfs/VFileSys.h"

#include <new>
#include <unordered_set>

#include "framework/Locker.h"
#include "vfs/PackageHeader.h"
#include "vfs/PathHelpers.h"
#include "vorel/IBuffer.h"
#include "vorel/IBufferCache.h"
#include "vorel/IFileMapper.h"
#include "vorel/IHandleAlloc.h"

namespace Vorel {

namespace {
typedef CLocker<CCSWrapper> Hold;
// Attributes a package entry answers with: read-only, and folder or archive.
enum : u32 {
  kPackageFolderAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY,
  kPackageFileAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE,
};
// GetVFSInfo and SetVFSInfo value positions.
enum : u32 { kInfoA, kInfoB, kInfoDataFilter, kInfoFdtFilter, kInfoFdtKey, kInfoUnitSize, kInfoFreeUnits };
}  // namespace

// Tears down in dependency order: mounts, open packages and searches first, while the handle
// allocator is still there, then directory_, which was built on blocks_, then blocks_, then the
// filters they use, and the helpers last. When Init did not finish, the handle part is skipped and
// only what was created is freed.
CVFileSys::~CVFileSys() {
  if (initialised_) {
    UnMountAll();
    Hold hold(lock_);
    for (auto& package : packages_) {
      CloseRootIndirect(package.second.get());
      helpers_.handles->FreeHandle(package.first);
    }
    packages_.clear();
    for (auto& search : finds_) helpers_.handles->FreeHandle(search.first);
    finds_.clear();
  }
  // A set, because one filter can sit under several ids and coder_ is also registered under
  // kFdtFilterCoder; each must get one Release.
  std::unordered_set<IRWFilter*> owned;
  for (IRWFilter* filter : tableFilters_) {
    if (filter) owned.insert(filter);
  }
  if (coder_) owned.insert(coder_);
  if (zlib_) owned.insert(zlib_);
  if (lzma_) owned.insert(lzma_);
  directory_.reset();
  blocks_.reset();
  for (IRWFilter* filter : owned) filter->Release();
  helpers_.Release();
}

i32 CVFileSys::Init(IHandleAlloc* handles, IFileMapper* mapper, IBufferCache* cache) {
  static const CFileSysHelpers::Lines kLines = {L"[vfs][CVFileSys] create handle Fails!",
                                                L"[vfs][CVFileSys] create mapper Fails!",
                                                L"[vfs][CVFileSys] create cache Fails!"};
  // A second Init on a working object is refused. Failures further down leave the parts made so
  // far to the destructor.
  if (initialised_ || !helpers_.Init(handles, mapper, cache, ownerId_, kLines)) return 0;
  zlib_ = CreateZlibRWFilter();
  lzma_ = CreateLZMARWFilter();
  coder_ = CreateCoderRWFilter();
  if (zlib_ == nullptr || lzma_ == nullptr || coder_ == nullptr) return 0;
  blocks_.reset(new (std::nothrow) CPackageBlocks(lock_, zlib_, lzma_, keepReading_));
  if (!blocks_) return 0;
  directory_.reset(new (std::nothrow) CPackageDirectory(lock_, *blocks_));
  if (!directory_) return 0;
  // Filters registered before Init went only into tableFilters_, because directory_ did not exist
  // yet; they are passed on now.
  for (u32 id = 0; id < CPackageDirectory::kFilterIdCount; ++id) {
    if (tableFilters_[id]) directory_->RegisterFDTFilter(static_cast<u8>(id), tableFilters_[id]);
  }
  RegisterFDTFilter(kFdtFilterCoder, coder_);
  // Set last, since the methods that test it and the destructor rely on helpers_, blocks_ and
  // directory_ being ready.
  initialised_ = true;
  return 1;
}

void CVFileSys::Release() { delete this; }

void CVFileSys::SetCaseSense(i32 caseSensitive) {
  Hold hold(lock_);
  caseSensitive_ = caseSensitive;
}

i32 CVFileSys::GetCaseSense() { return caseSensitive_; }

i32 CVFileSys::SetCacheSize(i32 maxBytes) {
  if (!initialised_ || helpers_.cache == nullptr) return 0;
  return helpers_.cache->SetCacheSize(maxBytes);
}

void CVFileSys::Lower(std::wstring* text) const {
  if (!caseSensitive_ && !text->empty()) CharLowerBuffW(&(*text)[0], static_cast<DWORD>(text->size()));
}

// The filter becomes this object's to release: the destructor does so for whatever is in the
// table. Id 0 is refused, and the result is 0 in either case.
i32 CVFileSys::RegisterFDTFilter(u8 filterId, IRWFilter* filter) {
  if (filterId == 0) return 0;
  Hold hold(lock_);
  tableFilters_[filterId] = filter;
  if (directory_) directory_->RegisterFDTFilter(filterId, filter);
  return 0;
}

// packages_ keeps ownership and the lock ends with this call, so the pointer holds only as long as
// the root stays open.
OpenPackage* CVFileSys::FindOpenPackage(u32 root) {
  Hold hold(lock_);
  auto found = packages_.find(root);
  return found == packages_.end() ? nullptr : found->second.get();
}

PackageRoot* CVFileSys::GetPackageRoot(u32 handle, std::wstring* mountPoint) {
  Hold hold(lock_);
  auto mount = mounts_.find(handle);
  if (mount != mounts_.end()) {
    if (mountPoint) *mountPoint = mount->second->mountPoint;
    return &mount->second->package.root;
  }
  auto package = packages_.find(handle);
  if (package == packages_.end()) return nullptr;
  if (mountPoint) mountPoint->clear();
  return &package->second->root;
}

// values must have room for seven entries, kInfoA to kInfoFreeUnits. Mount handles are accepted as
// well as open roots.
i32 CVFileSys::GetVFSInfo(u32 root, u32* values) {
  if (!initialised_) return 0;
  // Held across both the lookup and the copying. GetPackageRoot takes lock_ again on the same
  // thread, so lock_ has to be reentrant.
  Hold hold(lock_);
  PackageRoot* package = GetPackageRoot(root, nullptr);
  if (package == nullptr || values == nullptr) {
    LogError(L"[vfs][GetVFSInfo] hRoot %d is not a root handle", root);
    return 0;
  }
  const PackageHeader& h = package->header;
  values[kInfoA] = h.infoA;
  values[kInfoB] = h.infoB;
  values[kInfoDataFilter] = h.dataFilter;
  values[kInfoFdtFilter] = h.fdtFilterId;
  values[kInfoFdtKey] = h.fdtKeyId;
  values[kInfoUnitSize] = h.unitSize;
  values[kInfoFreeUnits] = h.freeUnits;
  return 1;
}

// Stored files are never converted: the data filter of a package that holds file data stays, or
// those files could no longer be decoded.
i32 CVFileSys::SetVFSInfo(u32 root, const u32* values) {
  if (!initialised_) return 0;
  OpenPackage* package = FindOpenPackage(root);
  if (package == nullptr || values == nullptr) {
    LogError(L"[vfs][SetVFSInfo] Not An Open Root Handle");
    return 0;
  }
  if (package->mode == kOpenReadOnly) return 0;
  // Changes go into a copy, so a refusal below leaves the live header as it was. The values at
  // kInfoUnitSize and kInfoFreeUnits are ignored.
  PackageHeader next = package->root.header;
  next.infoA = values[kInfoA];
  next.infoB = values[kInfoB];
  // The filter and key ids are cut to one byte: 0x101 is stored as 1.
  next.dataFilter = static_cast<u8>(values[kInfoDataFilter]);
  next.fdtFilterId = static_cast<u8>(values[kInfoFdtFilter]);
  next.fdtKeyId = static_cast<u8>(values[kInfoFdtKey]);
  // Compares the filters that result, not the raw fields: when infoB selects LZMA before and
  // after, dataFilter may change even with files stored.
  if (ChooseDataFilter(next) != ChooseDataFilter(package->root.header)) {
    for (const auto& entry : package->root.entries) {
      if (entry->fields.firstBlock != 0 || entry->fields.storedSize != 0) {
        LogError(L"[vfs][SetVFSInfo] Package [%s] Holds File Data, Data Filter Kept", package->path.c_str());
        return 0;
      }
    }
  }
  package->root.header = next;
  package->root.dirty = true;
  return 1;
}

// Changes only how the table is filtered, so stored files need no check as in SetVFSInfo. Whether
// the id is registered is not tested here.
i32 CVFileSys::SetFDTFilter(u32 root, u8 filterId, u8 keyId) {
  if (!initialised_ || root == kInvalidHandle) return 0;
  OpenPackage* package = FindOpenPackage(root);
  if (package == nullptr) return 0;
  package->root.header.fdtFilterId = filterId;
  package->root.header.fdtKeyId = keyId;
  package->root.dirty = true;
  return 1;
}

i32 CVFileSys::GetFDTEntryCount(u32 handle) {
  // -1 keeps a bad handle apart from an empty package, which gives 0.
  if (!initialised_) return -1;
  Hold hold(lock_);
  auto package = packages_.find(handle);
  if (package != packages_.end()) return static_cast<i32>(package->second->root.entries.size());
  auto mount = mounts_.find(handle);
  if (mount != mounts_.end()) return static_cast<i32>(mount->second->package.root.entries.size());
  return -1;
}

i32 CVFileSys::GetPathType(u32 root, const wchar_t* path) {
  if (!initialised_) return kPathMissing;
  if (root == kInvalidHandle || path == nullptr) {
    LogError(L"[vfs][VFileSys] param error!");
    return kPathMissing;
  }
  OpenPackage* package = FindOpenPackage(root);
  wchar_t normal[kVfsPathCapacity];
  if (package == nullptr || NormalizePath(path, normal) < 0) return kPathMissing;
  FdtEntry* entry = directory_->FindFdtEntry(&package->root, normal, 0);
  if (entry == nullptr) return kPathMissing;
  return (entry->fields.kind & kEntryKindDirectoryBit) ? kPathFolder : kPathFile;
}

u32 CVFileSys::EntryAttributes(const FdtEntry* entry) {
  return (entry->fields.kind & kEntryKindDirectoryBit) ? kPackageFolderAttributes : kPackageFileAttributes;
}

u32 CVFileSys::GetFileAttributes(const wchar_t* path) {
  if (!initialised_ || path == nullptr) return INVALID_FILE_ATTRIBUTES;
  Hold hold(lock_);
  for (const auto& mount : mounts_) {
    const std::wstring& point = mount.second->mountPoint;
    if (wcsncmp(path, point.c_str(), point.size()) != 0) continue;
    FdtEntry* entry = directory_->FindFdtEntry(&mount.second->package.root, path + point.size(), 0);
    if (entry) return EntryAttributes(entry);
  }
  for (const auto& package : packages_) {
    FdtEntry* entry = directory_->FindFdtEntry(&package.second->root, path, 0);
    if (entry) return EntryAttributes(entry);
  }
  return INVALID_FILE_ATTRIBUTES;
}

// Asks in steps: the mapper's entry, which leads to a cached file or a mounted one, then each open
// package by path. -1 means that none of them knew the path.
i32 CVFileSys::GetFileSizeByPath(const wchar_t* path) {
  if (!initialised_ || path == nullptr) return -1;
  u32 value = 0;
  u32 root = helpers_.mapper->GetMap(path, &value);
  // A root equal to the cache's id means that value is a file handle in the cache. If no buffer is
  // found for it, the search goes on below.
  if (root != kInvalidHandle && root == helpers_.cache->GetId()) {
    i32 size = GetFileSize(value);
    if (size >= 0) return size;
  }
  Hold hold(lock_);
  auto mount = mounts_.find(root);
  // Values count from 1, so 0 names nothing and value 3 is files[2]; the upper bound keeps a bad
  // value from reading past the vector.
  if (mount != mounts_.end() && value != 0 && value <= mount->second->files.size()) {
    const MappedFile& mapped = mount->second->files[value - 1];
    // A value within range could still belong to another path, so the stored key must match too.
    if (mapped.path == path) return static_cast<i32>(mapped.entry->fields.fileSize);
  }
  for (const auto& package : packages_) {
    FdtEntry* entry = directory_->FindFdtEntry(&package.second->root, path, 0);
    if (entry) return static_cast<i32>(entry->fields.fileSize);
  }
  return -1;
}

i32 CVFileSys::GetFileSize(u32 file) {
  if (!initialised_ || file == kInvalidHandle) return -1;
  IBuffer* buffer = helpers_.cache->GetBuffer(file);
  return buffer == nullptr ? -1 : buffer->GetLength();
}

IFileSys* CreateVFileSys(IHandleAlloc* handles, IFileMapper* mapper, IBufferCache* cache, u32 ownerId,
                         const volatile LONG* keepReading) {
  CVFileSys* fileSys = new (std::nothrow) CVFileSys(ownerId, keepReading);
  if (fileSys == nullptr) return nullptr;
  if (!fileSys->Init(handles, mapper, cache)) {
    // Release runs the destructor, which frees the filters a failed Init had already created.
    fileSys->Release();
    return nullptr;
  }
  return fileSys;
}

}  // namespace Vorel
