#pragma once
#include <string>

#include "vorel/Types.h"

namespace Vorel {

// Why a command's path was refused.
enum CommandPathCheck { kCommandPathOk, kCommandPathTooLong, kCommandPathOutside };

// A command's path made absolute: a relative one is joined to the host folder, "." and ".." are
// resolved. It must fit 260 characters (it is never cut) and lie inside the client folder (the
// host executable's), since command lists come with downloads; a ':' other than a drive's is
// refused as outside.
CommandPathCheck ResolveCommandPath(const wchar_t* path, std::wstring* out);

// path lies below folder (not the folder itself), compared without regard to case.
bool IsPathBelow(const std::wstring& path, const std::wstring& folder);

}  // namespace Vorel
