#pragma once
#include "vorel/IFileSys.h"

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "framework/CSWrapper.h"
#include "framework/LogClient.h"
#include "vfs/FileSysHelpers.h"
#include "vfs/PackageBlocks.h"
#include "vfs/PackageDirectory.h"
#include "vfs/PackageRoot.h"

namespace Vorel {

// The package file system: ".vfs" packages mounted read-only under virtual mount points, and
// packages opened as working roots whose files are read, written, copied, deleted and searched.
class CVFileSys : public IFileSys, public TLogHelp<CVFileSys, kVFileSysLogId> {
 public:
  explicit CVFileSys(u32 ownerId, const volatile LONG* keepReading = nullptr)
      : ownerId_(ownerId), keepReading_(keepReading) {}
  ~CVFileSys() override;
  CVFileSys(const CVFileSys&) = delete;
  CVFileSys& operator=(const CVFileSys&) = delete;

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
  i32 SetVFSInfo(u32 root, const u32* values) override;
  i32 GetVFSInfo(u32 root, u32* values) override;
  i32 SetFDTFilter(u32 root, u8 filterId, u8 keyId) override;
  i32 ReservedVFSCall1(u32, u32, u32, u32, u32) override { return 0; }
  i32 ReservedVFSCall2(u32, u32, u32, u32) override { return 0; }
  i32 RegisterFDTFilter(u8 filterId, IRWFilter* filter) override;
  i32 GetPathType(u32 root, const wchar_t* path) override;
  i32 GetFDTEntryCount(u32 handle) override;
  u32 GetFileAttributes(const wchar_t* path) override;
  i32 GetFileSizeByPath(const wchar_t* path) override;
  i32 GetFileSize(u32 file) override;
  i32 IsMapperOwner() override { return helpers_.ownsMapper; }
  i32 IsHandleAllocOwner() override { return helpers_.ownsHandles; }

 private:
  struct MappedFile {
    FdtEntry* entry;
    std::wstring path;  // the key it was mapped under
  };
  struct PackageMount {
    OpenPackage package;  // read-only
    std::wstring mountPoint;
    // Mapper value v names files[v - 1]: a value is checked against its mount, never followed.
    std::vector<MappedFile> files;
  };
  // A mounted file is read without the manager's lock while an unmount may run.
  typedef std::shared_ptr<PackageMount> MountPtr;
  struct PendingDir {
    std::wstring prefix;
    FdtEntry* dir;
  };
  struct PackageFindRecord {
    u32 root;
    FdtEntry* next = nullptr;
    std::wstring startPath, fullName, prefix;
    std::deque<PendingDir> pending;
    bool recursive;
    // The tree it points into changed under it (a deletion, a close, an unmount): it has ended.
    bool ended = false;
  };

  void Lower(std::wstring* text) const;
  i32 MapVRoot(u32 handle, PackageMount* mount);
  OpenPackage* FindOpenPackage(u32 root);
  // The writable open package a deletion works in; null, with its line, when refused.
  OpenPackage* PackageToDeleteIn(u32 root, const wchar_t* path);
  // The search's record, null when there is none (-1 also logs).
  PackageFindRecord* FindSearch(u32 search);
  // A mount's or an open package's tree, with the mount point (empty for an open package).
  PackageRoot* GetPackageRoot(u32 handle, std::wstring* mountPoint);
  i32 CloseRootIndirect(OpenPackage* package);
  i32 CopyFileData(OpenPackage* source, FdtEntry* sourceEntry, const wchar_t* sourcePath, OpenPackage* target,
                   const wchar_t* targetPath);
  // Writes data as the entry's new chain. The committed chain is never rewritten in place: it is
  // given back (at the next commit) only once the new one is written, so a process that ends
  // before its CloseRoot leaves every file as last committed. A failed write changes nothing.
  i32 ReplaceFileData(OpenPackage* package, FdtEntry* entry, IBuffer* data, bool raw);
  void EndSearches(u32 root, bool everyMount);
  // Removes what a failed write made (made: its first new entry; entry: the file).
  void TakeBack(OpenPackage* package, FdtEntry* made, FdtEntry* entry);
  bool Scan(PackageFindRecord* record, FdtEntry* cur, std::wstring prefix);
  static u32 EntryAttributes(const FdtEntry* entry);

  u32 ownerId_;
  const volatile LONG* keepReading_;
  std::unordered_map<u32, MountPtr> mounts_;
  std::unordered_map<u32, std::unique_ptr<OpenPackage>> packages_;
  std::unordered_map<u32, std::unique_ptr<PackageFindRecord>> finds_;
  CFileSysHelpers helpers_;
  IRWFilter* tableFilters_[CPackageDirectory::kFilterIdCount] = {};
  IRWFilter* zlib_ = nullptr;
  IRWFilter* lzma_ = nullptr;
  IRWFilter* coder_ = nullptr;
  std::unique_ptr<CPackageBlocks> blocks_;
  std::unique_ptr<CPackageDirectory> directory_;
  bool initialised_ = false;
  i32 caseSensitive_ = 0;
  CCSWrapper lock_;
};

}  // namespace Vorel
