#pragma once
#include "framework/ComponentImpl.h"
#include "framework/LogClient.h"
#include "processregister/CacheSet.h"

namespace Vorel {

// The normal store: handles 0x80000001, 0x80000002, ...
class CNormalCacheSet : public TCacheSet<TComponentImpl<INormalCacheSet, CNormalCacheSet, 1136, 1, 0>, CNormalCacheSet, kPRHandlesNormal>,
                    public TLogHelp<CNormalCacheSet, 1136> {
};

}  // namespace Vorel
