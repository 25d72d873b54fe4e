/*
 * Supplies a file system with a handle allocator, a path mapper and a buffer cache, borrowed or
 * created here, and notes which it must release. It also turns a mapped path into a counted
 * reference to its cached file. Init must succeed before TakeCached is called.
 */
#include "vfs/FileSysHelpers.h"

#include "framework/LogClient.h"

namespace Vorel {

namespace {
// How often a path is looked up again when its cached file went away under it.
enum : int { kOpenAttempts = 4 };
}  // namespace

i32 CFileSysHelpers::Init(IHandleAlloc* givenHandles, IFileMapper* givenMapper, IBufferCache* givenCache, u32 ownerId,
                          const Lines& lines) {
  // Borrowed objects count only as a full set; if one is missing, all three are created.
  if (givenHandles != nullptr && givenMapper != nullptr && givenCache != nullptr) {
    handles = givenHandles;
    mapper = givenMapper;
    cache = givenCache;
    return 1;
  }
  handles = CreateHandleAlloc();
  ownsHandles = handles != nullptr;
  mapper = handles ? CreateFileMapper() : nullptr;
  ownsMapper = mapper != nullptr;
  cache = mapper ? CreateBufferCache(handles, mapper, 0, ownerId) : nullptr;
  ownsCache = cache != nullptr;
  if (cache != nullptr) return 1;
  LogError(handles == nullptr ? lines.handles : mapper == nullptr ? lines.mapper : lines.cache);
  Release();
  return 0;
}

void CFileSysHelpers::Release() {
  // Reverse order of creation, because the cache was built on the other two.
  if (ownsCache && cache != nullptr) cache->Release();
  if (ownsMapper && mapper != nullptr) mapper->Release();
  if (ownsHandles && handles != nullptr) handles->Release();
  cache = nullptr;
  mapper = nullptr;
  handles = nullptr;
  ownsCache = ownsMapper = ownsHandles = 0;
}

u32 CFileSysHelpers::TakeCached(const wchar_t* path, u32* root, u32* value) {
  u32 cacheId = cache->GetId();
  for (int attempt = 0; *root == cacheId; ++attempt) {
    if (cache->IncRefCount(*value) > 0) {
      u32 now = 0;
      // The mapping is read again once the count is held: the handle may have been reused for
      // another file in between, and then the count is given back.
      if (mapper->GetMap(path, &now) == cacheId && now == *value) return *value;
      cache->DecRefCount(*value);
    }
    if (attempt + 1 == kOpenAttempts) {
      *root = kInvalidHandle;
      break;
    }
    *root = mapper->GetMap(path, value);
  }
  return kInvalidHandle;
}

}  // namespace Vorel
