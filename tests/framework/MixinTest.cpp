// The string, path, file and INI mixins, on a class that carries all of them.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "framework/FileManipulate.h"
#include "framework/StringManipulate.h"
#include "framework/TINIFileManipulate.h"
#include "support/TempDir.h"

using namespace Vorel;

namespace {
// Hands itself to each mixin as the template argument. Nearly all helpers are called as statics
// through the class name; only the callback test needs an object.
class CUser : public StringManipulate<CUser>, public FileManipulate<CUser>, public TINIFileManipulate<CUser> {};

// Cuts the program's path at the last backslash, so C:\t\a.exe gives C:\t. The result has no
// backslash at the end, which is why the tests add one before a relative part.
std::wstring HostFolder() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring s(self);
  return s.substr(0, s.rfind(L'\\'));
}

std::wstring Repeat(wchar_t c, size_t n) { return std::wstring(n, c); }
}  // namespace

TEST(StringMixin, CopyNCopyAndCatKeepToTheCapacity) {
  wchar_t dst[260] = L"keep";
  // The capacity counts the terminator: 259 characters fill 260 exactly. One more is refused as a
  // whole, and the destination keeps its old text instead of a cut copy.
  EXPECT_EQ(1, CUser::SafeStrCopy(dst, 260, Repeat(L'a', 259).c_str()));
  EXPECT_EQ(Repeat(L'a', 259), dst);
  wcscpy(dst, L"keep");
  EXPECT_EQ(0, CUser::SafeStrCopy(dst, 260, Repeat(L'b', 260).c_str()));
  EXPECT_STREQ(L"keep", dst);
  // Even an empty source needs one place for its terminator, so a capacity of 0 is refused.
  EXPECT_EQ(0, CUser::SafeStrCopy(dst, 0, L""));
  EXPECT_EQ(0, CUser::SafeStrCopy(nullptr, 10, L"x"));

  wchar_t cat[8] = L"de";
  // The joined text needs 2 + 3 characters and a terminator, which is 6. With a capacity of 5 the
  // call fails before it changes the destination.
  EXPECT_EQ(1, CUser::SafeStrCat(cat, 6, L"abc"));
  EXPECT_STREQ(L"deabc", cat);
  wcscpy(cat, L"de");
  EXPECT_EQ(0, CUser::SafeStrCat(cat, 5, L"abc"));
  EXPECT_STREQ(L"de", cat);

  wchar_t n[8] = L"";
  EXPECT_EQ(1, CUser::SafeStrNCopy(n, 8, L"abcdef", 3));
  EXPECT_STREQ(L"abc", n);
  EXPECT_EQ(1, CUser::SafeStrNCopy(n, 8, L"ab", 5));  // a shorter source is not read past its end
  EXPECT_STREQ(L"ab", n);
  // Three characters and the terminator need 4 places. A count of 0, tried next, is refused as
  // well and does not yield an empty copy.
  EXPECT_EQ(0, CUser::SafeStrNCopy(n, 3, L"abcdef", 3));
  EXPECT_EQ(0, CUser::SafeStrNCopy(n, 8, L"abc", 0));

  // The comparison is strict, so a 1 means that the text and its terminator fit a buffer of that
  // many characters.
  EXPECT_EQ(1, CUser::IsShorterThan(L"abc", 4));
  EXPECT_EQ(0, CUser::IsShorterThan(L"abc", 3));
  EXPECT_EQ(0, CUser::IsShorterThan(nullptr, 3));
  EXPECT_EQ(260, CUser::GetMaxPathChars());
  EXPECT_EQ(520, CUser::GetMaxPathBytes());
}

// A capacity of 6 leaves room for five characters and the end. The flag changes only the return
// value: a cut text is "abcde" either way, reported as 0 without the flag and as 1 with it. A
// capacity of 0 or a null format fails even with the flag set.
TEST(StringMixin, SafeFormatCutsAndReportsByTheTruncateFlag) {
  wchar_t out[6];
  EXPECT_EQ(1, CUser::SafeFormat(out, 6, 0, L"%d-%s", 12, L"ab"));
  EXPECT_STREQ(L"12-ab", out);
  EXPECT_EQ(0, CUser::SafeFormat(out, 6, 0, L"%s", L"abcdefgh"));
  EXPECT_STREQ(L"abcde", out);
  EXPECT_EQ(1, CUser::SafeFormat(out, 6, 1, L"%s", L"abcdefgh"));
  EXPECT_STREQ(L"abcde", out);
  EXPECT_EQ(0, CUser::SafeFormat(out, 6, 0, L"%s", L"abcdef"));  // exactly the capacity: no room for the end
  EXPECT_STREQ(L"abcde", out);
  EXPECT_EQ(0, CUser::SafeFormat(out, 0, 1, L"x"));
  EXPECT_EQ(0, CUser::SafeFormat(out, 6, 1, nullptr));
}

// The return value has three meanings. A replacement gives the length of the new text, 7 for
// "a-YYY-X". No match gives 0, although the source is still copied to the output. A refused call
// gives -1 and leaves the output as it was.
TEST(StringMixin, ReplaceOnce) {
  wchar_t out[32] = L"untouched";
  EXPECT_EQ(7, CUser::ReplaceOnce(L"a-X-X", L"X", L"YYY", out, 32));
  EXPECT_STREQ(L"a-YYY-X", out);
  EXPECT_EQ(0, CUser::ReplaceOnce(L"abc", L"X", L"Y", out, 32));
  EXPECT_STREQ(L"abc", out);
  wcscpy(out, L"untouched");
  EXPECT_EQ(-1, CUser::ReplaceOnce(L"abc", L"b", L"1234", out, 6));  // 6 characters do not fit 6
  EXPECT_EQ(-1, CUser::ReplaceOnce(L"abc", L"", L"x", out, 32));
  EXPECT_EQ(-1, CUser::ReplaceOnce(nullptr, L"a", L"x", out, 32));
  // A source longer than the capacity with nothing to replace is not copied past the end.
  wchar_t small[4] = L"ok";
  EXPECT_EQ(-1, CUser::ReplaceOnce(L"abcdef", L"defg", L"", small, 4));
  EXPECT_STREQ(L"ok", small);
}

// The return value is the number of replacements, and the search goes on behind the inserted text.
// Running out of room is not an error here: in the row with capacity 11, one replacement gives 10
// characters and the terminator. A second would need 13 places, so the rest is copied unchanged.
TEST(StringMixin, ReplaceAll) {
  struct Case {
    const wchar_t *src, *find, *replacement;
    int capacity, count;
    const wchar_t* out;
  } cases[] = {
      {L"${PROJECTNAME}\\x\\${PROJECTNAME}.ini", L"${PROJECTNAME}", L"Lyn", 64, 2, L"Lyn\\x\\Lyn.ini"},
      {L"nothing here", L"${PROJECTNAME}", L"Lyn", 64, 0, L"nothing here"},
      {L"aXa", L"a", L"aa", 64, 2, L"aaXaa"},       // the replacement holds the searched text
      {L"a.a.a", L"a", L"a", 64, 3, L"a.a.a"},      // equal texts end too
      {L"ab-ab-ab", L"ab", L"abcd", 11, 1, L"abcd-ab-ab"},  // the second would not fit
      {L"xyxy", L"xy", L"", 8, 2, L""},
  };
  for (const Case& c : cases) {
    wchar_t out[64] = L"";
    EXPECT_EQ(c.count, CUser::ReplaceAll(c.src, c.find, c.replacement, out, c.capacity)) << c.src;
    EXPECT_STREQ(c.out, out) << c.src;
  }
  wchar_t out[8] = L"keep";
  // An empty search text also returns 0, but unlike a search without a match it does not copy the
  // source.
  EXPECT_EQ(0, CUser::ReplaceAll(L"abc", L"", L"x", out, 8));
  EXPECT_STREQ(L"keep", out);
}

TEST(StringMixin, TrimCopyBeforeAndJoin) {
  wchar_t buf[16] = L"  a b \t ";
  EXPECT_EQ(5, CUser::TrimSpaces(buf, buf, 16));  // tabs are kept, and src may be out
  EXPECT_STREQ(L"a b \t", buf);
  wchar_t out[16] = L"x";
  EXPECT_EQ(0, CUser::TrimSpaces(L"   ", out, 16));
  EXPECT_STREQ(L"", out);
  wcscpy(out, L"x");
  // The trimmed text needs 5 places and has 4. This failure empties the output, where a failed
  // JoinPath keeps the old text, so the 0 reads the same as for a blank source.
  EXPECT_EQ(0, CUser::TrimSpaces(L" abcd ", out, 4));
  EXPECT_STREQ(L"", out);

  EXPECT_EQ(1, CUser::CopyBeforeChar(L"key=value", L'=', out, 16));
  EXPECT_STREQ(L"key", out);
  // An empty part before the character counts as a failure, just like a text without the
  // character. The last call fails on room: "key" needs 4 places.
  EXPECT_EQ(0, CUser::CopyBeforeChar(L"=value", L'=', out, 16));
  EXPECT_EQ(0, CUser::CopyBeforeChar(L"novalue", L'=', out, 16));
  EXPECT_EQ(0, CUser::CopyBeforeChar(L"key=value", L'=', out, 3));

  // A backslash is put between the parts only when the folder does not end in one, so both calls
  // give the same path.
  EXPECT_EQ(1, CUser::JoinPath(L"C:\\a", L"b.txt", out, 16));
  EXPECT_STREQ(L"C:\\a\\b.txt", out);
  EXPECT_EQ(1, CUser::JoinPath(L"C:\\a\\", L"b.txt", out, 16));
  EXPECT_STREQ(L"C:\\a\\b.txt", out);
  wcscpy(out, L"keep");
  // The joined path has 10 characters and needs 11 places with its terminator.
  EXPECT_EQ(0, CUser::JoinPath(L"C:\\a", L"b.txt", out, 10));
  EXPECT_STREQ(L"keep", out);

  EXPECT_EQ(42, CUser::StrToIntTrimmed(L"  42 "));
  EXPECT_EQ(-7, CUser::StrToIntTrimmed(L"-7"));
  EXPECT_EQ(0, CUser::StrToIntTrimmed(L"   "));
  // A number of 131 digits gives 0 instead of an overflowed value. Blank text gives the same, so a
  // caller cannot tell either from a real zero.
  EXPECT_EQ(0, CUser::StrToIntTrimmed((L"1" + Repeat(L'0', 130)).c_str()));
}

TEST(StringMixin, HexBothWays) {
  const u8 bytes[] = {0x00, 0x1F, 0xAB, 0xFF};
  wchar_t hex[9];
  // Each byte takes two digits and the terminator one more place, so 4 bytes need 9 characters.
  EXPECT_EQ(0, CUser::BytesToHex(bytes, 4, hex, 8));
  EXPECT_EQ(1, CUser::BytesToHex(bytes, 4, hex, 9));
  EXPECT_STREQ(L"001FABFF", hex);
  EXPECT_EQ(0, CUser::BytesToHex(bytes, 0x80000000u, hex, 9));  // twice the count does not wrap

  // A prefix of either case is skipped, and bytes beyond the text are set to zero. An odd last
  // digit fills the high half, so "123" gives 12 30. A bad digit fails after the earlier ones are
  // stored: "1G" leaves 10. Text that needs more bytes than the size fails before anything is
  // written, which the remaining EE values show.
  struct Case {
    const wchar_t* text;
    u32 size;
    int result;
    u8 first, second;
  } cases[] = {
      {L"0x1F", 1, 1, 0x1F, 0},   {L"0X1f", 2, 1, 0x1F, 0},  {L"1G", 1, 0, 0x10, 0},
      {L"abCD", 2, 1, 0xAB, 0xCD}, {L"123", 2, 1, 0x12, 0x30}, {L"12345", 2, 0, 0xEE, 0xEE},
  };
  for (const Case& c : cases) {
    u8 out[2] = {0xEE, 0xEE};
    EXPECT_EQ(c.result, CUser::HexToBytes(c.text, out, c.size)) << c.text;
    EXPECT_EQ(c.first, out[0]) << c.text;
    if (c.size > 1) {
      EXPECT_EQ(c.second, out[1]) << c.text;
    }
  }
}

TEST(FileMixin, FullPathsAreRelativeToTheHostFolder) {
  std::wstring host = HostFolder();
  EXPECT_EQ(host, CUser::GetHostExeDirectory());
  wchar_t out[260];
  EXPECT_EQ(1, CUser::GetFullPath(L"config\\a.xml", out, 260));
  EXPECT_EQ(host + L"\\config\\a.xml", out);
  EXPECT_EQ(1, CUser::GetFullPath(L"C:\\x\\y.txt", out, 260));
  EXPECT_STREQ(L"C:\\x\\y.txt", out);
  EXPECT_EQ(1, CUser::GetFullPath(L"\\\\server\\share", out, 260));
  EXPECT_STREQ(L"\\\\server\\share", out);
  wchar_t cut[6];
  // Unlike JoinPath, this call cuts the result to the capacity and still reports success. Here
  // five characters of the host folder remain. A capacity of 1 has no room for any text and fails.
  EXPECT_EQ(1, CUser::JoinHostPath(L"x", cut, 6));
  EXPECT_EQ(host.substr(0, 5), cut);
  EXPECT_EQ(0, CUser::JoinHostPath(L"x", cut, 1));
  // Null counts as relative. A drive colon or a leading backslash makes a path absolute, while a
  // forward slash inside it does not.
  EXPECT_EQ(1, CUser::IsRelativePath(nullptr));
  EXPECT_EQ(0, CUser::IsRelativePath(L"a:b"));
  EXPECT_EQ(0, CUser::IsRelativePath(L"\\a"));
  EXPECT_EQ(1, CUser::IsRelativePath(L"a/b"));

  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // Skips the backslash behind the folder and leaves the bare program name. The check after it
  // passes the host folder itself, which shows that IsFileExist accepts folders too.
  std::wstring name = std::wstring(self).substr(host.size() + 1);
  EXPECT_EQ(1, CUser::IsFileExist(name.c_str()));
  EXPECT_EQ(1, CUser::IsFileExist(host.c_str()));
  EXPECT_EQ(0, CUser::IsFileExist(L"no-such-file.bin"));
}

TEST(FileMixin, ExistenceAndPathCharacters) {
  TempDir dir;
  std::wstring file = dir.Write(L"f.txt", "x");
  // With 0 as the second argument a folder is not accepted; with 1 it is. Empty and null paths
  // give 0 instead of an error.
  EXPECT_EQ(1, CUser::FileExists(file.c_str(), 0));
  EXPECT_EQ(0, CUser::FileExists(dir.path().c_str(), 0));
  EXPECT_EQ(1, CUser::FileExists(dir.path().c_str(), 1));
  EXPECT_EQ(0, CUser::FileExists(L"", 1));
  EXPECT_EQ(0, CUser::FileExists(nullptr, 1));
  EXPECT_EQ(1, CUser::PathExists(dir.path().c_str()));
  EXPECT_EQ(0, CUser::PathExists((dir / L"missing").c_str()));
  for (const wchar_t* bad : {L"a<b", L"a>b", L"a\"b", L"a|b", L"a*b", L"a?b"}) {
    EXPECT_EQ(0, CUser::HasValidPathChars(bad)) << bad;
  }
  EXPECT_EQ(1, CUser::HasValidPathChars(L"C:\\a b\\c.txt"));
  EXPECT_EQ(0, CUser::HasValidPathChars(nullptr));
}

TEST(FileMixin, ParentFoldersAndDeletion) {
  TempDir dir;
  wchar_t out[260];
  // The cut is made at the last separator of either kind, so a forward slash behind the last
  // backslash counts too. Separators inside the remaining path are not changed.
  EXPECT_EQ(1, CUser::GetParentFolder(L"C:\\a\\b/c.txt", out, 260));
  EXPECT_STREQ(L"C:\\a\\b", out);
  EXPECT_EQ(1, CUser::GetParentFolder(L"C:\\a/b\\c.txt", out, 260));
  EXPECT_STREQ(L"C:\\a/b", out);

  std::wstring target = dir / L"new\\file.bin";
  EXPECT_EQ(1, CUser::EnsureParentFolder(target.c_str()));
  EXPECT_EQ(1, CUser::FileExists((dir / L"new").c_str(), 1));
  EXPECT_EQ(1, CUser::EnsureParentFolder(target.c_str()));  // already there
  EXPECT_EQ(0, CUser::EnsureParentFolder((dir / L"x\\y\\z.bin").c_str()));  // one level only
  EXPECT_EQ(0, CUser::EnsureParentFolder((dir / L"q?\\z.bin").c_str()));

  std::wstring file = dir.Write(L"ro.txt", "x");
  // Windows refuses to delete a read-only file, so the helper has to clear the attribute first.
  // Calling it again on the missing file reports 0.
  SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(1, CUser::ForceDeleteFile(file.c_str()));
  EXPECT_EQ(0, CUser::PathExists(file.c_str()));
  EXPECT_EQ(0, CUser::ForceDeleteFile(file.c_str()));

  wchar_t slashes[16] = L"a/b/c";
  EXPECT_EQ(1, CUser::NormalizeSlashes(slashes, 16));
  EXPECT_STREQ(L"a\\b\\c", slashes);
}

// The call goes through the interface pointer, as an enumeration would make it. CUser overrides
// nothing, so the 1 is the answer that a mixin supplies by default.
TEST(FileMixin, OnEnumFileIsTheOneSlotOfTheCallback) {
  CUser user;
  IEnumFileCallback* callback = &user;
  FindFileEntry entry = {};
  EXPECT_EQ(1, callback->OnEnumFile(L"C:\\x", &entry));
}

// A key with an empty value returns 0 just as a missing key does, so the result cannot tell the
// two apart. The output still held "value" from the first read, so finding it empty shows that a
// failed read clears it.
TEST(IniMixin, ReadStringReportsWhetherAValueWasRead) {
  TempDir dir;
  std::wstring ini = dir.Write(L"a.ini", "[S]\r\nK=value\r\nEmpty=\r\n");
  wchar_t out[32] = L"";
  EXPECT_EQ(1, CUser::ReadString(ini.c_str(), L"S", L"K", out, 32));
  EXPECT_STREQ(L"value", out);
  EXPECT_EQ(0, CUser::ReadString(ini.c_str(), L"S", L"Empty", out, 32));
  EXPECT_EQ(0, CUser::ReadString(ini.c_str(), L"S", L"Missing", out, 32));
  EXPECT_STREQ(L"", out);
  EXPECT_EQ(0, CUser::ReadString(ini.c_str(), L"S", L"K", out, 0));
  EXPECT_EQ(0, CUser::ReadString(nullptr, L"S", L"K", out, 32));
}
