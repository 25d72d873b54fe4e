/*
 * Declares the coder component, whose only state is a mode that SetMode keeps at 0, so its results
 * depend on nothing but the arguments passed in.
 */
#pragma once
#include "framework/ComponentImpl.h"
#include "vorel/IDruCoder.h"

namespace Vorel {

class CDruCoder : public TComponentImpl<IDruCoder, CDruCoder, 770, 1, 0> {
 public:
  i32 SetMode(u32 mode) override;
  u32 GetEncodedLength(const void* data, u32 count) override;
  i32 Encode(const void* data, u32 count, wchar_t* out, u32 capacity) override;
  u32 GetDecodedLength(const wchar_t* text) override;
  i32 Decode(const wchar_t* text, void* out, u32 capacity) override;
  void ComponentFinalize() override {}

 private:
  u32 mode_ = 0;
};

}  // namespace Vorel
