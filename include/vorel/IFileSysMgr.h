#pragma once
// The file system headers first: several operation names are also platform macros.
#include "vorel/IFileSys.h"
#include "vorel/IComponent.h"

namespace Vorel {

struct IBuffer;

// OpenFile and PreloadFile flags: the path is taken as it stands (cut to 259 characters) instead
// of normalised; it is still lower-cased unless the manager is case-sensitive.
enum : u32 { kOpenRawPath = 0x8000 };

// FindRoot results: where a virtual path is mapped.
enum : i32 { kFoundNowhere = 0, kFoundInPackage = 1, kFoundInFolder = 2 };

// The front end of the virtual file system (component 260, one object per library): folders and
// packages mounted into one path space, files opened as cached whole buffers, roots opened for
// path-relative work, files read ahead on a thread of its own. Init comes before anything else;
// handles are u32 and 0xFFFFFFFF is invalid.
struct IFileSysMgr : IComponent {
  enum : u32 { DefaultComponentID = 260 };
  using IComponent::Release;
  virtual i32 Init() = 0;                                                     // 8
  // The caller's use ends; the object lives on for the library's other users.
  virtual void Release() = 0;                                                 // 9
  virtual void SetCaseSense(i32 caseSensitive) = 0;                           // 10
  virtual i32 GetCaseSense() = 0;                                             // 11
  virtual i32 SetCacheSize(i32 plainMaxBytes, i32 packageMaxBytes) = 0;       // 12
  virtual void SetVFSFirst(i32 vfsFirst) = 0;                                 // 13
  virtual u32 MountRoot(const wchar_t* path, const wchar_t* mountPoint) = 0;  // 14
  virtual void UnMountAll() = 0;                                              // 15
  virtual u32 OpenFile(const wchar_t* path, u32 flags) = 0;                   // 16
  virtual IBuffer* GetFileBuffer(u32 file) = 0;                               // 17: owned by the cache
  virtual i32 CloseFile(u32 file) = 0;                                        // 18: 0 when no reference is left
  virtual i32 PreloadFile(const wchar_t* path, u32 flags) = 0;                // 19
  virtual u32 OpenRoot(const wchar_t* path, u32 mode) = 0;                    // 20
  virtual i32 CloseRoot(u32 root) = 0;                                        // 21
  virtual i32 CopyFile(u32 srcRoot, const wchar_t* srcPath, u32 dstRoot, const wchar_t* dstPath) = 0;  // 22
  virtual i32 MoveFile(u32 srcRoot, const wchar_t* srcPath, u32 dstRoot, const wchar_t* dstPath) = 0;  // 23
  virtual IBuffer* ReadFile(u32 root, const wchar_t* path) = 0;               // 24: the caller releases it
  virtual i32 WriteFile(u32 root, const wchar_t* path, IBuffer* data) = 0;    // 25
  virtual i32 DelFile(u32 root, const wchar_t* path) = 0;                     // 26
  virtual i32 DelTree(u32 root, const wchar_t* path) = 0;                     // 27
  virtual u32 FindFirstFile(u32 root, const wchar_t* path, i32 recursive) = 0;  // 28
  virtual i32 FindNextFile(u32 search) = 0;                                   // 29
  virtual i32 FindClose(u32 search) = 0;                                      // 30
  virtual u32 GetFindRoot(u32 search) = 0;                                    // 31
  virtual const wchar_t* GetFindPathName(u32 search) = 0;                     // 32
  virtual const wchar_t* GetRelativeFindPathName(u32 search) = 0;             // 33
  virtual i32 SetVFSInfo(u32 root, const u32* values) = 0;                    // 34
  virtual i32 GetVFSInfo(u32 root, u32* values) = 0;                          // 35
  virtual i32 SetFDTFilter(u32 root, u8 filterId, u8 keyId) = 0;              // 36
  virtual i32 ReservedVFSCall1(u32 a, u32 b, u32 c, u32 d, u32 e) = 0;        // 37
  virtual i32 ReservedVFSCall2(u32 a, u32 b, u32 c, u32 d) = 0;               // 38
  virtual i32 FindRoot(const wchar_t* path, u32* root) = 0;                   // 39: kFoundNowhere ...
  virtual i32 GetFDTEntryCount(u32 handle) = 0;                               // 40
  virtual u32 GetFileAttributes(const wchar_t* path) = 0;                     // 41: 0xFFFFFFFF for none
  virtual i32 GetFileSizeByPath(const wchar_t* path) = 0;                     // 42
  virtual i32 GetFileSize(u32 file) = 0;                                      // 43
};

}  // namespace Vorel
