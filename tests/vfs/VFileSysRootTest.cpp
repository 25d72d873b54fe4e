// The package file system: packages opened as roots, their path operations and settings.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>

#include "VFileSysSupport.h"

using namespace Vorel;

namespace {

// Works on packages opened as roots, where files are written, read, copied and deleted by their
// inner path, and where the header settings can change. A typical test creates a package, fills
// it, closes it and opens it again, because closing is what writes the table back and a new open
// shows what really reached the disk. ExpectSound then examines the closed file. Refused calls are
// checked by their result and their logged line, and often by an entry count that has not moved.
class VFileSysRootTest : public VFileSysTest {
 protected:
  // OpenRoot logs paths in lower case, so expected lines are built through this. The text is taken
  // by value and changed in place; it must not be empty.
  std::wstring Lower(std::wstring text) {
    CharLowerBuffW(&text[0], static_cast<DWORD>(text.size()));
    return text;
  }
  // Reads the last of the seven header values, which the deletion test uses as the number of free
  // units.
  u32 Units(u32 root) {
    u32 values[7] = {};
    EXPECT_EQ(1, vfs->GetVFSInfo(root, values));
    return values[6];
  }
};

// Goes through the open modes on a missing, a filled and an empty file. Read-only and read-write
// need an existing package; the two create modes do not.
TEST_F(VFileSysRootTest, ModesOpenCreateAndRefuse) {
  std::wstring missing = At(L"new.vfs");
  host.Clear();
  EXPECT_EQ(kInvalidHandle, vfs->OpenRoot(missing.c_str(), kRootReadOnly));
  EXPECT_TRUE(Logged(L"[vfs][VFileSys] open root [" + Lower(missing) + L"] not exist"));
  EXPECT_EQ(kInvalidHandle, vfs->OpenRoot(missing.c_str(), kRootReadWrite));
  EXPECT_TRUE(Logged(L"[vfs][VFileSys] root [" + Lower(missing) + L"] write open error, root not exist"));
  host.Clear();
  // 4 lies just past the known modes and is refused as a bad parameter before the path matters.
  EXPECT_EQ(kInvalidHandle, vfs->OpenRoot(missing.c_str(), 4));
  EXPECT_TRUE(Logged(L"[vfs][VFileSys] param error!"));
  EXPECT_EQ(kInvalidHandle, vfs->OpenRoot(nullptr, kRootCreate));

  // Mode 2 on a missing file: a 156-byte package; closing right away writes no table.
  u32 root = vfs->OpenRoot(missing.c_str(), kRootCreate);
  ASSERT_NE(kInvalidHandle, root);
  EXPECT_EQ(156u, Disk(L"new.vfs").size());
  EXPECT_EQ(0, vfs->GetFDTEntryCount(root));
  EXPECT_EQ(1, vfs->CloseRoot(root));
  EXPECT_EQ(156u, Disk(L"new.vfs").size());
  ExpectSound(missing);
  host.Clear();
  // The handle died with the first close, so a second one answers 0. The invalid handle is caught
  // earlier, as a parameter error.
  EXPECT_EQ(0, vfs->CloseRoot(root));
  EXPECT_EQ(0, vfs->CloseRoot(kInvalidHandle));
  EXPECT_TRUE(Logged(L"[vfs][VFileSys] param error!"));

  // Mode 2 keeps what is there; mode 3 empties it.
  root = vfs->OpenRoot(missing.c_str(), kRootCreate);
  ASSERT_TRUE(Put(root, L"a.txt", "kept"));
  ASSERT_EQ(1, vfs->CloseRoot(root));
  root = vfs->OpenRoot(missing.c_str(), kRootCreate);
  EXPECT_EQ("kept", Get(root, L"a.txt"));
  vfs->CloseRoot(root);
  root = vfs->OpenRoot(missing.c_str(), kRootCreateNew);
  EXPECT_EQ(0, vfs->GetFDTEntryCount(root));
  vfs->CloseRoot(root);
  // The table and the data of a.txt are gone: the file has shrunk to the 156 bytes of an empty
  // package.
  EXPECT_EQ(156u, Disk(L"new.vfs").size());

  // A file left empty by a crash before its header: mode 2 starts it anew, the others refuse.
  dir.Write(L"zero.vfs", "");
  // An empty file has no header to read, so opening it for writing fails even though it exists.
  EXPECT_EQ(kInvalidHandle, vfs->OpenRoot(At(L"zero.vfs").c_str(), kRootReadWrite));
  root = vfs->OpenRoot(At(L"zero.vfs").c_str(), kRootCreate);
  ASSERT_NE(kInvalidHandle, root);
  EXPECT_TRUE(Put(root, L"f", "after the crash"));
  EXPECT_EQ(1, vfs->CloseRoot(root));
  ExpectSound(At(L"zero.vfs"));
}

TEST_F(VFileSysRootTest, WriteReadAndTheirRefusals) {
  u32 root = vfs->OpenRoot(At(L"w.vfs").c_str(), kRootCreateNew);
  // Slashes and backslashes may be mixed, and missing folders are created on the way. Reading
  // finds the same entry in another case.
  EXPECT_TRUE(Put(root, L"a/b\\c.txt", "one"));
  EXPECT_EQ("one", Get(root, L"A\\B\\C.TXT"));
  EXPECT_TRUE(Put(root, L"a\\b\\c.txt", "replaced, and longer than before"));
  EXPECT_EQ("replaced, and longer than before", Get(root, L"a\\b\\c.txt"));
  // The entries are a, a\b and c.txt. Writing c.txt again replaced its content and added nothing.
  EXPECT_EQ(3, vfs->GetFDTEntryCount(root));
  struct Row {
    const char* name;
    const wchar_t* path;
    std::wstring line;
  } rows[] = {
      {"a folder's path", L"a\\b", L"[vfs][VFileSys] couldn't create path a\\b"},
      {"a trailing backslash", L"a\\new\\", L"[vfs][VFileSys] couldn't create path a\\new\\"},
      {"below a file", L"a\\b\\c.txt\\d", L"[vfs][VFileSys] couldn't create path a\\b\\c.txt\\d"},
      {"an empty name", L"a\\\\x", L"[vfs][VFileSys] couldn't create path a\\\\x"},
      {"a climbing name", L"a\\..\\x", L"[vfs][VFileSys] couldn't create path a\\..\\x"},
      {"empty", L"", L"[vfs][VFileSys] couldn't create path "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host.Clear();
    EXPECT_FALSE(Put(root, row.path, "data"));
    EXPECT_TRUE(Logged(row.line));
  }
  EXPECT_EQ(3, vfs->GetFDTEntryCount(root)) << "a refused write makes no entry";
  host.Clear();
  EXPECT_EQ("<null>", Get(root, L"a\\b"));
  EXPECT_TRUE(Logged(L"[vfs][VFileSys] file [a\\b] not found"));
  // Handle and path are checked separately, so an unknown root has its own message and does not
  // read as a missing file.
  EXPECT_EQ("<null>", Get(root + 100, L"a"));
  EXPECT_TRUE(Logged(L"[vfs][VFileSys] hroot not found"));
  EXPECT_EQ(0, vfs->WriteFile(root, L"x", nullptr));
  host.Clear();
  EXPECT_FALSE(Put(root + 100, L"x", "x"));
  EXPECT_TRUE(Logged(L"[vfs][VFileSys] invalid root handle"));
  ASSERT_EQ(1, vfs->CloseRoot(root));
  ExpectSound(At(L"w.vfs"));

  // A read-only root refuses whatever would change the package: writing, deleting a file or a
  // tree, and setting the header.
  root = vfs->OpenRoot(At(L"w.vfs").c_str(), kRootReadOnly);
  host.Clear();
  EXPECT_FALSE(Put(root, L"x", "x"));
  EXPECT_TRUE(Logged(L"[vfs][WriteFile] Target Root Is Read Only"));
  EXPECT_EQ(0, vfs->DelFile(root, L"a\\b\\c.txt"));
  EXPECT_TRUE(Logged(L"[vfs][VFileSys] no right to del file"));
  EXPECT_EQ(0, vfs->DelTree(root, L"a"));
  const u32 set[5] = {1, 2, kDataFilterZlib, 1, 0};
  EXPECT_EQ(0, vfs->SetVFSInfo(root, set));
  EXPECT_EQ(1, vfs->CloseRoot(root));
}

TEST_F(VFileSysRootTest, PathTypes) {
  u32 root = vfs->OpenRoot(At(L"t.vfs").c_str(), kRootCreateNew);
  Put(root, L"d\\f", "f");
  EXPECT_EQ(kPathFolder, vfs->GetPathType(root, L"d"));
  // Case and a trailing slash make no difference to a folder's type.
  EXPECT_EQ(kPathFolder, vfs->GetPathType(root, L"D/"));
  EXPECT_EQ(kPathFile, vfs->GetPathType(root, L"d\\F"));
  EXPECT_EQ(kPathMissing, vfs->GetPathType(root, L"e"));
  // An unknown root and a missing path give the same answer, so the result alone cannot tell them
  // apart.
  EXPECT_EQ(kPathMissing, vfs->GetPathType(root + 100, L"d"));
  host.Clear();
  EXPECT_EQ(kPathMissing, vfs->GetPathType(kInvalidHandle, L"d"));
  EXPECT_TRUE(Logged(L"[vfs][VFileSys] param error!"));
  vfs->CloseRoot(root);
}

TEST_F(VFileSysRootTest, CopiesBetweenFiltersAndOntoFolders) {
  std::string text;
  // The lines repeat and compress well, yet they add up to 15458 bytes, so the copies cover
  // content well beyond one 512-byte unit.
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 37) + "\n";
  u32 zip = vfs->OpenRoot(At(L"z.vfs").c_str(), kRootCreateNew);
  u32 lz = vfs->OpenRoot(At(L"l.vfs").c_str(), kRootCreateNew);
  const u32 lzma[5] = {0, 0, kDataFilterLzma, kFdtFilterCoder, 0};
  // The filter has to be set before the first Put, since it can no longer change once files hold
  // data.
  ASSERT_EQ(1, vfs->SetVFSInfo(lz, lzma));
  ASSERT_TRUE(Put(zip, L"src\\text.txt", text));
  // This also creates the folder dest, which the copies below take as their target.
  ASSERT_TRUE(Put(lz, L"dest\\keep.txt", "k"));

  // zlib to LZMA: decoded and stored again in the target's form.
  EXPECT_EQ(1, vfs->CopyFile(zip, L"src\\text.txt", lz, L"dest\\"));
  EXPECT_EQ(text, Get(lz, L"dest\\text.txt"));
  // An existing folder as the target means a copy into it under the source's name, with or without
  // the trailing backslash; here it replaces dest\text.txt. Since renamed.txt is no folder, the
  // next call takes it as the new file name.
  EXPECT_EQ(1, vfs->CopyFile(zip, L"src\\text.txt", lz, L"dest"));
  EXPECT_EQ(1, vfs->CopyFile(zip, L"src\\text.txt", lz, L"renamed.txt"));
  EXPECT_EQ(text, Get(lz, L"renamed.txt"));
  // Same filter: the stored bytes move as they are.
  EXPECT_EQ(1, vfs->CopyFile(zip, L"src\\text.txt", zip, L"copy\\again.txt"));
  EXPECT_EQ(text, Get(zip, L"copy\\again.txt"));
  // Both packages are closed before the model parses them, because their tables are written back
  // on closing.
  ASSERT_EQ(1, vfs->CloseRoot(zip));
  ASSERT_EQ(1, vfs->CloseRoot(lz));
  ExpectSound(At(L"z.vfs"));
  ExpectSound(At(L"l.vfs"));

  // The model reads the LZMA form of the copy and the zlib form of the source.
  std::string output;
  ASSERT_TRUE(Model("parse l.vfs l.json", &output)) << output;
  std::string parsed = Disk(L"l.json");
  EXPECT_NE(std::string::npos, parsed.find("renamed.txt"));
  ASSERT_TRUE(Model("parse z.vfs z.json", &output)) << output;

  zip = vfs->OpenRoot(At(L"z.vfs").c_str(), kRootReadWrite);
  lz = vfs->OpenRoot(At(L"l.vfs").c_str(), kRootReadWrite);
  // The rows follow the order of possible failures: bad parameter, target root, source root,
  // source file, target path. A folder as source counts as not found, and a file cannot serve as a
  // folder on the way to the target.
  struct Row {
    const char* name;
    u32 src;
    const wchar_t* from;
    u32 dst;
    const wchar_t* to;
    std::wstring line;
  } rows[] = {
      {"root -1", kInvalidHandle, L"src\\text.txt", lz, L"x", L"[vfs][VFileSys] param error!"},
      {"no target", zip, L"src\\text.txt", lz + 100, L"x", L"[vfs][VFileSys] invalid trg root handle"},
      {"no source", zip + 100, L"src\\text.txt", lz, L"x", L"[vfs][VFileSys] invalid src root handle"},
      {"missing source", zip, L"src\\none", lz, L"x", L"[vfs][VFileSys] file src\\none not found"},
      {"a folder as source", zip, L"src", lz, L"x", L"[vfs][VFileSys] file src not found"},
      {"a file in the way", zip, L"src\\text.txt", lz, L"renamed.txt\\x", L"[vfs][VFileSys] create path renamed.txt\\x error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host.Clear();
    EXPECT_EQ(0, vfs->CopyFile(row.src, row.from, row.dst, row.to));
    EXPECT_TRUE(Logged(row.line));
  }
  // Onto its own entry: nothing happens, and the result tells a move not to delete.
  EXPECT_EQ(kCopySameEntry, vfs->CopyFile(zip, L"src\\text.txt", zip, L"SRC\\Text.TXT"));
  // The target folder resolves to the source's own entry, so this is the same case as the full
  // path in other letters. Copying here could otherwise free the blocks being read.
  EXPECT_EQ(kCopySameEntry, vfs->CopyFile(zip, L"src\\text.txt", zip, L"src\\"));
  EXPECT_EQ(text, Get(zip, L"src\\text.txt"));
  // zip is open for writing, so it has to be closed before the same package can be opened for
  // reading.
  vfs->CloseRoot(zip);
  u32 reading = vfs->OpenRoot(At(L"z.vfs").c_str(), kRootReadOnly);
  host.Clear();
  EXPECT_EQ(0, vfs->CopyFile(lz, L"dest\\keep.txt", reading, L"k"));
  EXPECT_TRUE(Logged(L"[vfs][VFileSys] target path couldn't write"));
  vfs->CloseRoot(reading);
  vfs->CloseRoot(lz);
}

TEST_F(VFileSysRootTest, DeletionsGiveTheBlocksBack) {
  u32 root = vfs->OpenRoot(At(L"d.vfs").c_str(), kRootCreateNew);
  // Without compression the units follow from the sizes: 1000 bytes need 2 units of 512, 100 bytes
  // need 1, and 2000 bytes need 4.
  const u32 none[5] = {0, 0, kDataFilterNone, kFdtFilterCoder, 0};
  ASSERT_EQ(1, vfs->SetVFSInfo(root, none));
  Put(root, L"a\\one", std::string(1000, '1'));   // 2 units
  Put(root, L"a\\b\\two", std::string(100, '2'));  // 1 unit
  Put(root, L"top", std::string(2000, 't'));      // 4 units
  ASSERT_EQ(1, vfs->CloseRoot(root));
  root = vfs->OpenRoot(At(L"d.vfs").c_str(), kRootReadWrite);
  // The calls are kept as functions so that each runs inside the loop, after host.Clear(). Built
  // as plain results, they would all have run before the first row was checked.
  struct Row {
    const char* name;
    std::function<i32()> call;
    const wchar_t* line;
  } rows[] = {
      {"DelFile missing", [&] { return vfs->DelFile(root, L"a\\none"); }, L"[vfs][VFileSys] del file not exist"},
      {"DelFile folder", [&] { return vfs->DelFile(root, L"a"); }, L"[vfs][VFileSys] target is dir"},
      {"DelTree missing", [&] { return vfs->DelTree(root, L"x"); }, L"[vfs][VFileSys] del dir not exist"},
      {"DelTree file", [&] { return vfs->DelTree(root, L"top"); }, L"[vfs][VFileSys] target is file"},
      {"no root", [&] { return vfs->DelFile(root + 100, L"top"); }, L"[vfs][VFileSys] root not found"},
      {"null path", [&] { return vfs->DelTree(root, nullptr); }, L"[vfs][VFileSys] param error!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host.Clear();
    EXPECT_EQ(0, row.call());
    EXPECT_TRUE(Logged(row.line));
  }
  EXPECT_EQ(1, vfs->DelFile(root, L"A\\ONE"));
  // Five entries, a, one, b, two and top, become four. The folder a stays.
  EXPECT_EQ(4, vfs->GetFDTEntryCount(root));
  EXPECT_EQ(1, vfs->CloseRoot(root));
  ExpectSound(At(L"d.vfs"));
  root = vfs->OpenRoot(At(L"d.vfs").c_str(), kRootReadWrite);
  // Taken after the first deletion was saved, so the units of a\one are already included and do
  // not count towards the gain below.
  u32 before = Units(root);
  // A lone backslash names the root itself: its whole content goes, while the package stays open
  // and usable.
  EXPECT_EQ(1, vfs->DelTree(root, L"\\"));
  EXPECT_EQ(0, vfs->GetFDTEntryCount(root));
  EXPECT_EQ(1, vfs->CloseRoot(root));
  ExpectSound(At(L"d.vfs"));
  root = vfs->OpenRoot(At(L"d.vfs").c_str(), kRootReadOnly);
  EXPECT_EQ(0, vfs->GetFDTEntryCount(root));
  // two held 1 unit and top held 4, which gives the 5. The check is a minimum, so other units may
  // be freed as well.
  EXPECT_GE(Units(root), before + 5u) << "both files' blocks are free";
  vfs->CloseRoot(root);
}

// Stored files can be decoded only with the filter they were written with, so that setting is
// locked while data exists. The other header values stay open to change.
TEST_F(VFileSysRootTest, TheDataFilterStaysWhileFilesHoldData) {
  u32 root = vfs->OpenRoot(At(L"f.vfs").c_str(), kRootCreateNew);
  const u32 lzma[5] = {5, 6, kDataFilterLzma, kFdtFilterCoder, 2};
  // The second value is info B. At 2 it selects LZMA and outweighs the zlib filter named next to
  // it, so this set changes nothing for the stored data.
  const u32 byInfoB[5] = {5, 2, kDataFilterZlib, kFdtFilterCoder, 2};
  EXPECT_EQ(1, vfs->SetVFSInfo(root, lzma)) << "nothing stored yet";
  ASSERT_TRUE(Put(root, L"a", "stored with lzma"));
  host.Clear();
  const u32 zlib[5] = {5, 6, kDataFilterZlib, kFdtFilterCoder, 2};
  EXPECT_EQ(0, vfs->SetVFSInfo(root, zlib));
  EXPECT_TRUE(Logged(L"holds file data, data filter kept"));
  EXPECT_EQ(1, vfs->SetVFSInfo(root, byInfoB)) << "info B 2 still means LZMA";
  // The table can take another filter at any time, since it is written anew as a whole on closing.
  const u32 other[5] = {9, 2, kDataFilterLzma, kFdtFilterNone, 0};
  EXPECT_EQ(1, vfs->SetVFSInfo(root, other)) << "the table's form may change";
  EXPECT_EQ(1, vfs->CloseRoot(root));
  root = vfs->OpenRoot(At(L"f.vfs").c_str(), kRootReadOnly);
  u32 values[7] = {};
  ASSERT_EQ(1, vfs->GetVFSInfo(root, values));
  EXPECT_EQ(9u, values[0]);
  EXPECT_EQ(kFdtFilterNone, values[3]);
  EXPECT_EQ("stored with lzma", Get(root, L"a"));
  // Unlike SetVFSInfo, this call is accepted on a read-only root; the file on disk keeps its own
  // table form.
  EXPECT_EQ(1, vfs->SetFDTFilter(root, kFdtFilterCoder, 3)) << "in memory only";
  vfs->CloseRoot(root);
  ExpectSound(At(L"f.vfs"));
}

// Checks that a write that runs out of space is undone completely, both when it replaces a file
// and when it would make a new one.
TEST_F(VFileSysRootTest, AFullDiskKeepsEveryFile) {
  SmallDisk disk(dir, L"small", "64k");
  ASSERT_TRUE(disk.mounted()) << "a small tmpfs is needed (mount, as root): " << disk.error();
  std::wstring path = At(L"small\\p.vfs");
  u32 root = vfs->OpenRoot(path.c_str(), kRootCreateNew);
  // Compression is off because 200000 equal bytes would shrink enough to fit on the 64k disk, and
  // the writes would then succeed.
  const u32 none[5] = {0, 0, kDataFilterNone, kFdtFilterCoder, 0};
  ASSERT_EQ(1, vfs->SetVFSInfo(root, none));
  ASSERT_TRUE(Put(root, L"old", "old content"));
  ASSERT_EQ(1, vfs->CloseRoot(root));
  root = vfs->OpenRoot(path.c_str(), kRootReadWrite);
  // The old blocks may be given up only after the new content is stored; otherwise this failure
  // would lose the file.
  EXPECT_FALSE(Put(root, L"old", std::string(200000, 'n')));
  // A search running meanwhile could walk on into what the failed write made: it ends.
  u32 search = vfs->FindFirstFile(root, L"", 1);
  ASSERT_NE(kInvalidHandle, search);
  // This write would add two entries, the folder new and the file big, and both have to be gone
  // again afterwards.
  EXPECT_FALSE(Put(root, L"new\\big", std::string(200000, 'n')));
  EXPECT_EQ(0, vfs->FindNextFile(search));
  // The ended search still holds the name it last found, and it still needs its FindClose.
  EXPECT_STREQ(L"old", vfs->GetFindPathName(search));
  vfs->FindClose(search);
  EXPECT_EQ("old content", Get(root, L"old"));
  EXPECT_EQ(1, vfs->GetFDTEntryCount(root)) << "the failed new file left no entry";
  EXPECT_EQ(1, vfs->CloseRoot(root));
  root = vfs->OpenRoot(path.c_str(), kRootReadOnly);
  EXPECT_EQ("old content", Get(root, L"old"));
  vfs->CloseRoot(root);
  PackageCheck check = CheckPackage(path);
  EXPECT_TRUE(check.ok()) << check.Text();
}

// Nothing closes the root here, so Release itself has to write the table, or the new file would be
// lost.
TEST_F(VFileSysRootTest, ReleaseWritesOpenPackagesBack) {
  u32 root = vfs->OpenRoot(At(L"r.vfs").c_str(), kRootCreateNew);
  ASSERT_TRUE(Put(root, L"x\\y", "written at the end"));
  vfs->Release();
  // After Release the old pointer is dead, and the fixture needs a live object in vfs. Reading
  // through a fresh one also proves that the content came from the disk and not from memory.
  vfs = CreateVFileSys(handles, packageMapper, packageCache, 0);
  root = vfs->OpenRoot(At(L"r.vfs").c_str(), kRootReadOnly);
  EXPECT_EQ("written at the end", Get(root, L"x\\y"));
  vfs->CloseRoot(root);
}

}  // namespace
