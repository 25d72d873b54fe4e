#pragma once
#include <windows.h>

#include "vorel/ITinyXMLParser.h"

namespace Vorel {

// The download cache registry file, "config\CacheConfig.xml" in the host executable's folder, as
// the cache manager and the download configuration share it.
namespace CacheRegistry {

enum : u32 { kLockWaitMs = 60000 };
enum : i32 { kPathChars = 260 };

// A relative path (no colon, no leading backslash) joined to the host folder with a backslash;
// any other path copied. 0, out untouched, when the result does not fit: a path is never cut.
i32 ResolveHostPath(const wchar_t* path, wchar_t* out, i32 capacity);
// The name of a named object that belongs to the registry at path (its lock has suffix ""), the
// same in every process.
void ObjectName(const wchar_t* path, const wchar_t* suffix, wchar_t* out, i32 capacity);
// The registry's full path; 0 when the host folder is too long for it.
i32 GetPath(wchar_t* out, i32 capacity);

// Holds the registry's named mutex for a scope, so that each read-modify-write of the file is
// atomic against every other instance, thread and process. An abandoned mutex counts as held:
// every save replaces the file whole, so a holder that died left no half-written registry.
class Lock {
 public:
  // owner names the class and method in the failure line.
  Lock(const wchar_t* registryPath, const wchar_t* owner);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  bool Held() const { return held_; }

 private:
  HANDLE mutex_ = nullptr;
  bool ownHandle_ = false;
  bool held_ = false;
};

// Each caller's own log lines, each with one %s for a path.
struct Texts {
  const wchar_t* folderFailed;
  const wchar_t* created;
  const wchar_t* writeFailed;
};

// Creates the registry (an XML declaration and an empty "filelist") when it does not exist; the
// caller holds the lock. 1 when the file exists or was created; 0 otherwise, and a registry this
// call could not write is removed again rather than left empty for every later reader.
i32 Ensure(const wchar_t* path, ITinyXMLParser* document, const Texts& texts);

}  // namespace CacheRegistry
}  // namespace Vorel
