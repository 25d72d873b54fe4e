/*
 * Collects stream bytes in a fixed-size buffer and finds length-prefixed packets at its start. Add
 * fills the buffer and puts what does not fit into overflow chunks. The user then repeats
 * NextPacket, Data and Consume; Consume moves the remaining bytes to the front and refills from
 * the chunks in arrival order. SetMemory has to come before Initialize, since without an allocator
 * no block can be obtained.
 */
#include "net/ConnectorBuffer.h"

#include <string.h>

#include "framework/LogClient.h"

namespace Vorel {

CConnectorBuffer::~CConnectorBuffer() { FreeAll(); }

void CConnectorBuffer::SetMemory(IMemoryAllocator* memory, u32 ownerId) {
  memory_ = memory;
  ownerId_ = ownerId;
}

// A repeated call keeps the block and its bytes and changes only the framing and the limit. With
// 4096 bytes allocated, asking for 8192 leaves maximum_ at 4096, while asking for 1024 lowers it
// to 1024.
CConnectorBuffer::Init CConnectorBuffer::Initialize(i32 maximum, int16_t width, u32 offset) {
  if (maximum < 1 || width < 0) return kIgnored;
  width_ = width;
  offset_ = offset;
  if (buffer_ != nullptr) {
    // The buffer never grows, so neither may the largest accepted packet.
    maximum_ = maximum < capacity_ ? maximum : capacity_;
    return kKept;
  }
  maximum_ = maximum;
  buffer_ = Allocate(static_cast<u32>(maximum));
  if (buffer_ == nullptr) return kAllocFailed;
  // Set only after success; after a failed allocation buffer_ is still null, so a later call tries
  // again.
  capacity_ = maximum;
  return kAllocated;
}

void CConnectorBuffer::SetAddend(i32 addend) {
  if (addend >= 0) addend_ = addend;
}

void CConnectorBuffer::SetSecondField(int16_t width, u32 offset) {
  if (width <= 0) return;
  secondWidth_ = width;
  secondOffset_ = offset;
}

CConnectorBuffer::Append CConnectorBuffer::Add(const char* data, i32 n) {
  if (data == nullptr || n <= 0 || maximum_ < 1 || buffer_ == nullptr) return kAppendFailed;
  // The sum is formed in 64 bits so that a large n cannot overflow i32 and pass the test.
  if (buffered_ + static_cast<long long>(n) <= maximum_) {
    memcpy(buffer_ + buffered_, data, n);
    buffered_ += n;
    return kAppended;
  }
  // Splits the input: with maximum_ 10, buffered_ 7 and n 5, k is 3 and the other 2 bytes become a
  // chunk.
  i32 k = buffered_ < maximum_ ? maximum_ - buffered_ : 0;
  u32 rest = static_cast<u32>(n - k);
  // Tested before anything is copied, so kOverLimit leaves the stored bytes as they were.
  if (static_cast<unsigned long long>(overflowBytes_) + rest > kOverflowLimit) return kOverLimit;
  memcpy(buffer_ + buffered_, data, k);
  buffered_ += k;
  char* chunk = Allocate(rest);
  if (chunk == nullptr) {
    Log(0, kLogError, L"Alloc Memory For Back Up Packet Fail!");
    return kAppendFailed;
  }
  memcpy(chunk, data + k, rest);
  overflow_.push_back(Chunk{chunk, rest});
  overflowBytes_ += rest;
  return kAppended;
}

bool CConnectorBuffer::Consume(i32 n) {
  if (n < 1 || n > buffered_ || buffer_ == nullptr) return false;
  // Source and target overlap, which memcpy does not allow.
  memmove(buffer_, buffer_ + n, buffered_ - n);
  buffered_ -= n;
  return Refill();
}

bool CConnectorBuffer::Refill() {
  while (!overflow_.empty() && buffered_ < maximum_) {
    Chunk& chunk = overflow_.front();
    if (chunk.data == nullptr) return false;
    u32 room = static_cast<u32>(maximum_ - buffered_);
    if (chunk.length <= room) {
      memcpy(buffer_ + buffered_, chunk.data, chunk.length);
      buffered_ += chunk.length;
      overflowBytes_ -= chunk.length;
      Release(chunk.data);
      overflow_.pop_front();
      continue;
    }
    memcpy(buffer_ + buffered_, chunk.data, room);
    buffered_ = maximum_;
    // Only part of the chunk fitted. With room 3 and a 5-byte chunk, 2 bytes move to its front and
    // wait there; the buffer is now full, which ends the loop.
    memmove(chunk.data, chunk.data + room, chunk.length - room);
    chunk.length -= room;
    overflowBytes_ -= room;
  }
  return true;
}

CConnectorBuffer::Cut CConnectorBuffer::NextPacket(i32* length) const {
  if (buffer_ == nullptr) return kNeedMore;
  bool complete = HeaderComplete();
  i32 n = complete ? PacketLength() : 0;
  // A length field of 0x80000000 or more turns negative in the cast to i32, hence the test below
  // zero.
  if (n > maximum_ || n < 0) return kInvalid;
  // A full buffer that still holds no whole header can never move again.
  if (!complete) return buffered_ >= maximum_ ? kInvalid : kNeedMore;
  if (n == 0) return kInvalid;  // could never be removed: the stream would stall
  if (n > buffered_) return kNeedMore;
  *length = n;
  return kPacket;
}

bool CConnectorBuffer::HeaderComplete() const {
  if (!Fits(width_, offset_)) return false;
  return secondWidth_ <= 0 || Fits(secondWidth_, secondOffset_);
}

// A header whose last byte is the last buffered byte is complete: a header-only packet must not
// wait for the next packet's first byte.
bool CConnectorBuffer::Fits(int16_t width, u32 offset) const {
  // Added in 64 bits so that a huge offset cannot wrap. Width 2 at offset 4 needs 6 buffered
  // bytes.
  return static_cast<unsigned long long>(width) + offset <= static_cast<unsigned long long>(buffered_);
}

i32 CConnectorBuffer::PacketLength() const {
  // A width other than 2 or 4 counts as 0 here, leaving the length to the second field or the
  // addend. A 2-byte field of 16 with addend 4 gives a packet of 20 bytes; a second field of width
  // 1, 2 or 4 replaces the addend.
  u32 n = ReadField(width_ == 2 || width_ == 4 ? width_ : 0, offset_);
  if (secondWidth_ == 1 || secondWidth_ == 2 || secondWidth_ == 4) {
    n += ReadField(secondWidth_, secondOffset_);
  } else {
    n += static_cast<u32>(addend_);
  }
  return static_cast<i32>(n);
}

u32 CConnectorBuffer::ReadField(int16_t width, u32 offset) const {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(buffer_) + offset;
  u32 value = 0;
  // The first byte is the most significant: 01 2C reads as 300.
  for (int16_t i = 0; i < width; ++i) value = (value << 8) | p[i];
  return value;
}

void CConnectorBuffer::Drop() {
  buffered_ = 0;
  for (Chunk& chunk : overflow_) Release(chunk.data);
  overflow_.clear();
  overflowBytes_ = 0;
}

// Afterwards Add fails and NextPacket asks for more until Initialize allocates again.
void CConnectorBuffer::FreeAll() {
  Drop();
  Release(buffer_);
  buffer_ = nullptr;
  capacity_ = 0;
}

char* CConnectorBuffer::Allocate(u32 size) {
  if (memory_ == nullptr) return nullptr;
  char* block = static_cast<char*>(memory_->Alloc(ownerId_, size));
  if (block != nullptr) memset(block, 0, size);
  return block;
}

void CConnectorBuffer::Release(void* block) {
  if (block != nullptr && memory_ != nullptr) memory_->Free(block);
}

}  // namespace Vorel
