#pragma once
#include "vorel/IComponent.h"

namespace Vorel {

// Bytes as letters: every byte becomes two letters of one fixed 16-letter table (component 770).
struct IDruCoder : IComponent {
  enum : u32 { DefaultComponentID = 770 };
  virtual i32 SetMode(u32 mode) = 0;                                               // 8
  virtual u32 GetEncodedLength(const void* data, u32 count) = 0;                   // 9
  virtual i32 Encode(const void* data, u32 count, wchar_t* out, u32 capacity) = 0;  // 10
  virtual u32 GetDecodedLength(const wchar_t* text) = 0;                           // 11
  virtual i32 Decode(const wchar_t* text, void* out, u32 capacity) = 0;            // 12
};

}  // namespace Vorel
