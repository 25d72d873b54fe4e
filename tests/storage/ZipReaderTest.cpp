// The zip reader over archives written by Python's zipfile (fixtures/make_zips.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "StorageTestUtil.h"
#include "ZipFixtures.h"
#include "storage/ZipNames.h"
#include "storage/ZipReader.h"
#include "support/TempDir.h"

using namespace Vorel;

namespace {

// The archives are made once for the whole suite, because that means starting a Python process and
// waiting for it. Tests must therefore only read them; whatever a test writes goes into a TempDir
// of its own.
class ZipReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixtures_ = new ZipFixtures(); }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(fixtures_->ok()) << std::string(fixtures_->error().begin(), fixtures_->error().end()); }
  std::wstring Fixture(const wchar_t* name) { return (*fixtures_)[name]; }
  ZipHandle* Open(const wchar_t* name, const char* password = nullptr) {
    ZipHandle* h = OpenZipFile(Fixture(name).c_str(), password);
    // An ASSERT cannot be used in a function that returns a value, so a test runs on with a null
    // handle after this failure. The caller closes the handle.
    EXPECT_NE(nullptr, h) << "cannot open fixture";
    return h;
  }
  static i32 Find(ZipHandle* h, const wchar_t* stored) {
    // Stays -1 when the name is missing. GetZipItem takes -1 as a request for the record of the
    // whole archive, so a test should check the index before passing it on.
    i32 index = -1;
    FindZipItem(h, stored, 0, &index, nullptr);
    return index;
  }
  static ZipFixtures* fixtures_;
};
ZipFixtures* ZipReaderTest::fixtures_ = nullptr;

FILETIME FromLocal(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
  // The third field is the day of the week, which the conversion ignores. DOS times carry no zone
  // and count as local time; the null argument selects the active time zone of the machine.
  SYSTEMTIME local = {y, mo, 0, d, h, mi, s, 0}, utc;
  TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc);
  FILETIME ft;
  SystemTimeToFileTime(&utc, &ft);
  return ft;
}

ULONGLONG Ticks(const FILETIME& ft) { return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }
// FILETIME counts steps of 100 ns from 1601, Unix time counts seconds from 1970. The constant is
// the 11,644,473,600 seconds between them in such steps, so FromUnix(1) is 116444736010000000.
ULONGLONG FromUnix(LONGLONG t) { return t * 10000000ULL + 116444736000000000ULL; }

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

TEST_F(ZipReaderTest, ListsNamesSizesAndAttributes) {
  ZipHandle* h = Open(L"plain.zip");
  ASSERT_TRUE(IsZipHandle(h));
  ZipEntry e;
  ASSERT_EQ(kZipOk, GetZipItem(h, -1, &e));
  // For index -1 the field holds the number of entries, so valid indexes run from 0 to 11.
  EXPECT_EQ(12, e.index);
  EXPECT_STREQ(L"", e.name);
  struct {
    const wchar_t* name;
    // Windows attribute bits: 0x01 read-only, 0x02 hidden, 0x04 system, 0x10 directory, 0x20
    // archive. So 0x21 is a read-only file and 0x30 a folder, both with the archive bit.
    u32 attributes;
    i32 size;
  } const cases[] = {
      {L"stored.txt", 0x20, 13},       {L"dir/", 0x30, 0},           {L"dir/deflated.txt", 0x20, 28000},
      {L"empty.txt", 0x20, 0},         {L"unixdir/", 0x30, 0},       {L"readonly.txt", 0x21, 10},
      {L"dos.txt", 0x21, 22},          {L"hidden.txt", 0x06, 14},    {L"big.bin", 0x20, 1048576},
  };
  for (const auto& c : cases) {
    i32 index = Find(h, c.name);
    ASSERT_GE(index, 0) << c.name;
    ASSERT_EQ(kZipOk, GetZipItem(h, index, &e)) << c.name;
    EXPECT_EQ(index, e.index);
    EXPECT_STREQ(c.name, e.name);
    EXPECT_EQ(c.attributes, e.attributes) << c.name;
    EXPECT_EQ(c.size, e.uncompressedSize) << c.name;
  }
  ASSERT_EQ(kZipOk, GetZipItem(h, Find(h, L"big.bin"), &e));
  EXPECT_LT(e.compressedSize, e.uncompressedSize);
  EXPECT_EQ(kZipOk, CloseZip(h));
}

TEST_F(ZipReaderTest, TimesComeFromDosTimeUnlessAUnixTimeBlockGivesThem) {
  ZipHandle* h = Open(L"plain.zip");
  // DOS times move in steps of two seconds; 44 is even and can be stored exactly.
  const ULONGLONG dos = Ticks(FromLocal(2020, 5, 17, 10, 30, 44));
  struct {
    const wchar_t* name;
    // A time that the block does not give falls back to the DOS time: ut1.txt has only the write
    // time, ut7.txt has all three.
    ULONGLONG write, access, creation;
  } const cases[] = {
      {L"stored.txt", dos, dos, dos},
      {L"ut1.txt", FromUnix(1600000000), dos, dos},
      {L"ut7.txt", FromUnix(1600000000), FromUnix(1600000100), FromUnix(1500000000)},
      {L"utshort.txt", FromUnix(1600000000), dos, dos},  // the access time lies past the block
  };
  for (const auto& c : cases) {
    ZipEntry e;
    ASSERT_EQ(kZipOk, GetZipItem(h, Find(h, c.name), &e)) << c.name;
    EXPECT_EQ(c.write, Ticks(e.writeTime)) << c.name;
    EXPECT_EQ(c.access, Ticks(e.accessTime)) << c.name;
    EXPECT_EQ(c.creation, Ticks(e.creationTime)) << c.name;
  }
  CloseZip(h);
}

TEST_F(ZipReaderTest, BadIndexesAndHandlesLeaveAnEmptyRecord) {
  ZipHandle* h = Open(L"plain.zip");
  // -2 lies just below the special value -1, and 12 is the first index past the last entry.
  for (i32 index : {-2, 12, 1000}) {
    ZipEntry e;
    // Filled with other values first, so that the zeros found afterwards must have been written by
    // the failing call.
    e.index = 77;
    e.name[0] = L'x';
    e.uncompressedSize = 5;
    EXPECT_EQ(kZipArgs, GetZipItem(h, index, &e)) << index;
    EXPECT_EQ(0, e.index);
    EXPECT_STREQ(L"", e.name);
    EXPECT_EQ(0, e.uncompressedSize);
  }
  ZipEntry e;
  EXPECT_EQ(kZipArgs, GetZipItem(nullptr, 0, &e));
  EXPECT_EQ(0, e.index);
  ZipHandle other = {2, nullptr};
  EXPECT_EQ(kZipZipMixed, GetZipItem(&other, 0, &e));
  // other stands on the stack, so CloseZip has to refuse it without freeing it.
  EXPECT_EQ(kZipZipMixed, CloseZip(&other));
  EXPECT_EQ(kZipArgs, CloseZip(nullptr));
  EXPECT_FALSE(IsZipHandle(&other));
  EXPECT_FALSE(IsZipHandle(nullptr));
  EXPECT_EQ(kZipArgs, UnzipItemToFile(h, 12, L"x"));
  CloseZip(h);
}

TEST_F(ZipReaderTest, EmptyArchiveHasNoEntriesAndBadArchivesDoNotOpen) {
  ZipHandle* h = Open(L"empty.zip");
  ZipEntry e;
  EXPECT_EQ(kZipOk, GetZipItem(h, -1, &e));
  EXPECT_EQ(0, e.index);
  EXPECT_EQ(kZipArgs, GetZipItem(h, 0, &e));
  CloseZip(h);
  for (const wchar_t* name : {L"notzip.bin", L"truncated.zip", L"zero.zip", L"missing.zip", L"commentbadend.zip"}) {
    EXPECT_EQ(nullptr, OpenZipFile(Fixture(name).c_str(), nullptr)) << name;
    wchar_t text[64];
    // Asks for the text of the most recent result, so no other zip call may come between the
    // failed open and this line.
    FormatZipMessage(kZipLastResult, text, 64);
    EXPECT_STREQ(L"Couldn't create/open file", text) << name;
  }
  EXPECT_EQ(nullptr, OpenZipHandle(INVALID_HANDLE_VALUE, nullptr));
  // Two bytes are far fewer than the 22 that an end record needs.
  EXPECT_EQ(nullptr, OpenZipMemory("PK", 2, nullptr));
}

// The end record stands up to 65,535 comment bytes before the end; each archive is read from a
// file, from memory and from a handle placed after bytes that are not part of it.
TEST_F(ZipReaderTest, ArchivesOpenBehindCommentsOfAnyLength) {
  TempDir out;
  // With the 22 bytes of the end record, comments of 65,513 and 65,514 bytes put its start 65,535
  // and 65,536 bytes before the end of the file. 65,535 is the most that the 16-bit comment length
  // can express.
  for (const wchar_t* name : {L"comment0.zip", L"comment65513.zip", L"comment65514.zip", L"comment65535.zip",
                              L"fakeend.zip", L"cutcomment.zip"}) {
    SCOPED_TRACE(std::string(name, name + wcslen(name)));
    std::string bytes = TempDir::Read(Fixture(name));
    // Offsets inside an archive count from its first byte. A reader that counted from the start of
    // this file would be off by 777.
    std::wstring prefixed = out.Write(L"prefixed.bin", std::string(777, 'j') + bytes);
    HANDLE f = CreateFileW(prefixed.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, f);
    SetFilePointer(f, 777, nullptr, FILE_BEGIN);
    ZipHandle* inputs[] = {OpenZipFile(Fixture(name).c_str(), nullptr),
                           OpenZipMemory(bytes.data(), static_cast<u32>(bytes.size()), nullptr),
                           OpenZipHandle(f, nullptr)};
    for (ZipHandle* h : inputs) {
      ASSERT_NE(nullptr, h);
      ZipEntry e;
      EXPECT_EQ(kZipOk, GetZipItem(h, -1, &e));
      EXPECT_EQ(3, e.index);
      EXPECT_EQ(kZipOk, GetZipItem(h, 2, &e));
      EXPECT_STREQ(L"three.txt", e.name);
      // Zeroed because extraction reports no length; the zeros behind the data end the string for
      // the comparison. With 2,000 bytes of room each entry fits in one call, so the result is
      // kZipOk and not kZipMore.
      char text[2000] = {};
      EXPECT_EQ(kZipOk, UnzipItemToMemory(h, 1, text, sizeof(text)));
      EXPECT_STREQ("second item\n", text);
      memset(text, 0, sizeof(text));
      EXPECT_EQ(kZipOk, UnzipItemToMemory(h, 2, text, sizeof(text)));
      EXPECT_EQ(1100u, strlen(text));
      CloseZip(h);
    }
    CloseHandle(f);
  }
}

TEST_F(ZipReaderTest, RepeatedIndexIsServedFromTheCachedRecord) {
  std::string bytes = TempDir::Read(Fixture(L"plain.zip"));
  // The handle reads from the caller's bytes and not from a copy, which is what lets the damage
  // below reach it. The string must therefore outlive the handle and must not be reallocated.
  ZipHandle* h = OpenZipMemory(bytes.data(), static_cast<u32>(bytes.size()), nullptr);
  ASSERT_NE(nullptr, h);
  ZipEntry first, second;
  ASSERT_EQ(kZipOk, GetZipItem(h, 0, &first));
  // Damage every local header: only the cached record can answer now.
  for (size_t at = bytes.find("PK\x03\x04"); at != std::string::npos; at = bytes.find("PK\x03\x04", at + 4))
    bytes[at + 2] = 'X';
  ASSERT_EQ(kZipOk, GetZipItem(h, 0, &second));
  EXPECT_STREQ(first.name, second.name);
  // Entry 1 was not read before, so its damaged header has to be read now.
  EXPECT_EQ(kZipCorrupt, GetZipItem(h, 1, &second));
  CloseZip(h);
}

// Drive prefixes and leading slashes are dropped, and a ".." drops everything before it:
// "a/b/../c" becomes "c", not "a/c". Parts made only of dots and blanks vanish, colons further on
// become "_", and device names get a leading "_" even with an extension. COM10 and "console" are
// not device names and stay.
TEST(ZipNames, PathRuleKeepsNamesInsideTheFolder) {
  struct {
    const wchar_t* in;
    const wchar_t* out;
  } const cases[] = {
      {L"C:\\data\\x.txt", L"data\\x.txt"}, {L"/abs/x", L"abs/x"},
      {L"a/b/../c", L"c"},                  {L"..\\..\\x", L"x"},
      {L"plain/name.txt", L"plain/name.txt"}, {L"dir/", L"dir/"},
      {L"D:evil.txt", L"evil.txt"},         {L"x/../../up.txt", L"up.txt"},
      {L"\\\\server\\share\\f", L"server\\share\\f"},
      {L"sub/a:b.txt", L"sub/a_b.txt"},    {L"a/C:/b", L"a/C_/b"},
      {L"y/..", L""},                       {L"..", L""},
      {L"...", L""},                        {L"z/. ./w.txt", L"z/w.txt"},
      {L"./a", L"a"},                       {L"NUL", L"_NUL"},
      {L"con.txt", L"_con.txt"},            {L"sub/COM1.log", L"sub/_COM1.log"},
      {L"lpt9", L"_lpt9"},                  {L"aux .x", L"_aux .x"},
      {L"console.txt", L"console.txt"},     {L"COM10", L"COM10"},
      {L"a..b/c", L"a..b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::wstring(c.out), MakeSafeEntryName(c.in)) << c.in;
}

// This check refuses a name where MakeSafeEntryName would rewrite it. Dots inside a name such as
// "a..b" are fine; a part made of nothing but dots is not.
TEST(ZipNames, SafeRelativeNameTest) {
  for (const wchar_t* bad : {L"..\\x", L"a\\..\\..\\x", L"\\x", L"/x", L"C:\\x", L"a:b", L"a\\nul.txt",
                             L"..", L"a\\...\\b", L""})
    EXPECT_FALSE(IsSafeRelativeName(bad)) << bad;
  for (const wchar_t* good : {L"x", L"a\\b\\c.txt", L"a..b\\c", L"null.txt"})
    EXPECT_TRUE(IsSafeRelativeName(good)) << good;
}

TEST_F(ZipReaderTest, HostileNamesNeverLeaveTheTargetFolder) {
  TempDir out;
  // The target lies one level down, so an entry that climbs out by one step lands in out, where
  // the listing at the end would show it.
  std::wstring target = out / L"inner";
  CreateDirectoryW(target.c_str(), nullptr);
  ZipHandle* h = Open(L"traversal.zip");
  ZipEntry all;
  GetZipItem(h, -1, &all);
  for (i32 i = 0; i < all.index; ++i) {
    ZipEntry e;
    ASSERT_EQ(kZipOk, GetZipItem(h, i, &e));
    std::wstring name = e.name;
    // An entry whose name was reduced to nothing has no file to write; joined to the target it
    // would name the folder itself.
    if (name.empty()) continue;
    // The test joins the reported name without checking it, as a simple caller would, so the
    // protection has to lie in the name that GetZipItem returns.
    std::wstring path = target + L"\\" + name;
    EXPECT_EQ(kZipOk, UnzipItemToFile(h, i, path.c_str())) << name;
  }
  CloseZip(h);
  for (const wchar_t* inside : {L"evil1.txt", L"evil2.txt", L"c.txt", L"abs\\x.txt", L"data\\x.txt", L"evil3.txt",
                                L"up.txt", L"sub\\a_b.txt", L"_NUL", L"_con.txt", L"sub\\_COM1.log", L"z\\w.txt",
                                L"server\\share\\unc.txt", L"ok\\fine.txt"})
    EXPECT_TRUE(Exists(target + L"\\" + inside)) << inside;
  // On NTFS "a:b.txt" would name a stream of a file "a"; the content must be in an ordinary file
  // instead.
  EXPECT_EQ("content of sub/a:b.txt", TempDir::Read(target + L"\\sub\\a_b.txt"));
  // Nothing beside the target folder.
  WIN32_FIND_DATAW data;
  // The first match comes with the handle itself, which is why the loop below tests at its end.
  // The "." and ".." entries are listed too and must not be counted.
  HANDLE find = FindFirstFileW((out.path() + L"\\*").c_str(), &data);
  int count = 0;
  do {
    std::wstring n = data.cFileName;
    if (n != L"." && n != L"..") {
      ++count;
      EXPECT_EQ(L"inner", n);
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
  EXPECT_EQ(1, count);
}

TEST_F(ZipReaderTest, ExtractsFilesWithContentTimesAndAttributes) {
  TempDir out;
  ZipHandle* h = Open(L"plain.zip");
  ASSERT_EQ(kZipOk, SetUnzipBaseDir(h, out.path().c_str()));
  struct {
    const wchar_t* entry;
    const wchar_t* target;
    // Empty means that the content is not compared in the loop; that of deflated.txt is checked
    // after it.
    std::string content;
  } const cases[] = {
      {L"stored.txt", L"stored.txt", "stored bytes\n"},
      {L"dir/deflated.txt", L"sub\\deep\\deflated.txt", ""},
      {L"empty.txt", L"empty.txt", ""},
      {L"readonly.txt", L"ro.txt", "read only\n"},
  };
  for (const auto& c : cases) {
    // Targets are relative to the base folder set above, and missing folders such as sub\\deep are
    // created.
    ASSERT_EQ(kZipOk, UnzipItemToFile(h, Find(h, c.entry), c.target)) << c.entry;
    if (!c.content.empty()) {
      EXPECT_EQ(c.content, TempDir::Read(out / c.target));
    }
  }
  std::string deflated = TempDir::Read(out / L"sub\\deep\\deflated.txt");
  // 2,000 lines of 14 bytes each; a find result of 0 means that the text begins with them.
  EXPECT_EQ(28000u, deflated.size());
  EXPECT_EQ(0u, deflated.find("deflated line\ndeflated line\n"));
  EXPECT_EQ(FILE_ATTRIBUTE_READONLY, GetFileAttributesW((out / L"ro.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
  // Replacing a read-only file from an earlier run works.
  EXPECT_EQ(kZipOk, UnzipItemToFile(h, Find(h, L"readonly.txt"), L"ro.txt"));
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExW((out / L"stored.txt").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(Ticks(FromLocal(2020, 5, 17, 10, 30, 44)), Ticks(data.ftLastWriteTime));
  ASSERT_EQ(kZipOk, UnzipItemToFile(h, Find(h, L"ut1.txt"), L"ut1.txt"));
  ASSERT_TRUE(GetFileAttributesExW((out / L"ut1.txt").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(FromUnix(1600000000), Ticks(data.ftLastWriteTime));
  // A directory entry makes its folder, also under an absolute path.
  ASSERT_EQ(kZipOk, UnzipItemToFile(h, Find(h, L"dir/"), (out / L"abs\\made").c_str()));
  EXPECT_TRUE(GetFileAttributesW((out / L"abs\\made").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  CloseZip(h);
}

TEST_F(ZipReaderTest, RelativeTargetsLandUnderTheCurrentDirectoryOfOpenTime) {
  TempDir out;
  wchar_t before[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, before);
  SetCurrentDirectoryW(out.path().c_str());
  ZipHandle* h = Open(L"plain.zip");
  // Switched back before extracting: a reader that looked up the current directory only now would
  // put the file in the wrong place.
  SetCurrentDirectoryW(before);
  EXPECT_EQ(kZipOk, UnzipItemToFile(h, Find(h, L"stored.txt"), L"sub\\f.txt"));
  CloseZip(h);
  EXPECT_EQ("stored bytes\n", TempDir::Read(out / L"sub\\f.txt"));
}

TEST_F(ZipReaderTest, DamagedEntriesFailAndGoodOnesSucceed) {
  TempDir out;
  ZipHandle* h = Open(L"badcrc.zip");
  SetUnzipBaseDir(h, out.path().c_str());
  EXPECT_EQ(kZipOk, UnzipItemToFile(h, Find(h, L"good.txt"), L"good.txt"));
  // Stands between two good entries to show that a failed one does not spoil the handle for the
  // next.
  EXPECT_EQ(kZipCorrupt, UnzipItemToFile(h, Find(h, L"bad.txt"), L"bad.txt"));
  EXPECT_EQ(kZipOk, UnzipItemToFile(h, Find(h, L"after.txt"), L"after.txt"));
  char buffer[100];
  EXPECT_EQ(kZipCorrupt, UnzipItemToMemory(h, Find(h, L"bad.txt"), buffer, sizeof(buffer)));
  CloseZip(h);
  h = Open(L"baddefl.zip");
  SetUnzipBaseDir(h, out.path().c_str());
  u32 r = UnzipItemToFile(h, 0, L"text.txt");
  // Damaged deflate data may break the decoder or decode to wrong bytes that only the checksum
  // catches, so both results are right.
  EXPECT_TRUE(r == kZipFlate || r == kZipCorrupt) << std::hex << r;
  CloseZip(h);
  h = Open(L"method.zip");
  SetUnzipBaseDir(h, out.path().c_str());
  // An entry whose compression method the reader does not handle gives the decompression error.
  EXPECT_EQ(kZipFlate, UnzipItemToFile(h, 0, L"bz.txt"));
  CloseZip(h);
  // A failed entry leaves no file of its own, whole or partial.
  std::vector<std::wstring> left = storagetest::Names(out.path());
  // The order of a folder listing is not fixed, so it is sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::wstring>{L"after.txt", L"good.txt"}), left);
}

TEST_F(ZipReaderTest, MemoryExtractionStreamsInPieces) {
  std::string bytes = TempDir::Read(Fixture(L"plain.zip"));
  ZipHandle* h = OpenZipMemory(bytes.data(), static_cast<u32>(bytes.size()), nullptr);
  ASSERT_NE(nullptr, h);
  i32 index = Find(h, L"dir/deflated.txt");
  std::string all;
  char piece[1000];
  u32 r;
  int calls = 0;
  do {
    // The last piece comes without a byte count. Zeroing the buffer first lets strnlen find its
    // end, and the bound covers a last piece that fills the buffer.
    memset(piece, 0, sizeof(piece));
    r = UnzipItemToMemory(h, index, piece, sizeof(piece));
    ASSERT_TRUE(r == kZipMore || r == kZipOk) << std::hex << r;
    all.append(piece, r == kZipMore ? sizeof(piece) : strnlen(piece, sizeof(piece)));
    ++calls;
  } while (r == kZipMore);
  // 28,000 bytes in pieces of 1,000. The 28th call delivers the final piece and already returns
  // kZipOk, with no extra empty call.
  EXPECT_EQ(28, calls);
  EXPECT_EQ(28000u, all.size());
  // Looks only at which characters occur, not at their order.
  EXPECT_EQ(std::string::npos, all.find_first_not_of("deflated line\n"));
  // The next read finds nothing more and closes the entry; then reading starts again.
  EXPECT_EQ(kZipOk, UnzipItemToMemory(h, index, piece, sizeof(piece)));
  EXPECT_EQ(kZipMore, UnzipItemToMemory(h, index, piece, sizeof(piece)));
  // Other operations close the streaming entry too.
  ZipEntry e;
  // Reading another record drops the open stream, so the next call starts at the beginning. Had it
  // gone on after the 1,000 bytes already read, it would begin 6 bytes into a line (71 lines are
  // 994 bytes) and the comparison would fail.
  GetZipItem(h, 0, &e);
  r = UnzipItemToMemory(h, index, piece, 14);
  EXPECT_EQ("deflated line\n", std::string(piece, 14));
  EXPECT_EQ(kZipArgs, UnzipItemToMemory(h, 99, piece, sizeof(piece)));
  CloseZip(h);
}

TEST_F(ZipReaderTest, HandleInputReadsFromItsPosition) {
  TempDir out;
  std::string zip = TempDir::Read(Fixture(L"plain.zip"));
  std::wstring path = out.Write(L"prefixed.bin", std::string(100, 'j') + zip);
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, f);
  SetFilePointer(f, 100, nullptr, FILE_BEGIN);
  ZipHandle* h = OpenZipHandle(f, nullptr);
  ASSERT_NE(nullptr, h);
  HANDLE target = CreateFileW((out / L"out.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_EQ(kZipOk, UnzipItemToHandle(h, Find(h, L"stored.txt"), target));
  EXPECT_EQ(kZipOk, UnzipItemToHandle(h, Find(h, L"dir/"), target));  // a folder writes nothing
  // Opened with share mode 0, so it has to be closed before the file can be read back.
  CloseHandle(target);
  EXPECT_EQ("stored bytes\n", TempDir::Read(out / L"out.txt"));
  // A handle that cannot take the bytes.
  HANDLE readOnly = CreateFileW((out / L"out.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // The handle was opened for reading only, so the write fails, and the result names the write and
  // not the archive.
  EXPECT_EQ(kZipWrite, UnzipItemToHandle(h, Find(h, L"stored.txt"), readOnly));
  CloseHandle(readOnly);
  CloseZip(h);
  // The caller's handle stays open.
  EXPECT_NE(0xFFFFFFFFu, GetFileSize(f, nullptr));
  CloseHandle(f);
}

TEST_F(ZipReaderTest, FindsStoredNamesWithOrWithoutCase) {
  ZipHandle* h = Open(L"names.zip");
  // Starts at 5, so that the -1 below must come from the failed search.
  i32 index = 5;
  ZipEntry e;
  EXPECT_EQ(kZipNotFound, FindZipItem(h, L"mixed/case.txt", 0, &index, &e));
  EXPECT_EQ(-1, index);
  EXPECT_EQ(-1, e.index);
  // With 1 as the third argument case is ignored, but the record still gives the name as stored.
  EXPECT_EQ(kZipOk, FindZipItem(h, L"mixed/case.txt", 1, &index, &e));
  EXPECT_EQ(2, index);
  EXPECT_STREQ(L"Mixed/Case.TXT", e.name);
  EXPECT_EQ(kZipOk, FindZipItem(h, L"中文/名字.txt", 0, &index, nullptr));
  EXPECT_EQ(0, index);
  ASSERT_EQ(kZipOk, GetZipItem(h, 0, &e));
  EXPECT_STREQ(L"中文/名字.txt", e.name);
  // A name too long to be a path is refused rather than cut.
  EXPECT_EQ(kZipCorrupt, GetZipItem(h, 1, &e));
  CloseZip(h);
}

TEST_F(ZipReaderTest, EncryptedEntriesNeedTheRightPassword) {
  if (GetFileAttributesW(Fixture(L"encrypted.zip").c_str()) == INVALID_FILE_ATTRIBUTES)
    FAIL() << "encrypted.zip needs the zip program (package zip)";
  TempDir out;
  struct {
    const char* password;
    u32 result;
  } const cases[] = {{"pass123", kZipOk}, {"wrong", kZipPassword}, {nullptr, kZipPassword}};
  for (const auto& c : cases) {
    ZipHandle* h = Open(L"encrypted.zip", c.password);
    SetUnzipBaseDir(h, out.path().c_str());
    // A wrong password and a missing one give the same result, so a caller cannot tell them apart
    // by it.
    EXPECT_EQ(c.result, UnzipItemToFile(h, 0, L"secret.txt")) << (c.password ? c.password : "none");
    CloseZip(h);
  }
  // The last case of the loop failed on the same target, so the file is extracted again before its
  // content is checked.
  ZipHandle* h = Open(L"encrypted.zip", "pass123");
  SetUnzipBaseDir(h, out.path().c_str());
  ASSERT_EQ(kZipOk, UnzipItemToFile(h, 0, L"secret.txt"));
  CloseZip(h);
  std::string text = TempDir::Read(out / L"secret.txt");
  // 100 lines of 16 bytes.
  EXPECT_EQ(1600u, text.size());
  EXPECT_EQ(0u, text.find("the secret text\n"));
}

TEST(ZipMessages, TextsAndLengths) {
  wchar_t buffer[64];
  // The result is the full length of the message, 29, although only four characters and the
  // terminator fit. A caller can therefore ask with a null buffer first and then make room.
  EXPECT_EQ(29u, FormatZipMessage(0x500, buffer, 5));
  EXPECT_STREQ(L"File", buffer);
  EXPECT_EQ(23u, FormatZipMessage(0x12345, buffer, 64));
  EXPECT_STREQ(L"unknown zip result code", buffer);
  EXPECT_EQ(7u, FormatZipMessage(0, nullptr, 0));
  FormatZipMessage(0x5000000, buffer, 64);
  EXPECT_STREQ(L"Zip-bug: an internal error during flation", buffer);
  // Its only purpose is to fail, so that the last result becomes the argument error that is read
  // back next.
  GetZipItem(nullptr, 0, nullptr);
  FormatZipMessage(kZipLastResult, buffer, 64);
  EXPECT_STREQ(L"Caller: faulty arguments", buffer);
}
