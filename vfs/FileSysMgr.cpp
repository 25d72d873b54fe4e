#include "vfs/FileSysMgr.h"

#include <string.h>
#include <wctype.h>

#include "framework/Locker.h"
#include "vfs/PathHelpers.h"
#include "vfs/PreloadQueue.h"
#include "vorel/IBuffer.h"

namespace Vorel {

VOREL_REGISTER_COMPONENT(CFileSysMgr);

namespace {
typedef CLocker<CCSWrapper> Hold;

enum : u32 {
  kIdleWaitMs = 1000,      // the preload thread reads its list at least this often
  kThreadStopWaitMs = 10000,
};

class SharedLoad {
 public:
  explicit SharedLoad(SRWLOCK* lock) : lock_(lock) { AcquireSRWLockShared(lock_); }
  ~SharedLoad() { ReleaseSRWLockShared(lock_); }
  SharedLoad(const SharedLoad&) = delete;
  SharedLoad& operator=(const SharedLoad&) = delete;

 private:
  SRWLOCK* lock_;
};

void LowerCase(wchar_t* text) {
  for (; *text; ++text) *text = static_cast<wchar_t>(towlower(*text));
}

bool Blank(const wchar_t* text) {
  if (text == nullptr) return true;
  for (; *text; ++text) {
    if (*text != L' ' && *text != L'\t') return false;
  }
  return true;
}
}  // namespace

CFileSysMgr::CFileSysMgr() = default;

CFileSysMgr::~CFileSysMgr() { TearDown(); }

i32 CFileSysMgr::Init() {
  Hold hold(lock_);
  if (initialised_) return 1;
  i32 result = 0;
  do {
    if ((alloc_ = CreateHandleAlloc()) == nullptr) break;
    LogInfo(L"[vfs][Init] Create Handle Alloc Sucess");
    if ((plainMapper_ = CreateFileMapper()) == nullptr) break;
    LogInfo(L"[vfs][Init] Create General File Mapper Sucess");
    if ((packageMapper_ = CreateFileMapper()) == nullptr) break;
    LogInfo(L"[vfs][Init] Create VFS File Mapper Sucess");
    if ((plainCache_ = CreateBufferCache(alloc_, plainMapper_, 0, ComponentID)) == nullptr) break;
    LogInfo(L"[vfs][Init] Create General BufferCache Sucess");
    if ((packageCache_ = CreateBufferCache(alloc_, packageMapper_, 0, ComponentID)) == nullptr) break;
    LogInfo(L"[vfs][Init] Create VFS BufferCache Success");
    // Both give up a read once the thread is told to stop: the release waits for no whole file.
    if ((plain_ = CreateFileSys(alloc_, plainMapper_, plainCache_, &running_)) == nullptr) break;
    LogInfo(L"[vfs][Init] Create General FileSys Suceess");
    IFileSys* vfs = CreateVFileSys(alloc_, packageMapper_, packageCache_, ComponentID, &running_);
    if (vfs == nullptr) break;
    if (!RegisterFileSys(vfs, L"vfs")) {
      vfs->Release();
      break;
    }
    LogInfo(L"[vfs][Init] Create VFS FileSys Suceess");
    queue_ = new (std::nothrow) CPreloadQueue();
    if (queue_ == nullptr || !queue_->Created()) break;
    threadExit_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (threadExit_ == nullptr) break;
    // The thread holds the library loaded until its very last instruction: a host that unloads
    // without ending the manager leaves the library in memory rather than the thread in freed code.
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&CFileSysMgr::PreloadThreadProc), &self)) {
      break;
    }
    running_ = 1;
    thread_ = CreateThread(nullptr, 0, &CFileSysMgr::PreloadThreadProc, this, 0, nullptr);
    if (thread_ == nullptr) {
      FreeLibrary(self);
      break;
    }
    LogInfo(L"[vfs][Init] Preload Thread Start Suceess");
    initialised_ = 1;
    LogInfo(L"[vfs][Init] VFS Initialize Suceess");
    result = 1;
  } while (false);
  if (!result) TearDown();
  return result;
}

void CFileSysMgr::Release() {
  LogInfo(L"[vfs][Release] FileSysMgr Released");
  Release(0);
}

// Waits for the thread without a time limit once the usual 10 s have passed: a read gives up
// between blocks once running_ is 0, but a file system a host registered may not, and the
// thread uses everything torn down below. The wait is never under the loader lock: the
// manager ends through a forced release, which hosts make before unloading, and a thread left
// running keeps the library loaded.
void CFileSysMgr::StopThread() {
  if (thread_ == nullptr) return;
  InterlockedExchange(&running_, 0);
  if (queue_ != nullptr) SetEvent(queue_->WorkEvent());
  if (WaitForSingleObject(threadExit_, kThreadStopWaitMs) != WAIT_OBJECT_0) {
    LogError(L"[vfs][Release] Preload Thread Still Running, Waiting");
    WaitForSingleObject(threadExit_, INFINITE);
  }
  // Past the event the thread only drops its reference on the library: once it has, a host that
  // frees the library after this release really unloads it, rather than leaving it loaded a moment
  // longer (a new load would then find the old instance, holding a factory that went meanwhile).
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  thread_ = nullptr;
}

void CFileSysMgr::TearDown() {
  StopThread();
  Hold hold(lock_);
  if (queue_ != nullptr) {
    queue_->Release();
    delete queue_;
    queue_ = nullptr;
  }
  if (threadExit_ != nullptr) CloseHandle(threadExit_);
  threadExit_ = nullptr;
  UnRegisterAllFileSys();
  if (plain_ != nullptr) plain_->Release();
  if (packageCache_ != nullptr) packageCache_->Release();
  if (plainCache_ != nullptr) plainCache_->Release();
  if (packageMapper_ != nullptr) packageMapper_->Release();
  if (plainMapper_ != nullptr) plainMapper_->Release();
  if (alloc_ != nullptr) alloc_->Release();
  plain_ = nullptr;
  packageCache_ = plainCache_ = nullptr;
  packageMapper_ = plainMapper_ = nullptr;
  alloc_ = nullptr;
  handles_.clear();
  initialised_ = 0;
  vfsFirst_ = 1;
  caseSensitive_ = 0;
  running_ = 1;
}

void CFileSysMgr::SetCaseSense(i32 caseSensitive) {
  Hold hold(lock_);
  LogInfo(L"[vfs][SetCaseSense] Set Case Sense : %d", caseSensitive);
  for (IFileSys* fs : searchList_) fs->SetCaseSense(caseSensitive);
  if (plain_ != nullptr) plain_->SetCaseSense(caseSensitive);
  caseSensitive_ = caseSensitive;
}

i32 CFileSysMgr::GetCaseSense() { return caseSensitive_; }

i32 CFileSysMgr::SetCacheSize(i32 plainMaxBytes, i32 packageMaxBytes) {
  Hold hold(lock_);
  if (!initialised_) return 0;
  LogInfo(L"[vfs][SetCacheSize] Set [ %d %d ]", plainMaxBytes, packageMaxBytes);
  plainCache_->SetCacheSize(plainMaxBytes < 0 ? 0 : plainMaxBytes);
  packageCache_->SetCacheSize(packageMaxBytes < 0 ? 0 : packageMaxBytes);
  return 1;
}

void CFileSysMgr::SetVFSFirst(i32 vfsFirst) {
  LogInfo(L"[vfs][SetVFSFirst] Set %d", vfsFirst);
  vfsFirst_ = vfsFirst;
}

i32 CFileSysMgr::RegisterFileSys(IFileSys* fs, const wchar_t* name) {
  if (fs == nullptr || name == nullptr) {
    LogError(L"[vfs][RegisterFileSys] Param Error!");
    return 0;
  }
  Hold hold(lock_);
  names_[name] = fs;
  bool listed = false;
  for (IFileSys* other : searchList_) listed = listed || other == fs;
  if (!listed) searchList_.push_back(fs);
  return 1;
}

i32 CFileSysMgr::UnRegisterFileSys(IFileSys* fs) {
  if (fs == nullptr) {
    LogError(L"[vfs][UnRegisterFileSys] Param Error!");
    return 0;
  }
  Hold hold(lock_);
  for (auto it = names_.begin(); it != names_.end();) it = it->second == fs ? names_.erase(it) : std::next(it);
  for (auto it = searchList_.begin(); it != searchList_.end();) it = *it == fs ? searchList_.erase(it) : it + 1;
  return 1;
}

void CFileSysMgr::UnRegisterAllFileSys() {
  Hold hold(lock_);
  std::vector<IFileSys*> released;
  for (auto& entry : names_) {
    bool seen = false;
    for (IFileSys* fs : released) seen = seen || fs == entry.second;
    if (!seen) released.push_back(entry.second);
  }
  names_.clear();
  searchList_.clear();
  for (IFileSys* fs : released) fs->Release();
}

IFileSys* CFileSysMgr::GetFileSysByHandle(u32 handle) { return Owner(handle); }

IFileSys* CFileSysMgr::GetFileSys(const wchar_t* name) {
  if (name == nullptr) return nullptr;
  Hold hold(lock_);
  auto it = names_.find(name);
  if (it != names_.end()) return it->second;
  size_t n = wcslen(name);
  if (n >= 2 && towlower(name[n - 2]) == L'p' && towlower(name[n - 1]) == L'g') {
    auto vfs = names_.find(L"vfs");
    return vfs != names_.end() ? vfs->second : nullptr;
  }
  return nullptr;
}

void CFileSysMgr::Route_(u32 handle, IFileSys* fs, Kind kind) {
  Hold hold(lock_);
  handles_[handle] = Route{fs, kind};
}

IFileSys* CFileSysMgr::Owner(u32 handle, Kind* kind) {
  Hold hold(lock_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return nullptr;
  if (kind != nullptr) *kind = it->second.kind;
  return it->second.fs;
}

bool CFileSysMgr::VirtualPath(const wchar_t* path, u32 flags, wchar_t* out) {
  if (flags & kOpenRawPath) {
    size_t n = wcslen(path);
    if (n > kVfsPathMaxLength) return false;
    memcpy(out, path, (n + 1) * sizeof(wchar_t));
  } else if (NormalizePath(path, out) < 0) {
    return false;
  }
  if (!caseSensitive_) LowerCase(out);
  return true;
}

std::vector<IFileSys*> CFileSysMgr::LoadOrder() {
  Hold hold(lock_);
  std::vector<IFileSys*> order;
  if (!vfsFirst_ && plain_ != nullptr) order.push_back(plain_);
  order.insert(order.end(), searchList_.begin(), searchList_.end());
  if (vfsFirst_ && plain_ != nullptr) order.push_back(plain_);
  return order;
}

u32 CFileSysMgr::MountRoot(const wchar_t* path, const wchar_t* mountPoint) {
  if (!initialised_) return kInvalidHandle;
  if (Blank(path) || Blank(mountPoint)) {
    LogError(L"[vfs][MountRoot] Param Error!");
    return kInvalidHandle;
  }
  wchar_t full[kVfsPathCapacity] = L"", point[kVfsPathCapacity] = L"";
  DWORD n = GetFullPathNameW(path, kVfsPathCapacity, full, nullptr);
  if (n == 0 || n >= kVfsPathCapacity || NormalizeMountPoint(mountPoint, point) < 0) return kInvalidHandle;
  if (!caseSensitive_) {
    LowerCase(full);
    LowerCase(point);
  }
  DropTrailingSeparator(full);
  IFileSys* fs = nullptr;
  u32 handle = kInvalidHandle;
  switch (GetPathKind(full)) {
    case kPathFolder:
      if (ToDirPath(full) < 0) break;
      LogInfo(L"[vfs][MountRoot] Mount General Path \"%s\" to \"%s\"", full, point);
      fs = plain_;
      handle = fs->MountRoot(full, point);
      break;
    case kPathFile: {
      ToBackslashPath(full);
      wchar_t ext[kVfsPathCapacity] = L"";
      GetPathExtension(full, ext);
      fs = GetFileSys(ext);
      if (fs == nullptr) {
        LogError(L"[vfs][MountRoot] %s File Not Supported", ext);
        break;
      }
      LogInfo(L"[vfs][MountRoot] Mount VFS File \"%s\" to \"%s\"", full, point);
      handle = fs->MountRoot(full, point);
      break;
    }
    default:
      LogError(L"[vfs][MountRoot] File %s Not Exist", full);
      break;
  }
  if (handle != kInvalidHandle) {
    Route_(handle, fs, kMount);
    LogInfo(L"[vfs][MountRoot] Mount Success");
  } else {
    LogError(L"[vfs][MountRoot] Mount Failed");
  }
  return handle;
}

// Opened files die with the caches here, and so do the handles the preload thread holds: a later
// open must not take a number that now names another file.
void CFileSysMgr::UnMountAll() {
  if (!initialised_) return;
  AcquireSRWLockExclusive(&unmount_);
  {
    Hold hold(lock_);
    LogInfo(L"[vfs][UnMountAll] Unmount All");
    for (IFileSys* fs : searchList_) fs->UnMountAll();
    plain_->UnMountAll();
    for (auto it = handles_.begin(); it != handles_.end();) {
      bool gone = it->second.kind == kMount || it->second.kind == kFile;
      it = gone ? handles_.erase(it) : std::next(it);
    }
    queue_->DropLoaded();
  }
  ReleaseSRWLockExclusive(&unmount_);
}

u32 CFileSysMgr::LoadFile(const wchar_t* path) {
  if (!initialised_ || path == nullptr) return kInvalidHandle;
  SharedLoad load(&unmount_);
  return LoadShared(path);
}

u32 CFileSysMgr::LoadShared(const wchar_t* path) {
  LogInfo(L"[vfs][LoadFile] Start To Load : \"%s\"", path);
  u32 handle = kInvalidHandle;
  for (IFileSys* fs : LoadOrder()) {
    handle = fs->OpenFileByPath(path);
    if (handle != kInvalidHandle) {
      Route_(handle, fs, kFile);
      break;
    }
  }
  LogInfo(L"[vfs][LoadFile] Load Finished : \"%s\" hfile = %d", path, handle);
  return handle;
}

u32 CFileSysMgr::OpenFile(const wchar_t* path, u32 flags) {
  if (!initialised_) return kInvalidHandle;
  if (path == nullptr) {
    LogError(L"[vfs][OpenFile] Param Error!");
    return kInvalidHandle;
  }
  wchar_t vpath[kVfsPathCapacity];
  u32 handle = kInvalidHandle;
  if (VirtualPath(path, flags, vpath)) {
    i32 state = queue_->GetState(vpath);
    LogInfo(L"[vfs][OpenFile] Open \"%s\" State : %d", vpath, state);
    if (state == kPreloadQueued && !queue_->Remove(vpath)) state = queue_->GetState(vpath);
    if (state == kPreloadQueued) state = kPreloadNotQueued;  // taken out of the queue: ours to load
    if (state == kPreloadLoading) WaitForSingleObject(queue_->LoadedEvent(), INFINITE);
    // Another opener may have taken the thread's handle first: then the file is opened anew.
    if (state != kPreloadNotQueued) handle = queue_->TakeHandle(vpath);
    if (handle == kInvalidHandle) handle = LoadFile(vpath);
    LogInfo(L"[vfs][OpenFile] Succeed : \"%s\" hfile = %d", vpath, handle);
  } else {
    LogInfo(L"[vfs][OpenFile] Succeed : \"%s\" hfile = %d", path, handle);
  }
  return handle;
}

i32 CFileSysMgr::PreloadFile(const wchar_t* path, u32 flags) {
  if (!initialised_ || path == nullptr) return 0;
  wchar_t vpath[kVfsPathCapacity];
  if (VirtualPath(path, flags, vpath) && FindRoot(vpath, nullptr) != kFoundNowhere) {
    queue_->Push(vpath);
    LogInfo(L"[vfs][PreloadFile] Preload : \"%s\"", vpath);
    return 1;
  }
  LogInfo(L"[vfs][PreloadFile] File Not Exist : \"%s\"", path);
  return 0;
}

i32 CFileSysMgr::FindRoot(const wchar_t* path, u32* root) {
  if (root != nullptr) *root = kInvalidHandle;
  if (!initialised_ || path == nullptr) return kFoundNowhere;
  u32 value = 0;
  u32 found = packageMapper_->GetMap(path, &value);
  i32 where = kFoundInPackage;
  if (found == kInvalidHandle) {
    found = plainMapper_->GetMap(path, &value);
    where = kFoundInFolder;
  }
  if (found == kInvalidHandle) return kFoundNowhere;
  if (root != nullptr) *root = found;
  return where;
}

DWORD WINAPI CFileSysMgr::PreloadThreadProc(void* manager) {
  CFileSysMgr* self = static_cast<CFileSysMgr*>(manager);
  ResetEvent(self->threadExit_);
  self->RunPreloads();
  HMODULE library = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&CFileSysMgr::PreloadThreadProc), &library);
  SetEvent(self->threadExit_);
  // Nothing of the manager is touched after the event; the library's reference goes with the thread.
  FreeLibraryAndExitThread(library, 0);
  return 0;
}

void CFileSysMgr::RunPreloads() {
  while (running_) {
    const wchar_t* next = queue_->PopNext();
    if (next == nullptr) {
      WaitForSingleObject(queue_->WorkEvent(), kIdleWaitMs);
      ResetEvent(queue_->WorkEvent());
      continue;
    }
    std::wstring path = next;
    {
      // The load, its entry in the loaded table and the closing of what it replaced are one step
      // for UnMountAll: no handle of an emptied cache is entered or closed.
      SharedLoad load(&unmount_);
      std::vector<u32> toClose;
      u32 loaded = LoadShared(path.c_str());
      if (loaded == kInvalidHandle && !running_) LogInfo(L"[vfs][Release] Preload Given Up : \"%s\"", path.c_str());
      // A path loaded twice gives its earlier reference back while the path still shows as
      // loading: an opener takes the file only after that, and its own closes then close it.
      u32 earlier = loaded != kInvalidHandle ? queue_->TakeHandle(path.c_str()) : kInvalidHandle;
      if (earlier != kInvalidHandle) CloseFile(earlier);
      queue_->SetLoaded(loaded, &toClose);
      SetEvent(queue_->LoadedEvent());
      for (u32 handle : toClose) CloseFile(handle);
    }
  }
}

}  // namespace Vorel
