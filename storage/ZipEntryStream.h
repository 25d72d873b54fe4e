#pragma once
#include "unzip.h"
#include "vorel/Types.h"
#include "zlib.h"

namespace Vorel {

// Decompressed bytes of one entry, read raw from the unzip library, deciphered when it carries
// traditional zip encryption, inflated, and checked against its size and CRC at the end.
class ZipEntryStream {
 public:
  ZipEntryStream() = default;
  ~ZipEntryStream() { Close(); }
  ZipEntryStream(const ZipEntryStream&) = delete;
  ZipEntryStream& operator=(const ZipEntryStream&) = delete;

  // Opens the entry the library is positioned on; a zip result code.
  u32 Open(unzFile unz, const char* password);
  // Up to length bytes into out; *got is 0 only at the end. A zip result code.
  u32 Read(u8* out, u32 length, u32* got);
  bool AtEnd() const { return ended_; }
  bool IsOpen() const { return unz_ != nullptr; }
  void Close();

 private:
  u32 CheckPassword(const char* password, const unz_file_info64& info);
  bool FillInput(u32* error);
  u32 Produce(u8* out, u32 want, u32* got, bool* dataEnded);
  u32 Finish();
  void Decrypt(u8* p, u32 n);
  void UpdateKeys(u8 c);

  unzFile unz_ = nullptr;
  z_stream z_ = {};
  bool inflating_ = false;
  bool deflated_ = false;
  bool encrypted_ = false;
  u32 keys_[3] = {};
  const z_crc_t* crcTable_ = nullptr;
  u8 in_[16384];
  u32 inPos_ = 0, inLen_ = 0;
  bool inputDone_ = false;
  ZPOS64_T expected_ = 0, produced_ = 0;
  uLong expectedCrc_ = 0, crc_ = 0;
  bool ended_ = false;
};

}  // namespace Vorel
