#pragma once
#include "vorel/Types.h"

namespace Vorel {

// CRC-32 (zlib's) of a file as "%x" text, read in 20 MiB chunks through one buffer. One object
// per worker thread; not a component.
class CRCOperator {
 public:
  enum : u32 { kReadBufferBytes = 0x1400000 };
  enum : i32 { kPerMille = 1000 };
  // Progress of the file in per mille, and the caller's argument.
  typedef void (*ProgressCallback)(i32 perMille, void* argument);

  CRCOperator() = default;
  ~CRCOperator();
  CRCOperator(const CRCOperator&) = delete;
  CRCOperator& operator=(const CRCOperator&) = delete;

  // Allocated once; a second call keeps the first buffer.
  i32 AllocReadBuffer();
  void FreeReadBuffer();

  // Writes the CRC as lower-case hexadecimal without leading zeros. 0 when the file cannot be
  // opened, no buffer was allocated, a read fails, the text does not fit outChars or the cancel
  // byte is set (the text may then have been written). out is left unchanged on a failure to
  // open or read.
  i32 GetFileCRC(const wchar_t* path, const u8* cancel, wchar_t* out, i32 outChars, ProgressCallback callback,
                 void* argument);

  // The CRC of a file that fits in `bytes`, read once into the caller's buffer (for threads that
  // read ahead of a worker). 1 with the text written, 0 when the file cannot be opened or read,
  // kFileTooLarge when it fills the buffer and is for GetFileCRC.
  enum : i32 { kFileTooLarge = -1 };
  static i32 GetSmallFileCRC(const wchar_t* path, u8* buffer, u32 bytes, wchar_t* out, i32 outChars);

  // Whether two CRC texts name the same number: "%x" drops leading zeros that a list may keep.
  // 0 when either is not hexadecimal text of at most 32 bits.
  static i32 IsSameCRC(const wchar_t* first, const wchar_t* second);

 private:
  u8* m_pReadBuffer = nullptr;
};

}  // namespace Vorel
