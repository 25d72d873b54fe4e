#pragma once
// The platform header first: several operation names are also its macros, and every user must see
// them spelled the same way.
#include <windows.h>

#include "vorel/IHandleAlloc.h"  // kInvalidHandle
#include "vorel/Types.h"

namespace Vorel {

struct IBuffer;
struct IBufferCache;
struct IFileMapper;
struct IRWFilter;

// Root modes of OpenRoot.
enum : u32 {
  kRootReadOnly = 0,
  kRootReadWrite = 1,  // an existing place
  kRootCreate = 2,     // created when missing
  kRootCreateNew = 3,  // created anew
};

// CopyFile of a package entry onto itself: nothing changes, and a move must not delete the
// source afterwards (a move deletes only after a result of exactly 1).
enum : i32 { kCopySameEntry = 2 };

// A file system of the virtual file system: mounts a storage place under a virtual mount point,
// opens its files as cached buffers, and works on paths relative to an opened root. Handles come
// from the allocator given to Init; 0xFFFFFFFF is the invalid handle. Not a component: created by
// its creation function, destroyed by Release.
struct IFileSys {
  virtual i32 Init(IHandleAlloc* handles, IFileMapper* mapper, IBufferCache* cache) = 0;  // 0
  virtual void Release() = 0;                                                              // 1
  virtual void SetCaseSense(i32 caseSensitive) = 0;                                        // 2
  virtual i32 GetCaseSense() = 0;                                                          // 3
  virtual i32 SetCacheSize(i32 maxBytes) = 0;                                              // 4
  virtual u32 MountRoot(const wchar_t* realPath, const wchar_t* mountPoint) = 0;           // 5
  // Also forgets what the file mapper held for the mounts and the cache: the mapper given to Init
  // belongs to this file system and its cache alone.
  virtual void UnMountAll() = 0;                                               // 6
  virtual u32 OpenFile(u32 root, const wchar_t* path, u32 value) = 0;          // 7
  virtual u32 OpenFileByPath(const wchar_t* path) = 0;                         // 8
  virtual IBuffer* GetFileBuffer(u32 file) = 0;                                // 9: owned by the cache
  virtual i32 CloseFile(u32 file) = 0;                                         // 10: 0 when no reference is left
  virtual u32 OpenRoot(const wchar_t* path, u32 mode) = 0;                     // 11
  virtual i32 CloseRoot(u32 root) = 0;                                         // 12
  virtual i32 CopyFile(u32 srcRoot, const wchar_t* srcPath, u32 dstRoot, const wchar_t* dstPath) = 0;  // 13
  virtual IBuffer* ReadFile(u32 root, const wchar_t* path) = 0;                // 14: the caller releases it
  virtual i32 WriteFile(u32 root, const wchar_t* path, IBuffer* data) = 0;     // 15
  virtual i32 DelFile(u32 root, const wchar_t* path) = 0;                      // 16
  virtual i32 DelTree(u32 root, const wchar_t* path) = 0;                      // 17
  virtual u32 FindFirstFile(u32 root, const wchar_t* path, i32 recursive) = 0;  // 18
  virtual i32 FindNextFile(u32 search) = 0;                                    // 19
  virtual i32 FindClose(u32 search) = 0;                                       // 20
  virtual u32 GetFindRoot(u32 search) = 0;                                     // 21
  // Valid until the search's next FindNextFile or FindClose.
  virtual const wchar_t* GetFindPathName(u32 search) = 0;          // 22: relative to the root
  virtual const wchar_t* GetRelativeFindPathName(u32 search) = 0;  // 23: relative to the search's folder
  virtual i32 SetVFSInfo(u32 root, const u32* values) = 0;         // 24
  virtual i32 GetVFSInfo(u32 root, u32* values) = 0;               // 25
  virtual i32 SetFDTFilter(u32 root, u8 filterId, u8 keyId) = 0;   // 26
  virtual i32 ReservedVFSCall1(u32 a, u32 b, u32 c, u32 d, u32 e) = 0;  // 27
  virtual i32 ReservedVFSCall2(u32 a, u32 b, u32 c, u32 d) = 0;         // 28
  virtual i32 RegisterFDTFilter(u8 filterId, IRWFilter* filter) = 0;    // 29
  virtual i32 GetPathType(u32 root, const wchar_t* path) = 0;           // 30: 0 folder, 1 file, 2 nothing
  virtual i32 GetFDTEntryCount(u32 handle) = 0;                         // 31
  virtual u32 GetFileAttributes(const wchar_t* path) = 0;               // 32: 0xFFFFFFFF for none
  virtual i32 GetFileSizeByPath(const wchar_t* path) = 0;               // 33
  virtual i32 GetFileSize(u32 file) = 0;                                // 34
  virtual i32 IsMapperOwner() = 0;                                      // 35
  virtual i32 IsHandleAllocOwner() = 0;                                 // 36
  virtual ~IFileSys() = default;
};

// Inside the library: the plain-disk file system with Init run on the three helpers, or null.
// With keepReading, a file read gives up between chunks once the value turns 0 (its owner ends).
IFileSys* CreateFileSys(IHandleAlloc* handles, IFileMapper* mapper, IBufferCache* cache,
                        const volatile LONG* keepReading = nullptr);
// Inside the library: the package file system, likewise (keepReading between blocks); the owner
// id has no effect.
IFileSys* CreateVFileSys(IHandleAlloc* handles, IFileMapper* mapper, IBufferCache* cache, u32 ownerId,
                         const volatile LONG* keepReading = nullptr);

}  // namespace Vorel
