// The two-letter byte coder (component 770), through DruBase.dll.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/HostLibrary.h"
#include "vorel/IDruCoder.h"

using namespace Vorel;

namespace {
// Turns bytes into text of two capital letters each and back again, checking round trips, room
// checks and unusual input. The tests do not spell out the letter table but infer its properties
// from encoded output. Each fixture test gets its own coder, and TearDown releases it before
// checking that the library can unload.
class DruCoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.Load());
    coder = host.Create<IDruCoder>(770);
    ASSERT_NE(nullptr, coder);
  }
  void TearDown() override {
    if (coder) coder->Release(0);
    EXPECT_EQ(1, host.VorelDllCanUnloadNow());
  }
  HostLibrary host;
  IDruCoder* coder = nullptr;
};
}  // namespace

TEST_F(DruCoderTest, EveryByteValueRoundTripsThroughSixteenCapitals) {
  std::vector<u8> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<u8>(i);
  // The length follows from the count alone, so null data is accepted. It leaves out the
  // terminator, which is why the buffer below has 513 places.
  EXPECT_EQ(512u, coder->GetEncodedLength(nullptr, 256));
  std::wstring text(513, L'\0');
  ASSERT_EQ(1, coder->Encode(bytes.data(), 256, &text[0], 513));
  // Drops the spare place so that its null character does not count as a seventeenth letter.
  text.resize(512);
  std::set<wchar_t> letters(text.begin(), text.end());
  EXPECT_EQ(16u, letters.size());
  for (wchar_t c : letters) EXPECT_TRUE(c >= L'A' && c <= L'Z') << static_cast<int>(c);
  // High nibble first: bytes 0x00-0x0F share their first letter.
  for (int i = 1; i < 16; ++i) EXPECT_EQ(text[0], text[2 * i]);
  // Byte 0x10 starts at letter 32 and is the first with another high nibble.
  EXPECT_NE(text[0], text[2 * 16]);

  EXPECT_EQ(256u, coder->GetDecodedLength(text.c_str()));
  std::vector<u8> back(256, 0xEE);
  ASSERT_EQ(1, coder->Decode(text.c_str(), back.data(), 256));
  EXPECT_EQ(bytes, back);
}

TEST_F(DruCoderTest, OtherInstancesUseTheSameTable) {
  IDruCoder* other = host.Create<IDruCoder>(770);
  ASSERT_NE(nullptr, other);
  const u8 data[] = {0x12, 0xFE, 0x80};
  wchar_t a[7] = {}, b[7] = {};
  ASSERT_EQ(1, coder->Encode(data, 3, a, 7));
  ASSERT_EQ(1, other->Encode(data, 3, b, 7));
  EXPECT_EQ(std::wstring(a), std::wstring(b));
  other->Release(0);
}

TEST_F(DruCoderTest, EncodeNeedsRoomForTheTerminatorAndWritesNone) {
  const u8 data[] = {1, 2, 3};
  wchar_t out[8];
  std::fill(out, out + 8, L'#');
  // Three bytes give six letters, and room for a seventh character is required although it is not
  // written.
  EXPECT_EQ(0, coder->Encode(data, 3, out, 6));
  EXPECT_EQ(L'#', out[0]);
  ASSERT_EQ(1, coder->Encode(data, 3, out, 7));
  // The caller has to terminate the text itself.
  EXPECT_EQ(L'#', out[6]);
  EXPECT_EQ(1, coder->Encode(data, 0, out, 1));
  EXPECT_EQ(0, coder->Encode(data, 0, out, 0));
  EXPECT_EQ(0, coder->Encode(nullptr, 1, out, 8));
  EXPECT_EQ(0, coder->Encode(data, 1, nullptr, 8));
  // A count whose doubled length wraps is not mistaken for a small one.
  EXPECT_EQ(0, coder->Encode(data, 0x80000000u, out, 8));
}

TEST_F(DruCoderTest, DecodeChecksCapacityAndTreatsForeignLettersAsZero) {
  wchar_t good[5] = {};
  const u8 one[] = {0xA7, 0x3C};
  ASSERT_EQ(1, coder->Encode(one, 2, good, 5));
  std::wstring text(good, 4);
  u8 out[4] = {0x55, 0x55, 0x55, 0x55};
  // The text holds two bytes, and with room for one nothing is decoded at all.
  EXPECT_EQ(0, coder->Decode(text.c_str(), out, 1));
  EXPECT_EQ(0x55, out[0]);
  ASSERT_EQ(1, coder->Decode((text + L"Z").c_str(), out, 2));  // odd last letter unread
  EXPECT_EQ(0xA7, out[0]);
  EXPECT_EQ(0x3C, out[1]);
  EXPECT_EQ(0x55, out[2]);
  // Five letters make two whole bytes.
  EXPECT_EQ(2u, coder->GetDecodedLength((text + L"Z").c_str()));

  // The lower-case form of a valid letter counts as foreign too.
  for (wchar_t foreign : {L'5', L' ', static_cast<wchar_t>(towlower(text[1]))}) {
    std::wstring bad = text;
    bad[1] = foreign;
    ASSERT_EQ(1, coder->Decode(bad.c_str(), out, 2));
    // The bad letter is the low half of 0xA7, yet the whole byte becomes 0 and not 0xA0. The next
    // byte is unaffected.
    EXPECT_EQ(0, out[0]) << static_cast<int>(foreign);
    EXPECT_EQ(0x3C, out[1]);
  }
  EXPECT_EQ(0u, coder->GetDecodedLength(L""));
  EXPECT_EQ(0u, coder->GetDecodedLength(nullptr));
  EXPECT_EQ(1, coder->Decode(L"", out, 0));
  EXPECT_EQ(0, coder->Decode(nullptr, out, 4));
  EXPECT_EQ(0, coder->Decode(L"AB", nullptr, 4));
}

TEST_F(DruCoderTest, OnlyModeZeroExists) {
  EXPECT_EQ(0, coder->SetMode(1));
  EXPECT_EQ(1, coder->SetMode(0));
  const u8 data[] = {9};
  wchar_t out[3];
  // The refused mode has not disturbed the coder.
  EXPECT_EQ(1, coder->Encode(data, 1, out, 3));
}
