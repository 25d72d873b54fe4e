#pragma once
#include <deque>

#include "vorel/IMemoryAllocator.h"

namespace Vorel {

// The connector's receive buffer: bytes gathered until a whole length-prefixed packet stands at
// its start, with the bytes that did not fit kept in arrival order in an overflow list.
class CConnectorBuffer {
 public:
  enum Cut { kNeedMore, kPacket, kInvalid };
  enum Append { kAppended, kAppendFailed, kOverLimit };
  enum Init { kIgnored, kAllocated, kAllocFailed, kKept };
  // Beyond this many overflow bytes the stream is given up rather than kept in memory.
  enum : u32 { kOverflowLimit = 32u * 1024 * 1024 };

  CConnectorBuffer() = default;
  ~CConnectorBuffer();
  CConnectorBuffer(const CConnectorBuffer&) = delete;
  CConnectorBuffer& operator=(const CConnectorBuffer&) = delete;

  void SetMemory(IMemoryAllocator* memory, u32 ownerId);
  Init Initialize(i32 maximum, int16_t width, u32 offset);
  void SetAddend(i32 addend);
  void SetSecondField(int16_t width, u32 offset);

  Append Add(const char* data, i32 n);
  bool Consume(i32 n);
  Cut NextPacket(i32* length) const;
  // Buffered bytes and overflow chunks go; the buffer itself stays.
  void Drop();
  void FreeAll();

  bool HasBuffer() const { return buffer_ != nullptr; }
  const char* Data() const { return buffer_; }
  i32 Buffered() const { return buffered_; }
  u32 OverflowBytes() const { return overflowBytes_; }
  size_t OverflowChunks() const { return overflow_.size(); }

 private:
  struct Chunk {
    char* data;
    u32 length;
  };

  bool HeaderComplete() const;
  bool Fits(int16_t width, u32 offset) const;
  i32 PacketLength() const;
  u32 ReadField(int16_t width, u32 offset) const;
  bool Refill();
  char* Allocate(u32 size);
  void Release(void* block);

  IMemoryAllocator* memory_ = nullptr;
  u32 ownerId_ = 0;
  i32 maximum_ = 0;
  i32 capacity_ = 0;
  int16_t width_ = 0;
  u32 offset_ = 0;
  int16_t secondWidth_ = 0;
  u32 secondOffset_ = 0;
  i32 addend_ = 0;
  char* buffer_ = nullptr;
  i32 buffered_ = 0;
  std::deque<Chunk> overflow_;
  u32 overflowBytes_ = 0;
};

}  // namespace Vorel
