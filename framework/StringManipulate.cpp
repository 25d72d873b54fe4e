/*
 * Implements the bounded string helpers: copying, formatting, replacing, trimming, path joining
 * and hex conversion. They keep no state between calls, and they check pointers and capacity
 * before writing. What happens to text that is too long differs: the copy and join functions
 * refuse it, SafeFormatV cuts it, and ReplaceAll cuts its source but skips a replacement that
 * would not fit.
 */
#include "framework/StringManipulate.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <new>

namespace Vorel {
namespace StringOps {

// The limit is exclusive: "abc" is shorter than 4 but not shorter than 3. Null gives 0.
i32 IsShorterThan(const wchar_t* text, i32 max) {
  return text != nullptr && static_cast<i32>(wcslen(text)) < max ? 1 : 0;
}

i32 StrLen(const wchar_t* text) { return text ? static_cast<i32>(wcslen(text)) : 0; }

i32 SafeStrCopy(wchar_t* dst, i32 capacity, const wchar_t* src) {
  if (dst == nullptr || src == nullptr || capacity < 1) return 0;
  size_t n = wcslen(src);
  // The terminator needs a place too, so "abc" takes a capacity of 4; on refusal dst stays as it
  // was.
  if (n >= static_cast<size_t>(capacity)) return 0;
  wmemcpy(dst, src, n + 1);
  return 1;
}

i32 SafeStrNCopy(wchar_t* dst, i32 capacity, const wchar_t* src, i32 n) {
  // Capacity is measured against n, not against the text: n = 5 with capacity 5 is refused even
  // for "ab".
  if (dst == nullptr || src == nullptr || n < 1 || capacity <= n) return 0;
  i32 i = 0;
  for (; i < n && src[i]; ++i) dst[i] = src[i];
  dst[i] = L'\0';
  return 1;
}

i32 SafeStrCat(wchar_t* dst, i32 capacity, const wchar_t* src) {
  if (dst == nullptr || src == nullptr || capacity < 1) return 0;
  // The bounded count keeps the scan inside dst; with no terminator there it equals capacity, and
  // the sum below is refused.
  size_t have = wcsnlen(dst, static_cast<size_t>(capacity));
  size_t add = wcslen(src);
  if (have + add >= static_cast<size_t>(capacity)) return 0;
  wmemcpy(dst + have, src, add + 1);
  return 1;
}

i32 SafeFormatV(wchar_t* out, i32 capacity, i32 allowTruncate, const wchar_t* format, va_list args) {
  if (out == nullptr || capacity <= 0 || format == nullptr) return 0;
  int n = _vsnwprintf(out, static_cast<size_t>(capacity), format, args);
  // A negative result or one equal to capacity means the terminator did not fit. With capacity 4,
  // "abcd" ends up as "abc"; the cut text stays in out even when allowTruncate is 0 and the result
  // is 0.
  if (n >= 0 && n < capacity) return 1;
  out[capacity - 1] = L'\0';
  return allowTruncate ? 1 : 0;
}

i32 SafeFormat(wchar_t* out, i32 capacity, i32 allowTruncate, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  i32 r = SafeFormatV(out, capacity, allowTruncate, format, args);
  va_end(args);
  return r;
}

i32 ReplaceOnce(const wchar_t* src, const wchar_t* find, const wchar_t* replacement, wchar_t* out, i32 capacity) {
  if (src == nullptr || find == nullptr || replacement == nullptr || out == nullptr || find[0] == L'\0') return -1;
  i32 srcLen = StrLen(src), findLen = StrLen(find), replLen = StrLen(replacement);
  i32 newLen = srcLen - findLen + replLen;
  // Tested before the search, so a text without a match also needs room for the replaced length.
  // Replacing "-" by "--" in "a-b" gives length 4 and needs capacity 5.
  if (capacity <= newLen) return -1;
  const wchar_t* at = wcsstr(src, find);
  if (at == nullptr) return SafeStrCopy(out, capacity, src) ? 0 : -1;
  i32 head = static_cast<i32>(at - src);
  // The three copies below bring no terminator; this fill provides it. As src is read afterwards,
  // it must not overlap out.
  wmemset(out, L'\0', static_cast<size_t>(capacity));
  wmemcpy(out, src, head);
  wmemcpy(out + head, replacement, replLen);
  wmemcpy(out + head + replLen, at + findLen, srcLen - head - findLen);
  return newLen;
}

// Left to right; the search goes on after each inserted text, so a replacement that holds the
// searched text cannot make the loop run forever.
i32 ReplaceAll(const wchar_t* src, const wchar_t* find, const wchar_t* replacement, wchar_t* out, i32 capacity) {
  if (src == nullptr || find == nullptr || replacement == nullptr || out == nullptr || find[0] == L'\0' ||
      capacity < 1) {
    return 0;
  }
  wchar_t* work = new (std::nothrow) wchar_t[capacity];
  if (work == nullptr) return 0;
  i32 len = 0;
  // A source longer than capacity - 1 is cut here. Working from this copy lets src and out be the
  // same buffer, but find and replacement are still read later and must lie elsewhere.
  for (; len + 1 < capacity && src[len]; ++len) work[len] = src[len];
  work[len] = L'\0';
  wmemcpy(out, work, len + 1);
  i32 findLen = StrLen(find), replLen = StrLen(replacement);
  i32 count = 0, from = 0;
  for (;;) {
    const wchar_t* at = wcsstr(work + from, find);
    // A replacement that would not fit ends the loop; those made before it stay in out and in the
    // count.
    if (at == nullptr || len - findLen + replLen >= capacity) break;
    i32 head = static_cast<i32>(at - work);
    wmemcpy(out, work, head);
    wmemcpy(out + head, replacement, replLen);
    wmemcpy(out + head + replLen, at + findLen, len - head - findLen + 1);
    len += replLen - findLen;
    wmemcpy(work, out, len + 1);
    // With "X" replaced by "XX" in "aXbX", the first pass gives "aXXbX" and goes on at index 3,
    // the "b"; the result is "aXXbXX" with count 2.
    from = head + replLen;
    ++count;
  }
  delete[] work;
  return count;
}

// Strips spaces only, not tabs. A result that is empty or does not fit leaves out empty and gives
// 0; wmemmove allows trimming in place.
i32 TrimSpaces(const wchar_t* src, wchar_t* out, i32 capacity) {
  if (src == nullptr || out == nullptr || capacity < 1) return 0;
  const wchar_t* begin = src;
  while (*begin == L' ') ++begin;
  size_t n = wcslen(begin);
  while (n > 0 && begin[n - 1] == L' ') --n;
  if (n == 0 || n >= static_cast<size_t>(capacity)) {
    out[0] = L'\0';
    return 0;
  }
  wmemmove(out, begin, n);
  out[n] = L'\0';
  return static_cast<i32>(n);
}

i32 CopyBeforeChar(const wchar_t* text, wchar_t ch, wchar_t* out, i32 capacity) {
  if (text == nullptr || out == nullptr) return 0;
  const wchar_t* at = wcschr(text, ch);
  // A missing character, or one at the very start, gives 0 and leaves out alone. For "key=value"
  // and "=", n is 3 and capacity must be at least 4.
  if (at == nullptr || at == text) return 0;
  i32 n = static_cast<i32>(at - text);
  return SafeStrNCopy(out, capacity, text, n);
}

i32 JoinPath(const wchar_t* folder, const wchar_t* name, wchar_t* out, i32 capacity) {
  if (folder == nullptr || name == nullptr || out == nullptr || capacity < 1) return 0;
  size_t n = wcslen(folder);
  bool endsWithBackslash = n > 0 && folder[n - 1] == L'\\';
  // Built apart from out, so out may be the folder or the name itself and is unchanged on failure.
  wchar_t* joined = new (std::nothrow) wchar_t[capacity];
  if (joined == nullptr) return 0;
  int written = _snwprintf(joined, static_cast<size_t>(capacity), endsWithBackslash ? L"%s%s" : L"%s\\%s", folder,
                           name);
  i32 ok = written >= 0 && written < capacity ? 1 : 0;
  if (ok) wmemcpy(out, joined, written + 1);
  delete[] joined;
  return ok;
}

i32 StrToIntTrimmed(const wchar_t* text) {
  wchar_t trimmed[128];
  // Trimmed text beyond 127 characters gives 0, as does text without a leading number; "12ab"
  // gives 12.
  if (TrimSpaces(text, trimmed, 128) == 0) return 0;
  return static_cast<i32>(wcstol(trimmed, nullptr, 10));
}

i32 BytesToHex(const u8* bytes, u32 count, wchar_t* out, i32 capacity) {
  static const wchar_t kDigits[] = L"0123456789ABCDEF";
  if (bytes == nullptr || out == nullptr || capacity < 1) return 0;
  // The 64-bit arithmetic keeps 2 * count from wrapping; 3 bytes need 7 characters.
  if (static_cast<uint64_t>(capacity) < 2 * static_cast<uint64_t>(count) + 1) return 0;
  wmemset(out, L'\0', static_cast<size_t>(capacity));
  for (u32 i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return 1;
}

static int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

i32 HexToBytes(const wchar_t* text, u8* out, u32 outSize) {
  if (text == nullptr || out == nullptr) return 0;
  if (text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) text += 2;
  size_t n = wcslen(text);
  if (n > 2 * static_cast<size_t>(outSize)) return 0;
  // The loop ORs half bytes into place, so it needs zeros; bytes beyond a shorter text stay zero
  // as well.
  memset(out, 0, outSize);
  for (size_t i = 0; i < n; ++i) {
    int d = HexDigit(text[i]);
    if (d < 0) return 0;
    // The first digit of a pair is the high half: "ABC" gives AB C0. An invalid digit stops the
    // loop with the bytes before it already written.
    out[i / 2] |= static_cast<u8>(i % 2 == 0 ? d << 4 : d);
  }
  return 1;
}

}  // namespace StringOps
}  // namespace Vorel
