#pragma once
#include "framework/ComponentImpl.h"
#include "vorel/IMD5Hash.h"

namespace Vorel {

// Digest of a file's contents for worker threads; reading stops early once *cancel is non-zero
// (the digest of what was read is then void for the caller). 0 or the system's last error.
u32 HashFileMd5(const wchar_t* path, u8* digest, const volatile u8* cancel);

class CMd5Hash : public TComponentImpl<IMD5Hash, CMd5Hash, 65, 1, 0> {
 public:
  void HashBuffer(u8* digest, const u8* data, u32 count) override;
  u32 HashFile(u8* digest, const wchar_t* path) override;
  void ComponentFinalize() override {}
};

}  // namespace Vorel
