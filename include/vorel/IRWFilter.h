#pragma once
#include "vorel/IBuffer.h"
#include "vorel/Types.h"

namespace Vorel {

// Turns a whole buffer into its stored form in a package and back. Not a component: created by
// the functions below, destroyed by Release. No state between calls but the coder's key.
struct IRWFilter {
  virtual void Release() = 0;                          // 0
  virtual u32 GetSaveSize(IBuffer* src) = 0;           // 1: capacity PreSave needs; 0 for null
  virtual i32 PreSave(IBuffer* src, IBuffer* dst) = 0;   // 2
  virtual i32 PostLoad(IBuffer* src, IBuffer* dst) = 0;  // 3
  virtual i32 SetKey(u8 keyId) = 0;                    // 4
};

// Inside the library: new filters owned by the caller, or null when memory runs out.
IRWFilter* CreateCoderRWFilter();
IRWFilter* CreateZlibRWFilter();
IRWFilter* CreateLZMARWFilter();

}  // namespace Vorel
