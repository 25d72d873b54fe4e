#pragma once
#include "vorel/IComponent.h"

namespace Vorel {

// The 16-round block cipher with its own chaining; every call passes a 16-byte key.
struct ISymmetryCrypt : IComponent {
  enum : u32 { DefaultComponentID = 64 };
  virtual i32 GetEncryptedLength(i32 plainLength) = 0;  // 8
  // 9: out must hold GetEncryptedLength(plainLength) bytes; *outLength receives what was written.
  virtual void Encrypt(const u8* plain, i32 plainLength, const u8* key, u8* out, i32* outLength) = 0;
  // 10: *outLength is the capacity on entry and the plain length on success.
  virtual i32 Decrypt(const u8* data, i32 length, const u8* key, u8* out, i32* outLength) = 0;
};

}  // namespace Vorel
