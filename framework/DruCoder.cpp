/*
 * Writes each byte as two letters, high nibble first, from an alphabet of sixteen, and reads such
 * text back. Callers size their buffer with the length methods and then convert.
 */
#include "framework/DruCoder.h"

#include <wchar.h>

namespace Vorel {

namespace {
// Position p stands for the nibble value p.
const wchar_t kLetters[17] = L"QWRTYPSDFGHKLZXV";

int NibbleOf(wchar_t c) {
  for (int p = 0; p < 16; ++p) {
    if (kLetters[p] == c) return p;
  }
  return -1;
}
}  // namespace

// Any mode but 0 is refused and leaves the current mode as it was.
i32 CDruCoder::SetMode(u32 mode) {
  if (mode != 0) return 0;
  mode_ = mode;
  return 1;
}

u32 CDruCoder::GetEncodedLength(const void*, u32 count) { return 2 * count; }

i32 CDruCoder::Encode(const void* data, u32 count, wchar_t* out, u32 capacity) {
  if (mode_ != 0 || data == nullptr || out == nullptr) return 0;
  // Room for the terminator the caller writes.
  if (static_cast<unsigned long long>(capacity) <= 2ull * count) return 0;
  const u8* bytes = static_cast<const u8*>(data);
  // Byte 0x1F has nibbles 1 and 15 and becomes "WV".
  for (u32 i = 0; i < count; ++i) {
    out[2 * i] = kLetters[bytes[i] >> 4];
    out[2 * i + 1] = kLetters[bytes[i] & 0x0F];
  }
  return 1;
}

u32 CDruCoder::GetDecodedLength(const wchar_t* text) {
  return text == nullptr ? 0 : static_cast<u32>(wcslen(text) / 2);
}

i32 CDruCoder::Decode(const wchar_t* text, void* out, u32 capacity) {
  if (text == nullptr || out == nullptr) return 0;
  // An odd last letter is ignored.
  size_t pairs = wcslen(text) / 2;
  if (capacity < pairs) return 0;
  u8* bytes = static_cast<u8*>(out);
  for (size_t k = 0; k < pairs; ++k) {
    int high = NibbleOf(text[2 * k]);
    int low = NibbleOf(text[2 * k + 1]);
    // A letter outside the alphabet turns its whole byte into 0, and Decode still returns 1.
    bytes[k] = high < 0 || low < 0 ? 0 : static_cast<u8>(16 * high + low);
  }
  return 1;
}

VOREL_REGISTER_COMPONENT(CDruCoder);

}  // namespace Vorel
