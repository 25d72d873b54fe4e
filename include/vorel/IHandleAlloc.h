#pragma once
#include "vorel/Types.h"

namespace Vorel {

enum : u32 { kInvalidHandle = 0xFFFFFFFFu };

// Hands out the numeric handles of the virtual file system; 0xFFFFFFFF is never issued.
struct IHandleAlloc {
  virtual void Reset() = 0;                 // 0
  virtual void Release() = 0;               // 1
  virtual u32 AllocHandle() = 0;            // 2
  virtual void FreeHandle(u32 handle) = 0;  // 3
  virtual ~IHandleAlloc() = default;
};

// Inside the library: a new, reset allocator, or null when memory runs out.
IHandleAlloc* CreateHandleAlloc();

}  // namespace Vorel
