/*
 * Keeps the text rules that key names, value names and decimal numbers follow. The functions hold
 * no state and can be called in any order. Letter folding changes A-Z alone, so its results do not
 * depend on the locale.
 */
#include "processregister/PRNames.h"

#include <wchar.h>

#include "vorel/IProcessRegister.h"

namespace Vorel {
namespace PRNames {
namespace {

enum : i32 { kMaxNumberChars = 127 };

// The order must match the root handles, since RootName uses the distance from kPRKeyRoot as the
// index.
const wchar_t* const kRootNames[] = {L"root", L"vorel", L"share", L"user", L"winreg"};

bool IsNameStart(u32 c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(u32 c) {
  return IsNameStart(c) || c == L'-' || c == L'.' || (c >= L'0' && c <= L'9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

}  // namespace

const wchar_t* RootName(u32 key) {
  // The store bits are masked off, so a root has the same name in every store: 0x3FFFFFF3 and
  // 0xBFFFFFF3 both give index 2, "share".
  u32 low = key & kPRNumberMask;
  if (low < kPRKeyRoot || low > kPRKeyWinreg) return nullptr;
  return kRootNames[low - kPRKeyRoot];
}

i32 CopyIfShorter(const wchar_t* text, wchar_t* buf, i32 len) {
  if (text == nullptr || buf == nullptr || len < 1) return 0;
  size_t n = wcslen(text);
  // The terminator needs room too: a len of 5 takes at most 4 characters. On failure buf is left
  // unchanged.
  if (n >= static_cast<size_t>(len)) return 0;
  wmemcpy(buf, text, n + 1);
  return 1;
}

void LowerAscii(wchar_t* text) {
  for (; *text; ++text) {
    if (*text >= L'A' && *text <= L'Z') *text = static_cast<wchar_t>(*text - L'A' + L'a');
  }
}

bool EqualFoldingAscii(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b) {
    wchar_t x = *a >= L'A' && *a <= L'Z' ? static_cast<wchar_t>(*a - L'A' + L'a') : *a;
    wchar_t y = *b >= L'A' && *b <= L'Z' ? static_cast<wchar_t>(*b - L'A' + L'a') : *b;
    if (x != y) return false;
    if (x == 0) return true;
  }
}

bool IsElementName(const wchar_t* name, i32 length) {
  if (name == nullptr || length < 1) return false;
  bool first = true;
  for (i32 i = 0; i < length; ++i) {
    u32 c = static_cast<u16>(name[i]);
    if (c >= 0xD800 && c <= 0xDBFF) {
      u32 low = i + 1 < length ? static_cast<u16>(name[i + 1]) : 0;
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Joins a surrogate pair into one code point: 0xD83D and 0xDE00 give 0x1F600. The extra ++i
      // then skips the second half.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (first ? !IsNameStart(c) : !IsNameChar(c)) return false;
    first = false;
  }
  return true;
}

u32 ParseNumber(const wchar_t* text) {
  if (text == nullptr) return 0;
  while (*text == L' ') ++text;
  size_t n = wcslen(text);
  while (n > 0 && text[n - 1] == L' ') --n;
  if (n == 0 || n > kMaxNumberChars) return 0;
  u32 value = 0;
  for (size_t i = 0; i < n && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    u32 digit = static_cast<u32>(text[i] - L'0');
    // Tested before multiplying, so value cannot wrap: after 429496729 a digit 5 still fits and
    // gives 4294967295, while a 6 returns the maximum.
    if (value > (0xFFFFFFFFu - digit) / 10) return 0xFFFFFFFFu;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace PRNames
}  // namespace Vorel
