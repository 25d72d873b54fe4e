/*
 * Declares the component for Base64 text; it adds no fields, so the three conversions are
 * independent of each other.
 */
#pragma once
#include "framework/ComponentImpl.h"
#include "framework/LogClient.h"
#include "vorel/IBase64Crypt.h"

namespace Vorel {

class CBase64Crypt : public TComponentImpl<IBase64Crypt, CBase64Crypt, 7, 1, 0>,
                     public TLogHelp<CBase64Crypt, 7> {
 public:
  i32 Encode(const void* data, u32 count, wchar_t* out, i32 capacity) override;
  i32 Decode(const wchar_t* text, void* out, i32 capacity) override;
  i32 DecodeToString(const wchar_t* text, wchar_t* out, i32 capacity) override;
  // Nothing is held between calls, so there is nothing to let go.
  void ComponentFinalize() override {}
};

}  // namespace Vorel
