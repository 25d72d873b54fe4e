/*
 * Encrypts and decrypts byte buffers under a 16-byte key as a component; it declares no fields, so
 * ComponentFinalize has nothing to release.
 */
#pragma once
#include "framework/ComponentImpl.h"
#include "vorel/ISymmetryCrypt.h"

namespace Vorel {

class CSymmetryCrypt : public TComponentImpl<ISymmetryCrypt, CSymmetryCrypt, 64, 1, 0> {
 public:
  i32 GetEncryptedLength(i32 plainLength) override;
  void Encrypt(const u8* plain, i32 plainLength, const u8* key, u8* out, i32* outLength) override;
  i32 Decrypt(const u8* data, i32 length, const u8* key, u8* out, i32* outLength) override;
  void ComponentFinalize() override {}
};

}  // namespace Vorel
