#pragma once
#include "vorel/IComponent.h"

namespace Vorel {

// A growable block of bytes (component 256); no lock, one thread at a time.
struct IBuffer : IComponent {
  enum : u32 { DefaultComponentID = 256 };
  using IComponent::Release;
  virtual i32 Init(i32 length, i32 size) = 0;  // 8
  virtual void Release() = 0;                  // 9: Release(0)
  virtual i32 Reserve(i32 needed) = 0;         // 10
  virtual i32 GetCapacity() = 0;               // 11
  virtual i32 GetLength() = 0;                 // 12
  virtual i32 SetLength(i32 length) = 0;       // 13
  virtual u8* GetData() = 0;                   // 14
};

// Inside the library: a buffer of size bytes (length = size, zeroed) from the factory, or null.
// The owner id has no effect.
IBuffer* CreateBuffer(i32 size, u32 ownerId);

}  // namespace Vorel
