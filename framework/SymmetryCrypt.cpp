/*
 * Encrypts a byte buffer with the TEA block cipher in a chained mode and turns it back. The plain
 * layout is one header byte, 0 to 7 filler bytes, two more filler bytes, the payload and seven
 * zeros, which together fill whole 8-byte blocks. Encrypt pushes this layout through BlockWriter;
 * Decrypt pulls it from BlockReader in the same order and checks the zeros, so the two must change
 * together.
 */
#include "framework/SymmetryCrypt.h"

#include <stdlib.h>
#include <string.h>

namespace Vorel {

namespace {

const u32 kDelta = 0x9E3779B9;
const int kRounds = 16;
const int kTrailer = 7;

inline u32 GetBe(const u8* p) {
  return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]);
}
inline void PutBe(u8* p, u32 v) {
  p[0] = u8(v >> 24);
  p[1] = u8(v >> 16);
  p[2] = u8(v >> 8);
  p[3] = u8(v);
}

struct Key {
  explicit Key(const u8* bytes) {
    for (int i = 0; i < 4; ++i) k[i] = GetBe(bytes + 4 * i);
  }
  u32 k[4];
};

void EncipherBlock(const Key& key, const u8* in, u8* out) {
  u32 y = GetBe(in), z = GetBe(in + 4), sum = 0;
  const u32* k = key.k;
  for (int i = 0; i < kRounds; ++i) {
    sum += kDelta;
    y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
  }
  PutBe(out, y);
  PutBe(out + 4, z);
}

void DecipherBlock(const Key& key, const u8* in, u8* out) {
  // Starts from the sum encryption ends with: 16 * 0x9E3779B9 wraps to 0xE3779B90. The rounds then
  // run backwards, z before y.
  u32 y = GetBe(in), z = GetBe(in + 4), sum = kDelta * kRounds;
  const u32* k = key.k;
  for (int i = 0; i < kRounds; ++i) {
    z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    sum -= kDelta;
  }
  PutBe(out, y);
  PutBe(out + 4, z);
}

u8 RandomByte() { return static_cast<u8>(rand() & 0xFF); }

// Feeds plain blocks through the chaining as they fill.
class BlockWriter {
 public:
  BlockWriter(const Key& key, u8* out) : key_(key), out_(out) {}
  void Put(u8 b) {
    block_[used_++] = b;
    if (used_ == 8) Flush();
  }
  i32 written() const { return written_; }

 private:
  // With x = plain ^ previous cipher, the block written is E(x) ^ previous x. Both chain values
  // start as zeros, so the first block is plain TEA. prevInput_ must be used before x replaces it.
  void Flush() {
    u8 x[8];
    for (int i = 0; i < 8; ++i) x[i] = block_[i] ^ prevCipher_[i];
    u8* c = out_ + written_;
    EncipherBlock(key_, x, c);
    for (int i = 0; i < 8; ++i) c[i] ^= prevInput_[i];
    memcpy(prevInput_, x, 8);
    memcpy(prevCipher_, c, 8);
    written_ += 8;
    used_ = 0;
  }

  const Key& key_;
  u8* out_;
  u8 block_[8] = {};
  u8 prevCipher_[8] = {};
  u8 prevInput_[8] = {};
  int used_ = 0;
  i32 written_ = 0;
};

// Walks the deciphered layout byte by byte; A_k is kept in block_, C_(k-1) in prevCipher_.
class BlockReader {
 public:
  BlockReader(const Key& key, const u8* data, i32 length) : key_(key), data_(data), length_(length) {
    DecipherBlock(key_, data_, block_);
  }
  u8 first() const { return block_[0]; }
  void SetPosition(int pos) { pos_ = pos; }
  bool Next(u8* out) {
    if (pos_ == 8 && !Advance()) return false;
    *out = block_[pos_] ^ prevCipher_[pos_];
    ++pos_;
    return true;
  }

 private:
  bool Advance() {
    // A following block must fit whole: with length 16, offset 0 passes and offset 8 ends the
    // data.
    if (offset_ + 16 > length_) return false;
    const u8* current = data_ + offset_;
    const u8* next = current + 8;
    u8 x[8];
    // block_ still holds the current block's x, which encryption mixed into the next cipher block,
    // so this comes before DecipherBlock overwrites it.
    for (int i = 0; i < 8; ++i) x[i] = next[i] ^ block_[i];
    DecipherBlock(key_, x, block_);
    memcpy(prevCipher_, current, 8);
    offset_ += 8;
    pos_ = 0;
    return true;
  }

  const Key& key_;
  const u8* data_;
  i32 length_;
  i32 offset_ = 0;  // start of the block held in block_
  u8 block_[8];
  u8 prevCipher_[8] = {};
  int pos_ = 0;
};

}  // namespace

// Rounds up the payload plus 10 fixed bytes: 5 gives 22 / 8 * 8 = 16, and 0 gives 16 too, the
// least Decrypt accepts.
i32 CSymmetryCrypt::GetEncryptedLength(i32 plainLength) { return (plainLength + 10 + 7) / 8 * 8; }

// out needs GetEncryptedLength(plainLength) bytes and must not overlap plain, since the first
// block is written after at most five plain bytes are read.
void CSymmetryCrypt::Encrypt(const u8* plain, i32 plainLength, const u8* key, u8* out, i32* outLength) {
  if (plain == nullptr || key == nullptr || out == nullptr || outLength == nullptr || plainLength < 0) return;
  Key k(key);
  // For 5 plain bytes, 15 % 8 = 7 gives pad 1, and 1 + 1 + 2 + 5 + 7 = 16.
  int pad = (8 - (plainLength + 10) % 8) % 8;
  *outLength = 0;
  BlockWriter writer(k, out);
  writer.Put(static_cast<u8>((RandomByte() & 0xF8) | pad));
  for (int i = 0; i < pad + 2; ++i) writer.Put(RandomByte());
  for (i32 i = 0; i < plainLength; ++i) writer.Put(plain[i]);
  for (int i = 0; i < kTrailer; ++i) writer.Put(0);
  *outLength = writer.written();
}

// On entry *outLength is the capacity of out; once the length checks pass it becomes the payload
// length.
i32 CSymmetryCrypt::Decrypt(const u8* data, i32 length, const u8* key, u8* out, i32* outLength) {
  if (data == nullptr || key == nullptr || out == nullptr || outLength == nullptr) return 0;
  if (length % 8 != 0 || length < 16) return 0;
  Key k(key);
  BlockReader reader(k, data, length);
  int pad = reader.first() & 7;
  i32 plainLength = length - pad - 10;
  if (plainLength < 0 || plainLength > *outLength) return 0;
  *outLength = plainLength;

  // With pad 7 this is position 8, and the first Next moves on to the second block.
  reader.SetPosition(1 + pad);
  u8 b;
  for (int i = 0; i < 2; ++i) {
    if (!reader.Next(&b)) return 0;
  }
  for (i32 i = 0; i < plainLength; ++i) {
    if (!reader.Next(&out[i])) return 0;
  }
  // out and *outLength are already written here, so only the return value tells whether the zeros
  // matched.
  for (int i = 0; i < kTrailer; ++i) {
    if (!reader.Next(&b) || b != 0) return 0;
  }
  return 1;
}

VOREL_REGISTER_COMPONENT(CSymmetryCrypt);

}  // namespace Vorel
