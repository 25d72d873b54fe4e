#pragma once
#include "vorel/IComponent.h"

namespace Vorel {

// The outside log sink (component 0x2000010).
struct ILog : IComponent {
  enum : u32 { DefaultComponentID = 0x2000010 };
  virtual i32 Write(u32 channel, i32 level, const wchar_t* line) = 0;  // 8
};

}  // namespace Vorel
