#pragma once
#include "vorel/Types.h"

namespace Vorel {

// The key text's setting in the framework configuration file, and its built-in default.
extern const wchar_t kINICipherKeySection[];
extern const wchar_t kINICipherKeyName[];
extern const wchar_t kINICipherKeyDefault[];

// The 16-byte cipher key: the first 16 bytes of the key text's UTF-16LE form, zero-filled.
void INICipherKeyFromText(const wchar_t* text, u8* key);
// Reads the key text from the framework configuration file of registryPath, else the default.
void LoadINICipherKey(const wchar_t* registryPath, u8* key);

// Two upper-case digits per byte; out holds 2 * count + 1 characters.
void FormatHexUpper(const u8* bytes, u32 count, wchar_t* out);
// Pairs of hexadecimal digits of either case into out (2,048 bytes); an odd length or one above
// 4,096 gives no bytes; a pair that does not parse repeats the byte before it.
u32 ParseHexPairs(const wchar_t* text, u8* out);

}  // namespace Vorel
