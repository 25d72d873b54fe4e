#pragma once
#include "vorel/IRWFilter.h"

namespace Vorel {

// Writes every byte as two letters of the alphabet chosen by the key (high half first). A fixed
// substitution that keeps the table from being plain text, nothing more.
class CCoderRWFilter final : public IRWFilter {
 public:
  void Release() override;
  u32 GetSaveSize(IBuffer* src) override;
  i32 PreSave(IBuffer* src, IBuffer* dst) override;
  i32 PostLoad(IBuffer* src, IBuffer* dst) override;
  i32 SetKey(u8 keyId) override;

 private:
  const char* alphabet_ = nullptr;  // none until SetKey
};

}  // namespace Vorel
