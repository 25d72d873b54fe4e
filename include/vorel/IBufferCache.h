#pragma once
#include "vorel/Types.h"

namespace Vorel {

struct IBuffer;
struct IFileMapper;
struct IHandleAlloc;

// Reference-counted whole-file buffers under numeric keys, trimmed least recently used first.
struct IBufferCache {
  virtual i32 Init(IHandleAlloc* handles, IFileMapper* mapper, i32 limit) = 0;         // 0
  virtual void Release() = 0;                                                         // 1
  virtual i32 Clear() = 0;                                                            // 2
  virtual i32 SetCacheSize(i32 limit) = 0;                                            // 3
  virtual u32 Add(const wchar_t* path, u32 prevRoot, u32 prevValue, IBuffer* buffer) = 0;  // 4
  virtual IBuffer* GetBuffer(u32 key) = 0;                                            // 5
  virtual i32 IncRefCount(u32 key) = 0;                                               // 6
  virtual i32 DecRefCount(u32 key) = 0;                                               // 7
  virtual u32 GetId() = 0;                                                            // 8
};

// Inside the library: a cache on which Init has run, or null. The owner id has no effect.
IBufferCache* CreateBufferCache(IHandleAlloc* handles, IFileMapper* mapper, i32 limit, u32 ownerId);

}  // namespace Vorel
