#pragma once
#include "vorel/Types.h"

namespace Vorel {

// Index from a virtual path (compared exactly) to where its file lives: a root handle and a value.
struct IFileMapper {
  virtual i32 MapFile(const wchar_t* path, u32 root, u32 value) = 0;  // 0
  virtual u32 GetMap(const wchar_t* path, u32* value) = 0;            // 1: 0xFFFFFFFF when unmapped
  virtual void Clear() = 0;                                           // 2
  virtual void Release() = 0;                                         // 3
  // Paths mapped when an enumeration starts, one per call; null after the last, and the next call
  // starts over. A returned text stays valid until the next call or Release.
  virtual const wchar_t* GetNextMappedPath() = 0;  // 4
  virtual ~IFileMapper() = default;
};

// Inside the library: a new, empty mapper, or null when memory runs out.
IFileMapper* CreateFileMapper();

}  // namespace Vorel
