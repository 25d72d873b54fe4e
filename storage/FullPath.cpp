/*
 * Adds host folder, separator and relative path lengths first, so that the join and its terminator
 * fit in MAX_PATH.
 */
#include "storage/FullPath.h"

#include <windows.h>
#include <wchar.h>

#include "framework/PathUtil.h"

namespace Vorel {

bool ResolveFullPath(const wchar_t* path, wchar_t* out) {
  if (path == nullptr || out == nullptr) return false;
  if (IsRelativePath(path) && wcslen(GetHostExeDirectory()) + 1 + wcslen(path) >= MAX_PATH) return false;
  return GetFullPath(path, out, MAX_PATH) != 0;
}

}  // namespace Vorel
