/*
 * Finds a thread's top-level windows by the start of their class name, passing the search state
 * through the enumeration's LPARAM.
 */
#include "support/Windows.h"

namespace {
struct Search {
  std::wstring prefix;
  std::vector<HWND> found;
};

BOOL CALLBACK Collect(HWND window, LPARAM lParam) {
  Search* search = reinterpret_cast<Search*>(lParam);
  // An empty prefix matches every window; a class name shorter than the prefix never matches.
  if (WindowClassName(window).compare(0, search->prefix.size(), search->prefix) == 0) search->found.push_back(window);
  return TRUE;
}
}  // namespace

std::vector<HWND> ThreadWindows(DWORD thread, const std::wstring& prefix) {
  Search search{prefix, {}};
  EnumThreadWindows(thread, &Collect, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::wstring WindowClassName(HWND window) {
  wchar_t name[256] = L"";
  GetClassNameW(window, name, 256);
  return name;
}
