/*
 * Splits a chunked body that arrives in slices of any size into pieces of data. Feed is a state
 * machine whose state lives in the members, so a slice may end inside a size line, the data or a
 * line end. Each finished size line goes through TakeSizeLine, which picks data or trailer as the
 * next state. Reset has to come before the next body, and also after kBad, which does not restore
 * the starting state.
 */
#include "download/ChunkedDecoder.h"

namespace Vorel {
namespace {

const uint64_t kMaxBody = 0xFFFFFFFFull;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void CChunkedDecoder::Reset() {
  state_ = kSizeLine;
  left_ = 0;
  total_ = 0;
  line_.clear();
  trailerBytes_ = 0;
  sawCr_ = false;
}

// "1a2b", then blanks, then nothing or ";" and an extension, which is not read.
bool CChunkedDecoder::TakeSizeLine() {
  uint64_t size = 0;
  size_t at = 0;
  for (; at < line_.size() && HexValue(line_[at]) >= 0; ++at) {
    // With "1a" size goes 1, then 1 * 16 + 10 = 26. Checking the bound after each digit keeps a
    // long number from overflowing 64 bits.
    size = size * 16 + static_cast<uint64_t>(HexValue(line_[at]));
    if (size > kMaxBody) return false;
  }
  if (at == 0) return false;
  while (at < line_.size() && (line_[at] == ' ' || line_[at] == '\t')) ++at;
  if (at < line_.size() && line_[at] != ';') return false;
  if (total_ + size > kMaxBody) return false;
  line_.clear();
  if (size == 0) {
    state_ = kTrailer;
  } else {
    left_ = static_cast<u32>(size);
    state_ = kData;
  }
  return true;
}

CChunkedDecoder::Result CChunkedDecoder::Feed(const char* data, u32 length, std::vector<Piece>* pieces) {
  u32 at = 0;
  while (at < length && state_ != kFinished) {
    if (state_ == kData) {
      u32 n = length - at < left_ ? length - at : left_;
      // The piece points into the caller's bytes and is valid only as long as they are.
      pieces->push_back(Piece{data + at, n});
      at += n;
      left_ -= n;
      total_ += n;
      if (left_ == 0) {
        state_ = kDataEnd;
        sawCr_ = false;
      }
      continue;
    }
    char c = data[at++];
    if (state_ == kDataEnd) {
      if (c == '\r' && !sawCr_) {
        sawCr_ = true;
      } else if (c == '\n') {
        state_ = kSizeLine;
      } else {
        return kBad;
      }
      continue;
    }
    // A size line or a trailer line; a bare LF ends one as well as CRLF.
    if (c != '\n') {
      line_ += c;
      // The limit counts the CR too, since it is taken off only once the LF has come.
      u32 bound = state_ == kSizeLine ? static_cast<u32>(kMaxSizeLine) : kMaxTrailerBytes - trailerBytes_;
      if (line_.size() > bound) return kBad;
      continue;
    }
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (state_ == kSizeLine) {
      if (!TakeSizeLine()) return kBad;
    } else if (line_.empty()) {
      state_ = kFinished;
    } else {
      trailerBytes_ += static_cast<u32>(line_.size()) + 1;
      if (trailerBytes_ > kMaxTrailerBytes) return kBad;
      line_.clear();
    }
  }
  return state_ == kFinished ? kDone : kMore;
}

}  // namespace Vorel
