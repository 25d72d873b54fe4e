/*
 * Splits a parameter text from left to right into path buffers that the caller owns. Buffers
 * filled before a failure keep their text, so they count only when the result is true.
 */
#include "update/CommandParameter.h"

#include <wchar.h>

#include <string>

namespace Vorel {

namespace {
bool IsSeparator(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }
}  // namespace

bool ParseCommandPaths(const wchar_t* parameter, i32 count, wchar_t (*paths)[kCommandPathChars]) {
  if (parameter == nullptr || paths == nullptr || count < 1 || count > kCommandMaxPaths) return false;
  size_t length = wcslen(parameter);
  if (length >= static_cast<size_t>(count) * kCommandPathChars) return false;
  size_t at = 0;
  for (i32 i = 0; i < count; ++i) {
    while (at < length && IsSeparator(parameter[at])) ++at;
    if (at == length) return false;
    size_t end = at;
    while (end < length && !IsSeparator(parameter[end])) ++end;
    std::wstring token(parameter + at, end - at);
    at = end;
    // Done after the split, so a "?" cannot end a token: "my?file.txt" becomes "my file.txt". A
    // token of "?" alone becomes an empty path, which still counts.
    for (wchar_t& c : token) c = c == L'?' ? L' ' : c;
    size_t first = token.find_first_not_of(L' ');
    token = first == std::wstring::npos ? std::wstring() : token.substr(first, token.find_last_not_of(L' ') - first + 1);
    if (token.size() >= static_cast<size_t>(kCommandPathChars)) return false;
    wcscpy(paths[i], token.c_str());
  }
  return true;
}

}  // namespace Vorel
