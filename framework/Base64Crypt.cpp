/*
 * Converts bytes to wide-character Base64 and back. Encode writes padded, zero-terminated text;
 * Decode gathers six bits per character and emits a byte whenever eight are ready. DecodeToString
 * builds on Decode, then converts the bytes from the system's ANSI code page to wide characters.
 * Each returns 1 on success and 0 on failure.
 */
#include "framework/Base64Crypt.h"

#include <string.h>
#include <wchar.h>
#include <windows.h>

#include <string>

namespace Vorel {

namespace {
const wchar_t kAlphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Padding has no value of its own and gives -1 like any foreign character.
int SextetOf(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return c - L'A';
  if (c >= L'a' && c <= L'z') return c - L'a' + 26;
  if (c >= L'0' && c <= L'9') return c - L'0' + 52;
  if (c == L'+') return 62;
  if (c == L'/') return 63;
  return -1;
}

bool LooksLikeBase64(const wchar_t* text) {
  for (; *text; ++text) {
    if (SextetOf(*text) < 0 && *text != L'=' && *text != L' ') return false;
  }
  return true;
}
}  // namespace

i32 CBase64Crypt::Encode(const void* data, u32 count, wchar_t* out, i32 capacity) {
  if (data == nullptr || out == nullptr || capacity <= 0) return 0;
  // Counted in characters with the closing zero: 5 bytes need 4 * 2 + 1 = 9. The 64-bit arithmetic
  // keeps a large count from wrapping to a small size.
  unsigned long long needed = 4ull * ((count + 2ull) / 3) + 1;
  if (static_cast<unsigned long long>(capacity) < needed) {
    LogError(L"BASE64CRYPT ERROR: Dst lenght is not enough\n");
    return 0;
  }
  const u8* in = static_cast<const u8*>(data);
  wchar_t* o = out;
  u32 i = 0;
  for (; i + 3 <= count; i += 3) {
    u32 group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *o++ = kAlphabet[(group >> 18) & 63];
    *o++ = kAlphabet[(group >> 12) & 63];
    *o++ = kAlphabet[(group >> 6) & 63];
    *o++ = kAlphabet[group & 63];
  }
  u32 rest = count - i;
  // One leftover byte gives two characters and two pads, two bytes give three and one pad.
  if (rest > 0) {
    u32 group = in[i] << 16;
    if (rest == 2) group |= in[i + 1] << 8;
    *o++ = kAlphabet[(group >> 18) & 63];
    *o++ = kAlphabet[(group >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(group >> 6) & 63] : L'=';
    *o++ = L'=';
  }
  *o = L'\0';
  return 1;
}

// Neither the number of bytes nor a closing zero is reported or written, so the caller must know
// the length.
i32 CBase64Crypt::Decode(const wchar_t* text, void* out, i32 capacity) {
  if (text == nullptr || out == nullptr || capacity < 1) return 0;
  u8* bytes = static_cast<u8*>(out);
  i32 written = 0;
  u32 bits = 0;
  int bitCount = 0;
  for (; *text; ++text) {
    int sextet = SextetOf(*text);
    // Padding, spaces and other foreign characters are skipped, not refused.
    if (sextet < 0) continue;
    bits = (bits << 6) | static_cast<u32>(sextet);
    bitCount += 6;
    if (bitCount < 8) continue;
    if (written >= capacity) return 0;
    bitCount -= 8;
    // For "TWE=", T and W make 12 bits, 1238; shifting by 4 gives 77, and the low 4 bits wait for
    // E, which completes 97. Bits left at the end are dropped.
    bytes[written++] = static_cast<u8>(bits >> bitCount);
    bits &= (1u << bitCount) - 1;
  }
  return 1;
}

i32 CBase64Crypt::DecodeToString(const wchar_t* text, wchar_t* out, i32 capacity) {
  bool canWrite = out != nullptr && capacity > 0;
  if (canWrite) out[0] = L'\0';
  if (text == nullptr || !LooksLikeBase64(text)) {
    // Text that is not Base64 is handed back unchanged if it fits, though the result is still 0.
    if (canWrite && text != nullptr && wcslen(text) < static_cast<size_t>(capacity)) wcscpy(out, text);
    return 0;
  }
  size_t m = wcslen(text);
  if (m == 0) return canWrite ? 1 : 0;
  if (m > 0x7FFFFFFFu) return 0;
  void* block = nullptr;
  if (!Alloc(&block, static_cast<u32>(m), 1, 7)) return 0;
  char* bytes = static_cast<char*>(block);
  // Fewer than three characters give no bytes; m characters decode to fewer than m bytes, so a
  // zero always follows what is decoded.
  if (m >= 3) Decode(text, bytes, static_cast<i32>(m));
  std::wstring converted;
  // Decoded text ends at its first zero byte.
  int length = static_cast<int>(strlen(bytes));
  if (length > 0) {
    int chars = MultiByteToWideChar(CP_ACP, 0, bytes, length, nullptr, 0);
    if (chars > 0) {
      converted.resize(static_cast<size_t>(chars));
      MultiByteToWideChar(CP_ACP, 0, bytes, length, &converted[0], chars);
    }
  }
  Free(block);
  if (!canWrite || converted.size() >= static_cast<size_t>(capacity)) return 0;
  wcscpy(out, converted.c_str());
  return 1;
}

VOREL_REGISTER_COMPONENT(CBase64Crypt);

}  // namespace Vorel
