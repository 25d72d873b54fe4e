// The plain-disk file system: searches below a root.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FileSysSupport.h"

using namespace Vorel;

namespace {

class FileSysFindTest : public FileSysTest {
 protected:
  // Seven files cover the edges: a dot file, a dot folder, a folder two levels deep, and one,
  // "only", that holds no file of its own.
  void SetUp() override {
    FileSysTest::SetUp();
    dir.Write(L"root\\top.txt", "t");
    dir.Write(L"root\\.dotfile", "d");
    dir.Write(L"root\\a\\a1.txt", "1");
    dir.Write(L"root\\a\\deep\\d1.txt", "2");
    dir.Write(L"root\\b\\b1.txt", "3");
    dir.Write(L"root\\.svn\\hidden.txt", "h");
    dir.Write(L"root\\only\\sub\\x.txt", "x");
    root = fs->OpenRoot(Folder(L"root").c_str(), kRootReadOnly);
    ASSERT_NE(kInvalidHandle, root);
  }
  // Every path a search reports, relative to the root and to the search's folder.
  std::vector<std::wstring> All(const wchar_t* path, bool recursive, std::vector<std::wstring>* relative = nullptr) {
    std::vector<std::wstring> found;
    // An invalid handle also stands for a search that found no file, so the caller gets an empty
    // list.
    u32 search = fs->FindFirstFile(root, path, recursive);
    if (search == kInvalidHandle) return found;
    // The handle already stands on the first file when FindFirstFile returns; stepping before
    // reading would lose that file.
    do {
      found.push_back(fs->GetFindPathName(search));
      if (relative) relative->push_back(fs->GetRelativeFindPathName(search));
    } while (fs->FindNextFile(search));
    EXPECT_EQ(1, fs->FindClose(search));
    return found;
  }
  // Gives the item's index, or the list's size when it is absent. The tests below therefore check
  // presence as an index less than the size.
  static size_t At(const std::vector<std::wstring>& list, const std::wstring& item) {
    return static_cast<size_t>(std::find(list.begin(), list.end(), item) - list.begin());
  }
  u32 root = kInvalidHandle;
};

TEST_F(FileSysFindTest, FilesOnlyBreadthFirstWithoutDotFolders) {
  std::vector<std::wstring> flat = All(L"", false);
  std::sort(flat.begin(), flat.end());
  EXPECT_EQ((std::vector<std::wstring>{L".dotfile", L"top.txt"}), flat);

  std::vector<std::wstring> deep = All(L"", true);
  // Six of the seven: .dotfile is reported, but nothing below .svn, since a leading dot excludes
  // folders and not files.
  ASSERT_EQ(6u, deep.size());
  for (const wchar_t* path : {L"top.txt", L".dotfile", L"a\\a1.txt", L"b\\b1.txt", L"a\\deep\\d1.txt", L"only\\sub\\x.txt"}) {
    EXPECT_LT(At(deep, path), deep.size()) << path;
  }
  EXPECT_EQ(deep.size(), At(deep, L".svn\\hidden.txt"));
  // A folder's files before those of its sub-folders.
  EXPECT_LT(At(deep, L"top.txt"), At(deep, L"a\\a1.txt"));
  // This pair tells breadth first from depth first, which would finish a\deep before entering b.
  EXPECT_LT(At(deep, L"b\\b1.txt"), At(deep, L"a\\deep\\d1.txt"));
  EXPECT_LT(At(deep, L"a\\a1.txt"), At(deep, L"only\\sub\\x.txt"));
}

TEST_F(FileSysFindTest, AFolderOfFoldersHasFilesOnlyRecursively) {
  // The folder exists but holds just a sub-folder, so a flat search gives no handle, the same
  // answer as for the missing folder below.
  EXPECT_EQ(kInvalidHandle, fs->FindFirstFile(root, L"only", 0));
  std::vector<std::wstring> relative;
  EXPECT_EQ((std::vector<std::wstring>{L"only\\sub\\x.txt"}), All(L"only", true, &relative));
  EXPECT_EQ((std::vector<std::wstring>{L"sub\\x.txt"}), relative) << "differs by the search's folder";
  EXPECT_EQ(kInvalidHandle, fs->FindFirstFile(root, L"missing", 1));
}

TEST_F(FileSysFindTest, HandlesAndTheirErrors) {
  // The trailing slash does no harm: the paths still come back as a\a1.txt, with a single
  // backslash.
  u32 search = fs->FindFirstFile(root, L"a/", 1);
  ASSERT_NE(kInvalidHandle, search);
  // Roots and searches draw their numbers from one allocator, so two open ones must differ.
  EXPECT_NE(root, search);
  EXPECT_EQ(root, fs->GetFindRoot(search));
  EXPECT_STREQ(L"a\\a1.txt", fs->GetFindPathName(search));
  EXPECT_STREQ(L"a1.txt", fs->GetRelativeFindPathName(search));
  ASSERT_EQ(1, fs->FindNextFile(search));
  EXPECT_STREQ(L"a\\deep\\d1.txt", fs->GetFindPathName(search));
  EXPECT_STREQ(L"deep\\d1.txt", fs->GetRelativeFindPathName(search));
  EXPECT_EQ(0, fs->FindNextFile(search));
  EXPECT_EQ(0, fs->FindNextFile(search)) << "stays at the end";
  EXPECT_EQ(1, fs->FindClose(search));
  EXPECT_EQ(0, fs->FindClose(search));
  // The allocator hands the closed search's number out again. The test now holds it, but no search
  // stands behind it, so the "closed" rows below still have to fail.
  EXPECT_EQ(search, handles->AllocHandle()) << "the handle was freed";

  struct Row {
    const char* name;
    bool failed;
    const wchar_t* line;
  };
  host.Clear();
  // The calls run while this array is filled, not in the loop, so the log is cleared before it and
  // gathers the lines of all rows together.
  Row rows[] = {
      {"next -1", fs->FindNextFile(kInvalidHandle) == 0, L"[vfs][CFileSys::FindNextFile] Param Error!"},
      {"next closed", fs->FindNextFile(search) == 0, L"[vfs][CFileSys::FindNextFile] Find Handle Not Eexist"},
      {"close -1", fs->FindClose(kInvalidHandle) == 0, L"[vfs][CFileSys::FindClose] Param Error!"},
      {"root -1", fs->GetFindRoot(kInvalidHandle) == kInvalidHandle, L"[vfs][CFileSys::GetFindRoot] Param Error!"},
      {"root closed", fs->GetFindRoot(search) == kInvalidHandle, nullptr},
      {"path -1", fs->GetFindPathName(kInvalidHandle) == nullptr, L"[vfs][CFileSys::GetFindPathName] Param Error!"},
      {"path closed", fs->GetFindPathName(search) == nullptr, nullptr},
      {"relative -1", fs->GetRelativeFindPathName(kInvalidHandle) == nullptr,
       L"[vfs][CFileSys::GetRelativeFindPathName] Param Error!"},
      {"first -1", fs->FindFirstFile(kInvalidHandle, L"", 0) == kInvalidHandle, L"[vfs][CFileSys::FindFirstFile] Param Error!"},
      {"first no root", fs->FindFirstFile(root + 100, L"", 0) == kInvalidHandle,
       L"[vfs][CFileSys::FindFirstFile] Root Not Exist"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(row.failed);
    // A null line marks a failure for which no log line is checked.
    if (row.line) {
      EXPECT_TRUE(Logged(row.line));
    }
  }
}

TEST_F(FileSysFindTest, ReleaseEndsOpenSearches) {
  u32 first = fs->FindFirstFile(root, L"", 1);
  u32 second = fs->FindFirstFile(root, L"a", 0);
  ASSERT_NE(kInvalidHandle, first);
  ASSERT_NE(kInvalidHandle, second);
  fs->Release();
  fs = nullptr;
  // Both search handles and the root's went back to the shared allocator.
  std::vector<u32> next = {handles->AllocHandle(), handles->AllocHandle(), handles->AllocHandle()};
  // The order in which the numbers come back does not matter, hence the sort; the expected list
  // relies on root, first and second having been allocated in rising order.
  std::sort(next.begin(), next.end());
  EXPECT_EQ((std::vector<u32>{root, first, second}), next);
}

}  // namespace
