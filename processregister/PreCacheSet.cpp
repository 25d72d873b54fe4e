/*
 * Registers the pre store as a component; its behaviour comes from its base templates.
 */
#include "processregister/PreCacheSet.h"

namespace Vorel {
VOREL_REGISTER_COMPONENT(CPreCacheSet);
}  // namespace Vorel
