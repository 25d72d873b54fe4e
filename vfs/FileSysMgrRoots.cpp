// Roots, searches, opened files and copies: each handle goes to the file system that made it.
#include <string.h>

#include "framework/Locker.h"
#include "vfs/FileSysMgr.h"
#include "vfs/PackageFormat.h"
#include "vfs/PathHelpers.h"
#include "vorel/IBuffer.h"

namespace Vorel {

namespace {
// The lock is taken again by code that already holds it: OpenRoot calls GetFileSys and Route_
// under it, and each locks lock_ for itself. It must therefore stay one that its owning thread can
// enter again.
typedef CLocker<CCSWrapper> Hold;


// Needs a buffer of kVfsPathCapacity characters. A path that would grow past kVfsPathMaxLength is
// left as it was and gives false; "C:\data", 7 characters long, gets the separator at index 7 and
// the terminator at index 8.
bool AppendSeparator(wchar_t* path) {
  size_t n = wcslen(path);
  if (n + 1 > kVfsPathMaxLength) return false;
  path[n] = L'\\';
  path[n + 1] = L'\0';
  return true;
}
}  // namespace

// The argument check with its "Param Error!" line, then, under the lock, the owner's operation
// with its information line; an unknown handle gives the failure value without a line.
template <class R, class Line, class Call>
R CFileSysMgr::Forward(const wchar_t* operation, bool argumentsOk, u32 handle, R failure, Line line, Call call) {
  if (!argumentsOk) {
    LogError(L"[vfs][%s] Param Error!", operation);
    return failure;
  }
  Hold hold(lock_);
  // The handle's kind is not looked at here, so a mount or search number given as a root still
  // reaches its file system, which has to answer for it. Operations that depend on the kind call
  // Owner themselves.
  IFileSys* fs = Owner(handle);
  if (fs == nullptr) return failure;
  line();
  // Runs with the lock still held, so no other thread can drop the route between the lookup and
  // the operation. A long read or write keeps other callers of the manager waiting for as long.
  return call(fs);
}

IBuffer* CFileSysMgr::GetFileBuffer(u32 file) {
  if (file == kInvalidHandle) {
    LogError(L"[vfs][GetFileBuffer] Param Error!");
    return nullptr;
  }
  Hold hold(lock_);
  Kind kind;
  IFileSys* fs = Owner(file, &kind);
  // Owner fills kind only for a handle it finds, so the null test has to come first.
  if (fs == nullptr || kind != kFile) return nullptr;
  LogInfo(L"[vfs][GetFileBuffer] File Handle : %d", file);
  return fs->GetFileBuffer(file);
}

// Only a file this manager handed out is closed: a file system answers 0 for an unknown handle as
// for the last reference, and a stale number may name a root or mount by now.
i32 CFileSysMgr::CloseFile(u32 file) {
  // The preload thread comes here with unmount_ already shared. Since unmount_ is taken before
  // lock_, nothing under this lock may take unmount_.
  Hold hold(lock_);
  Kind kind;
  IFileSys* fs = Owner(file, &kind);
  if (fs == nullptr || kind != kFile) {
    LogError(L"[vfs][CloseFile] File Handle Not Exist");
    return -1;
  }
  LogInfo(L"[vfs][CloseFile] Close : %d", file);
  i32 result = fs->CloseFile(file);
  // 0 means the last reference went, and the route goes with it. After any other result the route
  // stays, so the remaining openers can still read and close the file.
  if (result == 0) handles_.erase(file);
  return result;
}

i32 CFileSysMgr::GetFileSize(u32 file) {
  if (file == kInvalidHandle) {
    LogError(L"[vfs][GetFileSize] Param Error!");
    return -1;
  }
  Hold hold(lock_);
  Kind kind;
  IFileSys* fs = Owner(file, &kind);
  if (fs == nullptr || kind != kFile) return -1;
  LogInfo(L"[vfs][GetFileSize] File Handle : %d", file);
  return fs->GetFileSize(file);
}

// A writable open of a file must find a package in it (or nothing yet): any extension ending in
// "pg" goes to the package file system, and a photo must not be taken for an empty package.
bool CFileSysMgr::IsPackageFile(const wchar_t* path) {
  // Sharing read, write and delete lets the probe succeed beside handles that already have the
  // file open for writing.
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return true;  // the file system reports what is wrong
  u32 magic = 0;
  DWORD got = 0;
  // The leading :: picks the Win32 function; inside the class the plain name finds the member
  // ReadFile.
  BOOL read = ::ReadFile(file, &magic, sizeof magic, &got, nullptr);
  LARGE_INTEGER size = {};
  GetFileSizeEx(file, &size);
  CloseHandle(file);
  // An empty file passes, as a package yet to be written, and so does one that cannot be read,
  // which is left to the file system. A file of 3 bytes gives got = 3, short of the magic's size,
  // and is refused.
  return !read || size.QuadPart == 0 || (got == sizeof magic && magic == kPackageMagic);
}

// What is on disk decides first: a file goes to the package side, a folder to plain_. Where
// nothing exists, only the two create modes go on, and the extension decides. Every refusal leaves
// handle at kInvalidHandle, and no route is entered.
u32 CFileSysMgr::OpenRoot(const wchar_t* path, u32 mode) {
  Hold hold(lock_);
  if (!initialised_) return kInvalidHandle;
  if (path == nullptr) {
    LogError(L"[vfs][OpenRoot] Param NULL Error!");
    return kInvalidHandle;
  }
  wchar_t full[kVfsPathCapacity] = L"";
  DWORD n = GetFullPathNameW(path, kVfsPathCapacity, full, nullptr);
  // For a buffer too small, GetFullPathNameW returns the size it needs, so a value at or above the
  // capacity means full holds no usable path; 0 is its failure.
  if (n == 0 || n >= kVfsPathCapacity) {
    LogError(L"[vfs][OpenRoot] Param Length Error!");
    return kInvalidHandle;
  }
  // Done before the kind and extension are read, so "D:\data" and "D:\data\" are treated alike.
  // The folder branches put the separator back.
  DropTrailingSeparator(full);
  enum : i32 { kChooseNone = -1, kChooseFolder = 0, kChoosePackage = 1 };
  i32 kind = GetPathKind(full), choice = kChooseNone;
  wchar_t ext[kVfsPathCapacity] = L"";
  GetPathExtension(full, ext);
  if (kind == kPathFile) {
    choice = kChoosePackage;
  } else if (kind == kPathFolder) {
    choice = AppendSeparator(full) ? kChooseFolder : kChooseNone;
  } else if (mode == kRootCreate || mode == kRootCreateNew) {
    // Creating "D:\new\a.xpg" makes a package, because GetFileSys takes a name ending in "pg" to
    // the system registered as "vfs". "D:\new\a.tmp" makes a folder unless a file system is
    // registered for that extension.
    if (GetFileSys(ext) != nullptr) {
      CreatePathDirs(full);
      choice = kChoosePackage;
    } else if (AppendSeparator(full)) {
      CreatePathDirs(full);
      choice = kChooseFolder;
    }
  }
  LogInfo(L"[vfs][OpenRoot] rootpath = %s type = %d choose = %d", path, kind, choice);
  IFileSys* fs = nullptr;
  u32 handle = kInvalidHandle;
  if (choice == kChooseFolder) {
    ToDirPath(full);
    fs = plain_;
  } else if (choice == kChoosePackage) {
    ToBackslashPath(full);
    fs = GetFileSys(ext);
    // Only a writable open of an existing file is probed: a read-only open goes straight to the
    // file system, and a package about to be created has no content to check.
    if (fs != nullptr && mode != kRootReadOnly && kind == kPathFile && !IsPackageFile(full)) {
      LogError(L"[vfs][OpenRoot] %s Is Not A Package", full);
      fs = nullptr;
    }
  }
  if (fs != nullptr) handle = fs->OpenRoot(full, mode);
  if (handle != kInvalidHandle) Route_(handle, fs, kRoot);
  return handle;
}

i32 CFileSysMgr::CloseRoot(u32 root) {
  Hold hold(lock_);
  LogInfo(L"[vfs][CloseRoot] Close Root : %d", root);
  Kind kind;
  IFileSys* fs = Owner(root, &kind);
  // The route is erased only once the file system has agreed to close; after a refusal the root
  // stays usable and the caller gets 0.
  if (fs == nullptr || kind != kRoot || !fs->CloseRoot(root)) return 0;
  handles_.erase(root);
  return 1;
}

i32 CFileSysMgr::CopyFile(u32 srcRoot, const wchar_t* srcPath, u32 dstRoot, const wchar_t* dstPath) {
  Hold hold(lock_);
  if (srcRoot == kInvalidHandle || dstRoot == kInvalidHandle || srcPath == nullptr || dstPath == nullptr) {
    LogError(L"[vfs][CopyFile] Param Error!");
    return 0;
  }
  LogInfo(L"[vfs][CopyFile] Copy File From %s To %s", srcPath, dstPath);
  IFileSys* from = Owner(srcRoot);
  IFileSys* to = Owner(dstRoot);
  if (from == nullptr || to == nullptr) return 0;
  // Within one file system the paths go through as given, and its result comes back unchanged. It
  // need not be 0 or 1, which is why MoveFile compares with exactly 1.
  if (from == to) return from->CopyFile(srcRoot, srcPath, dstRoot, dstPath);
  wchar_t source[kVfsPathCapacity], target[kVfsPathCapacity], written[kVfsPathCapacity];
  if (NormalizePath(srcPath, source) < 0 || NormalizePath(dstPath, target) < 0) return 0;
  // The destination is asked what target is under dstRoot, and the name really written is built
  // from that answer and the source path.
  if (!BuildCopyTarget(to->GetPathType(dstRoot, target), source, target, written)) return 0;
  // The whole file passes through memory; one too large for it fails in ReadFile.
  IBuffer* data = from->ReadFile(srcRoot, source);
  if (data == nullptr) {
    LogError(L"[vfs][CopyFile] Read Source File Failed %d %s", srcRoot, source);
    return 0;
  }
  i32 result = to->WriteFile(dstRoot, written, data);
  // Released before the result is looked at, so a failed write gives the buffer back too.
  data->Release();
  if (!result) LogError(L"[vfs][CopyFile] Write File Failed %d %s", dstRoot, written);
  return result;
}

// Only a copy that really made a second file (exactly 1) lets the source go.
i32 CFileSysMgr::MoveFile(u32 srcRoot, const wchar_t* srcPath, u32 dstRoot, const wchar_t* dstPath) {
  // This line is logged before CopyFile has checked its arguments, so null paths are replaced for
  // the format.
  LogInfo(L"[vfs][MoveFile] Move File From %s To %s", srcPath ? srcPath : L"", dstPath ? dstPath : L"");
  i32 copied = CopyFile(srcRoot, srcPath, dstRoot, dstPath);
  // If the copy gives 1 and the delete then gives 0, the move returns 0 and both files exist.
  return copied == 1 ? DelFile(srcRoot, srcPath) : copied;
}

IBuffer* CFileSysMgr::ReadFile(u32 root, const wchar_t* path) {
  // The cast fixes R as IBuffer*; a bare nullptr would be deduced as its own type. The lambdas may
  // capture by reference because Forward runs them before it returns, and only after path was
  // found non-null.
  return Forward(L"ReadFile", root != kInvalidHandle && path != nullptr, root, static_cast<IBuffer*>(nullptr),
                 [&] { LogInfo(L"[vfs][ReadFile] Read File : %s", path); },
                 [&](IFileSys* fs) { return fs->ReadFile(root, path); });
}

i32 CFileSysMgr::WriteFile(u32 root, const wchar_t* path, IBuffer* data) {
  return Forward(L"WriteFile", root != kInvalidHandle && path != nullptr && data != nullptr, root, 0,
                 [&] { LogInfo(L"[vfs][WriteFile] Write File : %s", path); },
                 [&](IFileSys* fs) { return fs->WriteFile(root, path, data); });
}

i32 CFileSysMgr::DelFile(u32 root, const wchar_t* path) {
  return Forward(L"DelFile", root != kInvalidHandle && path != nullptr, root, 0,
                 [&] { LogInfo(L"[vfs][DelFile] Del File : %s", path); },
                 [&](IFileSys* fs) { return fs->DelFile(root, path); });
}

i32 CFileSysMgr::DelTree(u32 root, const wchar_t* path) {
  return Forward(L"DelTree", root != kInvalidHandle && path != nullptr, root, 0,
                 [&] { LogInfo(L"[vfs][DelTree] Del Tree : %s", path); },
                 [&](IFileSys* fs) { return fs->DelTree(root, path); });
}

u32 CFileSysMgr::FindFirstFile(u32 root, const wchar_t* path, i32 recursive) {
  return Forward(L"FindFirstFile", root != kInvalidHandle && path != nullptr, root, static_cast<u32>(kInvalidHandle),
                 [&] { LogInfo(L"[vfs][FindFirstFile] Find [%s] recursive : %d", path, recursive); },
                 [&](IFileSys* fs) {
                   u32 search = fs->FindFirstFile(root, path, recursive);
                   // The search gets a route of its own to the same file system, so later calls
                   // need only its number. A search that could not be started enters nothing.
                   if (search != kInvalidHandle) Route_(search, fs, kSearch);
                   return search;
                 });
}

i32 CFileSysMgr::FindNextFile(u32 search) {
  // Running out of entries does not end the search: its route stays until FindClose, and
  // UnMountAll leaves it in place as well.
  return Forward(L"FindNextFile", search != kInvalidHandle, search, 0,
                 [&] { LogInfo(L"[vfs][FindNextFile] Find : %d", search); },
                 [&](IFileSys* fs) { return fs->FindNextFile(search); });
}

i32 CFileSysMgr::FindClose(u32 search) {
  if (search == kInvalidHandle) {
    LogError(L"[vfs][FindClose] Param Error!");
    return 0;
  }
  Hold hold(lock_);
  Kind kind;
  IFileSys* fs = Owner(search, &kind);
  if (fs == nullptr || kind != kSearch) return 0;
  LogInfo(L"[vfs][FindClose] Close : %d", search);
  i32 result = fs->FindClose(search);
  // Unlike CloseRoot, the route goes whatever the file system answered, so a second close of the
  // same search gives 0.
  handles_.erase(search);
  return result;
}

u32 CFileSysMgr::GetFindRoot(u32 search) {
  return Forward(L"GetFindRoot", search != kInvalidHandle, search, static_cast<u32>(kInvalidHandle),
                 [&] { LogInfo(L"[vfs][GetFindRoot] Handle : %d", search); },
                 [&](IFileSys* fs) { return fs->GetFindRoot(search); });
}

const wchar_t* CFileSysMgr::GetFindPathName(u32 search) {
  return Forward(L"GetFindPathName", search != kInvalidHandle, search, static_cast<const wchar_t*>(nullptr),
                 [&] { LogInfo(L"[vfs][GetFindPathName] Handle : %d", search); },
                 [&](IFileSys* fs) { return fs->GetFindPathName(search); });
}

const wchar_t* CFileSysMgr::GetRelativeFindPathName(u32 search) {
  return Forward(L"GetRelativeFindPathName", search != kInvalidHandle, search, static_cast<const wchar_t*>(nullptr),
                 [&] { LogInfo(L"[vfs][GetRelativeFindPathName] Handle : %d", search); },
                 [&](IFileSys* fs) { return fs->GetRelativeFindPathName(search); });
}

i32 CFileSysMgr::SetVFSInfo(u32 root, const u32* values) {
  // Owner holds the lock for the lookup only, and the call itself runs outside it. kInvalidHandle
  // is never routed, so it ends as an unknown handle, with 0 and no error line.
  IFileSys* fs = Owner(root);
  return fs != nullptr ? fs->SetVFSInfo(root, values) : 0;
}

i32 CFileSysMgr::GetVFSInfo(u32 root, u32* values) {
  IFileSys* fs = Owner(root);
  return fs != nullptr ? fs->GetVFSInfo(root, values) : 0;
}

i32 CFileSysMgr::SetFDTFilter(u32 root, u8 filterId, u8 keyId) {
  IFileSys* fs = Owner(root);
  return fs != nullptr ? fs->SetFDTFilter(root, filterId, keyId) : 0;
}

i32 CFileSysMgr::GetFDTEntryCount(u32 handle) {
  IFileSys* fs = Owner(handle);
  // Unknown handles give -1, which leaves 0 free to mean a count of no entries.
  return fs != nullptr ? fs->GetFDTEntryCount(handle) : -1;
}

i32 CFileSysMgr::ReservedVFSCall1(u32 a, u32 b, u32 c, u32 d, u32 e) {
  // No argument is treated as a handle to route by, so the call goes to whatever is registered as
  // "vfs", or gives 0 when nothing is.
  IFileSys* vfs = GetFileSys(L"vfs");
  return vfs != nullptr ? vfs->ReservedVFSCall1(a, b, c, d, e) : 0;
}

i32 CFileSysMgr::ReservedVFSCall2(u32 a, u32 b, u32 c, u32 d) {
  IFileSys* vfs = GetFileSys(L"vfs");
  return vfs != nullptr ? vfs->ReservedVFSCall2(a, b, c, d) : 0;
}

u32 CFileSysMgr::GetFileAttributes(const wchar_t* path) {
  if (!initialised_ || path == nullptr) return INVALID_FILE_ATTRIBUTES;
  wchar_t vpath[kVfsPathCapacity];
  if (!VirtualPath(path, 0, vpath)) return INVALID_FILE_ATTRIBUTES;
  // LoadOrder returns a copy, so the walk runs without the lock. It is the order LoadShared opens
  // in: with vfsFirst_ set, the registered systems answer before plain_, and the first that knows
  // the path wins.
  for (IFileSys* fs : LoadOrder()) {
    u32 attributes = fs->GetFileAttributes(vpath);
    if (attributes != INVALID_FILE_ATTRIBUTES) return attributes;
  }
  return INVALID_FILE_ATTRIBUTES;
}

i32 CFileSysMgr::GetFileSizeByPath(const wchar_t* path) {
  if (!initialised_ || path == nullptr) return -1;
  wchar_t vpath[kVfsPathCapacity];
  if (!VirtualPath(path, 0, vpath)) return -1;
  for (IFileSys* fs : LoadOrder()) {
    i32 size = fs->GetFileSizeByPath(vpath);
    // Only -1 passes the question on; a size of 0 is an empty file that was found, and it hides a
    // longer one of the same path in a later file system.
    if (size != -1) return size;
  }
  return -1;
}

}  // namespace Vorel
