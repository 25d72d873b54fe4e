// The byte buffer (component 256), through DruBase.dll as a host uses it.
#include <gtest/gtest.h>

#include <string.h>

#include "support/HostLibrary.h"
#include "vorel/Exports.h"
#include "vorel/IBuffer.h"

using namespace Vorel;

namespace {
// Checks the byte buffer's sizing, zero filling and failure results through the interface the
// loaded library hands out. A fixture test starts with a buffer that has no block yet, calls Init
// to get one, then compares data pointer, length and capacity after further calls. TearDown
// releases the buffer before asking whether the library can unload, so a component left alive
// fails the test. The last two tests load the library themselves, because creation and release are
// what they check.
class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.Load());
    buffer = host.Create<IBuffer>(256);
    ASSERT_NE(nullptr, buffer);
  }
  void TearDown() override {
    if (buffer) buffer->Release();
    EXPECT_EQ(1, host.VorelDllCanUnloadNow());
  }
  bool AllZero(int from, int to) {
    for (int i = from; i < to; ++i) {
      if (buffer->GetData()[i] != 0) return false;
    }
    return true;
  }
  HostLibrary host;
  IBuffer* buffer = nullptr;
};
}  // namespace

TEST_F(BufferTest, InitGivesZeroedBlockOfAtLeastTheSize) {
  EXPECT_EQ(nullptr, buffer->GetData());
  ASSERT_EQ(1, buffer->Init(0, 100));
  EXPECT_EQ(0, buffer->GetLength());
  EXPECT_GE(buffer->GetCapacity(), 100);
  // Capacity may exceed the 100 bytes asked for, so the zero check runs over all of it.
  EXPECT_TRUE(AllZero(0, buffer->GetCapacity()));
  ASSERT_EQ(1, buffer->Init(40, 40));
  EXPECT_EQ(40, buffer->GetLength());
  EXPECT_GE(buffer->GetCapacity(), 40);
}

TEST_F(BufferTest, InitRefusesALengthBeyondTheSize) {
  ASSERT_EQ(1, buffer->Init(10, 16));
  // The pointer and a marker byte are kept to show that a refused Init leaves block, contents and
  // length as they were.
  u8* data = buffer->GetData();
  data[0] = 0x5A;
  EXPECT_EQ(0, buffer->Init(17, 16));
  EXPECT_EQ(0, buffer->Init(-1, 16));
  EXPECT_EQ(data, buffer->GetData());
  EXPECT_EQ(0x5A, data[0]);
  EXPECT_EQ(10, buffer->GetLength());
}

TEST_F(BufferTest, FailedInitLogsTheSize) {
  EXPECT_EQ(0, buffer->Init(0, -1));
  EXPECT_EQ(nullptr, buffer->GetData());
  EXPECT_NE(std::wstring::npos, host.LogText().find(L"0 300 [P"));
  EXPECT_NE(std::wstring::npos, host.LogText().find(L"[vfs][Buffer] Init Failed, malloc(-1) return NULL\n"));
}

TEST_F(BufferTest, ReserveGrowsToTwiceTheRequestKeepingContents) {
  ASSERT_EQ(1, buffer->Init(0, 100));
  int old = buffer->GetCapacity();
  // Filling the full old capacity lets the checks below find both a lost old byte and a new byte
  // that was not zeroed.
  memset(buffer->GetData(), 0xAB, old);
  ASSERT_EQ(1, buffer->Reserve(old + 50));
  // With an old capacity of 100 the request is 150, and the new capacity must be at least 300.
  EXPECT_GE(buffer->GetCapacity(), 2 * (old + 50));
  for (int i = 0; i < old; ++i) ASSERT_EQ(0xAB, buffer->GetData()[i]) << i;
  EXPECT_TRUE(AllZero(old, buffer->GetCapacity()));
  EXPECT_EQ(0, buffer->GetLength());
}

TEST_F(BufferTest, ReserveBeyondFourMebibytesAddsFourMebibytes) {
  ASSERT_EQ(1, buffer->Init(3, 8));
  buffer->GetData()[2] = 7;
  ASSERT_EQ(1, buffer->Reserve(5000000));
  // 5000000 + 4194304 = 9194304, while doubling would give 10000000, which the next bound
  // excludes.
  EXPECT_GE(buffer->GetCapacity(), 9194304);
  EXPECT_LT(buffer->GetCapacity(), 10000000);
  EXPECT_EQ(7, buffer->GetData()[2]);
  EXPECT_EQ(3, buffer->GetLength());
  EXPECT_TRUE(AllZero(8, buffer->GetCapacity()));
}

TEST_F(BufferTest, ReserveWithinCapacityChangesNothing) {
  ASSERT_EQ(1, buffer->Init(4, 64));
  u8* data = buffer->GetData();
  int capacity = buffer->GetCapacity();
  // The current capacity is the largest request that needs no growth.
  for (int n : {-5, 0, 1, capacity}) {
    EXPECT_EQ(1, buffer->Reserve(n)) << n;
    EXPECT_EQ(data, buffer->GetData());
    EXPECT_EQ(capacity, buffer->GetCapacity());
  }
}

TEST_F(BufferTest, ImpossibleReserveKeepsTheBuffer) {
  ASSERT_EQ(1, buffer->Init(4, 64));
  buffer->GetData()[0] = 9;
  int capacity = buffer->GetCapacity();
  // This lies 15 below the largest 32-bit signed value, so neither doubling it nor adding four
  // mebibytes fits an int.
  EXPECT_EQ(0, buffer->Reserve(0x7FFFFFF0));
  EXPECT_EQ(capacity, buffer->GetCapacity());
  EXPECT_EQ(9, buffer->GetData()[0]);
}

TEST_F(BufferTest, SetLengthStaysWithinZeroAndCapacity) {
  ASSERT_EQ(1, buffer->Init(0, 32));
  int capacity = buffer->GetCapacity();
  struct Case {
    // The cases run in order on one buffer. A value out of range returns 0 but still sets the
    // nearest bound: with capacity 32, asking for 33 leaves length 32.
    int asked, result, length;
  } cases[] = {{10, 1, 10}, {-1, 0, 0}, {capacity, 1, capacity}, {capacity + 1, 0, capacity}, {0, 1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, buffer->SetLength(c.asked)) << c.asked;
    EXPECT_EQ(c.length, buffer->GetLength()) << c.asked;
  }
}

TEST_F(BufferTest, SecondInitStartsAFreshBlock) {
  ASSERT_EQ(1, buffer->Init(8, 8));
  // Dirty bytes would show up below if the second Init kept old contents.
  memset(buffer->GetData(), 0xFF, 8);
  ASSERT_EQ(1, buffer->Init(2, 1000));
  EXPECT_GE(buffer->GetCapacity(), 1000);
  EXPECT_EQ(2, buffer->GetLength());
  EXPECT_TRUE(AllZero(0, buffer->GetCapacity()));
}

TEST(BufferComponent, ReleaseSlotAndForcedReleaseBothEndIt) {
  HostLibrary host;
  ASSERT_TRUE(host.Load());
  IBuffer* a = host.Create<IBuffer>(256);
  IBuffer* b = host.Create<IBuffer>(256);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(256u, a->GetComponentID());
  a->Init(1, 1);
  a->Release();
  EXPECT_EQ(0, host.VorelDllCanUnloadNow());
  static_cast<IComponent*>(b)->Release(0);
  EXPECT_EQ(1, host.VorelDllCanUnloadNow());
}

TEST(CreateBufferFunction, GivesAnInitialisedBufferOrNull) {
  HostLibrary host;
  ASSERT_TRUE(host.Load());
  ForwardFactoryToThisProgram();
  IBuffer* buffer = CreateBuffer(64, 99);
  ASSERT_NE(nullptr, buffer);
  EXPECT_EQ(64, buffer->GetLength());
  EXPECT_GE(buffer->GetCapacity(), 64);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(0, buffer->GetData()[i]);
  buffer->Release();

  EXPECT_EQ(nullptr, CreateBuffer(-1, 0));
  EXPECT_NE(std::wstring::npos, host.LogText().find(L"[vfs][Buffer] Init Failed, malloc(-1) return NULL"));
  // Here creation of the component itself is refused, whereas above it was Init that failed.
  host.Control(L"refuse 256");
  EXPECT_EQ(nullptr, CreateBuffer(16, 0));
  host.Control(L"reset");
  EXPECT_EQ(1, VorelDllCanUnloadNow());
}
