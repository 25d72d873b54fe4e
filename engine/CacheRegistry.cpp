#include "engine/CacheRegistry.h"

#include <wchar.h>

#include <mutex>

#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/PathUtil.h"
#include "framework/SlimLock.h"
#include "framework/StringManipulate.h"

namespace Vorel {
namespace CacheRegistry {
namespace {

const wchar_t kRelativePath[] = L"config\\CacheConfig.xml";
const wchar_t kDeclaration[] = L"xml version=\"1.0\"";
const wchar_t kRoot[] = L"filelist";

// The handles of the registries' mutexes stay open for the process: opening a named object by
// name and closing it again cost two round trips to the server under Wine on every change.
// Few registries are ever used; past the table's room a lock opens its own handle.
struct OpenMutex {
  wchar_t name[64];
  HANDLE handle;
};
enum { kOpenMutexes = 8 };
SlimLock g_openLock;
OpenMutex g_open[kOpenMutexes];
int g_openCount = 0;

// A handle kept open, or null when the table is full (the caller then opens its own).
HANDLE KeptMutex(const wchar_t* name) {
  std::lock_guard<SlimLock> hold(g_openLock);
  for (int i = 0; i < g_openCount; ++i) {
    if (wcscmp(g_open[i].name, name) == 0) return g_open[i].handle;
  }
  if (g_openCount == kOpenMutexes) return nullptr;
  HANDLE handle = CreateMutexW(nullptr, FALSE, name);
  if (handle == nullptr) return nullptr;
  wcscpy(g_open[g_openCount].name, name);
  g_open[g_openCount].handle = handle;
  ++g_openCount;
  return handle;
}

}  // namespace

// FNV-1a over the lower-cased path: one name per file however its letters are cased.
void ObjectName(const wchar_t* path, const wchar_t* suffix, wchar_t* out, i32 capacity) {
  const unsigned long long kOffset = 14695981039346656037ull, kPrime = 1099511628211ull;
  wchar_t lower[kPathChars] = {};
  StringOps::SafeStrCopy(lower, kPathChars, path);
  CharLowerBuffW(lower, static_cast<DWORD>(wcslen(lower)));
  unsigned long long hash = kOffset;
  for (const wchar_t* p = lower; *p; ++p) {
    hash ^= static_cast<u16>(*p);
    hash *= kPrime;
  }
  StringOps::SafeFormat(out, capacity, 0, L"DruBase.CacheRegistry.%08X%08X%s", static_cast<u32>(hash >> 32),
                        static_cast<u32>(hash), suffix);
}

i32 ResolveHostPath(const wchar_t* path, wchar_t* out, i32 capacity) {
  if (path == nullptr || out == nullptr || capacity < 1) return 0;
  if (!IsRelativePath(path)) return StringOps::SafeStrCopy(out, capacity, path);
  wchar_t joined[2 * kPathChars];
  if (!StringOps::SafeFormat(joined, 2 * kPathChars, 0, L"%s\\%s", GetHostExeDirectory(), path)) return 0;
  return StringOps::SafeStrCopy(out, capacity, joined);
}

i32 GetPath(wchar_t* out, i32 capacity) { return ResolveHostPath(kRelativePath, out, capacity); }

Lock::Lock(const wchar_t* registryPath, const wchar_t* owner) {
  wchar_t name[64];
  ObjectName(registryPath != nullptr ? registryPath : L"", L"", name, 64);
  mutex_ = KeptMutex(name);
  if (mutex_ == nullptr) {
    mutex_ = CreateMutexW(nullptr, FALSE, name);
    ownHandle_ = mutex_ != nullptr;
  }
  DWORD wait = mutex_ != nullptr ? WaitForSingleObject(mutex_, kLockWaitMs) : WAIT_FAILED;
  held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
  if (!held_) {
    Log(0, kLogInfo, L"[Download][%s]Error : lock of %s not acquired, wait %u, error %u", owner, registryPath,
        static_cast<u32>(wait), static_cast<u32>(GetLastError()));
  }
}

Lock::~Lock() {
  if (held_) ReleaseMutex(mutex_);
  if (ownHandle_) CloseHandle(mutex_);
}

i32 Ensure(const wchar_t* path, ITinyXMLParser* document, const Texts& texts) {
  if (path == nullptr || path[0] == L'\0') return 0;
  if (FileOps::FileExists(path, 0)) return 1;
  if (!FileOps::EnsureParentFolder(path)) {
    wchar_t folder[kPathChars] = {};
    FileOps::GetParentFolder(path, folder, kPathChars);
    Log(0, kLogInfo, texts.folderFailed, folder);
  }
  // Without a document nothing could fill the file: an empty one would stay unreadable for good.
  if (document == nullptr) return 0;
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // Under the lock only a file already there refuses the creation; anything else is a failure.
  if (file == INVALID_HANDLE_VALUE) return FileOps::FileExists(path, 0);
  // Saving replaces the file, which Windows refuses while any handle to it is open.
  CloseHandle(file);
  Log(0, kLogInfo, texts.created, path);
  document->LoadFile(path);
  i32 written = document->AddNode(ITinyXMLParser::kNodeDeclaration, kDeclaration) && document->AddElement(kRoot, nullptr, 0) &&
                document->SaveFile(path);
  if (!written) {
    Log(0, kLogInfo, texts.writeFailed, path);
    DeleteFileW(path);
  }
  return written;
}

}  // namespace CacheRegistry
}  // namespace Vorel
