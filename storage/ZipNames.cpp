/*
 * Rewrites entry names as relative paths and tests whether a name already is one.
 * MakeSafeEntryName strips roots and parent steps until none is left, then rebuilds the rest part
 * by part; IsSafeRelativeName changes nothing and refuses the name instead. Both split at either
 * slash and share the tests for dot-only parts and device names.
 */
#include "storage/ZipNames.h"

#include <wchar.h>

namespace Vorel {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool StartsWithParent(const std::wstring& s) {
  return s.size() >= 3 && s[0] == L'.' && s[1] == L'.' && IsSeparator(s[2]);
}

bool EndsWithParent(const std::wstring& s) {
  if (s == L"..") return true;
  return s.size() >= 3 && IsSeparator(s[s.size() - 3]) && s.compare(s.size() - 2, 2, L"..") == 0;
}

// One step of the rule; false when none applies.
bool StripOnce(std::wstring& s) {
  if (s.size() >= 2 && s[1] == L':') {
    s.erase(0, 2);
    return true;
  }
  if (!s.empty() && IsSeparator(s[0])) {
    s.erase(0, 1);
    return true;
  }
  if (StartsWithParent(s)) {
    s.erase(0, 3);
    return true;
  }
  static const wchar_t* const kInner[] = {L"\\..\\", L"\\../", L"/../", L"/..\\"};
  for (const wchar_t* pattern : kInner) {
    size_t at = s.find(pattern);
    if (at == std::wstring::npos) continue;
    // Drops everything before the parent step rather than resolving it: "x\a\..\b" becomes "b",
    // not "x\b".
    s.erase(0, at + 4);
    return true;
  }
  if (EndsWithParent(s)) {  // "a/.." names the folder above a
    s.clear();
    return true;
  }
  return false;
}

bool OnlyDotsAndSpaces(const std::wstring& part) {
  // An empty part does not count, so a folder name such as "a/" keeps its final slash.
  if (part.empty()) return false;
  for (wchar_t c : part)
    if (c != L'.' && c != L' ') return false;
  return true;
}

bool IsDeviceName(const std::wstring& part) {
  // Windows looks only at the part before the first dot, without trailing spaces, so "nul .txt" is
  // still a device.
  std::wstring base = part.substr(0, part.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  static const wchar_t* const kNames[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const wchar_t* n : kNames)
    if (_wcsicmp(base.c_str(), n) == 0) return true;
  if (base.size() != 4) return false;
  bool com = _wcsnicmp(base.c_str(), L"COM", 3) == 0;
  bool lpt = _wcsnicmp(base.c_str(), L"LPT", 3) == 0;
  wchar_t d = base[3];
  // The three codes are the superscript digits 1, 2 and 3, which Windows also accepts in port
  // names.
  bool digit = (d >= L'0' && d <= L'9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
  return (com || lpt) && digit;
}

}  // namespace

std::wstring MakeSafeEntryName(const std::wstring& name) {
  std::wstring s = name;
  // Repeats because one removal can expose the next: "C:\a\..\b.txt" loses "C:", then "\", then
  // "a\..\", leaving "b.txt". Each step shortens the string, so the loop ends.
  while (StripOnce(s)) {
  }
  std::wstring out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = start;
    while (end < s.size() && !IsSeparator(s[end])) ++end;
    std::wstring part = s.substr(start, end - start);
    bool last = end >= s.size();
    // A skipped part takes its separator with it: "a/./b" becomes "a/b".
    if (!OnlyDotsAndSpaces(part)) {
      for (wchar_t& c : part)
        if (c == L':') c = L'_';
      if (IsDeviceName(part)) part.insert(0, 1, L'_');
      out += part;
      if (!last) out += s[end];
    }
    start = end + 1;
  }
  return out;
}

bool IsSafeRelativeName(const std::wstring& name) {
  if (name.empty() || IsSeparator(name[0])) return false;
  if (name.find(L':') != std::wstring::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    std::wstring part = name.substr(start, end - start);
    if (OnlyDotsAndSpaces(part) || IsDeviceName(part)) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace Vorel
