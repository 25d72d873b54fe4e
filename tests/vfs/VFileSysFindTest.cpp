// The package file system: searches in mounted and open packages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VFileSysSupport.h"

using namespace Vorel;

namespace {

// Follows searches from FindFirstFile over FindNextFile to FindClose, and checks the paths, their
// order and the messages logged. SetUp fills one new package with six files, and All runs a search
// to its end and collects full and relative paths. FindFirstFile already stands on the first file,
// so a name is read before each step onward. A search whose tree changes or whose root closes
// finds nothing more, but its handle stays valid until FindClose.
class VFileSysFindTest : public VFileSysTest {
 protected:
  void SetUp() override {
    VFileSysTest::SetUp();
    // In sibling order: the folder d1 (with f2), the file f1, the folder d2 (with f3), the file f4;
    // only\ holds folders alone.
    root = vfs->OpenRoot(At(L"s.vfs").c_str(), kRootCreateNew);
    ASSERT_NE(kInvalidHandle, root);
    // The folders come from the paths of the files put into them. The order of this list gives the
    // sibling order that the tests expect, so a new path may change their results.
    for (const wchar_t* path : {L"top\\d1\\f2", L"top\\f1", L"top\\d2\\f3", L"top\\f4", L"only\\x\\y\\deep", L"only\\z\\g"}) {
      ASSERT_TRUE(Put(root, path, "x"));
    }
  }
  // Returns an empty list both for a refused start and for a folder without files; tests that must
  // tell them apart look at the log. Paths are appended to relative, so callers clear it between
  // searches.
  std::vector<std::wstring> All(u32 in, const wchar_t* path, bool recursive, std::vector<std::wstring>* relative = nullptr) {
    std::vector<std::wstring> found;
    u32 search = vfs->FindFirstFile(in, path, recursive);
    if (search == kInvalidHandle) return found;
    do {
      found.push_back(vfs->GetFindPathName(search));
      if (relative) relative->push_back(vfs->GetRelativeFindPathName(search));
    } while (vfs->FindNextFile(search));
    EXPECT_EQ(1, vfs->FindClose(search));
    return found;
  }
  typedef std::vector<std::wstring> Paths;
  u32 root = kInvalidHandle;
};

TEST_F(VFileSysFindTest, FilesInSiblingOrderThenFoldersBreadthFirst) {
  Paths relative;
  EXPECT_EQ((Paths{L"top\\f1", L"top\\f4"}), All(root, L"top", false, &relative));
  EXPECT_EQ((Paths{L"f1", L"f4"}), relative);
  relative.clear();
  // The trailing backslash makes no difference to the start folder. Both files of top come before
  // those of d1 and d2, although d1 is the first sibling.
  EXPECT_EQ((Paths{L"top\\f1", L"top\\f4", L"top\\d1\\f2", L"top\\d2\\f3"}), All(root, L"top\\", true, &relative));
  EXPECT_EQ((Paths{L"f1", L"f4", L"d1\\f2", L"d2\\f3"}), relative);
  EXPECT_EQ(6u, All(root, L"", true).size()) << "the whole package";
  EXPECT_TRUE(All(root, L"", false).empty()) << "the top level holds folders only";
}

TEST_F(VFileSysFindTest, AFolderOfFoldersHasFilesOnlyRecursively) {
  // Empties the log, so the check below sees only what this search writes.
  host.Clear();
  EXPECT_EQ(kInvalidHandle, vfs->FindFirstFile(root, L"only", 0));
  EXPECT_FALSE(Logged(L"[vfs]")) << "no file is no error";
  Paths relative;
  // x comes before z but has no file of its own. z\g is found one level down, before the search
  // reaches x\y.
  EXPECT_EQ((Paths{L"only\\z\\g", L"only\\x\\y\\deep"}), All(root, L"only", true, &relative));
  EXPECT_EQ((Paths{L"z\\g", L"x\\y\\deep"}), relative);
  // A file is no start path either: top\f1 exists and is refused like a missing name.
  for (const wchar_t* start : {L"nothing", L"top\\f1"}) {
    host.Clear();
    EXPECT_EQ(kInvalidHandle, vfs->FindFirstFile(root, start, 1)) << testing::PrintToString(start);
    EXPECT_TRUE(Logged(L"[vfs][VFileSys] start path not found!"));
  }
}

TEST_F(VFileSysFindTest, MountedPackagesAreSearchedBelowTheirMountPoint) {
  ASSERT_EQ(1, vfs->CloseRoot(root));
  u32 mount = vfs->MountRoot(At(L"s.vfs").c_str(), L"data\\");
  ASSERT_NE(kInvalidHandle, mount);
  EXPECT_EQ((Paths{L"top\\f1", L"top\\f4"}), All(mount, L"data\\top", false));
  EXPECT_EQ(6u, All(mount, L"data", true).size());
  EXPECT_EQ(6u, All(mount, L"data\\", true).size());
  // database begins with the letters of data, so the mount point has to match as a whole path part
  // and not as a plain prefix.
  for (const wchar_t* outside : {L"other\\top", L"database\\top"}) {
    host.Clear();
    EXPECT_EQ(kInvalidHandle, vfs->FindFirstFile(mount, outside, 1)) << testing::PrintToString(outside);
    EXPECT_TRUE(Logged(L"[vfs][VFileSys] root not found"));
  }
  // An unmount ends the search: its references into the tree are gone.
  u32 search = vfs->FindFirstFile(mount, L"data", 1);
  ASSERT_NE(kInvalidHandle, search);
  // Copied before the unmount, so the later check compares with the text as it was then.
  std::wstring last = vfs->GetFindPathName(search);
  vfs->UnMountAll();
  EXPECT_EQ(0, vfs->FindNextFile(search));
  EXPECT_EQ(last, vfs->GetFindPathName(search));
  EXPECT_EQ(1, vfs->FindClose(search));
}

TEST_F(VFileSysFindTest, ChangesToTheTreeEndItsSearches) {
  u32 search = vfs->FindFirstFile(root, L"top", 1);
  ASSERT_NE(kInvalidHandle, search);
  EXPECT_EQ(1, vfs->DelTree(root, L"top\\d1"));
  EXPECT_EQ(0, vfs->FindNextFile(search)) << "would have gone on into the removed folder";
  // The current name survives the change, although the search cannot go on.
  EXPECT_STREQ(L"top\\f1", vfs->GetFindPathName(search));
  vfs->FindClose(search);
  search = vfs->FindFirstFile(root, L"top", 0);
  EXPECT_EQ(1, vfs->DelFile(root, L"top\\f4"));
  // f4 was the next file of this search, so going on would have touched the deleted entry.
  EXPECT_EQ(0, vfs->FindNextFile(search));
  vfs->FindClose(search);
  search = vfs->FindFirstFile(root, L"", 1);
  ASSERT_EQ(1, vfs->CloseRoot(root));
  EXPECT_EQ(0, vfs->FindNextFile(search));
  EXPECT_EQ(1, vfs->FindClose(search));
}

TEST_F(VFileSysFindTest, HandlesAndTheirErrors) {
  u32 search = vfs->FindFirstFile(root, L"top", 0);
  ASSERT_NE(kInvalidHandle, search);
  EXPECT_EQ(root, vfs->GetFindRoot(search));
  // top holds two files: the search starts on f1, this step reaches f4 and the next one finds the
  // end.
  EXPECT_EQ(1, vfs->FindNextFile(search));
  EXPECT_EQ(0, vfs->FindNextFile(search));
  EXPECT_STREQ(L"top\\f4", vfs->GetFindPathName(search)) << "the last file stays until FindClose";
  EXPECT_STREQ(L"f4", vfs->GetRelativeFindPathName(search));
  EXPECT_EQ(1, vfs->FindClose(search));
  host.Clear();
  // A handle closed before is told apart from kInvalidHandle: it logs its own message here, while
  // the loop below expects a param error.
  EXPECT_EQ(0, vfs->FindClose(search));
  EXPECT_TRUE(Logged(L"[vfs][VFileSys] hfind not exist"));
  EXPECT_EQ(0, vfs->FindNextFile(search));
  EXPECT_EQ(kInvalidHandle, vfs->GetFindRoot(search));
  EXPECT_EQ(nullptr, vfs->GetFindPathName(search));
  EXPECT_EQ(nullptr, vfs->GetRelativeFindPathName(search));
  // One round for each of the six search functions; the log is cleared each time, so every
  // function has to write the message itself.
  for (int op = 0; op < 6; ++op) {
    SCOPED_TRACE(op);
    host.Clear();
    switch (op) {
      case 0: EXPECT_EQ(kInvalidHandle, vfs->FindFirstFile(kInvalidHandle, L"", 1)); break;
      case 1: EXPECT_EQ(0, vfs->FindNextFile(kInvalidHandle)); break;
      case 2: EXPECT_EQ(0, vfs->FindClose(kInvalidHandle)); break;
      case 3: EXPECT_EQ(kInvalidHandle, vfs->GetFindRoot(kInvalidHandle)); break;
      case 4: EXPECT_EQ(nullptr, vfs->GetFindPathName(kInvalidHandle)); break;
      default: EXPECT_EQ(nullptr, vfs->GetRelativeFindPathName(kInvalidHandle)); break;
    }
    EXPECT_TRUE(Logged(L"[vfs][VFileSys] param error!"));
  }
  host.Clear();
  EXPECT_EQ(kInvalidHandle, vfs->FindFirstFile(root, nullptr, 1));
  EXPECT_TRUE(Logged(L"[vfs][VFileSys] param error!"));
  // A handle that looks valid but matches no root gives another message than a bad parameter.
  EXPECT_EQ(kInvalidHandle, vfs->FindFirstFile(root + 100, L"", 1));
  EXPECT_TRUE(Logged(L"[vfs][VFileSys] root not found"));
  // An empty package: no file, no message.
  u32 empty = vfs->OpenRoot(At(L"e.vfs").c_str(), kRootCreateNew);
  host.Clear();
  EXPECT_EQ(kInvalidHandle, vfs->FindFirstFile(empty, L"", 1));
  EXPECT_FALSE(Logged(L"[vfs]"));
  vfs->CloseRoot(empty);
}

}  // namespace
