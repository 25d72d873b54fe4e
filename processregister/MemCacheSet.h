#pragma once
#include "framework/ComponentImpl.h"
#include "framework/LogClient.h"
#include "processregister/CacheSet.h"

namespace Vorel {

// The memory store: handles 0x40000001, 0x40000002, ...
class CMemCacheSet : public TCacheSet<TComponentImpl<IMemCacheSet, CMemCacheSet, 1138, 1, 0>, CMemCacheSet, kPRHandlesMemory>,
                    public TLogHelp<CMemCacheSet, 1138> {
 public:
  // Memory keys have nothing to write.
  i32 Flush() override { return 1; }
};

}  // namespace Vorel
