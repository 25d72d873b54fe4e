/*
 * Turns bytes into letters and back, two letters per byte, using one of a fixed set of 16-letter
 * alphabets. SetKey must succeed first, as both directions return 0 without an alphabet. A caller
 * sizes the target with GetSaveSize, fills it with PreSave, and later reverses it with PostLoad
 * under the same key.
 */
#include "vfs/CoderRWFilter.h"

#include <new>

#include "vfs/PackageFormat.h"
#include "vfs/VfsLogSink.h"

namespace Vorel {

// The letters of a row must all differ: LetterValue answers the first match, so a repeated letter
// would decode to the wrong half.
const char kCoderAlphabets[kCoderKeyCount][kCoderAlphabetSize + 1] = {
    "KXMBQDVRHTZLCPWF", "GNSYAEJOUBIDKRMT", "PLZHWCQFXVNEAYGS", "DRTMIKBOJWUFZLHC", "YVAGNXSEPQJDTKWO",
};

namespace {
enum : u32 { kLettersPerByte = 2, kSaveSizeFactor = 4, kSaveSizeSlack = 10, kNibbleBits = 4, kNibbleMask = 15 };

// Position of the letter's first occurrence, or -1 for a letter outside the alphabet.
int LetterValue(const char* alphabet, u8 letter) {
  for (u32 i = 0; i < kCoderAlphabetSize; ++i) {
    if (static_cast<u8>(alphabet[i]) == letter) return static_cast<int>(i);
  }
  return -1;
}
}  // namespace

void CCoderRWFilter::Release() { delete this; }

u32 CCoderRWFilter::GetSaveSize(IBuffer* src) {
  if (src == nullptr) {
    VfsLogSink(L"[vfs][CCoderRWFilter] GetSaveSize param error!");
    return 0;
  }
  return kSaveSizeFactor * static_cast<u32>(src->GetLength()) + kSaveSizeSlack;
}

i32 CCoderRWFilter::PreSave(IBuffer* src, IBuffer* dst) {
  if (src == nullptr || dst == nullptr) {
    VfsLogSink(L"[vfs][CCoderRWFilter] PreSave param error!");
    return 0;
  }
  const u8* in = src->GetData();
  u8* out = dst->GetData();
  i32 length = src->GetLength();
  i32 capacity = dst->GetCapacity();
  long long letters = static_cast<long long>(length) * kLettersPerByte;
  // The capacity must exceed the letters, not just equal them: 3 bytes make 6 letters and need at
  // least 7. GetSaveSize gives 4 * 3 + 10 = 22.
  if (in == nullptr || out == nullptr || capacity <= letters) {
    VfsLogSink(L"[vfs][CCoderRWFilter] bParamOk [%d %d %d %d]!", in != nullptr, out != nullptr, capacity, length);
    return 0;
  }
  if (alphabet_ == nullptr) return 0;
  for (i32 i = 0; i < length; ++i) {
    // Byte 0x4B becomes the letters at positions 4 and 11.
    out[kLettersPerByte * i] = static_cast<u8>(alphabet_[in[i] >> kNibbleBits]);
    out[kLettersPerByte * i + 1] = static_cast<u8>(alphabet_[in[i] & kNibbleMask]);
  }
  return dst->SetLength(static_cast<i32>(letters));
}

i32 CCoderRWFilter::PostLoad(IBuffer* src, IBuffer* dst) {
  if (src == nullptr || dst == nullptr) {
    VfsLogSink(L"[vfs][CCoderRWFilter] PostLoad param error!");
    return 0;
  }
  const u8* in = src->GetData();
  if (in == nullptr || dst->GetData() == nullptr) {
    VfsLogSink(L"[vfs][CCoderRWFilter] RWFilter PostLoad error!");
    return 0;
  }
  if (alphabet_ == nullptr) return 0;
  i32 limit = src->GetLength();
  i32 text = 0;
  while (text < limit && in[text] != 0) ++text;
  i32 bytes = text / kLettersPerByte;  // a last odd letter is ignored
  if (dst->GetCapacity() < bytes && !dst->Reserve(bytes)) return 0;
  u8* out = dst->GetData();
  for (i32 i = 0; i < bytes; ++i) {
    int high = LetterValue(alphabet_, in[kLettersPerByte * i]);
    int low = LetterValue(alphabet_, in[kLettersPerByte * i + 1]);
    // A letter outside the alphabet makes its whole byte 0 and decoding goes on, so success does
    // not prove the text was well formed.
    out[i] = high < 0 || low < 0 ? 0 : static_cast<u8>((high << kNibbleBits) | low);
  }
  return dst->SetLength(bytes);
}

i32 CCoderRWFilter::SetKey(u8 keyId) {
  if (keyId >= kCoderKeyCount) {
    VfsLogSink(L"[vfs][CCoderRWFilter] Invalid FilterKey[%d]", keyId);
    // A refused key leaves the earlier alphabet in force.
    return 0;
  }
  alphabet_ = kCoderAlphabets[keyId];
  return 1;
}

IRWFilter* CreateCoderRWFilter() { return new (std::nothrow) CCoderRWFilter(); }

}  // namespace Vorel
