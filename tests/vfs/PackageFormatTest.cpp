// The package file's header, records, positions, filter choice and range checks.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "VfsBuffers.h"
#include "support/TempDir.h"
#include "vfs/FdtRecord.h"
#include "vfs/PackageHeader.h"
#include "vorel/IRWFilter.h"

using namespace Vorel;

namespace {

// Share mode 0 keeps anyone else from opening the file while this handle lives, so a test must
// close it before it reads the file back by name.
HANDLE Open(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// The step 37 is odd, so values repeat only after 256 positions. Within the 156 header bytes no
// two are equal, and a field taken from the wrong offset shows up in a comparison.
std::string Pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(i * 37 + 11);
  return s;
}

// Every other field keeps what InitPackageHeader gave it; the table filter test relies on this, as
// a new header already selects the coder.
PackageHeader Header(u32 unit, u32 fdt) {
  PackageHeader h;
  InitPackageHeader(&h);
  h.unitSize = unit;
  h.fdtOffset = fdt;
  return h;
}

FdtRecord Record(const std::string& name, u32 kind) { return FdtRecord{name, NewFieldBlock(kind)}; }

class PackageFormatTest : public VfsBufferTest {
 protected:
  TempDir dir;
};
}  // namespace

TEST_F(PackageFormatTest, NewHeaderBytes) {
  PackageHeader h;
  InitPackageHeader(&h);
  std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
  // Bytes not set below must be zero, reserved ones included. unitSize starts at byte 8, and 512
  // is 0x200, so little-endian storage puts the 2 into byte 9. Byte 67 is the table filter id.
  std::string expected(kPackageHeaderSize, '\0');
  expected.replace(0, 4, "vfs ");
  expected[9] = 2;  // 512
  expected[67] = 1;
  EXPECT_EQ(expected, bytes);
}

TEST_F(PackageFormatTest, HeaderRoundTripKeepsEveryByte) {
  // Reserved bytes and an unknown magic are kept as read: the magic is not examined.
  std::string raw = Pattern(kPackageHeaderSize) + "tail bytes";
  std::wstring path = dir.Write(L"p.vfs", raw);
  HANDLE file = Open(path);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  PackageHeader h;
  ASSERT_EQ(1, ReadPackageHeader(file, &h));
  EXPECT_EQ(0, memcmp(&h, raw.data(), kPackageHeaderSize));
  h.freeUnits = 77;
  h.fdtKeyId = 3;
  ASSERT_EQ(1, WritePackageHeader(file, h));
  CloseHandle(file);
  std::string back = TempDir::Read(path);
  std::string expected = raw;
  // Only freeUnits (bytes 16 to 19) and fdtKeyId (byte 68) may differ from the original. The ten
  // bytes after the header must survive too, so the write may not truncate the file.
  u32 units = 77;
  expected.replace(16, 4, reinterpret_cast<const char*>(&units), 4);
  expected[68] = 3;
  EXPECT_EQ(expected, back);
}

TEST_F(PackageFormatTest, ShortHeaderIsUnusable) {
  std::wstring path = dir.Write(L"short.vfs", Pattern(kPackageHeaderSize - 1));
  HANDLE file = Open(path);
  PackageHeader h;
  // The fill pattern lets the check below tell a header left alone from one that a failed read has
  // partly filled or cleared.
  memset(&h, 0xAB, sizeof h);
  EXPECT_EQ(0, ReadPackageHeader(file, &h));
  EXPECT_EQ(0xABABABABu, h.unitSize);  // untouched
  CloseHandle(file);
  EXPECT_EQ(0, ReadPackageHeader(INVALID_HANDLE_VALUE, &h));
}

TEST_F(PackageFormatTest, DataFilterChoice) {
  // infoB equal to 2 selects LZMA whatever the filter byte says. With other values the byte
  // decides: 0 is zlib, 1 is LZMA, the rest none. The row 3/0 shows that infoB is compared as a
  // whole value, since 3 also has bit 1 set but still gives zlib.
  struct Row {
    u32 infoB;
    u8 byte;
    DataFilterKind kind;
  } rows[] = {{0, 0, DataFilterKind::kZlib},  {0, 1, DataFilterKind::kLzma},  {0, 2, DataFilterKind::kNone},
              {0, 255, DataFilterKind::kNone}, {2, 0, DataFilterKind::kLzma},  {2, 2, DataFilterKind::kLzma},
              {1, 1, DataFilterKind::kLzma},   {3, 0, DataFilterKind::kZlib}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.infoB) + "/" + std::to_string(row.byte));
    PackageHeader h = Header(512, 0);
    h.infoB = row.infoB;
    h.dataFilter = row.byte;
    EXPECT_EQ(row.kind, ChooseDataFilter(h));
  }
}

TEST_F(PackageFormatTest, TableFilterChoice) {
  Filter coder(CreateCoderRWFilter());
  // Indexed by the header's filter id byte, so 256 slots cover every value it can hold; a null
  // slot means not registered.
  IRWFilter* byId[256] = {};
  byId[kFdtFilterCoder] = coder.get();
  IRWFilter* chosen = nullptr;
  PackageHeader h = Header(512, 0);
  for (u8 key = 0; key < kCoderKeyCount; ++key) {
    h.fdtKeyId = key;
    EXPECT_EQ(FdtFilterChoice::kFiltered, ChooseFdtFilter(h, byId, &chosen)) << int(key);
    EXPECT_EQ(coder.get(), chosen);
  }
  h.fdtKeyId = 5;
  EXPECT_EQ(FdtFilterChoice::kKeyRefused, ChooseFdtFilter(h, byId, &chosen));
  EXPECT_EQ(nullptr, chosen);
  // The filter stays usable with the key it had.
  Held src(Bytes("\x12"));
  Held dst(Bytes("", 8));
  ASSERT_EQ(1, coder->PreSave(src, dst));
  // The refused key 5 must leave key 4, the last one the loop set. The byte 0x12 becomes two
  // letters, high half first: letter 1 and then letter 2 of alphabet 4.
  EXPECT_EQ(std::string({kCoderAlphabets[4][1], kCoderAlphabets[4][2]}), Text(dst));
  for (u8 id : {u8(0), u8(2), u8(255)}) {
    h.fdtFilterId = id;
    h.fdtKeyId = 0;
    EXPECT_EQ(FdtFilterChoice::kNotRegistered, ChooseFdtFilter(h, byId, &chosen)) << int(id);
    EXPECT_EQ(nullptr, chosen);
  }
}

TEST_F(PackageFormatTest, RangeChecks) {
  // A valid offset is 0 (no table yet) or at least 156. Writing asks for more: the offset must lie
  // on a unit boundary, and a unit must hold at least the 16-byte block header. So 700 (156 + 544)
  // is valid but not writable, and unit 8 fails where unit 16 passes.
  struct Row {
    const char* name;
    u32 unit, fdt;
    i32 fdtValid, writable;
  } headers[] = {
      {"new package", 512, 0, 1, 1},          {"one block", 512, 668, 1, 1},
      {"FDT inside the header", 512, 1, 0, 0}, {"FDT at 155", 512, 155, 0, 0},
      {"FDT at 156, no blocks", 512, 156, 1, 1}, {"FDT off a unit", 512, 700, 1, 0},
      {"unit 0", 0, 0, 1, 0},                  {"unit 8", 8, 164, 1, 0},
      {"unit 16", 16, 172, 1, 1},
  };
  for (const Row& row : headers) {
    SCOPED_TRACE(row.name);
    PackageHeader h = Header(row.unit, row.fdt);
    EXPECT_EQ(row.fdtValid, IsFdtOffsetValid(h));
    EXPECT_EQ(row.writable, IsPackageWritable(h));
  }
  // Three units, at 156, 668 and 1180; the table starts at 1692.
  PackageHeader h = Header(512, 156 + 3 * 512);
  // Two units from 668 end exactly at 1692 and fit; four from 156 do not. In 32-bit arithmetic
  // 0xFFFFFFFF units from 1180 would end at 668 and seem to fit, and 0xFFFFFE9C would seem to lie
  // on a boundary with its end at 156, so both guard against wrapping.
  struct Block {
    u32 offset, units;
    i32 isBlock, fits;
  } blocks[] = {{156, 1, 1, 1},  {156, 3, 1, 1},  {156, 4, 1, 0}, {668, 2, 1, 1}, {668, 0, 1, 0},
                {155, 1, 0, 0},  {0, 1, 0, 0},    {412, 1, 0, 0}, {1692, 1, 0, 0}, {1180, 0xFFFFFFFF, 1, 0},
                {0xFFFFFE9C, 1, 0, 0}};
  for (const Block& b : blocks) {
    SCOPED_TRACE(std::to_string(b.offset) + " x" + std::to_string(b.units));
    EXPECT_EQ(b.isBlock, IsBlockOffset(h, b.offset));
    EXPECT_EQ(b.fits, BlockFitsArea(h, b.offset, b.units));
  }
  EXPECT_EQ(3u, MaxBlocksInArea(h));
  // A zero unit size must not be divided by, and a zero table offset must not go below zero when
  // 156 is taken off.
  EXPECT_EQ(0u, MaxBlocksInArea(Header(0, 1000)));
  EXPECT_EQ(0u, MaxBlocksInArea(Header(512, 0)));
  EXPECT_EQ(0, IsBlockOffset(Header(0, 1000), 156));
  EXPECT_EQ(1, SpanWithinFile(668, 69, 737));
  EXPECT_EQ(0, SpanWithinFile(668, 70, 737));
  EXPECT_EQ(0, SpanWithinFile(0xFFFFFFF0u, 0x20, 0x100000000ull));  // no 32-bit wrap
  // The four-byte count at 668 ends at 672. Without a table there is no count to fit.
  EXPECT_EQ(1, FdtCountFits(Header(512, 668), 672));
  EXPECT_EQ(0, FdtCountFits(Header(512, 668), 671));
  EXPECT_EQ(1, FdtCountFits(Header(512, 0), 156));
  // The 16-byte block header shares the first unit: 496 + 16 fills 512 exactly, one byte more
  // needs a second unit. Zero is the answer for a unit size of 0 and for a unit count beyond 32
  // bits.
  EXPECT_EQ(1u, UnitsForData(512, 496));
  EXPECT_EQ(2u, UnitsForData(512, 497));
  EXPECT_EQ(1u, UnitsForData(512, 0));
  EXPECT_EQ(0u, UnitsForData(0, 10));
  EXPECT_EQ(0u, UnitsForData(1, 0xFFFFFFFFu));
  EXPECT_EQ(496u, BlockCapacity(512, 1));
  EXPECT_EQ(0x1FFFFFFFF0ull, BlockCapacity(512, 0x10000000u));  // no 32-bit wrap
}

TEST_F(PackageFormatTest, PlainAndFilteredRecords) {
  FdtRecord abc = Record("abc", kEntryKindFile);
  abc.fields.fileSize = 10;
  abc.fields.firstBlock = 156;
  abc.fields.reserved[5] = 0x5A;
  std::vector<u8> plain;
  AppendPlainRecord(abc, &plain);
  // A plain record takes 60 bytes plus its name: head tag and name length (8), the field block
  // (48) and the tail tag (4).
  ASSERT_EQ(63u, plain.size());
  FdtRecord read;
  u32 used = 0;
  ASSERT_EQ(1, ParsePlainRecord(plain.data(), 63, &read, &used));
  EXPECT_EQ(63u, used);
  EXPECT_EQ("abc", read.name);
  EXPECT_EQ(0, memcmp(&abc.fields, &read.fields, sizeof read.fields));

  Filter coder(CreateCoderRWFilter());
  ASSERT_EQ(1, coder->SetKey(3));
  std::vector<u8> filtered;
  ASSERT_EQ(1, AppendFilteredRecord(coder.get(), abc, &filtered));
  // The two lengths stay uncoded in front; the coder then turns each of the 63 bytes into two
  // letters.
  ASSERT_EQ(8u + 126, filtered.size());
  u32 e = 0, d = 0;
  memcpy(&e, &filtered[0], 4);
  memcpy(&d, &filtered[4], 4);
  EXPECT_EQ(126u, e);
  EXPECT_EQ(63u, d);
  ASSERT_EQ(1, DecodeFilteredRecord(coder.get(), &filtered[8], e, d, &read));
  EXPECT_EQ("abc", read.name);
  EXPECT_EQ(0, memcmp(&abc.fields, &read.fields, sizeof read.fields));

  // Damaged forms are refused.
  std::vector<u8> badTag = plain, badTail = plain, longName = plain;
  badTag[0] ^= 1;
  badTail[62] ^= 1;
  // A name of 4 would need 64 bytes, one more than there are.
  longName[4] = 4;
  EXPECT_EQ(0, ParsePlainRecord(badTag.data(), 63, &read, &used));
  EXPECT_EQ(0, ParsePlainRecord(badTail.data(), 63, &read, &used));
  EXPECT_EQ(0, ParsePlainRecord(longName.data(), 63, &read, &used));
  EXPECT_EQ(0, ParsePlainRecord(plain.data(), 62, &read, &used));
  longName[4] = 0xFF;
  longName[7] = 0xFF;  // a name length near 4 GiB
  EXPECT_EQ(0, ParsePlainRecord(longName.data(), 63, &read, &used));
  EXPECT_EQ(0, DecodeFilteredRecord(coder.get(), &filtered[8], e, 64, &read));  // decodes to 63, not 64
  // Two letters fewer decode to 62 bytes, so the stated 63 is wrong.
  EXPECT_EQ(0, DecodeFilteredRecord(coder.get(), &filtered[8], e - 2, 63, &read));
  EXPECT_EQ(0, DecodeFilteredRecord(coder.get(), &filtered[8], e, 59, &read));
  ASSERT_EQ(1, coder->SetKey(0));  // another alphabet: the tags no longer come out
  EXPECT_EQ(0, DecodeFilteredRecord(coder.get(), &filtered[8], e, d, &read));
}

TEST_F(PackageFormatTest, RecordPositionsFollowStoredNameLengths) {
  std::vector<FdtRecord> records = {Record("d", kEntryKindDirectory), Record("a.txt", kEntryKindFile),
                                    Record("", kEntryKindFile)};
  std::vector<u32> positions;
  ASSERT_EQ(1, ComputeRecordPositions(668, records, &positions));
  // The first record follows the four-byte count at 668. "d" takes 61 bytes and "a.txt" 65, which
  // gives 733 and 798.
  EXPECT_EQ((std::vector<u32>{672, 733, 798}), positions);
  ASSERT_EQ(1, ComputeRecordPositions(0xFFFFFFFFu - 200, {Record("x", 1), Record("y", 1)}, &positions));
  // The first position still fits in 32 bits, but adding its 61 bytes passes the limit.
  EXPECT_EQ(0, ComputeRecordPositions(0xFFFFFFFFu - 30, {Record("x", 1), Record("y", 1)}, &positions));
}

TEST_F(PackageFormatTest, EntryNames) {
  struct Row {
    const wchar_t* name;
    i32 valid;
  } rows[] = {{L"a.txt", 1}, {L".hidden", 1}, {L"a..b", 1}, {L"...", 1}, {L"with space", 1},
              {L"", 0},      {L".", 0},       {L"..", 0},   {L"a\\b", 0}, {L"a/b", 0},
              {L"c:", 0},    {L"x\ty", 0},    {L"\x01", 0}, {L"x\x1F", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(row.name)));
    EXPECT_EQ(row.valid, IsValidEntryName(row.name));
    std::string ansi;
    EXPECT_EQ(row.valid, EntryNameToAnsi(row.name, &ansi));
  }
  EXPECT_EQ(EntryNameToAnsi(nullptr, nullptr), 0);
  std::string ansi;
  ASSERT_EQ(1, EntryNameToAnsi(L"readme.txt", &ansi));
  EXPECT_EQ("readme.txt", ansi);
  // A character the code page cannot hold would be stored as '?', another name.
  ASSERT_EQ(1252u, GetACP()) << "the tests pin a western code page";
  EXPECT_EQ(0, EntryNameToAnsi(L"\x4E2D.txt", &ansi));
  EXPECT_EQ(0, EntryNameToAnsi(L"\x0100", &ansi));  // best fit would make it 'A'
  ASSERT_EQ(1, EntryNameToAnsi(L"caf\xE9", &ansi));
  EXPECT_EQ("caf\xE9", ansi);

  std::wstring name;
  EXPECT_EQ(1, EntryNameFromAnsi("caf\xE9", &name));
  EXPECT_EQ(L"caf\xE9", name);
  // The explicit length keeps the zero byte inside the string; a bare literal would end at it and
  // pass as "a".
  EXPECT_EQ(0, EntryNameFromAnsi(std::string("a\0b", 3), &name));  // a zero byte
  EXPECT_EQ(0, EntryNameFromAnsi("..", &name));
  EXPECT_EQ(0, EntryNameFromAnsi("a\\b", &name));
  EXPECT_EQ(0, EntryNameFromAnsi("", &name));
  EXPECT_EQ(L"caf\xE9", name);  // untouched by refusals
}
