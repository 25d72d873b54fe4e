#pragma once
#include <windows.h>

#include "vorel/Types.h"

namespace Vorel {

enum : u32 {
  kZipOk = 0x0,
  kZipLastResult = 0x1,
  kZipNoDuplicate = 0x100,
  kZipNoFile = 0x200,
  kZipNoMemory = 0x300,
  kZipWrite = 0x400,
  kZipNotFound = 0x500,
  kZipMore = 0x600,
  kZipCorrupt = 0x700,
  kZipRead = 0x800,
  kZipPassword = 0x1000,
  kZipArgs = 0x10000,
  kZipNotMemory = 0x20000,
  kZipMemSize = 0x30000,
  kZipFailed = 0x40000,
  kZipEnded = 0x50000,
  kZipMissize = 0x60000,
  kZipPartUnzipped = 0x70000,
  kZipZipMixed = 0x80000,
  kZipNotInited = 0x1000000,
  kZipSeek = 0x2000000,
  kZipNoChange = 0x4000000,
  kZipFlate = 0x5000000,
};

struct ZipEntry {
  i32 index;
  wchar_t name[260];
  u32 attributes;
  FILETIME accessTime;
  FILETIME creationTime;
  FILETIME writeTime;
  i32 compressedSize;
  i32 uncompressedSize;
};

struct ZipReader;

struct ZipHandle {
  u32 kind;  // 1: an unzip handle
  ZipReader* reader;
};

ZipHandle* OpenZipFile(const wchar_t* path, const char* password);
ZipHandle* OpenZipHandle(HANDLE file, const char* password);
ZipHandle* OpenZipMemory(const void* block, u32 length, const char* password);
u32 GetZipItem(ZipHandle* handle, i32 index, ZipEntry* entry);
u32 FindZipItem(ZipHandle* handle, const wchar_t* name, i32 ignoreCase, i32* index, ZipEntry* entry);
u32 UnzipItemToFile(ZipHandle* handle, i32 index, const wchar_t* path);
u32 UnzipItemToHandle(ZipHandle* handle, i32 index, HANDLE file);
u32 UnzipItemToMemory(ZipHandle* handle, i32 index, void* buffer, u32 length);
u32 SetUnzipBaseDir(ZipHandle* handle, const wchar_t* folder);
u32 CloseZip(ZipHandle* handle);
bool IsZipHandle(ZipHandle* handle);
u32 FormatZipMessage(u32 code, wchar_t* buffer, u32 capacity);

// Lets one thread's extractions be stopped between pieces; the flag belongs to the caller and
// stays set for the thread until the scope ends.
class ZipStopScope {
 public:
  explicit ZipStopScope(volatile LONG* flag);
  ~ZipStopScope();
  ZipStopScope(const ZipStopScope&) = delete;
  ZipStopScope& operator=(const ZipStopScope&) = delete;

 private:
  volatile LONG* previous_;
};
// True when the calling thread's stop flag is set.
bool ZipStopRequested();
// The calling thread's stop flag, to hand on to helper threads; null when there is none.
volatile LONG* ZipStopFlag();

}  // namespace Vorel
