// The file CRC reader, class by class, against rhash on the same files.
#include <gtest/gtest.h>

#include <windows.h>
#include <zlib.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "install/CRCOperator.h"
#include "support/LinuxProcess.h"
#include "support/HostFolder.h"
#include "support/LinuxShell.h"
#include "support/TempDir.h"

using namespace Vorel;

namespace {

const u32 kChunk = CRCOperator::kReadBufferBytes;

// Progress callback for GetFileCRC. The argument must point to a vector of i32, into which each
// reported value is appended.
void Collect(i32 perMille, void* argument) { static_cast<std::vector<i32>*>(argument)->push_back(perMille); }

struct Outcome {
  i32 result = -1;
  std::wstring text;
  std::vector<i32> progress;
};

Outcome Crc(CRCOperator* crc, const std::wstring& path, u8 cancel = 0) {
  Outcome o;
  // The starting text shows whether GetFileCRC wrote to the buffer at all: a failure that leaves
  // it alone gives back "unchanged".
  wchar_t text[64] = L"unchanged";
  o.result = crc->GetFileCRC(path.c_str(), &cancel, text, 64, &Collect, &o.progress);
  o.text = text;
  return o;
}

// Lower case without leading zeros, the form GetFileCRC writes: 0x0a1b2c3d becomes "a1b2c3d".
std::wstring Hex(u32 value) {
  wchar_t text[16];
  swprintf(text, 16, L"%x", value);
  return text;
}

// rhash's CRC-32 of each file (eight digits, leading zeros kept), by file name.
std::map<std::string, std::string> Rhash(const TempDir& dir, const std::vector<std::string>& names) {
  // One line per file, checksum first. The names are quoted for the shell, but the output is split
  // at white space below, so names containing blanks would be read wrongly.
  std::string script = "rhash --printf='%c %p\\n'";
  for (const std::string& n : names) script += " '" + n + "'";
  ShellRun run = RunLinuxShell(dir, script + "\n", 120000);
  // EXPECT and not ASSERT, since the latter needs a function returning void. After a failed run
  // the map lacks entries, which callers must check for.
  EXPECT_TRUE(run.finished && run.exitCode == 0) << "rhash (package rhash): " << run.output;
  std::map<std::string, std::string> crcs;
  std::istringstream in(run.output);
  std::string crc, name;
  while (in >> crc >> name) crcs[name] = crc;
  return crcs;
}

class CRCOperatorTest : public ::testing::Test {
 protected:
  // GetFileCRC fails without the read buffer, so it has to exist before each test body.
  void SetUp() override { ASSERT_TRUE(crc.AllocReadBuffer()); }
  CRCOperator crc;
  TempDir dir;
};

// Progress is reported once per chunk read, in thousandths rounded down. One byte over a chunk
// gives 1000 * kChunk / (kChunk + 1), which is 999, then 1000 for the last byte; an empty file
// reports nothing.
TEST_F(CRCOperatorTest, KnownTextsAndChunkBoundaries) {
  struct Row {
    const char* name;
    std::string bytes;
    std::wstring text;
    std::vector<i32> progress;
  };
  std::string chunk(kChunk, 'q');
  const std::vector<Row> rows = {
      {"empty file", "", L"0", {}},
      {"abc", "abc", L"352441c2", {1000}},
      {"exactly one chunk", chunk, Hex(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), kChunk)), {1000}},
      {"one byte more", chunk + "r", L"", {999, 1000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::wstring path = dir.Write(std::wstring(row.name, row.name + strlen(row.name)), row.bytes);
    Outcome o = Crc(&crc, path);
    EXPECT_EQ(1, o.result);
    // An empty text in the table means that the expected value is computed here with zlib from the
    // row's own bytes.
    std::wstring expected = row.text;
    if (expected.empty()) expected = Hex(crc32(0, reinterpret_cast<const Bytef*>(row.bytes.data()), row.bytes.size()));
    EXPECT_EQ(expected, o.text);
    EXPECT_EQ(row.progress, o.progress);
  }
}

TEST_F(CRCOperatorTest, FailuresLeaveNoTextThatCouldPass) {
  std::wstring abc = dir.Write(L"abc.txt", "abc");
  // Cancelling is the one failure here that still writes a text, and "0" is also the checksum of
  // an empty file. Callers must look at the result before using the text.
  Outcome cancelled = Crc(&crc, abc, 1);
  EXPECT_EQ(0, cancelled.result) << "a set cancel flag fails";
  EXPECT_EQ(L"0", cancelled.text) << "nothing was read; the text is written all the same";

  Outcome missing = Crc(&crc, dir / L"missing.bin");
  EXPECT_EQ(0, missing.result);
  EXPECT_EQ(L"unchanged", missing.text);

  // Share mode 0 keeps every other open of the file out until the handle is closed.
  HANDLE exclusive = CreateFileW(abc.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, exclusive);
  Outcome locked = Crc(&crc, abc);
  CloseHandle(exclusive);
  EXPECT_EQ(0, locked.result) << "a file held without read sharing";
  EXPECT_EQ(L"unchanged", locked.text);

  wchar_t small[8] = L"keep";
  EXPECT_EQ(0, crc.GetFileCRC(abc.c_str(), nullptr, small, 8, nullptr, nullptr)) << "eight digits need nine places";
  EXPECT_STREQ(L"keep", small);
  wchar_t fits[9] = L"";
  // Nine places are eight digits and the terminating zero, the smallest buffer that holds any
  // 32-bit value. Cancel flag and progress callback may both be null.
  EXPECT_EQ(1, crc.GetFileCRC(abc.c_str(), nullptr, fits, 9, nullptr, nullptr));
  EXPECT_STREQ(L"352441c2", fits);

  // Without a buffer nothing can be read: an expected "0" must not pass.
  CRCOperator none;
  wchar_t text[16] = L"unchanged";
  EXPECT_EQ(0, none.GetFileCRC(dir.Write(L"empty", "").c_str(), nullptr, text, 16, nullptr, nullptr));
  EXPECT_STREQ(L"unchanged", text);
  EXPECT_EQ(1, none.AllocReadBuffer());
  EXPECT_EQ(1, none.AllocReadBuffer()) << "a second call keeps the buffer";
  none.FreeReadBuffer();
  // After FreeReadBuffer the object is back in its first state and refuses to read until a buffer
  // is allocated again.
  EXPECT_EQ(0, none.GetFileCRC(abc.c_str(), nullptr, text, 16, nullptr, nullptr));
}

// The read-ahead form: one read into the caller's buffer; a file that fills it is left to
// GetFileCRC, and a failure leaves the text alone.
TEST_F(CRCOperatorTest, SmallFilesInOneRead) {
  const u32 kBuffer = 4096;
  std::vector<u8> buffer(kBuffer);
  // One byte less than the buffer is the largest file handled here. A read that fills all 4096
  // bytes can't tell whether more follows, so the file of exactly 4096 counts as too large.
  std::string most(kBuffer - 1, 'm');
  std::wstring locked = dir.Write(L"locked.txt", "abc");
  // Stays open through the whole loop, since the last row depends on the file being locked.
  HANDLE exclusive = CreateFileW(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, exclusive);
  struct Row {
    const char* name;
    std::wstring path;
    i32 result;
    std::wstring text;
  } rows[] = {
      {"empty file", dir.Write(L"empty.txt", ""), 1, L"0"},
      {"abc", dir.Write(L"abc.txt", "abc"), 1, L"352441c2"},
      {"one byte short of the buffer", dir.Write(L"most.bin", most), 1,
       Hex(crc32(0, reinterpret_cast<const Bytef*>(most.data()), kBuffer - 1))},
      {"fills the buffer", dir.Write(L"full.bin", most + "m"), CRCOperator::kFileTooLarge, L"unchanged"},
      {"missing", dir / L"missing.bin", 0, L"unchanged"},
      {"held without read sharing", locked, 0, L"unchanged"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    wchar_t text[16] = L"unchanged";
    EXPECT_EQ(row.result, CRCOperator::GetSmallFileCRC(row.path.c_str(), buffer.data(), kBuffer, text, 16));
    EXPECT_EQ(row.text, std::wstring(text));
  }
  CloseHandle(exclusive);
}

TEST(CRCText, ComparedAsNumbers) {
  struct Row {
    const wchar_t* a;
    const wchar_t* b;
    i32 same;
  };
  // Leading zeros, letter case and surrounding blanks don't matter, but empty, null or invalid
  // text equals nothing, not even itself. The nine-digit row guards against overflow: 0x123456789
  // cut to 32 bits would be 0x23456789 and wrongly match.
  const std::vector<Row> rows = {
      {L"a1b2c3d", L"0a1b2c3d", 1}, {L"352441c2", L"352441C2", 1}, {L"0", L"00000000", 1},
      {L"0", L"", 0},               {L"1", L"2", 0},               {L"123456789", L"23456789", 0},
      {L"12g4", L"12g4", 0},        {L" 5 ", L"5", 1},              {nullptr, L"0", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << (row.a ? row.a : L"null") << " vs " << row.b);
    EXPECT_EQ(row.same, CRCOperator::IsSameCRC(row.a, row.b));
  }
}

TEST_F(CRCOperatorTest, RandomFilesAgreeWithRhash) {
  // A fixed seed gives the same files on every run, so a mismatch can be repeated.
  std::mt19937 random(20261227);
  std::vector<std::string> names;
  std::map<std::string, std::wstring> ours;
  int leadingZeros = 0;
  for (int i = 0; names.size() < 24; ++i) {
    size_t size = random() % 300000 + 1;
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    u32 expected = crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
    // Keep every file whose CRC begins with a zero digit, and enough others.
    bool zero = expected < 0x10000000;
    // The first 16 files are taken as they come. After that, others are skipped until four with a
    // leading zero are found, so at most 20 places are used by then and the loop can't end at 24
    // with fewer than four.
    if (!zero && names.size() >= 16 && leadingZeros < 4) continue;
    leadingZeros += zero ? 1 : 0;
    std::string name = "r" + std::to_string(i) + ".bin";
    Outcome o = Crc(&crc, dir.Write(std::wstring(name.begin(), name.end()), bytes));
    ASSERT_EQ(1, o.result) << name;
    ours[name] = o.text;
    names.push_back(name);
  }
  ASSERT_GE(leadingZeros, 4);
  std::map<std::string, std::string> reference = Rhash(dir, names);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Checked before indexing, because operator[] would quietly add an empty entry for a name
    // rhash did not report.
    ASSERT_EQ(1u, reference.count(name));
    std::wstring theirs(reference[name].begin(), reference[name].end());
    EXPECT_EQ(1, CRCOperator::IsSameCRC(ours[name].c_str(), theirs.c_str())) << Narrow(ours[name]) << " " << reference[name];
    size_t first = theirs.find_first_not_of(L'0');
    // Beyond equal numbers, the exact text must match once rhash's leading zeros are stripped:
    // "0a1b2c3d" has to appear as "a1b2c3d", and all zeros as "0".
    EXPECT_EQ(first == std::wstring::npos ? L"0" : theirs.substr(first), ours[name]) << "\"%x\" text";
  }
}

// Sizes and offsets past 4 GiB: a sparse file with "abc" at its end.
TEST_F(CRCOperatorTest, FileOver4GiBAgreesWithRhash) {
  std::wstring path = dir / L"huge.bin";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  LARGE_INTEGER at;
  // The LL suffix makes the shift 64 bits wide; as an int it would overflow. Half a chunk is added
  // so that the file does not end on a chunk boundary.
  at.QuadPart = (4LL << 30) + kChunk / 2;
  ASSERT_TRUE(SetFilePointerEx(file, at, nullptr, FILE_BEGIN));
  DWORD written = 0;
  // Writing past the end extends the file, and the gap before these three bytes reads as zeros.
  ASSERT_TRUE(WriteFile(file, "abc", 3, &written, nullptr));
  CloseHandle(file);
  Outcome o = Crc(&crc, path);
  EXPECT_EQ(1, o.result);
  ASSERT_FALSE(o.progress.empty());
  EXPECT_EQ(1000, o.progress.back());
  // The file size divided by kChunk, rounded up: adding kChunk - 1 before the division counts the
  // partly filled last chunk as one more progress call.
  EXPECT_EQ(static_cast<size_t>(((4ULL << 30) + kChunk / 2 + 3 + kChunk - 1) / kChunk), o.progress.size());
  std::map<std::string, std::string> reference = Rhash(dir, {"huge.bin"});
  std::wstring theirs(reference["huge.bin"].begin(), reference["huge.bin"].end());
  EXPECT_EQ(1, CRCOperator::IsSameCRC(o.text.c_str(), theirs.c_str())) << Narrow(o.text) << " " << reference["huge.bin"];
}

}  // namespace
