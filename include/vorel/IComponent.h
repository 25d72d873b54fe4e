#pragma once
#include "vorel/Types.h"

namespace Vorel {

// Base of every component; the slot order is the binary contract with hosts.
struct IComponent {
  enum : u32 { DefaultComponentID = 0 };
  virtual u32 GetComponentID() = 0;
  virtual u32 GetImplFlag() = 0;
  virtual void Release(i32 force) = 0;
  virtual i32 IsAutoRelease() = 0;
  virtual void SetAutoRelease(i32 flag) = 0;
  virtual void Reserved1() = 0;
  virtual void Reserved2() = 0;
  virtual void Reserved3() = 0;
};

}  // namespace Vorel
