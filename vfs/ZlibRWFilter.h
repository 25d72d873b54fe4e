#pragma once
#include "vorel/IRWFilter.h"

namespace Vorel {

// File data as a zlib stream (RFC 1950), nothing of our own around it.
class CZlibRWFilter final : public IRWFilter {
 public:
  void Release() override;
  u32 GetSaveSize(IBuffer* src) override;
  i32 PreSave(IBuffer* src, IBuffer* dst) override;
  i32 PostLoad(IBuffer* src, IBuffer* dst) override;
  i32 SetKey(u8) override { return 0; }
};

}  // namespace Vorel
