/*
 * Declares the handle allocator. Numbers on freeStack_ lie below next_, provided that callers free
 * each handle once and only after receiving it.
 */
#pragma once
#include <vector>

#include "framework/CSWrapper.h"
#include "framework/LogClient.h"
#include "vorel/IHandleAlloc.h"

namespace Vorel {

class CHandleAlloc : public IHandleAlloc, public TLogHelp<CHandleAlloc, 261> {
 public:
  CHandleAlloc() = default;
  void Reset() override;
  void Release() override;
  u32 AllocHandle() override;
  void FreeHandle(u32 handle) override;

 private:
  u32 next_ = 0;
  std::vector<u32> freeStack_;
  CCSWrapper lock_;
};

}  // namespace Vorel
