#pragma once
#include "vorel/IBufferCache.h"
#include "vorel/IFileMapper.h"
#include "vorel/IHandleAlloc.h"

namespace Vorel {

// The handle allocator, file mapper and buffer cache a file system works with: the three it was
// given, or three of its own that it releases.
class CFileSysHelpers {
 public:
  // Error lines for the helper that could not be made.
  struct Lines {
    const wchar_t* handles;
    const wchar_t* mapper;
    const wchar_t* cache;
  };
  CFileSysHelpers() = default;
  ~CFileSysHelpers() { Release(); }
  CFileSysHelpers(const CFileSysHelpers&) = delete;
  CFileSysHelpers& operator=(const CFileSysHelpers&) = delete;

  // All three given: they are used. Otherwise all three are made (cache cap 0); 0 with the line
  // of the one that could not be made, and nothing is kept.
  i32 Init(IHandleAlloc* givenHandles, IFileMapper* givenMapper, IBufferCache* givenCache, u32 ownerId,
           const Lines& lines);
  // Releases what it made; the cache first, which frees into the allocator and maps into the mapper.
  void Release();
  // The first step of opening a path that (root, value) names in the mapper. While root is the
  // cache's identity: the cached file with one more reference, once the path is seen to still
  // lead to it (an eviction may have given its handle to another file). Otherwise -1, with root
  // and value as the mapper holds them now (root -1: not mapped).
  u32 TakeCached(const wchar_t* path, u32* root, u32* value);

  IHandleAlloc* handles = nullptr;
  IFileMapper* mapper = nullptr;
  IBufferCache* cache = nullptr;
  i32 ownsHandles = 0, ownsMapper = 0, ownsCache = 0;
};

}  // namespace Vorel
