// The package file system: packages opened as working roots, and the operations on their paths.
#include <wchar.h>

#include <new>
#include <string>

#include "framework/Locker.h"
#include "vfs/FdtRecord.h"
#include "vfs/PackageHeader.h"
#include "vfs/PathHelpers.h"
#include "vfs/VFileSys.h"
#include "vorel/IBuffer.h"
#include "vorel/IHandleAlloc.h"

namespace Vorel {

namespace {
typedef CLocker<CCSWrapper> Hold;
// OpenRoot uses the mode as an index into kDisposition, so this bound and that table must change
// together when a mode is added.
enum : u32 { kHighestMode = kCreateAlways };

// Releases the buffer on each way out of the scope, which CopyFileData needs for its several error
// returns. It must not be copied, because both copies would release the same reference.
struct BufferHold {
  explicit BufferHold(IBuffer* b) : buffer(b) {}
  ~BufferHold() {
    if (buffer) buffer->Release();
  }
  IBuffer* buffer;
};

bool Normalise(const wchar_t* path, wchar_t* out) { return NormalizePath(path, out) >= 0; }
}  // namespace

// Opens or creates a package as a working root and returns its handle. The path is made absolute
// and lowered first, and the package enters packages_ only after its header, table and, for
// writable modes, block chains have been accepted.
u32 CVFileSys::OpenRoot(const wchar_t* path, u32 mode) {
  if (!initialised_) return kInvalidHandle;
  wchar_t full[kVfsPathCapacity];
  DWORD length = path == nullptr ? 0 : ::GetFullPathNameW(path, kVfsPathCapacity, full, nullptr);
  // When the buffer is too small, GetFullPathNameW returns the size it needs instead of a length,
  // so the upper bound also catches a path that was never written to full. The mode is checked
  // here, before it indexes kDisposition.
  if (mode > kHighestMode || length == 0 || length > kVfsPathMaxLength) {
    LogError(L"[vfs][VFileSys] param error!");
    return kInvalidHandle;
  }
  ToBackslashPath(full);
  std::wstring fullPath = full;
  Lower(&fullPath);
  const wchar_t* name = fullPath.c_str();
  // Asked before CreateFileW, which may itself create the file. Afterwards a new file could no
  // longer be told from an old one by its presence.
  bool exists = ::GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES;
  if (!exists && mode == kOpenReadOnly) {
    LogError(L"[vfs][VFileSys] open root [%s] not exist", name);
    return kInvalidHandle;
  }
  if (!exists && mode == kOpenReadWrite) {
    LogError(L"[vfs][VFileSys] root [%s] write open error, root not exist", name);
    return kInvalidHandle;
  }
  static const DWORD kDisposition[] = {OPEN_EXISTING, OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS};
  DWORD access = mode == kOpenReadOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  // Read sharing only: a package open for writing is opened or mounted nowhere else.
  HANDLE file = ::CreateFileW(name, access, FILE_SHARE_READ, nullptr, kDisposition[mode], FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (mode == kOpenReadOnly) {
      LogError(L"[vfs][VFileSys] root [%s] open error!", name);
    } else if (mode == kOpenReadWrite) {
      LogError(L"[vfs][VFileSys] file [%s] write open error!", name);
    } else {
      LogError(L"[vfs][VFileSys] root [%s] write open error!", name);
    }
    return kInvalidHandle;
  }
  std::unique_ptr<OpenPackage> package(new (std::nothrow) OpenPackage());
  if (!package) {
    ::CloseHandle(file);
    LogError(L"[vfs][VFileSys] memory not enough!");
    return kInvalidHandle;
  }
  package->file.reset(new CPackageFile(file));
  package->path = fullPath;
  package->mode = mode;
  PackageRoot* root = &package->root;
  // A file left empty by a crash before its first header is as good as missing.
  bool fresh = mode == kCreateAlways || (mode == kOpenAlways && (!exists || package->file->Size() == 0));
  // Only the header is written now; the table follows when CloseRootIndirect commits. An existing
  // file of 0 bytes is fresh under kOpenAlways, but under kOpenReadWrite it goes to
  // ReadPackageHeader like any other package.
  if (fresh) {
    InitPackageHeader(&root->header);
    if (!WritePackageHeader(file, root->header)) {
      LogError(L"[vfs][VFileSys] write vfs [%s] heads error", name);
      return kInvalidHandle;
    }
    root->dirty = true;
  } else {
    if (!ReadPackageHeader(file, &root->header)) {
      LogError(L"[vfs][VFileSys] read vfs head error!");
      return kInvalidHandle;
    }
    if (!directory_->ReadFDT(package->file.get(), root)) {
      LogError(L"[vfs][VFileSys] read file[%s] fdt error", name);
      return kInvalidHandle;
    }
    if (!directory_->FdtRelink(root)) {
      LogError(L"[vfs][VFileSys] VFS[%s] fdt relink error!", name);
      return kInvalidHandle;
    }
    // Writing into chains that are damaged or shared would spoil other files.
    if (mode != kOpenReadOnly && !blocks_->VerifyBlocks(package->file.get(), root)) {
      LogError(L"[vfs][VFileSys] VFS[%s] fdt relink error!", name);
      return kInvalidHandle;
    }
  }
  // Allocated last, so none of the error returns above has a handle to give back.
  u32 handle = helpers_.handles->AllocHandle();
  Hold hold(lock_);
  packages_[handle] = std::move(package);
  return handle;
}

i32 CVFileSys::CloseRootIndirect(OpenPackage* package) {
  if (package == nullptr) {
    LogError(L"[vfs][VFileSys] CloseRootIndirect proot is NULL");
    return 0;
  }
  // A read-only package cannot have changed, so closing it has nothing to commit.
  if (package->mode == kOpenReadOnly) return 1;
  // The commit writes the table and then the header that names it.
  if (!directory_->WriteFDT(package->file.get(), &package->root)) {
    LogError(L"[vfs][VFileSys] write vfs fdt error");
    return 0;
  }
  return 1;
}

i32 CVFileSys::CloseRoot(u32 root) {
  if (!initialised_) return 0;
  if (root == kInvalidHandle) {
    LogError(L"[vfs][VFileSys] param error!");
    return 0;
  }
  Hold hold(lock_);
  auto found = packages_.find(root);
  if (found == packages_.end()) return 0;
  // After a failed commit the package stays in packages_ with its handle and searches intact, so
  // the caller can try to close it again.
  if (!CloseRootIndirect(found->second.get())) return 0;
  // Search records hold raw pointers into this package's tree, so they are ended before the erase
  // destroys it.
  EndSearches(root, false);
  packages_.erase(found);
  helpers_.handles->FreeHandle(root);
  return 1;
}

// Reads straight from an opened package, without the cache that OpenFile uses. The caller receives
// the buffer reference and must release it.
IBuffer* CVFileSys::ReadFile(u32 root, const wchar_t* path) {
  if (!initialised_) return nullptr;
  if (root == kInvalidHandle || path == nullptr) {
    LogError(L"[vfs][VFileSys] param error!");
    return nullptr;
  }
  OpenPackage* package = FindOpenPackage(root);
  if (package == nullptr) {
    LogError(L"[vfs][VFileSys] hroot not found");
    return nullptr;
  }
  // Zeroed because the path is logged below even when Normalise fails.
  wchar_t normal[kVfsPathCapacity] = {0};
  FdtEntry* entry = Normalise(path, normal) ? directory_->FindFdtEntry(&package->root, normal, 0) : nullptr;
  // A folder has no bytes to read.
  if (entry == nullptr || (entry->fields.kind & kEntryKindDirectoryBit)) {
    LogError(L"[vfs][VFileSys] file [%s] not found", normal);
    return nullptr;
  }
  return blocks_->ReadFileData(package, entry);
}

// Writes the new data as a separate chain and frees the old one only afterwards, so a failed write
// leaves the old content in place. If firstBlock was 7, it is set to 0, the write gives it a new
// value, and chain 7 is then freed; on failure the entry gets 7 back. Both copies exist for a
// while, so the package needs room for both.
i32 CVFileSys::ReplaceFileData(OpenPackage* package, FdtEntry* entry, IBuffer* data, bool raw) {
  FdtFieldBlock old = entry->fields;
  // The cleared fields make the entry look empty, so the write does not see the old chain as its
  // own.
  entry->fields.firstBlock = 0;
  entry->fields.storedSize = 0;
  entry->fields.fileSize = 0;
  i32 written = raw ? blocks_->WriteRawFile(package, entry, data) : blocks_->WriteFileData(package, entry, data);
  if (!written) {
    entry->fields = old;
    return 0;
  }
  // A first block of 0 means the entry had no data, as with one just made by TargetEntry, and
  // there is nothing to free.
  if (old.firstBlock != 0) blocks_->FreeBlockChain(&package->root, package->file.get(), old.firstBlock);
  return 1;
}

namespace {
// A file path names a file: not empty, not a folder's form, every name valid.
bool IsFilePath(const wchar_t* path) {
  size_t length = wcslen(path);
  // The length is tested first, because an empty path has no last character to look at.
  if (length == 0 || path[length - 1] == L'\\') return false;
  std::wstring name;
  std::string ansi;
  for (const wchar_t* at = path;; ++at) {
    if (*at == L'\\' || *at == 0) {
      // Only success matters here; the converted text is thrown away. The terminator counts as a
      // separator so that the last name is checked too: "a\b.txt" tests "a" at the backslash and
      // "b.txt" at the end.
      if (!EntryNameToAnsi(name.c_str(), &ansi)) return false;
      if (*at == 0) return true;
      name.clear();
    } else {
      name += *at;
    }
  }
}

// The file entry a write lands in, made with its missing folders; null when the path names a
// folder or cannot be made. *made is what was created (for taking it away again), or null.
FdtEntry* TargetEntry(CPackageDirectory* directory, PackageRoot* root, const wchar_t* path, FdtEntry** made) {
  *made = nullptr;
  while (*path == L'\\') ++path;
  // All names are checked before anything is created, so a bad name deep in the path leaves no
  // folders behind. A path of backslashes alone is empty by now and is refused.
  if (!IsFilePath(path)) return nullptr;
  FdtEntry* existing = directory->FindFdtEntry(root, path, 0);
  // *made stays null for an entry that was already there, so a failed write does not take it away.
  if (existing) return (existing->fields.kind & kEntryKindDirectoryBit) ? nullptr : existing;
  // The deepest existing ancestor must be a folder; what lies below it is made.
  std::wstring walk;
  walk.reserve(wcslen(path));
  std::wstring firstMissing;
  // Looks up each leading folder path in turn. For "a\b\c.txt" where only "a" exists, walk is "a"
  // and is found, then "a\b" and is missing, so firstMissing is "a\b". Its 3 characters differ
  // from the path's 9, so *made becomes the entry of "a\b", and removing that removes the file as
  // well.
  for (const wchar_t* at = path;; ++at) {
    if (*at == L'\\' || *at == 0) {
      // The whole path is known to be missing; only its folders are looked up.
      FdtEntry* e = *at == 0 ? nullptr : directory->FindFdtEntry(root, walk.c_str(), 0);
      if (e == nullptr) {
        firstMissing = walk;
        break;
      }
      // A file in the middle of the path cannot hold children. This is found before anything has
      // been made.
      if (!(e->fields.kind & kEntryKindDirectoryBit)) return nullptr;
    }
    walk += *at;
  }
  // The last argument 1 creates what is missing; the lookups elsewhere pass 0.
  FdtEntry* entry = directory->FindFdtEntry(root, path, 1);
  if (entry == nullptr) return nullptr;
  // Only the file itself missing: it is what was made.
  *made = firstMissing.size() == wcslen(path) ? entry : directory->FindFdtEntry(root, firstMissing.c_str(), 0);
  return entry;
}

}  // namespace

// A search may have walked on into the entries a failed write made.
void CVFileSys::TakeBack(OpenPackage* package, FdtEntry* made, FdtEntry* entry) {
  {
    Hold hold(lock_);
    // The caller has only the package pointer, while searches are ended by handle, so the handle
    // is looked up here.
    for (const auto& open : packages_) {
      if (open.second.get() == package) EndSearches(open.first, false);
    }
  }
  // The last argument is 1 when the file alone was made and 0 when a folder above it was, the same
  // values DelFile and DelTree pass.
  directory_->FreeFdtEntry(package, made, made == entry);
}

// Finds or makes the entry, then replaces its data. The outcome is all or nothing for the tree: on
// failure an existing entry keeps its old data and newly made entries are removed.
i32 CVFileSys::WriteFile(u32 root, const wchar_t* path, IBuffer* data) {
  if (!initialised_) return 0;
  if (root == kInvalidHandle || path == nullptr || data == nullptr) {
    LogError(L"[vfs][VFileSys] param error!");
    return 0;
  }
  OpenPackage* package = FindOpenPackage(root);
  if (package == nullptr) {
    LogError(L"[vfs][VFileSys] invalid root handle");
    return 0;
  }
  if (package->mode == kOpenReadOnly) {
    LogError(L"[vfs][WriteFile] Target Root Is Read Only");
    return 0;
  }
  wchar_t normal[kVfsPathCapacity] = {0};
  FdtEntry* made = nullptr;
  FdtEntry* entry = Normalise(path, normal) ? TargetEntry(directory_.get(), &package->root, normal, &made) : nullptr;
  if (entry == nullptr) {
    LogError(L"[vfs][VFileSys] couldn't create path %s", normal);
    return 0;
  }
  if (ReplaceFileData(package, entry, data, false)) return 1;
  if (made) TakeBack(package, made, entry);
  return 0;
}

// Copies one file between packages, or within one. It does not check that the target is writable
// or that the source entry is a file, and it uses targetPath as given, so the caller must do the
// checks and normalise the path, as CopyFile does.
i32 CVFileSys::CopyFileData(OpenPackage* source, FdtEntry* sourceEntry, const wchar_t* sourcePath,
                            OpenPackage* target, const wchar_t* targetPath) {
  if (!initialised_) return 0;
  if (source == nullptr || sourceEntry == nullptr || sourcePath == nullptr || target == nullptr || targetPath == nullptr) {
    LogError(L"[vfs][VFileSys] param error!");
    return 0;
  }
  // The same data filter on both sides: the stored bytes are copied without decoding.
  bool raw = ChooseDataFilter(source->root.header) == ChooseDataFilter(target->root.header);
  // The source is read before the target entry is made, so an unreadable source leaves the target
  // tree unchanged.
  BufferHold data(raw ? blocks_->ReadRawFile(source, sourceEntry) : blocks_->ReadFileData(source, sourceEntry));
  if (data.buffer == nullptr) {
    LogError(L"[vfs][VFileSys] read file error!");
    return 0;
  }
  u32 fileSize = sourceEntry->fields.fileSize;
  FdtEntry* made = nullptr;
  FdtEntry* entry = TargetEntry(directory_.get(), &target->root, targetPath, &made);
  if (entry == nullptr) {
    LogError(L"[vfs][VFileSys] create path %s error", targetPath);
    return 0;
  }
  if (!ReplaceFileData(target, entry, data.buffer, raw)) {
    LogError(L"[vfs][VFileSys] write file error!");
    if (made) TakeBack(target, made, entry);
    return 0;
  }
  // Raw bytes do not tell the decoded size, and ReplaceFileData has cleared the field, so it is
  // set after the write. A file of 1000 bytes stored as 400 is copied as 400 bytes and gets its
  // fileSize of 1000 here.
  if (raw) entry->fields.fileSize = fileSize;
  return 1;
}

// Only the target must be writable; the source may be open read-only. Returns kCopySameEntry
// instead of 1 when source and target turn out to be the same entry.
i32 CVFileSys::CopyFile(u32 srcRoot, const wchar_t* srcPath, u32 dstRoot, const wchar_t* dstPath) {
  if (!initialised_) return 0;
  if (srcRoot == kInvalidHandle || dstRoot == kInvalidHandle || srcPath == nullptr || dstPath == nullptr) {
    LogError(L"[vfs][VFileSys] param error!");
    return 0;
  }
  OpenPackage* target = FindOpenPackage(dstRoot);
  if (target == nullptr) {
    LogError(L"[vfs][VFileSys] invalid trg root handle");
    return 0;
  }
  if (target->mode == kOpenReadOnly) {
    LogError(L"[vfs][VFileSys] target path couldn't write");
    return 0;
  }
  OpenPackage* source = FindOpenPackage(srcRoot);
  if (source == nullptr) {
    LogError(L"[vfs][VFileSys] invalid src root handle");
    return 0;
  }
  wchar_t from[kVfsPathCapacity] = {0}, to[kVfsPathCapacity] = {0}, final[kVfsPathCapacity] = {0};
  FdtEntry* entry = Normalise(srcPath, from) ? directory_->FindFdtEntry(&source->root, from, 0) : nullptr;
  if (entry == nullptr || (entry->fields.kind & kEntryKindDirectoryBit)) {
    LogError(L"[vfs][VFileSys] file %s not found", srcPath);
    return 0;
  }
  // The final path depends on what the target path is in its own package, so GetPathType is asked
  // with dstRoot and the normalised path.
  if (!Normalise(dstPath, to) || !BuildCopyTarget(GetPathType(dstRoot, to), from, to, final)) {
    LogError(L"[vfs][VFileSys] create path %s error", to);
    return 0;
  }
  // Onto its own entry (the names equal up to A-Z case): there is nothing to copy.
  if (source == target && directory_->FindFdtEntry(&target->root, final, 0) == entry) return kCopySameEntry;
  return CopyFileData(source, entry, srcPath, target, final);
}

// The checks shared by DelFile and DelTree, including the one for initialisation, which they do
// not repeat. Null means the deletion must not go on.
OpenPackage* CVFileSys::PackageToDeleteIn(u32 root, const wchar_t* path) {
  if (!initialised_) return nullptr;
  if (root == kInvalidHandle || path == nullptr) {
    LogError(L"[vfs][VFileSys] param error!");
    return nullptr;
  }
  OpenPackage* package = FindOpenPackage(root);
  if (package == nullptr) {
    LogError(L"[vfs][VFileSys] root not found");
    return nullptr;
  }
  if (package->mode == kOpenReadOnly) {
    LogError(L"[vfs][VFileSys] no right to del file");
    return nullptr;
  }
  return package;
}

i32 CVFileSys::DelFile(u32 root, const wchar_t* path) {
  OpenPackage* package = PackageToDeleteIn(root, path);
  if (package == nullptr) return 0;
  wchar_t normal[kVfsPathCapacity] = {0};
  FdtEntry* entry = Normalise(path, normal) ? directory_->FindFdtEntry(&package->root, normal, 0) : nullptr;
  if (entry == nullptr) {
    LogError(L"[vfs][VFileSys] del file not exist");
    return 0;
  }
  if (entry->fields.kind & kEntryKindDirectoryBit) {
    LogError(L"[vfs][VFileSys] target is dir");
    return 0;
  }
  // Comes after the checks, so a refused deletion leaves searches running, and before the free,
  // because their records may point at the entry. All searches in this root end, not just those
  // near the file.
  EndSearches(root, false);
  if (!directory_->FreeFdtEntry(package, entry, 1)) {
    LogError(L"[vfs][VFileSys] free fdt error");
    return 0;
  }
  return 1;
}

i32 CVFileSys::DelTree(u32 root, const wchar_t* path) {
  OpenPackage* package = PackageToDeleteIn(root, path);
  if (package == nullptr) return 0;
  wchar_t normal[kVfsPathCapacity] = {0};
  if (!Normalise(path, normal)) {
    LogError(L"[vfs][VFileSys] del dir not exist");
    return 0;
  }
  // An empty path or a lone backslash: the whole tree.
  FdtEntry* entry = nullptr;
  if (normal[0] != 0 && wcscmp(normal, L"\\") != 0) {
    entry = directory_->FindFdtEntry(&package->root, normal, 0);
    // Must return here: a null entry passed to FreeFdtEntry below stands for the whole tree, so a
    // mistyped folder name would otherwise delete everything.
    if (entry == nullptr) {
      LogError(L"[vfs][VFileSys] del dir not exist");
      return 0;
    }
    if (!(entry->fields.kind & kEntryKindDirectoryBit)) {
      LogError(L"[vfs][VFileSys] target is file");
      return 0;
    }
  }
  EndSearches(root, false);
  // The last argument 0 frees a folder with what lies below it, where DelFile passes 1 for a
  // single file.
  if (!directory_->FreeFdtEntry(package, entry, 0)) {
    LogError(L"[vfs][VFileSys] free fdt error");
    return 0;
  }
  return 1;
}

}  // namespace Vorel
