// The plain-disk file system: helpers, mounts, opened files and the mounted-path queries.
#include "vfs/FileSys.h"

#include <limits.h>
#include <wchar.h>

#include <new>

#include "framework/Locker.h"
#include "vfs/PathHelpers.h"
#include "vfs/VfsLogSink.h"
#include "vorel/IBuffer.h"
#include "vorel/IBufferCache.h"
#include "vorel/IFileMapper.h"
#include "vorel/IHandleAlloc.h"

namespace Vorel {

namespace {
typedef CLocker<CCSWrapper> Hold;
enum : u32 { kFileSysOwnerId = 258 };
// Largest piece handed to one read call.
enum : DWORD { kReadChunk = 16u << 20 };

// "C:\x", "C:/x" and "\\server\x" pass; "C:x" and "\x" do not, as they depend on the current drive
// or folder.
bool IsAbsoluteDiskPath(const wchar_t* path) {
  return (path[0] != 0 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
         (path[0] == L'\\' && path[1] == L'\\');
}
}  // namespace

CFileSys::~CFileSys() {
  // Without a successful Init there are no handles to free, and a failed one has already released
  // its helpers.
  if (!initialised_) return;
  UnMountAll();
  {
    Hold hold(lock_);
    // Root and search handles go back before the helpers are released, because that release may
    // destroy the allocator they came from.
    for (auto& root : roots_) helpers_.handles->FreeHandle(root.first);
    roots_.clear();
    for (auto& search : finds_) helpers_.handles->FreeHandle(search.first);
    finds_.clear();
  }
  helpers_.Release();
}

i32 CFileSys::Init(IHandleAlloc* handles, IFileMapper* mapper, IBufferCache* cache) {
  static const CFileSysHelpers::Lines kLines = {L"[vfs]_FileSys Create handle Error!",
                                                L"[vfs]_FileSys Create FileMapper Error!",
                                                L"[vfs]_FileSys Create BufferCache Error!"};
  // The initialised_ test comes first, so a second Init fails without overwriting the helpers in
  // use.
  if (initialised_ || !helpers_.Init(handles, mapper, cache, kFileSysOwnerId, kLines)) return 0;
  initialised_ = true;
  return 1;
}

void CFileSys::Release() { delete this; }

// Names a mount has already listed keep the case they were mapped with.
void CFileSys::SetCaseSense(i32 caseSensitive) {
  Hold hold(lock_);
  caseSensitive_ = caseSensitive;
}

i32 CFileSys::GetCaseSense() { return caseSensitive_; }

i32 CFileSys::SetCacheSize(i32 maxBytes) {
  if (!initialised_) return 0;
  return helpers_.cache->SetCacheSize(maxBytes);
}

void CFileSys::Lower(std::wstring* text) const {
  if (!caseSensitive_ && !text->empty()) CharLowerBuffW(&(*text)[0], static_cast<DWORD>(text->size()));
}

bool CFileSys::IsReparseFolder(const WIN32_FIND_DATAW& entry) {
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

u32 CFileSys::MountRoot(const wchar_t* realPath, const wchar_t* mountPoint) {
  if (!initialised_ || realPath == nullptr || mountPoint == nullptr) {
    LogError(L"[vfs][CFileSys::MountRoot] Param Error!");
    return kInvalidHandle;
  }
  // The closing backslash lets relative names be appended directly: "C:\data" becomes "C:\data\".
  std::wstring folder = realPath;
  if (folder.empty() || folder.back() != L'\\') folder += L'\\';
  {
    Hold hold(lock_);
    for (const auto& mount : mounts_) {
      // Mounting the same folder at the same point again, ignoring case, returns the first handle
      // without a new listing.
      if (_wcsicmp(mount.second->realFolder.c_str(), folder.c_str()) == 0 &&
          _wcsicmp(mount.second->mountPoint.c_str(), mountPoint) == 0) {
        LogInfo(L"[vfs] Same Mount");
        return mount.first;
      }
    }
  }
  std::unique_ptr<MountRecord> record(new (std::nothrow) MountRecord());
  if (!record) {
    LogError(L"[vfs][CFileSys::MountRoot] Memory Not Enough");
    return kInvalidHandle;
  }
  record->realFolder = folder;
  record->mountPoint = mountPoint;
  u32 handle = helpers_.handles->AllocHandle();
  // The listing is disk work and runs without the lock; OpenFile rejects the handle until the
  // record is in mounts_.
  MapRealRoot(handle, record.get());
  Hold hold(lock_);
  record->order = ++mountOrder_;
  mounts_[handle] = std::move(record);
  return handle;
}

// Breadth first, listed once: files added later are not found through the mount.
void CFileSys::MapRealRoot(u32 handle, MountRecord* record) {
  // The empty string stands for the mounted folder itself. Later items are sub-folders with a
  // closing backslash, so "maps\" under "C:\data\" gives the pattern "C:\data\maps\*".
  std::deque<std::wstring> folders(1, std::wstring());
  while (!folders.empty()) {
    std::wstring relative = std::move(folders.front());
    folders.pop_front();
    std::wstring pattern = record->realFolder + relative + L"*";
    if (pattern.size() > kVfsPathMaxLength) continue;
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) continue;
    do {
      // Drops "." and "..", which would send the walk round in circles, and with them every file
      // or folder whose name starts with a dot.
      if (entry.cFileName[0] == L'.') continue;
      std::wstring name = relative + entry.cFileName;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        // A link may lead out of the folder, or back into it.
        if (!IsReparseFolder(entry)) folders.push_back(name + L'\\');
        continue;
      }
      // Folders and file name are lowered together, but the mount point is not. Without case
      // sensitivity, "Maps\A.TXT" mounted at "Data\" is mapped as "Data\maps\a.txt", and lookups
      // must spell it that way.
      Lower(&name);
      std::wstring key = record->mountPoint + name;
      // The virtual path and the real one differ in length, so both have to fit.
      if (key.size() > kVfsPathMaxLength || record->realFolder.size() + name.size() > kVfsPathMaxLength) continue;
      if (helpers_.mapper->MapFile(key.c_str(), handle, 0)) record->files.insert(name);
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
  }
}

void CFileSys::UnMountAll() {
  if (!initialised_) return;
  Hold hold(lock_);
  // OpenFile checks the mount and adds to the cache under this same lock, so no file can slip in
  // between emptying the cache and dropping the mounts.
  helpers_.cache->Clear();
  for (const auto& mount : mounts_) helpers_.handles->FreeHandle(mount.first);
  mounts_.clear();
  // The entries would name freed handles, which a later mount or cached file may be given.
  helpers_.mapper->Clear();
}

// On kReadDone *out holds a buffer the caller must release or hand on; on any other result it
// stays null.
CFileSys::ReadResult CFileSys::ReadWholeFile(const wchar_t* path, IBuffer** out) const {
  *out = nullptr;
  HANDLE file = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kOpenFailed;
  // Stands for every failure after the open: no size, a file too large, no buffer or a short read.
  ReadResult result = kReadFailed;
  LARGE_INTEGER size;
  IBuffer* buffer = nullptr;
  // Buffer lengths are i32, so a file above INT_MAX bytes is refused before the cast could cut its
  // size.
  if (::GetFileSizeEx(file, &size) && size.QuadPart <= INT_MAX) {
    buffer = CreateBuffer(static_cast<i32>(size.QuadPart), kFileSysOwnerId);
  }
  if (buffer != nullptr) {
    u32 total = static_cast<u32>(buffer->GetLength()), done = 0;
    u8* data = buffer->GetData();
    // A buffer of length 0 skips the loop and counts as done, even when a stop has been asked for.
    while (done < total) {
      if (keepReading_ != nullptr && *keepReading_ == 0) {
        result = kReadStopped;
        break;
      }
      // A 40 MB file is read in pieces of 16, 16 and 8 MB, with the stop flag looked at before
      // each one.
      DWORD want = total - done < kReadChunk ? total - done : kReadChunk, got = 0;
      // A successful read of 0 bytes means the file ended early, for instance because it shrank;
      // without this test the loop would never finish.
      if (!::ReadFile(file, data + done, want, &got, nullptr) || got == 0) break;
      done += got;
    }
    if (done == total) {
      result = kReadDone;
      *out = buffer;
    } else {
      buffer->Release();
    }
  }
  ::CloseHandle(file);
  return result;
}

// Returns a handle to a cached buffer, not to an open disk file. The cache is tried first;
// otherwise the path is checked against its mount under the lock, the file is read without the
// lock, and the mount is checked again before the buffer is added.
u32 CFileSys::OpenFile(u32 root, const wchar_t* path, u32 value) {
  if (!initialised_ || root == kInvalidHandle || path == nullptr) {
    LogError(L"[vfs][CFileSys::OpenFile] Param Error!");
    return kInvalidHandle;
  }
  u32 cached = helpers_.TakeCached(path, &root, &value);
  if (cached != kInvalidHandle) return cached;
  // TakeCached may have changed root and value: the path is no longer mapped, or its cached file
  // kept vanishing.
  if (root == kInvalidHandle) {
    LogError(L"[vfs][CFileSys::OpenFile] File [%s] Not Exist!", path);
    return kInvalidHandle;
  }
  std::wstring real;
  u32 order = 0;
  {
    Hold hold(lock_);
    auto found = mounts_.find(root);
    if (found == mounts_.end()) {
      LogError(L"[vfs][CFileSys::OpenFile] Root Not Exist");
      return kInvalidHandle;
    }
    const MountRecord& mount = *found->second;
    size_t prefix = mount.mountPoint.size();
    // The prefix must match before path + prefix is used, or the offset could lie beyond the end
    // of a shorter path. The match is case sensitive.
    if (wcsncmp(path, mount.mountPoint.c_str(), prefix) != 0 || mount.files.count(path + prefix) == 0) {
      LogError(L"[vfs][CFileSys::OpenFile] File [%s] Not Exist!", path);
      return kInvalidHandle;
    }
    // With "C:\game\" mounted at "data\", the path "data\maps\a.txt" becomes "C:\game\maps\a.txt".
    real = mount.realFolder + (path + prefix);
    order = mount.order;
  }
  IBuffer* buffer = nullptr;
  ReadResult read = ReadWholeFile(real.c_str(), &buffer);
  if (read == kOpenFailed) {
    LogError(L"[vfs][CFileSys::OpenFileIndirect] Open File %s Faied", real.c_str());
    return kInvalidHandle;
  }
  if (read == kReadFailed) {
    LogError(L"[vfs][CFileSys::OpenFileIndirect] File %s Read Error", real.c_str());
    return kInvalidHandle;
  }
  // A stop on request is not logged as an error.
  if (read == kReadStopped) return kInvalidHandle;
  // An unmount during the read has emptied the cache: the file must not enter it afterwards.
  Hold hold(lock_);
  auto found = mounts_.find(root);
  // The handle alone proves nothing: it may have been freed and given to a new mount during the
  // read. The order number tells the two apart.
  if (found == mounts_.end() || found->second->order != order) {
    buffer->Release();
    LogError(L"[vfs][CFileSys::OpenFile] Root Not Exist");
    return kInvalidHandle;
  }
  u32 file = helpers_.cache->Add(path, root, value, buffer);
  // The buffer is still this method's to release when the cache did not take it.
  if (file == kInvalidHandle) buffer->Release();
  return file;
}

// The mapper may name the cache instead of a mount; value is then the cached file's handle, and
// OpenFile handles both cases.
u32 CFileSys::OpenFileByPath(const wchar_t* path) {
  if (!initialised_ || path == nullptr) return kInvalidHandle;
  u32 value = 0;
  u32 root = helpers_.mapper->GetMap(path, &value);
  if (root == kInvalidHandle) return kInvalidHandle;
  return OpenFile(root, path, value);
}

IBuffer* CFileSys::GetFileBuffer(u32 file) {
  if (!initialised_ || file == kInvalidHandle) return nullptr;
  return helpers_.cache->GetBuffer(file);
}

// Returns 0 when the cache reports no count above zero. A count still above zero gives -1, the
// same as an invalid handle.
i32 CFileSys::CloseFile(u32 file) {
  if (!initialised_ || file == kInvalidHandle) return -1;
  return helpers_.cache->DecRefCount(file) > 0 ? -1 : 0;
}

bool CFileSys::MountedFile(const wchar_t* path, std::wstring* real) {
  Hold hold(lock_);
  const MountRecord* best = nullptr;
  for (const auto& mount : mounts_) {
    const MountRecord& m = *mount.second;
    size_t prefix = m.mountPoint.size();
    // The map has no useful order, so every mount is looked at and the highest order wins: if
    // mounts 1 and 3 both list the path, 3 is chosen whichever comes up first.
    if (best != nullptr && best->order > m.order) continue;
    if (wcsncmp(path, m.mountPoint.c_str(), prefix) == 0 && m.files.count(path + prefix) != 0) best = &m;
  }
  if (best == nullptr) return false;
  *real = best->realFolder + (path + best->mountPoint.size());
  return true;
}

// Mounted paths are answered from the file they were listed from; disk paths as the disk has them.
u32 CFileSys::GetFileAttributes(const wchar_t* path) {
  if (!initialised_ || path == nullptr) return INVALID_FILE_ATTRIBUTES;
  std::wstring real;
  if (MountedFile(path, &real)) return ::GetFileAttributesW(real.c_str());
  if (IsAbsoluteDiskPath(path)) return ::GetFileAttributesW(path);
  return INVALID_FILE_ATTRIBUTES;
}

// Answers from the cached buffer when there is one, otherwise from the disk without opening the
// file. The result is -1 for a path no mount lists.
i32 CFileSys::GetFileSizeByPath(const wchar_t* path) {
  if (!initialised_ || path == nullptr) return -1;
  std::wstring real;
  if (!MountedFile(path, &real)) return -1;
  u32 value = 0;
  // When the mapper names the cache as root, value is a file handle. A negative size means that
  // file has gone from the cache since, and the disk is asked instead.
  if (helpers_.mapper->GetMap(path, &value) == helpers_.cache->GetId()) {
    i32 size = GetFileSize(value);
    if (size >= 0) return size;
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(real.c_str(), GetFileExInfoStandard, &data)) return -1;
  // The size must fit i32: a nonzero high half means 4 GB or more, and the low half test catches 2
  // GB up to that.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || data.nFileSizeHigh != 0 || data.nFileSizeLow > INT_MAX) {
    return -1;
  }
  return static_cast<i32>(data.nFileSizeLow);
}

i32 CFileSys::GetFileSize(u32 file) {
  IBuffer* buffer = GetFileBuffer(file);
  return buffer == nullptr ? -1 : buffer->GetLength();
}

// Returns null on failure. The keepReading pointer itself is stored, so the flag must outlive the
// file system.
IFileSys* CreateFileSys(IHandleAlloc* handles, IFileMapper* mapper, IBufferCache* cache,
                        const volatile LONG* keepReading) {
  CFileSys* fileSys = new (std::nothrow) CFileSys(keepReading);
  if (fileSys == nullptr) {
    VfsLogSink(L"[vfs] CreateFileSys: no memory");
    return nullptr;
  }
  if (!fileSys->Init(handles, mapper, cache)) {
    VfsLogSink(L"[vfs] CreateFileSys: Init failed");
    // Init has not set initialised_, so the destructor returns at once and the object is simply
    // deleted.
    fileSys->Release();
    return nullptr;
  }
  return fileSys;
}

}  // namespace Vorel
