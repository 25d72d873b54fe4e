/*
 * Declares the string helpers twice: as plain functions in StringOps, where the work is done, and
 * as static members of a class template that forward to them. Both forms give the same results, so
 * a change of behaviour belongs in the StringOps functions, while a changed signature must be
 * repeated in the template.
 */
#pragma once
#include <stdarg.h>

#include "vorel/Types.h"

namespace Vorel {

// Bounded UTF-16 string helpers. Capacities count characters and include the terminator; no
// function writes past the capacity it is given.
namespace StringOps {
i32 IsShorterThan(const wchar_t* text, i32 max);
i32 StrLen(const wchar_t* text);
// 1 when the whole text was copied, 0 for null arguments or a text that does not fit.
i32 SafeStrCopy(wchar_t* dst, i32 capacity, const wchar_t* src);
// Copies at most n characters and terminates them; needs n of at least 1 and a capacity above n.
i32 SafeStrNCopy(wchar_t* dst, i32 capacity, const wchar_t* src, i32 n);
i32 SafeStrCat(wchar_t* dst, i32 capacity, const wchar_t* src);
// Gives 1 when the text fits, or when it was cut and allowTruncate is non-zero. The va_list is
// used up by the call, so the caller must not read on from it.
i32 SafeFormatV(wchar_t* out, i32 capacity, i32 allowTruncate, const wchar_t* format, va_list args);
i32 SafeFormat(wchar_t* out, i32 capacity, i32 allowTruncate, const wchar_t* format, ...);
// Replaces the first match and returns the new length; 0 when nothing matched and src was copied,
// -1 on bad arguments or too little room.
i32 ReplaceOnce(const wchar_t* src, const wchar_t* find, const wchar_t* replacement, wchar_t* out, i32 capacity);
// Returns the number of replacements, so 0 stands both for no match and for failure.
i32 ReplaceAll(const wchar_t* src, const wchar_t* find, const wchar_t* replacement, wchar_t* out, i32 capacity);
// Returns the trimmed length.
i32 TrimSpaces(const wchar_t* src, wchar_t* out, i32 capacity);
i32 CopyBeforeChar(const wchar_t* text, wchar_t ch, wchar_t* out, i32 capacity);
i32 JoinPath(const wchar_t* folder, const wchar_t* name, wchar_t* out, i32 capacity);
i32 StrToIntTrimmed(const wchar_t* text);
i32 BytesToHex(const u8* bytes, u32 count, wchar_t* out, i32 capacity);
// Accepts an optional 0x prefix and digits of either case; a text with more than 2 * outSize
// digits is refused before out is touched.
i32 HexToBytes(const wchar_t* text, u8* out, u32 outSize);
}  // namespace StringOps

// No member uses CXxx and there is no data, so each instantiation behaves alike.
template <class CXxx>
class StringManipulate {
 public:
  static i32 IsShorterThan(const wchar_t* text, i32 max) { return StringOps::IsShorterThan(text, max); }
  static i32 StrLen(const wchar_t* text) { return StringOps::StrLen(text); }
  static i32 SafeStrCopy(wchar_t* dst, i32 capacity, const wchar_t* src) {
    return StringOps::SafeStrCopy(dst, capacity, src);
  }
  static i32 SafeStrNCopy(wchar_t* dst, i32 capacity, const wchar_t* src, i32 n) {
    return StringOps::SafeStrNCopy(dst, capacity, src, n);
  }
  static i32 SafeStrCat(wchar_t* dst, i32 capacity, const wchar_t* src) {
    return StringOps::SafeStrCat(dst, capacity, src);
  }
  static i32 SafeFormat(wchar_t* out, i32 capacity, i32 allowTruncate, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    // Variable arguments cannot be handed on to another "..." function, so this goes to the
    // va_list form instead of SafeFormat.
    i32 r = StringOps::SafeFormatV(out, capacity, allowTruncate, format, args);
    va_end(args);
    return r;
  }
  static i32 ReplaceOnce(const wchar_t* src, const wchar_t* find, const wchar_t* replacement, wchar_t* out,
                         i32 capacity) {
    return StringOps::ReplaceOnce(src, find, replacement, out, capacity);
  }
  static i32 ReplaceAll(const wchar_t* src, const wchar_t* find, const wchar_t* replacement, wchar_t* out,
                        i32 capacity) {
    return StringOps::ReplaceAll(src, find, replacement, out, capacity);
  }
  static i32 TrimSpaces(const wchar_t* src, wchar_t* out, i32 capacity) {
    return StringOps::TrimSpaces(src, out, capacity);
  }
  static i32 CopyBeforeChar(const wchar_t* text, wchar_t ch, wchar_t* out, i32 capacity) {
    return StringOps::CopyBeforeChar(text, ch, out, capacity);
  }
  static i32 JoinPath(const wchar_t* folder, const wchar_t* name, wchar_t* out, i32 capacity) {
    return StringOps::JoinPath(folder, name, out, capacity);
  }
  static i32 StrToIntTrimmed(const wchar_t* text) { return StringOps::StrToIntTrimmed(text); }
  static i32 BytesToHex(const u8* bytes, u32 count, wchar_t* out, i32 capacity) {
    return StringOps::BytesToHex(bytes, count, out, capacity);
  }
  static i32 HexToBytes(const wchar_t* text, u8* out, u32 outSize) {
    return StringOps::HexToBytes(text, out, outSize);
  }
  static constexpr i32 GetMaxPathChars() { return 260; }
  // The same 260 characters at two bytes each.
  static constexpr i32 GetMaxPathBytes() { return 520; }
};

}  // namespace Vorel
