#pragma once
#include "vorel/IFileSys.h"

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "framework/CSWrapper.h"
#include "framework/LogClient.h"
#include "vfs/FileSysHelpers.h"

namespace Vorel {

// The plain-disk file system: folders of the local disk mounted under virtual mount points, and
// working roots for reading, writing, copying, deleting and searching relative to a folder.
class CFileSys : public IFileSys, public TLogHelp<CFileSys, 258> {
 public:
  // With keepReading, a file read gives up between chunks once the value turns 0.
  explicit CFileSys(const volatile LONG* keepReading = nullptr) : keepReading_(keepReading) {}
  ~CFileSys() override;
  CFileSys(const CFileSys&) = delete;
  CFileSys& operator=(const CFileSys&) = delete;

  i32 Init(IHandleAlloc* handles, IFileMapper* mapper, IBufferCache* cache) override;
  void Release() override;
  void SetCaseSense(i32 caseSensitive) override;
  i32 GetCaseSense() override;
  i32 SetCacheSize(i32 maxBytes) override;
  u32 MountRoot(const wchar_t* realPath, const wchar_t* mountPoint) override;
  void UnMountAll() override;
  u32 OpenFile(u32 root, const wchar_t* path, u32 value) override;
  u32 OpenFileByPath(const wchar_t* path) override;
  IBuffer* GetFileBuffer(u32 file) override;
  i32 CloseFile(u32 file) override;
  u32 OpenRoot(const wchar_t* path, u32 mode) override;
  i32 CloseRoot(u32 root) override;
  i32 CopyFile(u32 srcRoot, const wchar_t* srcPath, u32 dstRoot, const wchar_t* dstPath) override;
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
  i32 SetVFSInfo(u32, const u32*) override { return 0; }
  i32 GetVFSInfo(u32, u32*) override { return 0; }
  i32 SetFDTFilter(u32, u8, u8) override { return 0; }
  i32 ReservedVFSCall1(u32, u32, u32, u32, u32) override { return 0; }
  i32 ReservedVFSCall2(u32, u32, u32, u32) override { return 0; }
  i32 RegisterFDTFilter(u8, IRWFilter*) override { return 0; }
  i32 GetPathType(u32 root, const wchar_t* path) override;
  i32 GetFDTEntryCount(u32) override { return -1; }
  u32 GetFileAttributes(const wchar_t* path) override;
  i32 GetFileSizeByPath(const wchar_t* path) override;
  i32 GetFileSize(u32 file) override;
  i32 IsMapperOwner() override { return helpers_.ownsMapper; }
  i32 IsHandleAllocOwner() override { return helpers_.ownsHandles; }

 private:
  struct MountRecord {
    std::wstring realFolder;  // folder form
    std::wstring mountPoint;
    // What the listing mapped, as the text after the mount point: the only paths OpenFile serves.
    std::unordered_set<std::wstring> files;
    u32 order;  // later mounts win, as in the mapper
  };
  struct RootRecord {
    u32 mode;
    std::wstring folder;  // full path, folder form
  };
  struct FindRecord {
    ~FindRecord();
    u32 root;
    std::wstring rootFolder;
    bool recursive;
    HANDLE find = INVALID_HANDLE_VALUE;
    std::wstring base;      // root folder + search path, folder form
    std::wstring relative;  // current folder, relative to base
    std::wstring current;   // full path of the current file
    std::deque<std::wstring> queue;  // folders still to search, relative to base
  };
  // A search may be ended on one thread while another is stepping it.
  typedef std::shared_ptr<FindRecord> FindPtr;
  enum ReadResult { kReadDone, kOpenFailed, kReadFailed, kReadStopped };

  // Disk work, outside the lock.
  ReadResult ReadWholeFile(const wchar_t* path, IBuffer** out) const;
  void MapRealRoot(u32 handle, MountRecord* record);
  static bool IsReparseFolder(const WIN32_FIND_DATAW& entry);
  // Lists folder + "*.*" from the start into record->find; false when it cannot be listed.
  static bool OpenListing(FindRecord* record, WIN32_FIND_DATAW* entry);
  // Walks the open listing (queueing folders) to the next file, moving on through the queue when
  // recursive; false at the end.
  static bool StepToFile(FindRecord* record, WIN32_FIND_DATAW* entry, bool fresh);

  void Lower(std::wstring* text) const;
  // root folder + path in backslash form; false when path would leave the root or does not fit.
  bool RootPath(const std::wstring& folder, const wchar_t* path, std::wstring* out) const;
  bool FindRoot(u32 root, RootRecord* out);
  // The real file of a mounted virtual path, from the latest mount that listed it.
  bool MountedFile(const wchar_t* path, std::wstring* real);
  FindPtr FindSearch(u32 search);

  const volatile LONG* keepReading_;
  CFileSysHelpers helpers_;
  bool initialised_ = false;
  i32 caseSensitive_ = 0;
  u32 mountOrder_ = 0;
  std::unordered_map<u32, std::unique_ptr<MountRecord>> mounts_;
  std::unordered_map<u32, std::unique_ptr<RootRecord>> roots_;
  std::unordered_map<u32, FindPtr> finds_;
  CCSWrapper lock_;
};

}  // namespace Vorel
