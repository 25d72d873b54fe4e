#pragma once
#include "vorel/IComponent.h"

namespace Vorel {

// MD5 of memory or of a file's contents; the digest is the 16 binary bytes.
struct IMD5Hash : IComponent {
  enum : u32 { DefaultComponentID = 65 };
  virtual void HashBuffer(u8* digest, const u8* data, u32 count) = 0;  // 8
  virtual u32 HashFile(u8* digest, const wchar_t* path) = 0;           // 9: 0 or the last error
};

}  // namespace Vorel
