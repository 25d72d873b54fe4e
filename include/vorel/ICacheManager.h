#pragma once
#include <stddef.h>

#include "vorel/IComponent.h"

namespace Vorel {

enum : u32 { kCacheNoVersion = 0xFFFFFFFF };

// One download file as the cache registry knows it; 0 in a number means "not given".
struct CacheFileRecord {
  wchar_t name[260];  // relative names resolve against the host executable's folder
  u32 version;        // kCacheNoVersion: no version given
  u32 size;
  u32 LastModifiedTime;
};

static_assert(sizeof(CacheFileRecord) == 532 && offsetof(CacheFileRecord, version) == 520 &&
                  offsetof(CacheFileRecord, size) == 524 && offsetof(CacheFileRecord, LastModifiedTime) == 528,
              "CacheFileRecord layout");

// The registry of partly or fully downloaded files, "config\CacheConfig.xml" (component 972).
// Every operation reads the whole registry afresh; the writing ones save it whole.
struct ICacheManager : IComponent {
  enum : u32 { DefaultComponentID = 972 };
  virtual i32 IsCacheValid(CacheFileRecord* record) = 0;        // 8: the file on disk may be used
  virtual u32 GetCacheSize(const wchar_t* path) = 0;            // 9: low 32 bits, 0 when missing
  virtual i32 UpdateCache(CacheFileRecord* record) = 0;         // 10
  virtual i32 QueryCache(CacheFileRecord* record) = 0;          // 11: fills the record from its entry
  virtual i32 DeleteCache(const wchar_t* name) = 0;             // 12: the file and then its entry
};

}  // namespace Vorel
