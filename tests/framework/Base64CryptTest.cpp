// The Base64 coder (component 7), through DruBase.dll.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/HostLibrary.h"
#include "vorel/IBase64Crypt.h"

using namespace Vorel;

namespace {
// Drives the coder through its component interface: the fixture loads the library, creates the
// coder and wraps Encode and Decode so that tests can compare plain strings. The tests go from
// known pairs and a full round trip to the edges: output capacity, characters outside the
// alphabet, bad arguments and a failed allocation. A call returns 1 for success and 0 for failure,
// and what a failed call leaves in the output differs between the methods, so that is checked too.
// TearDown must release the coder before it asks whether the library can be unloaded.
class Base64Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.Load());
    coder = host.Create<IBase64Crypt>(7);
    ASSERT_NE(nullptr, coder);
  }
  void TearDown() override {
    if (coder) coder->Release(0);
    EXPECT_EQ(1, host.VorelDllCanUnloadNow());
  }
  std::wstring Encode(const std::string& bytes) {
    // n bytes need 4 * ceil(n / 3) + 1 characters, so 1 byte takes 5 of the 10 given here. The '#'
    // filling keeps zeros from hiding a terminator that was not written.
    std::vector<wchar_t> out(bytes.size() * 2 + 8, L'#');
    if (!coder->Encode(bytes.data(), static_cast<u32>(bytes.size()), out.data(), static_cast<i32>(out.size())))
      return L"<failed>";
    return out.data();
  }
  std::string Decode(const wchar_t* text, i32* result = nullptr) {
    std::string out(64, '\0');
    i32 r = coder->Decode(text, &out[0], 64);
    if (result) *result = r;
    // The coder returns a status and no length, so the end is found by trimming zeros. Data ending
    // in a zero byte would come back short, which is why the test of all byte values calls the
    // coder directly.
    size_t end = out.find_last_not_of('\0');
    return end == std::string::npos ? "" : out.substr(0, end + 1);
  }
  HostLibrary host;
  IBase64Crypt* coder = nullptr;
};

struct Vector {
  const char* plain;
  const wchar_t* encoded;
};
// RFC 4648, section 10.
const Vector kVectors[] = {{"", L""},         {"f", L"Zg=="},         {"fo", L"Zm8="},     {"foo", L"Zm9v"},
                           {"foob", L"Zm9vYg=="}, {"fooba", L"Zm9vYmE="}, {"foobar", L"Zm9vYmFy"}};
}  // namespace

TEST_F(Base64Test, RfcVectorsBothWays) {
  for (const Vector& v : kVectors) {
    EXPECT_EQ(std::wstring(v.encoded), Encode(v.plain)) << v.plain;
    i32 result = 0;
    EXPECT_EQ(std::string(v.plain), Decode(v.encoded, &result)) << v.plain;
    EXPECT_EQ(1, result);
  }
}

TEST_F(Base64Test, AllByteValuesRoundTrip) {
  std::string bytes;
  // Counting down brings both special characters early: FF FE FD begins with the six bits 63, '/',
  // and F9 F8 F7 begins with 62, '+'.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(255 - i));
  // 256 bytes make 85 full groups and a padded one: 86 * 4 = 344 characters, plus the terminator.
  std::vector<wchar_t> text(4 * 86 + 1);
  ASSERT_EQ(1, coder->Encode(bytes.data(), 256, text.data(), static_cast<i32>(text.size())));
  EXPECT_NE(std::wstring::npos, std::wstring(text.data()).find(L'+'));
  EXPECT_NE(std::wstring::npos, std::wstring(text.data()).find(L'/'));
  std::string back(256, '\0');
  ASSERT_EQ(1, coder->Decode(text.data(), &back[0], 256));
  EXPECT_EQ(bytes, back);
}

TEST_F(Base64Test, EncodeNeedsRoomForTheTerminator) {
  wchar_t out[5] = {L'#', L'#', L'#', L'#', L'#'};
  EXPECT_EQ(0, coder->Encode("abc", 3, out, 4));
  // The room is checked before writing, so a refused call leaves the output as it was.
  EXPECT_EQ(L'#', out[0]);
  EXPECT_NE(std::wstring::npos, host.LogText().find(L"0 300 [P"));
  EXPECT_NE(std::wstring::npos, host.LogText().find(L"BASE64CRYPT ERROR: Dst lenght is not enough\n"));
  ASSERT_EQ(1, coder->Encode("abc", 3, out, 5));
  EXPECT_EQ(std::wstring(L"YWJj"), out);
  EXPECT_EQ(1, coder->Encode("abc", 0, out, 1));
  EXPECT_EQ(L'\0', out[0]);
  // Null pointers and capacities below 1 fail without a log line, unlike an output that is merely
  // too short.
  std::wstring before = host.LogText();
  EXPECT_EQ(0, coder->Encode(nullptr, 3, out, 5));
  EXPECT_EQ(0, coder->Encode("abc", 3, nullptr, 5));
  EXPECT_EQ(0, coder->Encode("abc", 3, out, 0));
  EXPECT_EQ(0, coder->Encode("abc", 3, out, -1));
  EXPECT_EQ(before, host.LogText());
}

TEST_F(Base64Test, DecodeSkipsEverythingOutsideTheAlphabet) {
  // A '=' in the middle does not end the text, and the URL-safe '-' and '_' are skipped, not read
  // as 62 and 63.
  const wchar_t* texts[] = {L"YWJj", L"YW Jj", L"Y=WJ=j", L"YW\r\nJj\t", L"Y!W-J_j"};
  for (const wchar_t* t : texts) {
    i32 result = 0;
    EXPECT_EQ("abc", Decode(t, &result)) << t;
    EXPECT_EQ(1, result);
  }
  i32 result = 0;
  // Two characters carry 12 bits: one byte, with the 4 left over dropped. A lone character gives
  // no whole byte, yet that still counts as success.
  EXPECT_EQ("a", Decode(L"YQ", &result));
  EXPECT_EQ(1, result);
  EXPECT_EQ("", Decode(L"Y", &result));
  EXPECT_EQ(1, result);
}

TEST_F(Base64Test, DecodeStopsAtAFullOutput) {
  char out[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(0, coder->Decode(L"YWJj", out, 2));
  // Bytes that fit are kept although the call fails, so a caller must not take a 0 to mean an
  // untouched buffer.
  EXPECT_EQ('a', out[0]);
  EXPECT_EQ('b', out[1]);
  EXPECT_EQ('#', out[2]);
  EXPECT_EQ(0, coder->Decode(L"YWJj", out, 0));
  EXPECT_EQ(0, coder->Decode(nullptr, out, 4));
  EXPECT_EQ(0, coder->Decode(L"YWJj", nullptr, 4));
}

TEST_F(Base64Test, DecodeToStringCases) {
  // Text that is refused is copied through unchanged if it fits with its terminator: "abc!" needs
  // 5, so capacity 4 leaves an empty string. "YQBi" decodes to 'a', 0, 'b', and the zero ends the
  // visible result.
  struct Case {
    const wchar_t* text;
    i32 capacity;
    i32 result;
    const wchar_t* out;
  } cases[] = {
      {L"YWJj", 10, 1, L"abc"},   {L"YW Jj", 10, 1, L"abc"}, {L"abc!", 10, 0, L"abc!"}, {L"abc!", 4, 0, L""},
      {L"YQ", 10, 1, L""},        {L"YQ==", 10, 1, L"a"},    {L"YWJj", 3, 0, L""},      {L"YWJj", 4, 1, L"abc"},
      {L"", 10, 1, L""},          {L"YQBi", 10, 1, L"a"},    {L"Y\nQ==", 10, 0, L"Y\nQ=="},
  };
  for (const Case& c : cases) {
    wchar_t out[16];
    std::fill(out, out + 16, L'#');
    EXPECT_EQ(c.result, coder->DecodeToString(c.text, out, c.capacity)) << c.text;
    EXPECT_EQ(std::wstring(c.out), out) << c.text;
  }
  wchar_t out[4] = {L'#'};
  EXPECT_EQ(0, coder->DecodeToString(nullptr, out, 4));
  EXPECT_EQ(L'\0', out[0]);
  EXPECT_EQ(0, coder->DecodeToString(L"YWJj", nullptr, 4));
}

TEST_F(Base64Test, DecodeToStringTurnsAnsiIntoWideText) {
  // "é" in the ANSI code page of the pinned locale, Base64-encoded.
  char ansi[2] = {0, 0};
  BOOL lossy = FALSE;
  ASSERT_EQ(1, WideCharToMultiByte(CP_ACP, 0, L"\u00e9", 1, ansi, 1, nullptr, &lossy));
  wchar_t encoded[8];
  ASSERT_EQ(1, coder->Encode(ansi, 1, encoded, 8));
  std::wstring text = std::wstring(encoded) + L"";
  wchar_t out[8];
  ASSERT_EQ(1, coder->DecodeToString(text.c_str(), out, 8));
  wchar_t expected[2] = {0, 0};
  // The expected text comes from the same byte, so the comparison holds even where the code page
  // replaces the letter with a substitute.
  MultiByteToWideChar(CP_ACP, 0, ansi, 1, expected, 1);
  EXPECT_EQ(std::wstring(expected), out);
}

TEST_F(Base64Test, DecodeToStringWithoutMemoryFailsEmpty) {
  host.Control(L"nomemory 7");
  wchar_t out[8] = {L'#'};
  EXPECT_EQ(0, coder->DecodeToString(L"YWJj", out, 8));
  EXPECT_EQ(L'\0', out[0]);
  // The logged request shows that the call got as far as allocating, so the 0 is not an earlier
  // refusal.
  EXPECT_NE(std::wstring::npos, host.CallLog().find(L"Alloc 7 4"));
  host.Control(L"reset");
}
