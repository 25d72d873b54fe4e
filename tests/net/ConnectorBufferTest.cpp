// The connector's receive buffer on its own: exact chunkings that a socket cannot be made to
// produce, the overflow list and its refill, and allocation failures of the memory component.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "net/ConnectorBuffer.h"

using namespace Vorel;

namespace {

// Keeps each block it hands out in live until that block comes back, so a test can see what the
// buffer still holds; a block never returned fails the fixture's TearDown.
class CountingMemory : public IMemoryAllocator {
 public:
  u32 GetComponentID() override { return 3; }
  u32 GetImplFlag() override { return 1; }
  void Release(i32) override {}
  i32 IsAutoRelease() override { return 0; }
  void SetAutoRelease(i32) override {}
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}
  // The owner is noted before the failure check, so refused requests show up in owners too. With
  // failAfter at 1, one call succeeds and lowers it to 0, and later calls return null until a test
  // sets it again.
  void* Alloc(u32 owner, u32 size) override {
    owners.insert(owner);
    if (failAfter == 0) return nullptr;
    if (failAfter > 0) --failAfter;
    void* p = malloc(size);
    memset(p, 0xCD, size);  // the buffer must zero-fill what it takes
    live.insert(p);
    return p;
  }
  // Erasing first decides the result: a pointer that is not in live, such as one returned twice,
  // gives 0 and never reaches free.
  i32 Free(void* block) override { return live.erase(block) ? (free(block), 1) : 0; }
  std::set<void*> live;
  std::set<u32> owners;
  int failAfter = -1;  // allocations left before failing; -1 never fails
};

// Builds strings with zero bytes inside, which a plain literal would lose at its first NUL.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Feeds chunks as the connector does and cuts every whole packet.
std::vector<std::string> Feed(CConnectorBuffer& buffer, const std::vector<std::string>& chunks, bool* invalid = nullptr) {
  std::vector<std::string> packets;
  if (invalid) *invalid = false;
  for (const std::string& chunk : chunks) {
    // A chunk that is not fully appended is skipped without cutting, though some of its bytes may
    // already be in the buffer; they are looked at after the next append that succeeds.
    if (buffer.Add(chunk.data(), static_cast<i32>(chunk.size())) != CConnectorBuffer::kAppended) continue;
    // One chunk can hold several packets, and Consume can bring more bytes in from the overflow
    // list, so cutting goes on until NextPacket reports something other than a packet.
    for (;;) {
      i32 n = 0;
      CConnectorBuffer::Cut cut = buffer.NextPacket(&n);
      if (cut == CConnectorBuffer::kInvalid && invalid) *invalid = true;
      if (cut != CConnectorBuffer::kPacket) break;
      // The copy has to come before Consume, which removes these n bytes from the front of the
      // buffer.
      packets.emplace_back(buffer.Data(), n);
      if (!buffer.Consume(n)) break;
    }
  }
  return packets;
}

class ConnectorBuffer : public ::testing::Test {
 protected:
  void SetUp() override { buffer.SetMemory(&memory, 322); }
  void TearDown() override {
    buffer.FreeAll();
    EXPECT_TRUE(memory.live.empty());
  }
  // Declared before buffer, so it is destroyed after it and still exists when the buffer's
  // destructor runs.
  CountingMemory memory;
  CConnectorBuffer buffer;
};

// One layout with its stream. By the expected packets, the length is the big-endian value of width
// bytes at offset, plus addend, plus the second field. The row {0, 2, 2, 'k'} gives 2 + 2 = 4, the
// whole chunk; with addend 2, {0, 1, 'q'} gives 1 + 2 = 3.
struct FramingCase {
  const char* name;
  i32 maximum;
  int16_t width;
  u32 offset;
  i32 addend;
  int16_t secondWidth;
  u32 secondOffset;
  std::vector<std::string> chunks;
  std::vector<std::string> packets;
  bool invalid;
};

TEST_F(ConnectorBuffer, CutsPacketsForEveryChunkingAndLayout) {
  const std::string p5 = Bytes({0, 5, 'A', 'B', 'C'});
  const std::string p2 = Bytes({0, 2});
  const std::string w4 = Bytes({0, 0, 0, 6, 'x', 'y'});
  std::vector<std::string> byteByByte;
  for (char ch : p5 + p2) byteByByte.push_back(std::string(1, ch));
  // With width 0 the addend alone is the length: 3 cuts abcdefgh into abc and def, and gh stays
  // behind as an incomplete packet. A length that is zero, negative or above the maximum must end
  // in kInvalid instead of waiting for bytes. In the row with maximum 5 the second packet does not
  // fit beside the first, so it has to come back through the overflow list.
  const std::vector<FramingCase> cases = {
      {"one packet", 1024, 2, 0, 0, 0, 0, {p5}, {p5}, false},
      {"split over three chunks", 1024, 2, 0, 0, 0, 0, {p5.substr(0, 1), p5.substr(1, 2), p5.substr(3)}, {p5}, false},
      {"byte by byte", 1024, 2, 0, 0, 0, 0, byteByByte, {p5, p2}, false},
      {"two packets in one chunk", 1024, 2, 0, 0, 0, 0, {p5 + p5}, {p5, p5}, false},
      {"header-only packet at once", 1024, 2, 0, 0, 0, 0, {p2}, {p2}, false},
      {"header-only packets then data", 1024, 2, 0, 0, 0, 0, {p2 + p2 + p5}, {p2, p2, p5}, false},
      {"width 4", 1024, 4, 0, 0, 0, 0, {w4}, {w4}, false},
      {"field at offset 1", 1024, 2, 1, 0, 0, 0, {Bytes({9, 0, 4, 'z'})}, {Bytes({9, 0, 4, 'z'})}, false},
      {"width 0 and addend cuts fixed sizes", 1024, 0, 0, 3, 0, 0, {"abcdefgh"}, {"abc", "def"}, false},
      {"body length plus addend", 1024, 2, 0, 2, 0, 0, {Bytes({0, 1, 'q', 0, 0})}, {Bytes({0, 1, 'q'}), Bytes({0, 0})}, false},
      {"second field of one byte", 1024, 2, 0, 0, 1, 2, {Bytes({0, 2, 2, 'k'})}, {Bytes({0, 2, 2, 'k'})}, false},
      {"packet of the maximum length", 5, 2, 0, 0, 0, 0, {p5 + p5}, {p5, p5}, false},
      {"length above the maximum", 16, 2, 0, 0, 0, 0, {Bytes({0, 20}) + std::string(18, 'a') + Bytes({0, 20}) + std::string(18, 'b')}, {}, true},
      {"negative length", 1024, 4, 0, 0, 0, 0, {Bytes({0x80, 0, 0, 1, 0})}, {}, true},
      {"zero length", 1024, 2, 0, 0, 0, 0, {Bytes({0, 0, 1})}, {}, true},
      {"header that can never fit", 1, 2, 0, 0, 0, 0, {Bytes({0, 1})}, {}, true},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new buffer for each row keeps leftovers such as gh out of the next one. TearDown's check
    // of memory.live covers these buffers too, so going out of scope must give their blocks back.
    CConnectorBuffer b;
    b.SetMemory(&memory, 322);
    ASSERT_EQ(CConnectorBuffer::kAllocated, b.Initialize(c.maximum, c.width, c.offset));
    b.SetAddend(c.addend);
    b.SetSecondField(c.secondWidth, c.secondOffset);
    bool invalid = false;
    EXPECT_EQ(c.packets, Feed(b, c.chunks, &invalid));
    EXPECT_EQ(c.invalid, invalid);
  }
}

TEST_F(ConnectorBuffer, IncompleteHeaderWaitsForMoreBytes) {
  ASSERT_EQ(CConnectorBuffer::kAllocated, buffer.Initialize(1024, 2, 0));
  i32 n = 0;
  // The length of 1 takes in the literal's terminating NUL, so this appends one zero byte, the
  // high half of the length field.
  ASSERT_EQ(CConnectorBuffer::kAppended, buffer.Add("", 1));
  EXPECT_EQ(CConnectorBuffer::kNeedMore, buffer.NextPacket(&n));
  ASSERT_EQ(CConnectorBuffer::kAppended, buffer.Add("\x09", 1));
  EXPECT_EQ(CConnectorBuffer::kNeedMore, buffer.NextPacket(&n));  // 9 bytes announced, 2 here
}

TEST_F(ConnectorBuffer, OverflowKeepsArrivalOrderAndRefillsAsPacketsLeave) {
  ASSERT_EQ(CConnectorBuffer::kAllocated, buffer.Initialize(8, 2, 0));
  std::string stream;
  for (int i = 0; i < 6; ++i) stream += Bytes({0, 4, 'a' + i, 'A' + i});
  // Chunks larger than the buffer: most of each lands in the overflow list.
  std::vector<std::string> packets;
  // Of the 11 bytes, 8 fill the buffer and 3 go to the list. The next 13 must queue behind those
  // 3, or the stream would be out of order.
  ASSERT_EQ(CConnectorBuffer::kAppended, buffer.Add(stream.data(), 11));
  EXPECT_EQ(8, buffer.Buffered());
  EXPECT_EQ(3u, buffer.OverflowBytes());
  ASSERT_EQ(CConnectorBuffer::kAppended, buffer.Add(stream.data() + 11, 13));
  EXPECT_EQ(2u, buffer.OverflowChunks());
  for (;;) {
    i32 n = 0;
    if (buffer.NextPacket(&n) != CConnectorBuffer::kPacket) break;
    packets.emplace_back(buffer.Data(), n);
    // The third packet, bytes 8 to 11 of the stream, lies across both overflow chunks, so the
    // refill has to join 3 bytes of one with 1 byte of the other.
    ASSERT_TRUE(buffer.Consume(n));
  }
  ASSERT_EQ(6u, packets.size());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(stream.substr(i * 4, 4), packets[i]);
  EXPECT_EQ(0, buffer.Buffered());
  EXPECT_EQ(0u, buffer.OverflowChunks());
  EXPECT_EQ(std::set<u32>{322}, memory.owners);
}

TEST_F(ConnectorBuffer, FreshBufferIsZeroFilled) {
  ASSERT_EQ(CConnectorBuffer::kAllocated, buffer.Initialize(4, 2, 0));
  ASSERT_EQ(CConnectorBuffer::kAppended, buffer.Add("\x01", 1));
  EXPECT_EQ(std::string(3, '\0'), std::string(buffer.Data() + 1, 3));
}

TEST_F(ConnectorBuffer, InitializeRulesAndTheFixedCapacity) {
  EXPECT_EQ(CConnectorBuffer::kIgnored, buffer.Initialize(0, 2, 0));
  EXPECT_EQ(CConnectorBuffer::kIgnored, buffer.Initialize(16, -1, 0));
  EXPECT_FALSE(buffer.HasBuffer());
  EXPECT_EQ(CConnectorBuffer::kAppendFailed, buffer.Add("ab", 2));  // no buffer: dropped
  ASSERT_EQ(CConnectorBuffer::kAllocated, buffer.Initialize(4, 2, 0));
  EXPECT_EQ(CConnectorBuffer::kKept, buffer.Initialize(64, 2, 0));
  EXPECT_EQ(1u, memory.live.size());
  // The larger maximum cannot outgrow the four bytes that exist: a 6-byte packet is invalid.
  ASSERT_EQ(CConnectorBuffer::kAppended, buffer.Add(Bytes({0, 6, 'x', 'x'}).data(), 4));
  i32 n = 0;
  EXPECT_EQ(CConnectorBuffer::kInvalid, buffer.NextPacket(&n));
}

TEST_F(ConnectorBuffer, FailedAllocationsLoseOnlyWhatDidNotFit) {
  memory.failAfter = 0;
  EXPECT_EQ(CConnectorBuffer::kAllocFailed, buffer.Initialize(4, 2, 0));
  EXPECT_FALSE(buffer.HasBuffer());
  memory.failAfter = 1;
  ASSERT_EQ(CConnectorBuffer::kAllocated, buffer.Initialize(4, 2, 0));
  // Initialize used up the one allowed allocation, so there is no block for the fifth byte. That
  // byte is lost, while the first four stay and still form a whole packet.
  EXPECT_EQ(CConnectorBuffer::kAppendFailed, buffer.Add(Bytes({0, 4, 'x', 'y', 'z'}).data(), 5));
  EXPECT_EQ(4, buffer.Buffered());
  EXPECT_EQ(0u, buffer.OverflowChunks());
  EXPECT_EQ(Bytes({0, 4, 'x', 'y'}), std::string(buffer.Data(), 4));
}

TEST_F(ConnectorBuffer, OverflowIsBounded) {
  ASSERT_EQ(CConnectorBuffer::kAllocated, buffer.Initialize(16, 2, 0));
  std::string big(CConnectorBuffer::kOverflowLimit / 4, 'x');
  // The buffer itself takes the first 16 bytes, so four quarters stay just under the limit of the
  // list and a fifth cannot fit.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(CConnectorBuffer::kAppended, buffer.Add(big.data(), static_cast<i32>(big.size()))) << i;
  }
  EXPECT_EQ(CConnectorBuffer::kOverLimit, buffer.Add(big.data(), static_cast<i32>(big.size())));
  EXPECT_LE(buffer.OverflowBytes(), static_cast<u32>(CConnectorBuffer::kOverflowLimit));
  buffer.Drop();
  EXPECT_EQ(0u, buffer.OverflowBytes());
  EXPECT_EQ(1u, memory.live.size());  // only the buffer itself
}

TEST_F(ConnectorBuffer, ConsumeRefusesWhatIsNotThere) {
  ASSERT_EQ(CConnectorBuffer::kAllocated, buffer.Initialize(8, 2, 0));
  ASSERT_EQ(CConnectorBuffer::kAppended, buffer.Add("abc", 3));
  EXPECT_FALSE(buffer.Consume(0));
  EXPECT_FALSE(buffer.Consume(4));
  EXPECT_TRUE(buffer.Consume(3));
  EXPECT_EQ(0, buffer.Buffered());
}

}  // namespace
