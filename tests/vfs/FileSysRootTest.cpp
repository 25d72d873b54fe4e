// The plain-disk file system: working roots and the operations on paths relative to them.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "FileSysSupport.h"

using namespace Vorel;

namespace {

class FileSysRootTest : public FileSysTest {
 protected:
  void SetUp() override {
    // Has to run first, since the lines below already use what the base fixture provides.
    FileSysTest::SetUp();
    dir.Write(L"outside.txt", "outside");
    dir.Write(L"root\\keep.txt", "keep");
    rw = fs->OpenRoot(Folder(L"root").c_str(), kRootReadWrite);
    ro = fs->OpenRoot(Folder(L"root").c_str(), kRootReadOnly);
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on with an
    // invalid root.
    ASSERT_NE(kInvalidHandle, rw);
    ASSERT_NE(kInvalidHandle, ro);
  }
  std::string Read(u32 root, const wchar_t* path) {
    IBuffer* buffer = fs->ReadFile(root, path);
    // A marker instead of an empty string, so that a failed read cannot pass for an empty file.
    if (buffer == nullptr) return "<null>";
    // The text is taken out before Release, because the buffer may be gone after it.
    std::string text = Text(buffer);
    buffer->Release();
    return text;
  }
  bool Write(u32 root, const wchar_t* path, const std::string& bytes) {
    Held data(Bytes(bytes));
    // Success is the answer 1 exactly; anything else counts as a refusal.
    return fs->WriteFile(root, path, data) == 1;
  }
  // Names in a folder of the test's folder other than those given.
  std::vector<std::wstring> Stray(const std::wstring& below, std::vector<std::wstring> known) {
    std::vector<std::wstring> stray;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((dir / below + L"\\*").c_str(), &entry);
    // A folder that cannot be listed counts as having no strays. Callers therefore also check a
    // known file in it, which proves that the folder is there.
    if (find == INVALID_HANDLE_VALUE) return stray;
    do {
      std::wstring name = entry.cFileName;
      // In a do-while loop continue jumps to the condition, so FindNextFileW still moves on to the
      // next entry.
      if (name == L"." || name == L"..") continue;
      bool listed = false;
      for (const auto& k : known) listed = listed || k == name;
      if (!listed) stray.push_back(name);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return stray;
  }
  u32 rw = kInvalidHandle, ro = kInvalidHandle;
};

TEST_F(FileSysRootTest, OpenRootKeepsTheFullPathInFolderForm) {
  wchar_t before[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, before);
  SetCurrentDirectoryW(dir.path().c_str());
  u32 relative = fs->OpenRoot(L"ROOT", kRootReadOnly);
  // The current folder is put back before the root is used. The read below can only find keep.txt
  // if OpenRoot turned the relative name into a full path at once.
  SetCurrentDirectoryW(before);
  ASSERT_NE(kInvalidHandle, relative);
  EXPECT_EQ("keep", Read(relative, L"keep.txt"));
  // An empty path stands for the root folder itself, here and in GetPathType and DelTree.
  u32 search = fs->FindFirstFile(relative, L"", 0);
  ASSERT_NE(kInvalidHandle, search);
  EXPECT_STREQ(L"keep.txt", fs->GetFindPathName(search)) << "the root folder ends in a backslash";
  fs->FindClose(search);

  u32 missing = fs->OpenRoot(Folder(L"not\\there").c_str(), kRootCreate);
  EXPECT_NE(kInvalidHandle, missing) << "the folder is not tested";
  EXPECT_EQ(kPathMissing, fs->GetPathType(missing, L""));

  host.Clear();
  EXPECT_EQ(kInvalidHandle, fs->OpenRoot(nullptr, kRootReadOnly));
  EXPECT_TRUE(Logged(L"[vfs][CFileSys::OpenRoot] Param Error!"));
  // 300 characters are more than the 260 of MAX_PATH, so the path is refused instead of being cut
  // short.
  EXPECT_EQ(kInvalidHandle, fs->OpenRoot(std::wstring(300, L'a').c_str(), kRootReadOnly));

  EXPECT_EQ(1, fs->CloseRoot(relative));
  host.Clear();
  // The handle was valid a moment ago, so it passes the parameter check and fails in the lookup.
  // kInvalidHandle below is stopped earlier, with another log line.
  EXPECT_EQ(0, fs->CloseRoot(relative));
  EXPECT_TRUE(Logged(L"[vfs][CFileSys::CloseRoot] Root Not Exist"));
  host.Clear();
  EXPECT_EQ(0, fs->CloseRoot(kInvalidHandle));
  EXPECT_TRUE(Logged(L"[vfs][CFileSys::CloseRoot] Param Error!"));
  // A mount is not a root.
  u32 mount = fs->MountRoot(Folder(L"root\\").c_str(), L"data\\");
  host.Clear();
  EXPECT_EQ(0, fs->CloseRoot(mount));
  EXPECT_TRUE(Logged(L"[vfs][CFileSys::CloseRoot] Root Not Exist"));
}

TEST_F(FileSysRootTest, PathTypes) {
  dir.Write(L"root\\sub\\f.txt", "f");
  EXPECT_EQ(kPathFolder, fs->GetPathType(ro, L"sub"));
  // A closing backslash and, on the next line, a forward slash are accepted, so callers need not
  // tidy their paths first.
  EXPECT_EQ(kPathFolder, fs->GetPathType(ro, L"sub\\"));
  EXPECT_EQ(kPathFile, fs->GetPathType(ro, L"sub/f.txt"));
  EXPECT_EQ(kPathMissing, fs->GetPathType(ro, L"nothing"));
  host.Clear();
  EXPECT_EQ(kPathMissing, fs->GetPathType(ro + 100, L"sub"));
  EXPECT_FALSE(Logged(L"GetPathType")) << "an unknown root is no error";
  // No Clear is needed before this call, because the check above has just shown that the log holds
  // no GetPathType line.
  EXPECT_EQ(kPathMissing, fs->GetPathType(ro, nullptr));
  EXPECT_TRUE(Logged(L"[vfs][CFileSys::GetPathType] Param Error!"));
}

// Paths come from downloaded command lists: none may reach outside its root, in any operation.
TEST_F(FileSysRootTest, PathsThatLeaveTheRootAreRefused) {
  dir.Write(L"root\\sub\\inner.txt", "inner");
  // Kept in a variable because the list below stores only a pointer to its characters, which must
  // stay valid through the loops.
  std::wstring drive = Folder(L"outside.txt");
  // In sub\..\..\outside.txt the depth goes 1, 0, -1, so the path leaves the root although it
  // starts inside. A colon would name a stream of the file or a drive. Windows drops dots and
  // spaces at the end of a name, so parts such as "... " and ". ." cannot be taken as ordinary
  // names.
  const wchar_t* escapes[] = {L"..\\outside.txt", L"sub\\..\\..\\outside.txt", L"../outside.txt", L"..",
                              L"\\outside.txt", L"/outside.txt", drive.c_str(), L"keep.txt:stream",
                              L"... \\outside.txt", L"sub\\. .\\..\\outside.txt", L". .\\outside.txt"};
  // Each operation is reduced to a yes or no on one path, so the 8 operations can be run against
  // the 11 paths. They use rw, so a refusal cannot come from a read-only root.
  struct Op {
    const char* name;
    std::function<bool(const wchar_t*)> refused;
    const wchar_t* line;
  } ops[] = {
      {"ReadFile", [&](const wchar_t* p) { return fs->ReadFile(rw, p) == nullptr; },
       L"[vfs][CFileSys::ReadFile] Param Error!"},
      {"WriteFile", [&](const wchar_t* p) { return !Write(rw, p, "overwritten"); },
       L"[vfs][CFileSys::WriteFile] Param Error!"},
      {"DelFile", [&](const wchar_t* p) { return fs->DelFile(rw, p) == 0; }, L"[vfs][CFileSys::DelFile] Param Error!"},
      {"DelTree", [&](const wchar_t* p) { return fs->DelTree(rw, p) == 0; }, L"[vfs][CFileSys::DelTree] Param Error!"},
      {"CopyFile source", [&](const wchar_t* p) { return fs->CopyFile(rw, p, rw, L"copied.txt") == 0; },
       L"[vfs][CFileSys::CopyFile] Param Error!"},
      {"CopyFile target", [&](const wchar_t* p) { return fs->CopyFile(rw, L"keep.txt", rw, p) == 0; },
       L"[vfs][CFileSys::CopyFile] Param Error!"},
      {"FindFirstFile", [&](const wchar_t* p) { return fs->FindFirstFile(rw, p, 1) == kInvalidHandle; },
       L"[vfs][CFileSys::FindFirstFile] Param Error!"},
      {"GetPathType", [&](const wchar_t* p) { return fs->GetPathType(rw, p) == kPathMissing; },
       L"[vfs][CFileSys::GetPathType] Param Error!"},
  };
  for (const Op& op : ops) {
    for (const wchar_t* path : escapes) {
      SCOPED_TRACE(std::string(op.name) + " " + std::string(path, path + wcslen(path)));
      host.Clear();
      EXPECT_TRUE(op.refused(path));
      // Several of these calls would also fail for a path that merely does not exist. The Param
      // Error line shows that the path itself was turned down.
      EXPECT_TRUE(Logged(op.line));
    }
  }
  // The return values do not show whether something was changed before the refusal, so the files
  // are compared on the disk as well.
  EXPECT_EQ("outside", Disk(L"outside.txt"));
  EXPECT_EQ("keep", Disk(L"root\\keep.txt"));
  EXPECT_EQ("inner", Disk(L"root\\sub\\inner.txt"));
  EXPECT_FALSE(Exists(L"root\\copied.txt"));
  // Names that merely hold dots stay usable.
  EXPECT_TRUE(Write(rw, L"sub\\..name\\a..b.txt", "dots"));
  // A search for two dots anywhere in the path would wrongly refuse this one; what counts is the
  // whole name between two separators.
  EXPECT_EQ("dots", Read(rw, L"sub\\..name\\a..b.txt"));
  // A part that is a single dot stays in the same folder and is accepted.
  EXPECT_EQ("inner", Read(rw, L"sub\\.\\inner.txt"));
}

TEST_F(FileSysRootTest, ReadOnlyRootsRefuseEveryChange) {
  // The CopyFile row reads from rw and writes to ro, so its refusal can only come from the right
  // on the target.
  struct Row {
    const char* name;
    std::function<i32()> call;
    const wchar_t* line;
  } rows[] = {
      {"WriteFile", [&] { return Write(ro, L"new.txt", "x") ? 1 : 0; }, L"[vfs][CFileSys::WriteFile] Trg Root Is Read Only"},
      {"DelFile", [&] { return fs->DelFile(ro, L"keep.txt"); }, L"[vfs][CFileSys::DelFile] No Right Ro Del File"},
      {"DelTree", [&] { return fs->DelTree(ro, L""); }, L"[vfs][CFileSys::DelTree] No Right To Del File"},
      {"CopyFile", [&] { return fs->CopyFile(rw, L"keep.txt", ro, L"copy.txt"); },
       L"[vfs][CFileSys::CopyFile] Target Path Couldn't Write"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host.Clear();
    EXPECT_EQ(0, row.call());
    EXPECT_TRUE(Logged(row.line));
  }
  EXPECT_EQ("keep", Disk(L"root\\keep.txt"));
  EXPECT_FALSE(Exists(L"root\\new.txt"));
  EXPECT_FALSE(Exists(L"root\\copy.txt"));
  EXPECT_EQ("keep", Read(ro, L"keep.txt")) << "reading is allowed";
}

TEST_F(FileSysRootTest, UnknownRootsAndBadArguments) {
  // Far above the handles given out so far, so it passes the check for kInvalidHandle and fails in
  // the lookup of the root. The rows expect a different log line for each of the two cases.
  u32 none = rw + 100;
  Held data(Bytes("x"));
  struct Row {
    const char* name;
    std::function<bool()> refused;
    const wchar_t* line;
  } rows[] = {
      {"ReadFile root", [&] { return fs->ReadFile(none, L"keep.txt") == nullptr; }, L"[vfs][CFileSys::ReadFile] Src Root Not Found"},
      {"ReadFile -1", [&] { return fs->ReadFile(kInvalidHandle, L"keep.txt") == nullptr; }, L"[vfs][CFileSys::ReadFile] Param Error!"},
      {"WriteFile root", [&] { return fs->WriteFile(none, L"a", data) == 0; }, L"[vfs][CFileSys::WriteFile] Trg Root Not Found"},
      {"WriteFile null", [&] { return fs->WriteFile(rw, L"a", nullptr) == 0; }, L"[vfs][CFileSys::WriteFile] Param Error!"},
      {"DelFile root", [&] { return fs->DelFile(none, L"keep.txt") == 0; }, L"[vfs][CFileSys::DelFile] Src Root Not Found"},
      {"DelTree root", [&] { return fs->DelTree(none, L"") == 0; }, L"[vfs][CFileSys::DelTree] Src Root Not Found"},
      {"CopyFile target root", [&] { return fs->CopyFile(rw, L"keep.txt", none, L"c") == 0; },
       L"[vfs][CFileSys::CopyFile] Target Root Not Found"},
      {"CopyFile source root", [&] { return fs->CopyFile(none, L"keep.txt", rw, L"c") == 0; },
       L"[vfs][CFileSys::CopyFile] Source Root Not Found"},
      {"CopyFile null", [&] { return fs->CopyFile(rw, nullptr, rw, L"c") == 0; }, L"[vfs][CFileSys::CopyFile] Param Error!"},
      {"ReadFile missing", [&] { return fs->ReadFile(rw, L"none.txt") == nullptr; },
       L"[vfs][CFileSys::ReadFile] File [" },
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host.Clear();
    EXPECT_TRUE(row.refused());
    EXPECT_TRUE(Logged(row.line));
  }
  host.Clear();
  // The row above compares only the start of this line, because the rest holds the path of the
  // test folder. Here the full text is checked.
  fs->ReadFile(rw, L"none.txt");
  EXPECT_TRUE(Logged(L"[vfs][CFileSys::ReadFile] File [" + Folder(L"root\\none.txt") + L"] Open Error!"));
}

TEST_F(FileSysRootTest, WriteCreatesFoldersAndReplacesThroughAFileBeside) {
  // None of the three folders exists yet, and both kinds of slash are mixed in one path.
  EXPECT_TRUE(Write(rw, L"a\\b/c\\new.txt", "fresh"));
  EXPECT_EQ("fresh", Disk(L"root\\a\\b\\c\\new.txt"));
  EXPECT_TRUE(Write(rw, L"keep.txt", "replaced"));
  EXPECT_EQ("replaced", Disk(L"root\\keep.txt"));
  EXPECT_TRUE(Write(rw, L"keep.txt", ""));
  EXPECT_EQ("", Disk(L"root\\keep.txt"));
  // New content is first written to a file beside the target, so a leftover of that step would
  // show up as an unknown name.
  EXPECT_TRUE(Stray(L"root", {L"keep.txt", L"a"}).empty()) << "no temporary file is left";
  // A buffer without storage is refused before anything is touched.
  IBuffer* none = CreateBuffer(0, 0);
  ASSERT_NE(nullptr, none);
  // Whether a buffer of size 0 has storage is up to CreateBuffer, so the refusal is checked only
  // when there is none.
  if (none->GetData() == nullptr) {
    host.Clear();
    EXPECT_EQ(0, fs->WriteFile(rw, L"keep.txt", none));
    EXPECT_TRUE(Logged(L"[vfs][CFileSys::WriteFile] Invalid Buffer!"));
  }
  none->Release();
  // A folder in the way: the old folder stays, and nothing is left beside it.
  dir.Write(L"root\\dir\\x.txt", "x");
  host.Clear();
  EXPECT_FALSE(Write(rw, L"dir", "data"));
  // Compared up to the opening bracket only, which leaves the system's error number out of the
  // test.
  EXPECT_TRUE(Logged(L"[vfs][CFileSys::WriteFile] Write File [" + Folder(L"root\\dir") + L"] Error, System Error Code ["));
  EXPECT_EQ("x", Disk(L"root\\dir\\x.txt"));
  EXPECT_TRUE(Stray(L"root", {L"keep.txt", L"a", L"dir"}).empty());
}

TEST_F(FileSysRootTest, AFullDiskKeepsTheOldFile) {
  SmallDisk disk(dir, L"root\\small", "64k");
  ASSERT_TRUE(disk.mounted()) << "a small tmpfs is needed (mount, as root): " << disk.error();
  ASSERT_TRUE(Write(rw, L"small\\f.bin", "old content"));
  host.Clear();
  // 200000 bytes cannot fit on a disk of 64k, so the write breaks off partway. The old file
  // survives because the new bytes do not go into it directly.
  EXPECT_FALSE(Write(rw, L"small\\f.bin", std::string(200000, 'n')));
  EXPECT_TRUE(Logged(L"[vfs][CFileSys::WriteFile] Write File [" + Folder(L"root\\small\\f.bin") + L"] Error, System Error Code ["));
  EXPECT_EQ("old content", Disk(L"root\\small\\f.bin"));
  EXPECT_TRUE(Stray(L"root\\small", {L"f.bin"}).empty());
  EXPECT_TRUE(Write(rw, L"small\\f.bin", "fits")) << "the space was given back";
}

TEST_F(FileSysRootTest, FilesBeyondTwoGigabytesAreNotRead) {
  // truncate sets the length without writing data, so the file takes up hardly any space. 2200M is
  // 2306867200 bytes, more than the 2147483647 that a signed 32-bit size can hold.
  ShellRun big = RunLinuxShell(dir, "truncate -s 2200M root/big.bin");
  ASSERT_EQ(0, big.exitCode) << big.output;
  host.Clear();
  EXPECT_EQ(nullptr, fs->ReadFile(rw, L"big.bin"));
  EXPECT_TRUE(Logged(L"[vfs][CFileSys::ReadFile] File [" + Folder(L"root\\big.bin") + L"] Read Error!"));
  // Mounted after big.bin was made, since a mount lists its folder once. The file is mapped like
  // any other, and its size stops it only when it is opened.
  fs->MountRoot(Folder(L"root\\").c_str(), L"data\\");
  host.Clear();
  EXPECT_EQ(kInvalidHandle, fs->OpenFileByPath(L"data\\big.bin"));
  EXPECT_TRUE(Logged(L"[vfs][CFileSys::OpenFileIndirect] File " + Folder(L"root\\big.bin") + L" Read Error"));
  EXPECT_EQ(-1, fs->GetFileSizeByPath(L"data\\big.bin"));
}

TEST_F(FileSysRootTest, CopyCreatesFoldersAndReplacesReadOnlyTargets) {
  u32 other = fs->OpenRoot(Folder(L"other").c_str(), kRootCreateNew);
  EXPECT_EQ(1, fs->CopyFile(rw, L"keep.txt", other, L"x\\y\\copy.txt"));
  EXPECT_EQ("keep", Disk(L"other\\x\\y\\copy.txt"));
  dir.Write(L"other\\ro.txt", "old");
  // Windows refuses to copy over a read-only file, so CopyFile has to deal with the attribute
  // before the bytes can be replaced.
  SetFileAttributesW((dir / L"other\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(1, fs->CopyFile(rw, L"keep.txt", other, L"ro.txt"));
  EXPECT_EQ("keep", Disk(L"other\\ro.txt"));
  EXPECT_EQ(0, fs->CopyFile(rw, L"none.txt", other, L"none.txt"));
  // A failed copy must not leave an empty target behind.
  EXPECT_FALSE(Exists(L"other\\none.txt"));
  // Onto itself (names equal up to case): refused by the platform, the file keeps its bytes.
  EXPECT_EQ(0, fs->CopyFile(rw, L"keep.txt", rw, L"KEEP.TXT"));
  EXPECT_EQ("keep", Disk(L"root\\keep.txt"));
}

TEST_F(FileSysRootTest, DeleteFilesAndTrees) {
  dir.Write(L"root\\t\\a.txt", "a");
  // A file whose name begins with a dot is deleted with the rest, although a mount would skip it.
  // Only folders named like that are left out, as shown further down.
  dir.Write(L"root\\t\\.dotfile", "d");
  dir.Write(L"root\\t\\s1\\b.txt", "b");
  dir.Write(L"root\\t\\s1\\s2\\c.txt", "c");
  dir.Write(L"root\\t\\s3\\d.txt", "d");
  EXPECT_EQ(1, fs->DelFile(rw, L"t\\a.txt"));
  EXPECT_FALSE(Exists(L"root\\t\\a.txt"));
  // Deleting a file that is already gone answers 0, the same as a refusal.
  EXPECT_EQ(0, fs->DelFile(rw, L"t\\a.txt"));
  EXPECT_EQ(1, fs->DelTree(rw, L"t"));
  EXPECT_FALSE(Exists(L"root\\t"));
  EXPECT_EQ("keep", Disk(L"root\\keep.txt"));

  // A folder whose name begins with '.' is not entered: the tree stays partly.
  dir.Write(L"root\\u\\.svn\\entries", "e");
  dir.Write(L"root\\u\\f.txt", "f");
  // An answer of 0 does not mean that nothing happened: f.txt is gone while the .svn folder is
  // still there.
  EXPECT_EQ(0, fs->DelTree(rw, L"u\\"));
  EXPECT_TRUE(Exists(L"root\\u\\.svn\\entries"));
  EXPECT_FALSE(Exists(L"root\\u\\f.txt"));

  // A read-only file stops the deletion.
  dir.Write(L"root\\v\\ro.txt", "r");
  SetFileAttributesW((dir / L"root\\v\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  host.Clear();
  EXPECT_EQ(0, fs->DelTree(rw, L"v"));
  EXPECT_TRUE(Logged(L"[vfs][CFileSys::DelTree] Del File Error"));
  EXPECT_TRUE(Exists(L"root\\v\\ro.txt"));
  SetFileAttributesW((dir / L"root\\v\\ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FileSysRootTest, DelTreeNeverEntersALink) {
  dir.Write(L"elsewhere\\precious.txt", "precious");
  dir.Write(L"root\\w\\plain.txt", "p");
  // Two links to the same folder: one is met while a tree is being deleted, the other is named
  // directly as the tree to delete.
  ShellRun link = RunLinuxShell(dir, "ln -s \"$PWD/elsewhere\" root/w/link && ln -s \"$PWD/elsewhere\" root/alias");
  ASSERT_EQ(0, link.exitCode) << link.output;
  // The answer is not checked, since what matters is which files are left afterwards.
  fs->DelTree(rw, L"w");
  EXPECT_FALSE(Exists(L"root\\w\\plain.txt"));
  fs->DelTree(rw, L"alias");
  EXPECT_EQ("precious", Disk(L"elsewhere\\precious.txt"));
  // The root itself may go; its parent stays.
  EXPECT_EQ(0, fs->DelTree(rw, L".."));
  EXPECT_EQ("outside", Disk(L"outside.txt"));
}

}  // namespace
