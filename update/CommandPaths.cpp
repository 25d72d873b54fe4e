#include "update/CommandPaths.h"

#include <windows.h>
#include <wchar.h>

#include "framework/PathUtil.h"
#include "update/CommandParameter.h"

namespace Vorel {

bool IsPathBelow(const std::wstring& path, const std::wstring& folder) {
  if (path.size() <= folder.size() + 1 || path[folder.size()] != L'\\') return false;
  return _wcsnicmp(path.c_str(), folder.c_str(), folder.size()) == 0;
}

CommandPathCheck ResolveCommandPath(const wchar_t* path, std::wstring* out) {
  if (path == nullptr || path[0] == L'\0') return kCommandPathTooLong;
  std::wstring joined = IsRelativePath(path) ? std::wstring(GetHostExeDirectory()) + L"\\" + path : path;
  wchar_t full[2 * kCommandPathChars];
  DWORD n = joined.size() < static_cast<size_t>(kCommandPathChars)
                ? GetFullPathNameW(joined.c_str(), 2 * kCommandPathChars, full, nullptr)
                : 0;
  if (n == 0 || n >= static_cast<DWORD>(kCommandPathChars)) return kCommandPathTooLong;
  if (!IsPathBelow(full, GetHostExeDirectory())) return kCommandPathOutside;
  out->assign(full, n);
  return kCommandPathOk;
}

}  // namespace Vorel
