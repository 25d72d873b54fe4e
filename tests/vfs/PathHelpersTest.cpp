// The path helpers of the virtual file system.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>

#include "support/TempDir.h"
#include "vfs/PathHelpers.h"

using namespace Vorel;

namespace {
// Checks the path helpers' results, output text and buffer limits, then how they treat null
// arguments and real folders. The table test wraps each helper in one call shape, runs each row on
// a fresh guarded buffer, and compares the result, the text and the units behind the buffer. The
// null test reuses one prefilled buffer so that an unwanted write shows. The disk test builds on a
// temporary folder, and its later checks rely on the file and folders made earlier in it.
enum : size_t { kBufferGuard = 8 };
const wchar_t kGuard = L'#';

// A 260-character path buffer with guard characters behind it.
struct PathBuffer {
  // Fills the path area as well as the guard, so the buffer starts without a terminator. An
  // expected empty output therefore matches only if the helper wrote the terminator itself.
  PathBuffer() { std::fill(units, units + kVfsPathCapacity + kBufferGuard, kGuard); }
  // The text must be at most 259 characters, since wcscpy checks no bound and a longer one would
  // overwrite the guard.
  PathBuffer(const std::wstring& text) : PathBuffer() { wcscpy(units, text.c_str()); }
  // Sees an overrun only within the eight units directly behind the path area.
  bool GuardIntact() const {
    for (size_t i = kVfsPathCapacity; i < kVfsPathCapacity + kBufferGuard; ++i) {
      if (units[i] != kGuard) return false;
    }
    return true;
  }
  wchar_t units[kVfsPathCapacity + kBufferGuard];
};

struct PathCase {
  const char* name;
  // One shape for helpers with separate buffers, helpers working in place and helpers needing a
  // bound target, so that a single loop can run them all.
  std::function<i32(const wchar_t* in, wchar_t* out)> helper;
  std::wstring in;
  std::wstring out;
  // The meaning depends on the helper. Normalizing counts trailing spaces that it then drops:
  // "a/b/c.txt" with two spaces gives 11, though nine characters remain. Trimming gives the number
  // of blanks removed: four before and two after "mid dle" make 6.
  i32 result;
};

// The row's input is const, so the helper edits a copy in the output buffer. Inputs for these rows
// must fit in 260 units with their terminator, or the copy itself would break the guard.
i32 InPlace(i32 (*f)(wchar_t*), const wchar_t* in, wchar_t* out) {
  wcscpy(out, in);
  return f(out);
}

std::wstring Repeat(wchar_t c, size_t n) { return std::wstring(n, c); }
}  // namespace

TEST(PathHelpers, CasesTable) {
  auto normalize = [](const wchar_t* in, wchar_t* out) { return NormalizePath(in, out); };
  // The result leaves out an added backslash: "data" becomes five characters but gives 4, while
  // "data\" gives 5.
  auto mount = [](const wchar_t* in, wchar_t* out) { return NormalizeMountPoint(in, out); };
  auto trim = [](const wchar_t* in, wchar_t* out) { return InPlace(TrimBlanks, in, out); };
  // Unlike the mount point helper, this result includes the added backslash, so an empty path
  // gives 1. When there is no room, the result is -1 but the text stays.
  auto dir = [](const wchar_t* in, wchar_t* out) { return InPlace(ToDirPath, in, out); };
  auto backslash = [](const wchar_t* in, wchar_t* out) { return InPlace(ToBackslashPath, in, out); };
  auto extension = [](const wchar_t* in, wchar_t* out) { return GetPathExtension(in, out); };
  // Captures the target by value because the returned lambda is stored in the table and outlives
  // the temporary string passed here.
  auto copyTo = [](i32 kind, const std::wstring& target) {
    return [kind, target](const wchar_t* in, wchar_t* out) { return BuildCopyTarget(kind, in, target.c_str(), out); };
  };
  // Too long by itself, yet harmless behind a tab, because the tab ends the copy before the length
  // matters.
  const std::wstring longPath = Repeat(L'a', 300);
  const PathCase cases[] = {
      {"normalize: slashes, trailing spaces", normalize, L"a/b/c.txt  ", L"a\\b\\c.txt", 11},
      {"normalize: CR LF ends the copy", normalize, L"dir\\file\r\n", L"dir\\file", 8},
      {"normalize: inner space stays", normalize, L"a b", L"a b", 3},
      {"normalize: space before a tab stays", normalize, L"x \t", L"x ", 2},
      {"normalize: only spaces", normalize, L"   ", L"", 3},
      {"normalize: 259 characters fit", normalize, Repeat(L'b', 259), Repeat(L'b', 259), 259},
      // A shortened path could name another file: nothing is left instead.
      {"normalize: 260 characters", normalize, Repeat(L'b', 260), L"", -1},
      {"normalize: 300 characters", normalize, longPath, L"", -1},
      {"normalize: long but cut by a tab", normalize, L"ab\t" + longPath, L"ab", 2},
      {"normalize: long only by trailing spaces", normalize, L"ab" + Repeat(L' ', 300), L"ab", 302},
      {"mount: backslash added", mount, L"data", L"data\\", 4},
      {"mount: backslash kept", mount, L"data\\", L"data\\", 5},
      {"mount: slash turned", mount, L"data/", L"data\\", 5},
      {"mount: trailing space", mount, L"data ", L"data\\", 5},
      {"mount: trailing tab", mount, L"data\t", L"data\\", 4},
      {"mount: empty stays empty", mount, L"", L"", 0},
      {"mount: 258 characters take the backslash", mount, Repeat(L'c', 258), Repeat(L'c', 258) + L"\\", 258},
      {"mount: 259 characters leave no room", mount, Repeat(L'c', 259), L"", -1},
      {"mount: 259 ending in a backslash", mount, Repeat(L'c', 258) + L"\\", Repeat(L'c', 258) + L"\\", 259},
      {"trim: both ends", trim, L" \t\r\nmid dle \n", L"mid dle", 6},
      {"trim: all blank", trim, L" \t ", L"", 3},
      {"dir path: blanks and slashes", dir, L"  c:/games \t", L"c:\\games\\", 9},
      {"dir path: already a folder", dir, L"c:\\games\\", L"c:\\games\\", 9},
      {"dir path: empty", dir, L"", L"\\", 1},
      {"dir path: no room for the backslash", dir, Repeat(L'd', 259), Repeat(L'd', 259), -1},
      {"backslash path", backslash, L" a/b/c ", L"a\\b\\c", 5},
      {"extension: lower-cased", extension, L"pack.VFS", L"vfs", 1},
      {"extension: last dot of the whole path", extension, L"dir.d\\file", L"d\\file", 1},
      {"extension: dot before a separator", extension, L"dir.\\file", L"", 0},
      {"extension: dot before a slash", extension, L"dir./file", L"", 0},
      {"extension: none", extension, L"dir\\file", L"", 0},
      {"copy: into a folder", copyTo(kPathFolder, L"c:\\out"), L"a\\b\\x.txt", L"c:\\out\\x.txt", 1},
      {"copy: into a folder given with a slash", copyTo(kPathFolder, L"c:\\out/"), L"x.txt", L"c:\\out/x.txt", 1},
      {"copy: missing folder path", copyTo(kPathMissing, L"c:\\new\\"), L"x.txt", L"c:\\new\\x.txt", 1},
      {"copy: missing file path", copyTo(kPathMissing, L"c:\\y.txt"), L"a\\x.txt", L"c:\\y.txt", 1},
      {"copy: onto a file", copyTo(kPathFile, L"c:\\y.txt"), L"a\\x.txt", L"c:\\y.txt", 1},
      {"copy: source ending in a backslash", copyTo(kPathMissing, L"t\\"), L"a\\", L"t\\a\\", 1},
      {"copy: target trimmed", copyTo(kPathFile, L" c:\\y.txt "), L"x", L"c:\\y.txt", 1},
      {"copy: too long for the buffer", copyTo(kPathFolder, Repeat(L'e', 250)), L"name12345.txt", L"", 0},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    PathBuffer out;
    // Passing the raw array lets the helper see only a pointer, so it has to keep to the 260-unit
    // limit by itself.
    EXPECT_EQ(c.result, c.helper(c.in.c_str(), out.units));
    EXPECT_EQ(c.out, std::wstring(out.units));
    EXPECT_TRUE(out.GuardIntact());
  }
}

TEST(PathHelpers, NullArgumentsChangeNothing) {
  PathBuffer out(L"keep");
  EXPECT_EQ(0, NormalizePath(nullptr, out.units));
  EXPECT_EQ(0, NormalizeMountPoint(nullptr, out.units));
  EXPECT_EQ(0, NormalizePath(L"x", nullptr));
  // Covers the calls above: a helper that cleared its output before testing its input would leave
  // an empty string here.
  EXPECT_EQ(std::wstring(L"keep"), out.units);
  EXPECT_EQ(0, TrimBlanks(nullptr));
  EXPECT_EQ(0, ToDirPath(nullptr));
  EXPECT_EQ(0, ToBackslashPath(nullptr));
  EXPECT_EQ(kPathMissing, GetPathKind(nullptr));
  EXPECT_EQ(kPathMissing, GetPathKind(L""));
  EXPECT_EQ(0, CreatePathDirs(nullptr));
  EXPECT_EQ(0, GetPathExtension(nullptr, out.units));
  EXPECT_EQ(0, BuildCopyTarget(kPathFolder, nullptr, L"x", out.units));
}

TEST(PathHelpers, PathKindAndCreatedFoldersOnDisk) {
  TempDir dir;
  std::wstring file = dir.Write(L"f.txt", "x");
  EXPECT_EQ(kPathFolder, GetPathKind(dir.path().c_str()));
  EXPECT_EQ(kPathFolder, GetPathKind((dir.path() + L"\\").c_str()));
  EXPECT_EQ(kPathFolder, GetPathKind((dir.path() + L"/").c_str()));
  EXPECT_EQ(kPathFile, GetPathKind(file.c_str()));
  EXPECT_EQ(kPathMissing, GetPathKind((dir / L"none").c_str()));

  // The text after the last backslash counts as a file name and is not created; the checks below
  // find "a" and "a\b" but no "file.txt".
  EXPECT_EQ(1, CreatePathDirs((dir / L"a\\b\\file.txt").c_str()));
  EXPECT_EQ(kPathFolder, GetPathKind((dir / L"a").c_str()));
  EXPECT_EQ(kPathFolder, GetPathKind((dir / L"a\\b").c_str()));
  EXPECT_EQ(kPathMissing, GetPathKind((dir / L"a\\b\\file.txt").c_str()));
  // With a backslash at the end, "d" is a folder level too and gets created.
  EXPECT_EQ(1, CreatePathDirs((dir / L"c\\d\\").c_str()));
  EXPECT_EQ(kPathFolder, GetPathKind((dir / L"c\\d").c_str()));
  // Only backslashes separate, and a failing level (a file in the way) is passed over.
  EXPECT_EQ(1, CreatePathDirs((dir / L"e/f\\g").c_str()));
  // The first level tried below the temporary folder is "e/f" as a whole, which cannot be made
  // while its parent "e" is missing.
  EXPECT_EQ(kPathMissing, GetPathKind((dir / L"e").c_str()));
  // A result of 1 does not prove that the folders exist: here a file blocks the first level and
  // the call still gives 1.
  EXPECT_EQ(1, CreatePathDirs((dir / L"f.txt\\sub\\x").c_str()));
  EXPECT_EQ(kPathFile, GetPathKind(file.c_str()));
}
