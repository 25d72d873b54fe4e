/*
 * Reports misuse of a component through DebugLine, then returns normally.
 */
#include "framework/ComponentImpl.h"

namespace Vorel {

void ReportCallerError(const wchar_t* what, u32 componentId) {
  DebugLine(L"[Vorel_Error] Debug break: %s (ComponentID=%u)\n", what, componentId);
}

}  // namespace Vorel
