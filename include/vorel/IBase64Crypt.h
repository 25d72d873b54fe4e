#pragma once
#include "vorel/IComponent.h"

namespace Vorel {

// Base64 with the standard alphabet and "=" padding (component 7); text is UTF-16.
struct IBase64Crypt : IComponent {
  enum : u32 { DefaultComponentID = 7 };
  virtual i32 Encode(const void* data, u32 count, wchar_t* out, i32 capacity) = 0;   // 8
  virtual i32 Decode(const wchar_t* text, void* out, i32 capacity) = 0;             // 9
  virtual i32 DecodeToString(const wchar_t* text, wchar_t* out, i32 capacity) = 0;  // 10
};

}  // namespace Vorel
