#pragma once
#include "vorel/IFileSysMgr.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/CSWrapper.h"
#include "framework/ComponentImpl.h"
#include "framework/LogClient.h"
#include "vorel/IBufferCache.h"
#include "vorel/IFileMapper.h"
#include "vorel/IHandleAlloc.h"

namespace Vorel {

class CPreloadQueue;

// The file system manager: builds the shared helpers, owns the plain-disk file system, registers
// the package one as "vfs", and routes every handle it hands out to the file system that made it.
class CFileSysMgr : public TComponentImpl<IFileSysMgr, CFileSysMgr, 260, 1, 1>,
                    public TLogHelp<CFileSysMgr, 260> {
 public:
  using TComponentImpl::Release;

  CFileSysMgr();
  ~CFileSysMgr() override;

  i32 Init() override;
  void Release() override;
  void SetCaseSense(i32 caseSensitive) override;
  i32 GetCaseSense() override;
  i32 SetCacheSize(i32 plainMaxBytes, i32 packageMaxBytes) override;
  void SetVFSFirst(i32 vfsFirst) override;
  u32 MountRoot(const wchar_t* path, const wchar_t* mountPoint) override;
  void UnMountAll() override;
  u32 OpenFile(const wchar_t* path, u32 flags) override;
  IBuffer* GetFileBuffer(u32 file) override;
  i32 CloseFile(u32 file) override;
  i32 PreloadFile(const wchar_t* path, u32 flags) override;
  u32 OpenRoot(const wchar_t* path, u32 mode) override;
  i32 CloseRoot(u32 root) override;
  i32 CopyFile(u32 srcRoot, const wchar_t* srcPath, u32 dstRoot, const wchar_t* dstPath) override;
  i32 MoveFile(u32 srcRoot, const wchar_t* srcPath, u32 dstRoot, const wchar_t* dstPath) override;
  IBuffer* ReadFile(u32 root, const wchar_t* path) override;
  i32 WriteFile(u32 root, const wchar_t* path, IBuffer* data) override;
  i32 DelFile(u32 root, const wchar_t* path) override;
  i32 DelTree(u32 root, const wchar_t* path) override;
  u32 FindFirstFile(u32 root, const wchar_t* path, i32 recursive) override;
  i32 FindNextFile(u32 search) override;
  i32 FindClose(u32 search) override;
  u32 GetFindRoot(u32 search) override;
  const wchar_t* GetFindPathName(u32 search) override;
  const wchar_t* GetRelativeFindPathName(u32 search) override;
  i32 SetVFSInfo(u32 root, const u32* values) override;
  i32 GetVFSInfo(u32 root, u32* values) override;
  i32 SetFDTFilter(u32 root, u8 filterId, u8 keyId) override;
  i32 ReservedVFSCall1(u32 a, u32 b, u32 c, u32 d, u32 e) override;
  i32 ReservedVFSCall2(u32 a, u32 b, u32 c, u32 d) override;
  i32 FindRoot(const wchar_t* path, u32* root) override;
  i32 GetFDTEntryCount(u32 handle) override;
  u32 GetFileAttributes(const wchar_t* path) override;
  i32 GetFileSizeByPath(const wchar_t* path) override;
  i32 GetFileSize(u32 file) override;
  void ComponentFinalize() override {}

  // The class's own operations, after the registry-path operation.
  virtual i32 RegisterFileSys(IFileSys* fs, const wchar_t* name);
  virtual i32 UnRegisterFileSys(IFileSys* fs);
  virtual void UnRegisterAllFileSys();
  virtual IFileSys* GetFileSysByHandle(u32 handle);
  virtual IFileSys* GetFileSys(const wchar_t* name);
  // Opens a normalised virtual path in the first file system that has it, without the queue.
  virtual u32 LoadFile(const wchar_t* path);

  static DWORD WINAPI PreloadThreadProc(void* manager);

 private:
  // What a routed handle names: CloseFile acts on files only, UnMountAll forgets mounts and files.
  enum Kind : u8 { kMount, kRoot, kSearch, kFile };
  struct Route {
    IFileSys* fs;
    Kind kind;
    i32 opens;  // files: the references handed out through this manager
  };

  void Route_(u32 handle, IFileSys* fs, Kind kind);
  IFileSys* Owner(u32 handle, Kind* kind = nullptr);
  template <class R, class Line, class Call>
  R Forward(const wchar_t* operation, bool argumentsOk, u32 handle, R failure, Line line, Call call);
  // Normalised (unless raw) and lower-cased (unless case-sensitive) into out; false for a path
  // that does not fit, which then names no file at all.
  bool VirtualPath(const wchar_t* path, u32 flags, wchar_t* out);
  std::vector<IFileSys*> LoadOrder();
  // LoadFile with the unmount lock already shared.
  u32 LoadShared(const wchar_t* path);
  bool IsPackageFile(const wchar_t* path);
  void RunPreloads();
  void StopThread();
  void TearDown();

  IFileSys* plain_ = nullptr;
  std::vector<IFileSys*> searchList_;
  std::unordered_map<std::wstring, IFileSys*> names_;
  std::unordered_map<u32, Route> handles_;
  IHandleAlloc* alloc_ = nullptr;
  IFileMapper* packageMapper_ = nullptr;
  IFileMapper* plainMapper_ = nullptr;
  IBufferCache* packageCache_ = nullptr;
  IBufferCache* plainCache_ = nullptr;
  i32 initialised_ = 0;
  i32 vfsFirst_ = 1;
  i32 caseSensitive_ = 0;
  CCSWrapper lock_;
  // Shared by every load (a file opened and entered in the tables), exclusive for UnMountAll, so
  // no handle of an emptied cache is entered after the tables were cleared. Taken before lock_.
  SRWLOCK unmount_ = SRWLOCK_INIT;
  CPreloadQueue* queue_ = nullptr;
  volatile LONG running_ = 1;
  HANDLE threadExit_ = nullptr;
  HANDLE thread_ = nullptr;
};

}  // namespace Vorel
