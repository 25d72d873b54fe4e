/*
 * Takes package URLs apart and decides which package names and URLs the update may use. The two
 * URL functions are independent text scans: one yields host, folder and port for the connection,
 * the other the URL to request and the text its key is computed from. Neither decodes escapes or
 * keeps state.
 */
#include "install/PackageUrl.h"

#include <string.h>
#include <wchar.h>

#include "storage/ZipNames.h"

namespace Vorel {

namespace {
const wchar_t kScheme[] = L"http://";
const size_t kSchemeChars = 7;
const wchar_t kVersionList[] = L"version.list";
const size_t kVersionListChars = 12;
enum : u32 { kMaxPort = 65535 };

// Returns the first position where the text matches ignoring case, or npos. The bound at + n keeps
// a text shorter than the searched word out of the loop.
size_t FindNoCase(const std::wstring& text, const wchar_t* what) {
  size_t n = wcslen(what);
  for (size_t at = 0; at + n <= text.size(); ++at) {
    if (_wcsnicmp(text.c_str() + at, what, n) == 0) return at;
  }
  return std::wstring::npos;
}
}  // namespace

bool SplitPackageUrl(const wchar_t* url, std::wstring* host, std::wstring* serverPath, u16* port, bool* portGiven) {
  if (url == nullptr) return false;
  std::wstring u(url);
  size_t scheme = FindNoCase(u, kScheme);
  // The scheme may stand anywhere in the text; what precedes it is dropped. Without a scheme the
  // host starts at 0.
  size_t start = scheme == std::wstring::npos ? 0 : scheme + kSchemeChars;
  size_t slash = u.find(L'/', start);
  if (slash == std::wstring::npos) return false;
  size_t colon = u.find(L':', start);
  bool hasPort = colon != std::wstring::npos && colon < slash;
  size_t hostEnd = hasPort ? colon : slash;
  if (hostEnd == start) return false;
  u32 value = 0;
  if (hasPort) {
    if (colon + 1 == slash) return false;
    for (size_t at = colon + 1; at < slash; ++at) {
      if (u[at] < L'0' || u[at] > L'9') return false;
      value = value * 10 + static_cast<u32>(u[at] - L'0');
      // Checked after each digit, so value stays at most 65535 before the next multiplication and
      // cannot overflow.
      if (value > kMaxPort) return false;
    }
    if (value == 0) return false;
  }
  size_t last = u.rfind(L'/');
  *host = u.substr(start, hostEnd - start);
  *serverPath = u.substr(slash + 1, last - slash);
  if (hasPort) *port = static_cast<u16>(value);
  *portGiven = hasPort;
  return true;
}

bool IsPlainPackageName(const std::wstring& name) {
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return false;
  return IsSafeRelativeName(name);
}

bool PackageKeyText(const std::wstring& url, std::wstring* keyed, std::wstring* keyText) {
  std::wstring tail = url.size() >= kVersionListChars ? url.substr(url.size() - kVersionListChars) : std::wstring();
  // A short URL leaves tail empty, and comparing zero characters counts as equal, so it returns
  // here too.
  if (_wcsnicmp(kVersionList, tail.c_str(), tail.size()) == 0) return false;
  size_t from = _wcsnicmp(url.c_str(), kScheme, kSchemeChars) == 0 ? kSchemeChars : 0;
  size_t colon = url.find(L':', from);
  size_t slash = colon == std::wstring::npos ? std::wstring::npos : url.find(L'/', colon);
  std::wstring p = slash == std::wstring::npos ? url : url.substr(0, colon) + url.substr(slash);
  size_t query = p.find(L'?');
  if (query != std::wstring::npos) {
    *keyed = url + L"&keyid=";
    *keyText = p.substr(0, query);
  } else {
    *keyed = url + L"?keyid=";
    *keyText = p;
  }
  return true;
}

}  // namespace Vorel
