#include "update/CommandPaths.h"

#include <windows.h>
#include <wchar.h>

#include "framework/PathUtil.h"
#include "update/CommandParameter.h"

namespace Vorel {

namespace {

bool IsAsciiLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// ':' belongs only after the drive letter of an absolute path. Anywhere else it names a stream of
// a file ("x.txt:stream"), or with a drive letter and no separator ("C:x") a path against a
// working folder: the path reads as absolute and would be resolved against the working folder.
bool HasStrayColon(const wchar_t* path) {
  const wchar_t* colon = wcschr(path, L':');
  if (colon == nullptr) return false;
  bool drive = colon == path + 1 && IsAsciiLetter(path[0]) && (path[2] == L'\\' || path[2] == L'/');
  return !drive || wcschr(colon + 1, L':') != nullptr;
}

}  // namespace

bool IsPathBelow(const std::wstring& path, const std::wstring& folder) {
  if (path.size() <= folder.size() + 1 || path[folder.size()] != L'\\') return false;
  return _wcsnicmp(path.c_str(), folder.c_str(), folder.size()) == 0;
}

CommandPathCheck ResolveCommandPath(const wchar_t* path, std::wstring* out) {
  if (path == nullptr || path[0] == L'\0') return kCommandPathTooLong;
  if (HasStrayColon(path)) return kCommandPathOutside;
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
