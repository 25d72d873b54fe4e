#pragma once
#include <string>
#include <vector>

#include "vorel/Types.h"

namespace Vorel {

// Reads the chunked framing of an HTTP body ("Transfer-Encoding: chunked"): size lines in
// hexadecimal with optional extensions, the data, a line end after it, the last chunk of size 0
// and the trailer up to its empty line. What it finds of the data it names as pieces of the
// bytes it was given; the framing never reaches them.
class CChunkedDecoder {
 public:
  enum Result { kMore, kDone, kBad };
  struct Piece {
    const char* data;
    u32 length;
  };
  enum : u32 {
    // A size line, extensions included; longer is no answer of a server.
    kMaxSizeLine = 1024,
    // The trailer's lines together.
    kMaxTrailerBytes = 64 * 1024,
  };

  void Reset();
  // The data of the chunks within [data, data + length) go to pieces in order. kDone once the
  // trailer's empty line was read (bytes after it are not looked at), kBad for framing that is
  // not chunked: a size that is no hexadecimal number or would take the body past 32 bits, data
  // not followed by its line end, a line over its bound.
  Result Feed(const char* data, u32 length, std::vector<Piece>* pieces);

 private:
  enum State { kSizeLine, kData, kDataEnd, kTrailer, kFinished };
  bool TakeSizeLine();

  State state_ = kSizeLine;
  u32 left_ = 0;        // data bytes of the current chunk still to come
  uint64_t total_ = 0;  // data bytes so far
  std::string line_;    // the line being read, without its end
  u32 trailerBytes_ = 0;
  bool sawCr_ = false;  // kDataEnd: the CR after the data came
};

}  // namespace Vorel
