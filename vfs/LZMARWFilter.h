#pragma once
#include "vorel/IRWFilter.h"

namespace Vorel {

// File data in the Lzma86 layout: filter byte, five property bytes, the unpacked size as a
// 64-bit number, then the LZMA stream.
class CLZMARWFilter final : public IRWFilter {
 public:
  void Release() override;
  u32 GetSaveSize(IBuffer* src) override;
  i32 PreSave(IBuffer* src, IBuffer* dst) override;
  i32 PostLoad(IBuffer* src, IBuffer* dst) override;
  i32 SetKey(u8) override { return 0; }

  // The dictionary used for size bytes: the smallest 2^n or 3 x 2^n that holds them, from 4 KiB
  // up to 16 MiB. It is written into the properties, so readers need nothing else.
  static u32 DictionarySizeFor(u32 size);
};

}  // namespace Vorel
