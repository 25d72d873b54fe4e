#pragma once
#include "framework/ComponentImpl.h"
#include "framework/LogClient.h"
#include "processregister/CacheSet.h"

namespace Vorel {

// The pre store: handles 0xC0000001, 0xC0000002, ...
class CPreCacheSet : public TCacheSet<TComponentImpl<IPreCacheSet, CPreCacheSet, 1137, 1, 0>, CPreCacheSet, kPRHandlesPre>,
                    public TLogHelp<CPreCacheSet, 1137> {
};

}  // namespace Vorel
