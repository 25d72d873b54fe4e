/*
 * Defines the shared finalize and destroy counters and registers both test components.
 */
#include "TestComponents.h"

namespace testcomp {
int g_finalized;
int g_destroyed;
VOREL_REGISTER_COMPONENT(CTestThing);
VOREL_REGISTER_COMPONENT(CTestSingleton);
}  // namespace testcomp
