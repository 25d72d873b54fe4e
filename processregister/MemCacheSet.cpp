/*
 * Registers the memory store's set class with the component framework.
 */
#include "processregister/MemCacheSet.h"

namespace Vorel {
VOREL_REGISTER_COMPONENT(CMemCacheSet);
}  // namespace Vorel
