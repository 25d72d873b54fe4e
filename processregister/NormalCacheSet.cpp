/*
 * Registers the normal store's set class with the component framework.
 */
#include "processregister/NormalCacheSet.h"

namespace Vorel {
VOREL_REGISTER_COMPONENT(CNormalCacheSet);
}  // namespace Vorel
