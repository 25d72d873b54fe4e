/*
 * Derives the 16-byte cipher key from a configured text and converts bytes to and from the
 * hexadecimal text in which enciphered values are stored.
 */
#include "storage/INICipher.h"

#include <windows.h>
#include <string.h>
#include <wchar.h>

#include "framework/ComponentRegistry.h"
#include "framework/FactoryLoader.h"

namespace Vorel {

const wchar_t kINICipherKeySection[] = L"INIFileStorage";
const wchar_t kINICipherKeyName[] = L"CipherKey";
const wchar_t kINICipherKeyDefault[] = L"PlumeRook#Gate.7";

void INICipherKeyFromText(const wchar_t* text, u8* key) {
  memset(key, 0, 16);
  size_t chars = wcslen(text);
  // Eight UTF-16 characters fill the key, so later ones have no effect; a text of three sets 6
  // bytes and leaves 10 at zero.
  memcpy(key, text, (chars < 8 ? chars : 8) * sizeof(wchar_t));
}

void LoadINICipherKey(const wchar_t* registryPath, u8* key) {
  wchar_t config[kPathChars] = {0};
  ResolveConfigFile(registryPath, config, kPathChars);
  wchar_t text[64] = {0};
  GetPrivateProfileStringW(kINICipherKeySection, kINICipherKeyName, kINICipherKeyDefault, text, 64, config);
  // The profile call uses its default only when the entry is absent; an entry that is present but
  // empty comes back as an empty string.
  if (text[0] == L'\0') wcscpy(text, kINICipherKeyDefault);
  INICipherKeyFromText(text, key);
}

void FormatHexUpper(const u8* bytes, u32 count, wchar_t* out) {
  static const wchar_t kDigits[] = L"0123456789ABCDEF";
  for (u32 i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  out[2 * count] = L'\0';
}

static int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

u32 ParseHexPairs(const wchar_t* text, u8* out) {
  size_t length = wcslen(text);
  if (length % 2 != 0 || length > 4096) return 0;
  u8 previous = 0;
  for (size_t i = 0; i < length; i += 2) {
    int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    // For "41G17Z" the bytes are 41, 41 and 07: "G1" repeats the previous byte, and "7Z" keeps its
    // first digit alone.
    if (high >= 0) previous = static_cast<u8>(low >= 0 ? high * 16 + low : high);
    out[i / 2] = previous;
  }
  return static_cast<u32>(length / 2);
}

}  // namespace Vorel
