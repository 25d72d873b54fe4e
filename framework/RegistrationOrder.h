#pragma once
#include "vorel/Types.h"

namespace Vorel {
// Position of a component id in the library's registration order; unknown ids rank last.
u32 RegistrationRank(u32 id);
u32 RegistrationOrderSize();
}  // namespace Vorel
