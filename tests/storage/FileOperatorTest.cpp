// The file operator (178) through DruBase.dll on real folders: folder chains, names, copies,
// moves, deletes, listing, comparing, whole files and folder replacement with ".backup" files.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "StorageTestUtil.h"
#include "support/Scenario.h"
#include "vorel/IFileOperator.h"

using namespace Vorel;
using namespace storagetest;

namespace {
// Calls the file operator on real files under dir_ and checks the outcome by reading the disk
// itself, mostly through Tree, which turns a folder into a map that can be compared whole.
// Failures are provoked from outside: HeldFile keeps a file open with little or no sharing, and
// host_.Control makes the host refuse a component or memory. ReplaceFolder builds on this fixture
// with a source and a target folder and a snapshot of the target, so a failed replacement can be
// checked for leaving it as it was. The recycle bin test runs in a child process, because it needs
// its own environment.
class FileOperatorTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    op_ = Make<IFileOperator>(178);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use op_ without
    // checking it.
    ASSERT_NE(nullptr, op_);
  }
  // Every file below folder: relative path -> content, folders as "<dir>".
  static std::map<std::wstring, std::string> Tree(const std::wstring& folder, const std::wstring& under = L"") {
    // The result is empty both for a folder that does not exist and for one with nothing in it;
    // tests that care about the difference use Exists as well.
    std::map<std::wstring, std::string> tree;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return tree;
    do {
      std::wstring name = data.cFileName;
      // Without this the walk would enter the folder itself again and never end.
      if (name == L"." || name == L"..") continue;
      std::wstring relative = under.empty() ? name : under + L"\\" + name;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        // The folder gets an entry of its own, so empty folders count in a comparison too.
        tree[relative] = "<dir>";
        // The second argument carries the path so far: for "sub" it turns "b.txt" into the key
        // "sub\b.txt".
        auto below = Tree(folder + L"\\" + name, relative);
        tree.insert(below.begin(), below.end());
      } else {
        tree[relative] = TempDir::Read(folder + L"\\" + name);
      }
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return tree;
  }
  IFileOperator* op_ = nullptr;
};
typedef std::map<std::wstring, std::string> TreeMap;

// Records the paths it is given and returns 0 to stop the walk once stopAfter of them have
// arrived: with 3, the third call is the last. The default of 1000 is far above what the tests
// create. It also checks that only files are reported, not folders.
struct Collector : IEnumFileCallback {
  std::vector<std::wstring> paths;
  size_t stopAfter = 1000;
  i32 OnEnumFile(const wchar_t* fullPath, FindFileEntry* entry) override {
    paths.push_back(fullPath);
    EXPECT_EQ(1u, entry->isFile);
    return paths.size() < stopAfter ? 1 : 0;
  }
};
}  // namespace

TEST_F(FileOperatorTest, CreateDirectoryMakesEveryMissingLevel) {
  // With "a" already there, the first case has to add only the two levels below it.
  CreateDirectoryW((dir_ / L"a").c_str(), nullptr);
  std::wstring forward = dir_.path() + L"/x/y/z";
  // Turns every separator of the path round, those of the temporary folder included.
  for (wchar_t& ch : forward) ch = ch == L'\\' ? L'/' : ch;
  struct Case {
    std::wstring path;
    i32 result;
    std::wstring made;
  } cases[] = {
      {dir_ / L"a\\b\\c", 1, dir_ / L"a\\b\\c"},
      {forward, 1, dir_ / L"x\\y\\z"},
      {dir_ / L"a\\b\\c", 1, dir_ / L"a\\b\\c"},  // already there
      {dir_ / L"文件夹\\子", 1, dir_ / L"文件夹\\子"},
      {L"   ", 0, L""},
      {L"", 0, L""},
      {dir_ / L"file.txt\\below", 0, L""},
      {dir_ / (std::wstring(200, L'l') + L"\\" + std::wstring(100, L'm')), 0, L""},
  };
  // Must exist before the loop: the case "file.txt\below" is about a file standing where a folder
  // is needed. The case with the long names has 200 + 1 + 100 characters after the folder, more
  // than MAX_PATH (260) allows.
  dir_.Write(L"file.txt", "x");
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, op_->CreateDirectory(c.path.c_str())) << c.path.c_str();
    // An empty path marks the cases that must fail and so have no folder to look for.
    if (!c.made.empty()) {
      EXPECT_TRUE(IsFolderPath(c.made)) << c.made.c_str();
    }
  }
  EXPECT_EQ(0, op_->CreateDirectory(nullptr));
}

TEST_F(FileOperatorTest, MakeUniqueNameTakesTheFirstFreeNumber) {
  // A folder takes number 1 and a file number 2, so both kinds must count as used for 3 to be the
  // answer.
  CreateDirectoryW((dir_ / L"tmp1").c_str(), nullptr);
  dir_.Write(L"tmp2", "");
  wchar_t out[MAX_PATH] = {0};
  EXPECT_TRUE(op_->MakeUniqueName(dir_.path().c_str(), L"tmp", out, MAX_PATH));
  EXPECT_EQ(dir_ / L"tmp3", out);
  // The folder may end in a backslash; the result still has a single one before the name.
  EXPECT_TRUE(op_->MakeUniqueName((dir_.path() + L"\\").c_str(), L"名", out, MAX_PATH));
  EXPECT_EQ(dir_ / L"名1", out);
  // Four characters cannot hold the path. The call fails and must leave the buffer alone, not cut
  // the name short.
  wchar_t small[4] = L"xyz";
  EXPECT_FALSE(op_->MakeUniqueName(dir_.path().c_str(), L"tmp", small, 4));
  EXPECT_EQ(std::wstring(L"xyz"), small);
}

TEST_F(FileOperatorTest, RebasePathSwapsTheBase) {
  struct Case {
    const wchar_t* path;
    const wchar_t* oldBase;
    const wchar_t* out;
    const wchar_t* relative;
  } cases[] = {
      {L"C:\\x\\y\\f.txt", L"C:\\x", L"D:\\z\\y\\f.txt", L"y\\f.txt"},
      {L"C:\\x/y/f.txt", L"C:\\x", L"D:\\z/y/f.txt", L"y/f.txt"},
      {L"C:\\x\\y", L"C:\\x\\", L"D:\\zy", L"y"},
      {L"C:\\other\\f.txt", L"C:\\x", L"<untouched>", L"<untouched>"},
      {L"c:\\x\\f.txt", L"C:\\x", L"<untouched>", L"<untouched>"},
  };
  // The old base is cut off as text and the rest is put behind "D:\z". From "C:\x\y\f.txt" without
  // "C:\x" remains "\y\f.txt", giving "D:\z\y\f.txt". If the old base ends in a backslash, only
  // "y" remains and the result is "D:\zy". The relative path has no leading separator.
  for (const Case& c : cases) {
    wchar_t out[64] = L"", relative[64] = L"<untouched>";
    // A path outside the old base, or one differing from it in case, gives true but writes neither
    // buffer. Marking the buffers beforehand makes that visible.
    if (wcscmp(c.out, L"<untouched>") == 0) wcscpy(out, L"<untouched>");
    EXPECT_TRUE(op_->RebasePath(c.path, c.oldBase, L"D:\\z", out, 64, relative, 64)) << c.path;
    EXPECT_EQ(std::wstring(c.out), out) << c.path;
    EXPECT_EQ(std::wstring(c.relative), relative) << c.path;
  }
  wchar_t out[8] = L"";
  EXPECT_FALSE(op_->RebasePath(nullptr, L"C:", L"D:", out, 8, nullptr, 0));
  EXPECT_FALSE(op_->RebasePath(L"C:\\a", L"C:", L"D:", out, 0, nullptr, 0));
  // The relative path is optional: a null buffer of size 0 is accepted, while a size of 0 for the
  // main result is refused.
  EXPECT_TRUE(op_->RebasePath(L"C:\\a", L"C:", L"D:", out, 8, nullptr, 0));
  EXPECT_EQ(std::wstring(L"D:\\a"), out);
}

TEST_F(FileOperatorTest, CopyFileMakesTheFolderAndReportsTheCopy) {
  std::wstring source = dir_.Write(L"源.txt", "content");
  // Neither "deep" nor "er" exists yet, and the path mixes both separators.
  std::wstring target = dir_ / L"deep\\er/copy.txt";
  EXPECT_TRUE(op_->CopyFile(source.c_str(), target.c_str()));
  EXPECT_EQ("content", TempDir::Read(target));
  dir_.Write(L"源.txt", "second");
  EXPECT_TRUE(op_->CopyFile(source.c_str(), target.c_str())) << "overwrites";
  EXPECT_EQ("second", TempDir::Read(target));
  EXPECT_FALSE(op_->CopyFile((dir_ / L"missing.txt").c_str(), (dir_ / L"new\\t.txt").c_str()));
  EXPECT_TRUE(op_->CopyFileToDir(source.c_str(), (dir_ / L"todir").c_str()));
  EXPECT_EQ("second", TempDir::Read(dir_ / L"todir\\源.txt"));
  std::wstring slashed = source;
  // Only the separator before the file name changes. The name must be found behind a slash too, or
  // the copy would not land as "todir2\源.txt".
  slashed[slashed.rfind(L'\\')] = L'/';
  EXPECT_TRUE(op_->CopyFileToDir(slashed.c_str(), (dir_ / L"todir2").c_str()));
  EXPECT_EQ("second", TempDir::Read(dir_ / L"todir2\\源.txt"));
  EXPECT_FALSE(op_->CopyFileToDir(nullptr, dir_.path().c_str()));
  EXPECT_FALSE(op_->CopyFile(source.c_str(), nullptr));
}

TEST_F(FileOperatorTest, MoveFileAndShellTreeOperations) {
  std::wstring file = dir_.Write(L"m.txt", "m");
  EXPECT_TRUE(op_->MoveFile(file.c_str(), (dir_ / L"n.txt").c_str()));
  // The first move took m.txt away, so there is nothing left to move.
  EXPECT_FALSE(op_->MoveFile(file.c_str(), (dir_ / L"o.txt").c_str()));
  dir_.Write(L"src\\a.txt", "a");
  dir_.Write(L"src\\sub\\b.txt", "b");
  // The target exists beforehand, and the source arrives in it as a subfolder under its own name.
  CreateDirectoryW((dir_ / L"dst").c_str(), nullptr);
  std::wstring src = dir_ / L"src", dst = dir_ / L"dst";
  std::wstring srcSlashed = src;
  srcSlashed[srcSlashed.rfind(L'\\')] = L'/';
  EXPECT_TRUE(op_->CopyFolder(srcSlashed.c_str(), dst.c_str()));
  EXPECT_EQ((TreeMap{{L"src", "<dir>"}, {L"src\\a.txt", "a"}, {L"src\\sub", "<dir>"}, {L"src\\sub\\b.txt", "b"}}),
            Tree(dst)) << "the folder goes inside the target";
  EXPECT_FALSE(op_->CopyFolder((dir_ / L"none").c_str(), dst.c_str()));
  CreateDirectoryW((dir_ / L"moved").c_str(), nullptr);
  EXPECT_TRUE(op_->MoveFolder(src.c_str(), (dir_ / L"moved").c_str()));
  EXPECT_FALSE(Exists(src));
  EXPECT_EQ("b", TempDir::Read(dir_ / L"moved\\src\\sub\\b.txt"));
  // The source now lies inside "moved", so its old path no longer leads anywhere.
  EXPECT_FALSE(op_->MoveFolder(src.c_str(), dst.c_str()));
  EXPECT_TRUE(op_->DeleteFolder((dir_ / L"moved").c_str()));
  EXPECT_FALSE(Exists(dir_ / L"moved"));
  EXPECT_FALSE(op_->DeleteFolder((dir_ / L"moved").c_str()));
  EXPECT_FALSE(op_->DeleteFolder(nullptr));
  // 270 characters for one name already exceed MAX_PATH (260).
  EXPECT_FALSE(op_->DeleteFolder((dir_ / std::wstring(270, L'q')).c_str()));
}

// The recycle bin of Wine is the desktop's trash folder: the child that deletes gets a trash
// folder of its own, so that no test touches the real one.
TEST_SCENARIO(recycle_bin) {
  HostLibrary host;
  if (!host.Load()) return 2;
  IFileOperator* op = host.Create<IFileOperator>(178);
  wchar_t path[MAX_PATH] = {0};
  // The path comes through the environment, which the child inherits from the test that starts it.
  GetEnvironmentVariableW(L"DRUBASE_TEST_FILE", path, MAX_PATH);
  // The two calls run in the order written. The second finds the path gone and must fail, which
  // shows that the first really removed it.
  i32 first = op->DeleteToRecycleBin(path), second = op->DeleteToRecycleBin(path);
  op->Release(0);
  return first == 1 && second == 0 && !Exists(path) ? 0 : 1;
}

TEST_F(FileOperatorTest, DeleteToRecycleBinNeedsAnExistingPath) {
  // Both strings name one folder: Wine shows the Unix root as drive Z:, but XDG_DATA_HOME has to
  // hold the Unix form. The process id keeps test programs running at the same time apart.
  std::wstring trash = L"Z:\\tmp\\drubase-trash-" + std::to_wstring(GetCurrentProcessId());
  std::wstring unixTrash = L"/tmp/drubase-trash-" + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(trash.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  std::wstring file = dir_.Write(L"回收.txt", "x");
  // Set before the child starts, as it gets a copy of the environment at that moment, and removed
  // afterwards so that later tests do not inherit it.
  SetEnvironmentVariableW(L"XDG_DATA_HOME", unixTrash.c_str());
  SetEnvironmentVariableW(L"DRUBASE_TEST_FILE", file.c_str());
  ChildRun run = RunScenarioAsDebugger("recycle_bin");
  SetEnvironmentVariableW(L"XDG_DATA_HOME", nullptr);
  SetEnvironmentVariableW(L"DRUBASE_TEST_FILE", nullptr);
  EXPECT_TRUE(run.finished);
  EXPECT_EQ(0u, run.exitCode);
  EXPECT_TRUE(Exists(trash + L"\\Trash\\files\\回收.txt")) << "moved to the trash, not deleted";
  // The trash folder lies outside dir_, so the test removes it itself.
  EXPECT_TRUE(op_->DeleteFolder(trash.c_str()));
}

TEST_F(FileOperatorTest, FindFilesCountsOrFillsEntries) {
  dir_.Write(L"f\\one.txt", "1");
  dir_.Write(L"f\\两.txt", "22");
  // This also makes the folder "sub". FindFiles looks at one level only, so it finds two files and
  // one folder, but not "x".
  dir_.Write(L"f\\sub\\x", "");
  std::wstring pattern = dir_ / L"f\\*";
  EXPECT_EQ(3, op_->FindFiles(pattern.c_str(), nullptr, 0, 0));
  // Without an array the call counts all matches and ignores the capacity; with an array it
  // returns the number filled, at most the capacity.
  EXPECT_EQ(3, op_->FindFiles(pattern.c_str(), nullptr, 2, 0));
  FindFileEntry two[2];
  EXPECT_EQ(2, op_->FindFiles(pattern.c_str(), two, 2, 0));
  FindFileEntry all[8];
  ASSERT_EQ(3, op_->FindFiles(pattern.c_str(), all, 8, 0));
  std::map<std::wstring, std::vector<u32>> seen;
  for (const FindFileEntry& e : all) {
    // Only the first three of the eight entries were filled; the rest must not be read. Collecting
    // them in a map makes the order in which the system lists them irrelevant.
    if (&e - all >= 3) break;
    seen[e.name] = {e.isFile, e.isDirectory, e.size};
  }
  EXPECT_EQ((std::map<std::wstring, std::vector<u32>>{
                {L"one.txt", {1, 0, 1}}, {L"两.txt", {1, 0, 2}}, {L"sub", {0, 1, 0}}}),
            seen);
  EXPECT_EQ(1, op_->FindFiles((dir_ / L"f\\*.txt").c_str(), all, 1, 0));
  EXPECT_EQ(0, op_->FindFiles((dir_ / L"f\\*.none").c_str(), nullptr, 0, 0));
  EXPECT_EQ(0, op_->FindFiles(nullptr, nullptr, 0, 0));
}

TEST_F(FileOperatorTest, CopyDirFileByFileOrThroughTheShell) {
  dir_.Write(L"s\\a.txt", "a");
  dir_.Write(L"s\\b.txt", "b");
  dir_.Write(L"s\\c.dat", "c");
  // With 0 as last argument the files are copied one by one and the missing target folder is made;
  // with 1, as below, whole folders come along.
  EXPECT_TRUE(op_->CopyDir((dir_ / L"s\\*.txt").c_str(), (dir_ / L"t").c_str(), 0));
  EXPECT_EQ((TreeMap{{L"a.txt", "a"}, {L"b.txt", "b"}}), Tree(dir_ / L"t"));
  EXPECT_FALSE(op_->CopyDir((dir_ / L"s\\*.none").c_str(), (dir_ / L"t").c_str(), 0));
  dir_.Write(L"s\\sub\\d.txt", "d");
  // The folder "sub" matches the pattern and makes the whole call return false, yet the files
  // beside it are still copied, as the next check shows.
  EXPECT_FALSE(op_->CopyDir((dir_ / L"s\\*").c_str(), (dir_ / L"u").c_str(), 0)) << "a folder is not a file";
  EXPECT_EQ("c", TempDir::Read(dir_ / L"u\\c.dat"));
  EXPECT_TRUE(op_->CopyDir((dir_ / L"s\\*").c_str(), (dir_ / L"v\\w").c_str(), 1));
  EXPECT_EQ("d", TempDir::Read(dir_ / L"v\\w\\sub\\d.txt"));
}

TEST_F(FileOperatorTest, CompareFilesByteByByte) {
  std::string big(3000, 'z');
  std::string bigOther = big;
  // The long pair differs only in its last byte, number 3000, so a comparison that stops after a
  // first portion would call the files equal.
  bigOther.back() = 'y';
  struct Case {
    std::string a, b;
    i32 same;
  } cases[] = {{"abc", "abc", 1}, {"", "", 1}, {"abc", "abcd", 0}, {"abc", "abd", 0}, {big, big, 1}, {big, bigOther, 0}};
  for (const Case& c : cases) {
    std::wstring a = dir_.Write(L"a.bin", c.a), b = dir_.Write(L"b.bin", c.b);
    EXPECT_EQ(c.same, op_->CompareFiles(a.c_str(), b.c_str())) << c.a.size() << " " << c.b.size();
  }
  std::wstring a = dir_.Write(L"a.bin", "x"), b = dir_.Write(L"b.bin", "x");
  EXPECT_FALSE(op_->CompareFiles(a.c_str(), (dir_ / L"none").c_str()));
  // The contents are equal, but with no sharing the file cannot be opened by anyone else, and a
  // file that cannot be read does not count as the same.
  HeldFile locked(b, GENERIC_READ, 0);
  EXPECT_FALSE(op_->CompareFiles(a.c_str(), b.c_str()));
}

TEST_F(FileOperatorTest, CompareFileHashesNeedsTwoReadableFiles) {
  std::wstring a = dir_.Write(L"a.bin", "same"), b = dir_.Write(L"b.bin", "same"), c = dir_.Write(L"c.bin", "diff");
  EXPECT_TRUE(op_->CompareFileHashes(a.c_str(), b.c_str()));
  EXPECT_FALSE(op_->CompareFileHashes(a.c_str(), c.c_str()));
  // Two folders cannot be hashed as files. Two failed hashes must not pass for two equal ones.
  CreateDirectoryW((dir_ / L"d1").c_str(), nullptr);
  CreateDirectoryW((dir_ / L"d2").c_str(), nullptr);
  EXPECT_FALSE(op_->CompareFileHashes((dir_ / L"d1").c_str(), (dir_ / L"d2").c_str()));
  {
    HeldFile lockA(a, GENERIC_READ, 0), lockB(b, GENERIC_READ, 0);
    EXPECT_FALSE(op_->CompareFileHashes(a.c_str(), b.c_str())) << "two unreadable files are not the same";
  }
  // The same pair compared equal at the start and the locks are gone, so the refused component
  // alone explains the failure.
  host_.Control(L"refuse 65");
  EXPECT_FALSE(op_->CompareFileHashes(a.c_str(), b.c_str()));
}

TEST_F(FileOperatorTest, EnumFilesWalksAndStopsOnTheCallbacksWord) {
  dir_.Write(L"e\\1.txt", "");
  dir_.Write(L"e\\2.dat", "");
  dir_.Write(L"e\\sub\\3.txt", "");
  dir_.Write(L"e\\sub\\deeper\\4.txt", "");
  std::wstring root = dir_ / L"e";
  struct Case {
    const wchar_t* pattern;
    i32 recursive;
    size_t stopAfter;
    std::vector<std::wstring> found;
  } cases[] = {
      {L"", 1, 1000, {L"1.txt", L"2.dat", L"sub\\3.txt", L"sub\\deeper\\4.txt"}},
      {L"*", 0, 1000, {L"1.txt", L"2.dat"}},
      {L"*.txt", 1, 1000, {L"1.txt"}},  // folders must match the pattern to be walked
      {L"  ", 1, 3, {L"1.txt", L"2.dat", L"sub\\3.txt"}},
  };
  for (const Case& c : cases) {
    Collector collector;
    collector.stopAfter = c.stopAfter;
    EXPECT_TRUE(op_->EnumFiles(root.c_str(), c.pattern, c.recursive, &collector));
    std::vector<std::wstring> relative;
    // Removes the root and the backslash behind it, which leaves paths like "sub\3.txt".
    for (const std::wstring& p : collector.paths) relative.push_back(p.substr(root.size() + 1));
    std::sort(relative.begin(), relative.end());
    EXPECT_EQ(c.found, relative) << c.pattern << " " << c.recursive;
  }
  Collector trailing;
  // The root may end in a backslash, and the reported path still has only one there.
  EXPECT_TRUE(op_->EnumFiles((root + L"\\sub\\").c_str(), L"*", 0, &trailing));
  EXPECT_EQ((std::vector<std::wstring>{root + L"\\sub\\3.txt"}), trailing.paths);
  EXPECT_TRUE(op_->EnumFiles(root.c_str(), L"*", 1, nullptr));
  EXPECT_FALSE(op_->EnumFiles((dir_ / L"none").c_str(), L"*", 1, &trailing));
}

TEST_F(FileOperatorTest, EntryArraysComeFromTheMemoryComponent) {
  dir_.Write(L"m\\a.txt", "a");
  // Memory requests made under id 178, the file operator's own, now fail. EnumFiles still returns
  // true but reports no file, while CopyDir reports the failure.
  host_.Control(L"nomemory 178");
  Collector collector;
  EXPECT_TRUE(op_->EnumFiles((dir_ / L"m").c_str(), L"*", 1, &collector));
  EXPECT_TRUE(collector.paths.empty());
  EXPECT_FALSE(op_->CopyDir((dir_ / L"m\\*").c_str(), (dir_ / L"n").c_str(), 0));
  host_.Control(L"reset");
  EXPECT_TRUE(op_->CopyDir((dir_ / L"m\\*").c_str(), (dir_ / L"n").c_str(), 0));
  EXPECT_NE(std::wstring::npos, host_.CallLog().find(L"Alloc 178 " + std::to_wstring(sizeof(FindFileEntry))));
}

TEST_F(FileOperatorTest, WholeFileReadsWritesSizesAndAttributes) {
  std::wstring path = dir_ / L"whole\\数据.bin";
  // WriteFile creates a file but no folder, so the folder has to be there first; the write to
  // "no\folder" below returns 0 for that reason.
  CreateDirectoryW((dir_ / L"whole").c_str(), nullptr);
  EXPECT_EQ(5u, op_->WriteFile("hello", 5, path.c_str(), 1)) << "append creates";
  // The last argument 1 appends: 5 + 3 bytes make 8. With 0, further down, the old content is
  // replaced and only "xy" is left.
  EXPECT_EQ(3u, op_->WriteFile("abc", 3, path.c_str(), 1));
  EXPECT_EQ(8u, op_->GetFileSize(path.c_str()));
  char buf[16] = {0};
  EXPECT_EQ(8u, op_->ReadFile(buf, 16, path.c_str()));
  // The buffer was zeroed and is larger than the 8 bytes read, so the text ends properly.
  EXPECT_EQ(std::string("helloabc"), buf);
  EXPECT_EQ(2u, op_->WriteFile("xy", 2, path.c_str(), 0));
  EXPECT_EQ("xy", TempDir::Read(path));
  EXPECT_EQ(1u, op_->ReadFile(buf, 1, path.c_str()));
  EXPECT_EQ(0u, op_->ReadFile(buf, 16, (dir_ / L"none").c_str()));
  EXPECT_EQ(0u, op_->GetFileSize((dir_ / L"none").c_str()));
  EXPECT_EQ(0u, op_->WriteFile("x", 1, (dir_ / L"no\\folder").c_str(), 0));
  EXPECT_EQ(0, op_->IsReadOnly(path.c_str()));
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(1, op_->IsReadOnly(path.c_str()));
  // Cleared again, because Windows does not delete a file marked read-only.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  // A file that does not exist is reported as read-only.
  EXPECT_EQ(1, op_->IsReadOnly((dir_ / L"none").c_str()));
}

namespace {
// Sets up a source whose three files all have a counterpart in the target, and a target with one
// extra file that must survive. before_ is taken after these writes, so a test that adds something
// to the target has to take it again before comparing.
class ReplaceFolder : public FileOperatorTest {
 protected:
  void SetUp() override {
    FileOperatorTest::SetUp();
    dir_.Write(L"new\\a.txt", "new a");
    dir_.Write(L"new\\sub\\b.txt", "new b");
    dir_.Write(L"new\\sub\\c.txt", "new c");
    dir_.Write(L"old\\a.txt", "old a");
    dir_.Write(L"old\\sub\\b.txt", "old b");
    dir_.Write(L"old\\sub\\c.txt", "old c");
    dir_.Write(L"old\\keep.txt", "kept");
    source_ = dir_ / L"new";
    target_ = dir_ / L"old";
    before_ = Tree(target_);
  }
  std::wstring source_, target_;
  TreeMap before_;
};
}  // namespace

TEST_F(ReplaceFolder, ReplacesFilesAndLeavesBackups) {
  // A read-only file in the target must not stop its replacement.
  SetFileAttributesW((target_ + L"\\sub\\b.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(op_->ReplaceFolder(source_.c_str(), target_.c_str()));
  EXPECT_EQ((TreeMap{{L"a.txt", "new a"},
                     {L"a.txt.backup", "old a"},
                     {L"keep.txt", "kept"},
                     {L"sub", "<dir>"},
                     {L"sub\\b.txt", "new b"},
                     {L"sub\\b.txt.backup", "old b"},
                     {L"sub\\c.txt", "new c"},
                     {L"sub\\c.txt.backup", "old c"}}),
            Tree(target_));
  EXPECT_TRUE(op_->ReplaceFolder(source_.c_str(), target_.c_str())) << "old backups are replaced";
  // The second run backs up what it finds, and that is "new a" from the first run; the older
  // backup with "old a" is lost.
  EXPECT_EQ("new a", TempDir::Read(target_ + L"\\a.txt.backup"));
}

// A file or folder the target no longer has (an update removed it) has nothing to back up: it
// is copied in.
TEST_F(ReplaceFolder, FilesAndFoldersTheTargetLacksAreCopiedIn) {
  dir_.Write(L"new\\sub\\only-new.txt", "n");
  dir_.Write(L"new\\gone\\deep\\d.txt", "d");
  // An empty folder has no file that would bring it along, so it has to be created for its own
  // sake.
  CreateDirectoryW((dir_ / L"new\\empty").c_str(), nullptr);
  EXPECT_TRUE(op_->ReplaceFolder(source_.c_str(), target_.c_str()));
  TreeMap expected = {{L"a.txt", "new a"},         {L"a.txt.backup", "old a"},     {L"keep.txt", "kept"},
                      {L"empty", "<dir>"},         {L"gone", "<dir>"},             {L"gone\\deep", "<dir>"},
                      {L"gone\\deep\\d.txt", "d"}, {L"sub", "<dir>"},              {L"sub\\b.txt", "new b"},
                      {L"sub\\b.txt.backup", "old b"}, {L"sub\\c.txt", "new c"},     {L"sub\\c.txt.backup", "old c"},
                      {L"sub\\only-new.txt", "n"}};
  EXPECT_EQ(expected, Tree(target_));
}

// A failure after files and folders were added takes them out again with the backups put back.
// ("a-" sorts before "a.txt" and "sub", so they are copied before the copy fails.)
TEST_F(ReplaceFolder, AFailureAfterAddedFilesTakesThemOutAgain) {
  dir_.Write(L"new\\a-gone.txt", "g");
  dir_.Write(L"new\\a-gone\\deep\\d.txt", "d");
  // The copy in the target may be read-only as well, and undoing the work must be able to delete
  // it all the same.
  SetFileAttributesW(dir_.Write(L"new\\a-gone\\ro.txt", "r").c_str(), FILE_ATTRIBUTE_READONLY);
  dir_.Write(L"new\\sub\\a-new.txt", "n");
  // With no sharing the source file cannot be read, so the copy breaks off at c.txt, after other
  // files have been added and replaced.
  HeldFile locked(source_ + L"\\sub\\c.txt", GENERIC_READ, 0);
  ASSERT_TRUE(locked.ok());
  EXPECT_FALSE(op_->ReplaceFolder(source_.c_str(), target_.c_str()));
  // Equal to the snapshot means three things: the added files and folders are gone, the old
  // contents are back, and no ".backup" file is left.
  EXPECT_EQ(before_, Tree(target_));
  std::wstring log = host_.LogText();
  EXPECT_NE(std::wstring::npos, log.find(L"Copy Dir " + source_ + L" -> " + target_ + L" fail!ErrorCode = ")) << log;
  EXPECT_NE(std::wstring::npos, log.find(L" 300 ")) << "error level";
  // Lets the temporary folder be deleted at the end.
  SetFileAttributesW((source_ + L"\\a-gone\\ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(ReplaceFolder, LockedTargetFileInTheMiddleBringsTheOldFolderBack) {
  // Read sharing lets Tree read the file for the comparison below, but the missing write and
  // delete sharing keeps it from being overwritten or renamed.
  HeldFile locked(target_ + L"\\sub\\c.txt", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_TRUE(locked.ok());
  EXPECT_FALSE(op_->ReplaceFolder(source_.c_str(), target_.c_str()));
  EXPECT_EQ(before_, Tree(target_));
}

TEST_F(ReplaceFolder, UnreadableSourceFileInTheMiddleBringsTheOldFolderBack) {
  // Here the source is the obstacle: the target's b.txt could be replaced, but there is nothing to
  // read the new content from.
  HeldFile locked(source_ + L"\\sub\\b.txt", GENERIC_READ, 0);
  ASSERT_TRUE(locked.ok());
  EXPECT_FALSE(op_->ReplaceFolder(source_.c_str(), target_.c_str()));
  EXPECT_EQ(before_, Tree(target_));
  EXPECT_NE(std::wstring::npos, host_.LogText().find(L"fail!ErrorCode = 32")) << "sharing violation";
}

TEST_F(ReplaceFolder, StaleBackupThatCannotBeReplacedLeavesTheCurrentFileAlone) {
  std::wstring stale = dir_.Write(L"old\\a.txt.backup", "stale");
  // Taken again because the stale backup was written after SetUp and belongs to the state that
  // must be kept.
  before_ = Tree(target_);
  // The old backup can be read but neither deleted nor overwritten, so there is no place to put
  // the current a.txt. It must then stay where it is and not be replaced without a backup.
  HeldFile held(stale, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(op_->ReplaceFolder(source_.c_str(), target_.c_str()));
  EXPECT_EQ(before_, Tree(target_));
  EXPECT_EQ("old a", TempDir::Read(target_ + L"\\a.txt"));
}

TEST_F(ReplaceFolder, BadArgumentsChangeNothing) {
  EXPECT_FALSE(op_->ReplaceFolder(L"", target_.c_str()));
  EXPECT_FALSE(op_->ReplaceFolder(source_.c_str(), nullptr));
  EXPECT_FALSE(op_->ReplaceFolder((dir_ / L"none").c_str(), target_.c_str()));
  // Folders missing inside the target are added, but the target folder itself has to exist.
  EXPECT_FALSE(op_->ReplaceFolder(source_.c_str(), (dir_ / L"none").c_str()));
  EXPECT_EQ(before_, Tree(target_));
}
