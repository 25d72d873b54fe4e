#pragma once
#include "vorel/Types.h"

namespace Vorel {

// GetFullPath into 260 characters, except that a relative path whose join with the host folder
// would be cut is refused: the cut path would name another file.
bool ResolveFullPath(const wchar_t* path, wchar_t* out);

}  // namespace Vorel
