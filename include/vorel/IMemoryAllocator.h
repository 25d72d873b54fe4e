#pragma once
#include "vorel/IComponent.h"

namespace Vorel {

// The outside memory component (component 3).
struct IMemoryAllocator : IComponent {
  enum : u32 { DefaultComponentID = 3 };
  virtual void* Alloc(u32 ownerId, u32 size) = 0;  // 8: not zero-filled
  virtual i32 Free(void* block) = 0;                // 9
};

}  // namespace Vorel
