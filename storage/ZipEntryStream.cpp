/*
 * Turns the library's raw bytes of one entry into checked plain data. Open records the expected
 * size and CRC, prepares the inflater and tests the password; Read then pulls through Produce,
 * which refills in_ by way of FillInput and copies or inflates from it. Decryption happens once
 * per refill, in stream order, because the keys depend on each earlier byte. When the expected
 * size is reached, Finish compares the CRC, and later reads return no bytes.
 */
#include "storage/ZipEntryStream.h"

#include <string.h>

#include "storage/ZipReader.h"

namespace Vorel {

u32 ZipEntryStream::Open(unzFile unz, const char* password) {
  // Releases an earlier entry and resets the buffer positions and produced_, which the rest of
  // Open relies on being zero.
  Close();
  unz_file_info64 info;
  if (unzGetCurrentFileInfo64(unz, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return kZipCorrupt;
  // Other methods would come out as raw compressed bytes.
  if (info.compression_method != 0 && info.compression_method != Z_DEFLATED) return kZipFlate;
  encrypted_ = (info.flag & 1) != 0;
  if (encrypted_ && (password == nullptr || password[0] == '\0')) return kZipPassword;
  // The last argument asks for raw data, so the library neither inflates nor decrypts it.
  if (unzOpenCurrentFile2(unz, nullptr, nullptr, 1) != UNZ_OK) return kZipCorrupt;
  // Set before the later steps that can fail, so that Close also closes the library's current
  // file.
  unz_ = unz;
  expected_ = info.uncompressed_size;
  expectedCrc_ = info.crc;
  crc_ = crc32(0, nullptr, 0);
  if (info.compression_method == Z_DEFLATED) {
    deflated_ = true;
    // Negative window bits select deflate data without a zlib header, which is how zip stores it.
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) {
      Close();
      return kZipNoMemory;
    }
    inflating_ = true;
  }
  u32 result = encrypted_ ? CheckPassword(password, info) : kZipOk;
  if (result != kZipOk) Close();
  return result;
}

// The order matters: the second key takes the new first key, and the third takes the new second.
void ZipEntryStream::UpdateKeys(u8 c) {
  keys_[0] = crcTable_[(keys_[0] ^ c) & 0xFF] ^ (keys_[0] >> 8);
  keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
  keys_[2] = crcTable_[(keys_[2] ^ (keys_[1] >> 24)) & 0xFF] ^ (keys_[2] >> 8);
}

void ZipEntryStream::Decrypt(u8* p, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    // Kept to 16 bits, so the product below fits in 32. The keys then advance on the plain byte,
    // not the encrypted one.
    u32 t = (keys_[2] | 2) & 0xFFFF;
    p[i] = static_cast<u8>(p[i] ^ ((t * (t ^ 1)) >> 8));
    UpdateKeys(p[i]);
  }
}

// The last byte of the 12-byte header repeats the CRC's top byte (or the time's, for entries
// with a trailing descriptor): a wrong password shows at once.
u32 ZipEntryStream::CheckPassword(const char* password, const unz_file_info64& info) {
  crcTable_ = get_crc_table();
  keys_[0] = 0x12345678;
  keys_[1] = 0x23456789;
  keys_[2] = 0x34567890;
  for (const char* p = password; *p; ++p) UpdateKeys(static_cast<u8>(*p));
  u8 header[12];
  if (unzReadCurrentFile(unz_, header, sizeof(header)) != static_cast<int>(sizeof(header))) return kZipCorrupt;
  Decrypt(header, sizeof(header));
  u8 check = (info.flag & 8) ? static_cast<u8>(info.dosDate >> 8) : static_cast<u8>(info.crc >> 24);
  return header[11] == check ? kZipOk : kZipPassword;
}

bool ZipEntryStream::FillInput(u32* error) {
  int n = unzReadCurrentFile(unz_, in_, sizeof(in_));
  if (n < 0) {
    *error = kZipFlate;
    return false;
  }
  // End of input returns false with error untouched, which is how Produce tells it from a failure.
  if (n == 0) inputDone_ = true;
  if (encrypted_) Decrypt(in_, n);
  inPos_ = 0;
  inLen_ = static_cast<u32>(n);
  return n > 0;
}

u32 ZipEntryStream::Produce(u8* out, u32 want, u32* got, bool* dataEnded) {
  while (*got < want) {
    if (inPos_ == inLen_ && !inputDone_) {
      u32 error = kZipOk;
      if (!FillInput(&error) && error != kZipOk) return error;
    }
    if (!deflated_) {
      u32 n = inLen_ - inPos_;
      if (n == 0) break;
      if (n > want - *got) n = want - *got;
      memcpy(out + *got, in_ + inPos_, n);
      inPos_ += n;
      *got += n;
      continue;
    }
    z_.next_in = in_ + inPos_;
    z_.avail_in = inLen_ - inPos_;
    z_.next_out = out + *got;
    z_.avail_out = want - *got;
    int rc = inflate(&z_, Z_NO_FLUSH);
    u32 made = (want - *got) - z_.avail_out;
    inPos_ = inLen_ - z_.avail_in;
    *got += made;
    if (rc == Z_STREAM_END) break;
    // No input left and no output made means the data is cut short; without this exit the loop
    // would never end.
    if (rc == Z_BUF_ERROR && inputDone_ && made == 0) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return encrypted_ ? kZipPassword : kZipFlate;
  }
  *dataEnded = *got < want;
  return kZipOk;
}

u32 ZipEntryStream::Finish() {
  ended_ = true;
  if (crc_ == expectedCrc_) return kZipOk;
  // The one-byte header check lets about 1 in 256 wrong passwords through, so a bad CRC in an
  // encrypted entry is reported as a wrong password.
  return encrypted_ ? kZipPassword : kZipCorrupt;
}

u32 ZipEntryStream::Read(u8* out, u32 length, u32* got) {
  *got = 0;
  if (unz_ == nullptr) return kZipArgs;
  if (ended_) return kZipOk;
  ZPOS64_T left = expected_ - produced_;
  // Caps output at the declared size: with 10 bytes left and a length of 4096, only 10 are asked
  // for.
  u32 want = left < length ? static_cast<u32>(left) : length;
  bool dataEnded = false;
  u32 result = Produce(out, want, got, &dataEnded);
  if (result != kZipOk) return result;
  crc_ = crc32(crc_, out, *got);
  produced_ += *got;
  if (produced_ == expected_) return Finish();
  // The data stopped before the size the directory gives.
  if (dataEnded) return kZipFlate;
  return kZipOk;
}

void ZipEntryStream::Close() {
  if (inflating_) inflateEnd(&z_);
  if (unz_ != nullptr) unzCloseCurrentFile(unz_);
  // Zeroed so that the next inflateInit2 finds null allocator fields and picks zlib's defaults.
  memset(&z_, 0, sizeof(z_));
  unz_ = nullptr;
  inflating_ = deflated_ = encrypted_ = inputDone_ = ended_ = false;
  inPos_ = inLen_ = 0;
  expected_ = produced_ = 0;
}

}  // namespace Vorel
