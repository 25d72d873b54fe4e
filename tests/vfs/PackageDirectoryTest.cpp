// The directory table and its tree: lookups, creation, removal, loading and saving.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PackageKit.h"

using namespace Vorel;

namespace {
void PatchU32(const std::wstring& path, u64 at, u32 value) {
  std::string raw = TempDir::Read(path);
  if (raw.size() < at + 4) raw.resize(static_cast<size_t>(at + 4));
  raw.replace(static_cast<size_t>(at), 4, reinterpret_cast<const char*>(&value), 4);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD done = 0;
  WriteFile(h, raw.data(), static_cast<DWORD>(raw.size()), &done, nullptr);
  CloseHandle(h);
}

class PackageDirectoryTest : public PackageKit {
 protected:
  // Names in table order, with their parents' names.
  std::vector<std::wstring> Listing() {
    std::vector<std::wstring> out;
    for (const auto& e : package->root.entries) out.push_back((e->parent ? e->parent->name + L"/" : L"") + e->name);
    return out;
  }
  // The entries reached from the top level, depth first, with their paths.
  void Walk(FdtEntry* chain, const std::wstring& prefix, std::vector<std::wstring>* out) {
    for (FdtEntry* e = chain; e; e = e->next) {
      out->push_back(prefix + e->name + ((e->fields.kind & kEntryKindDirectoryBit) ? L"\\" : L""));
      Walk(e->firstChild, prefix + e->name + L"\\", out);
    }
  }
  std::vector<std::wstring> Tree() {
    std::vector<std::wstring> out;
    Walk(package->root.topHead, L"", &out);
    return out;
  }
};
}  // namespace

TEST_F(PackageDirectoryTest, LookupsAndCreation) {
  Create(L"p.vfs", PlainTable);
  FdtEntry* z = Entry(L"x\\y\\z.txt", true);
  ASSERT_NE(nullptr, z);
  EXPECT_EQ(kEntryKindFile, z->fields.kind);
  EXPECT_EQ((std::vector<std::wstring>{L"x", L"x/y", L"y/z.txt"}), Listing());
  EXPECT_EQ(kEntryKindDirectory, Entry(L"x")->fields.kind);
  EXPECT_EQ(Entry(L"x\\y"), Entry(L"x\\y\\"));  // a trailing backslash names the folder
  EXPECT_EQ(Entry(L"x\\y"), Entry(L"\\x\\\\y"));
  EXPECT_EQ(z, Entry(L"X\\Y\\Z.TXT"));  // A-Z fold
  EXPECT_EQ(nullptr, Entry(L"x\\y\\z.txt\\w", true));  // through a file, even with create
  EXPECT_EQ(nullptr, Entry(L""));
  EXPECT_EQ(nullptr, Entry(L"\\\\"));
  EXPECT_EQ(nullptr, Entry(L"x\\y\\\\\\", false));
  ASSERT_NE(nullptr, Entry(L"caf\xE9", true));
  EXPECT_EQ(nullptr, Entry(L"CAF\xC9"));  // letters beyond A-Z keep their case
  // A folder made by a path ending in a backslash, and a file beside it.
  FdtEntry* d = Entry(L"new\\", true);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(kEntryKindDirectory, d->fields.kind);
  EXPECT_EQ(d, Entry(L"new\\", true));
  EXPECT_EQ(5u, package->root.entries.size());
}

TEST_F(PackageDirectoryTest, NamesThatCannotBeStoredAreRefused) {
  Create(L"p.vfs", PlainTable);
  for (const wchar_t* path : {L"a\\..\\b", L"a\\.", L"x:y", L"tab\there", L"bell\x07", L"\x4E2D.txt", L"a/b"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(path)));
    EXPECT_EQ(nullptr, Entry(path, true));
  }
  // Only a\ was made on the way to a\..\b and a\. (both refused at their second name).
  EXPECT_EQ((std::vector<std::wstring>{L"a"}), Listing());
}

TEST_F(PackageDirectoryTest, SaveAndLoadKeepTheTreeForBothTableForms) {
  for (bool coded : {false, true}) {
    SCOPED_TRACE(coded ? "coder table" : "plain table");
    Create(coded ? L"c.vfs" : L"p.vfs", coded ? NoDataFilter : PlainTable);
    ASSERT_TRUE(Write(L"top.txt", "t"));
    ASSERT_TRUE(Write(L"d\\a.txt", "a"));
    ASSERT_TRUE(Write(L"d\\e\\b.txt", "b"));
    ASSERT_NE(nullptr, Entry(L"d\\empty\\", true));
    ASSERT_TRUE(Write(L"d\\c.txt", "c"));
    std::vector<std::wstring> before = Tree();
    CommitAndReopen();
    EXPECT_EQ(before, Tree());
    EXPECT_EQ("b", Read(L"d\\e\\b.txt"));
    if (!coded) {
      // Plain links are the records' real offsets.
      std::string raw = TempDir::Read(path);
      for (const auto& e : package->root.entries) {
        for (u32 link : {e->fields.parent, e->fields.next, e->fields.previous, e->fields.firstChild}) {
          if (!link) continue;
          u32 tag;
          memcpy(&tag, raw.data() + link, 4);
          EXPECT_EQ(kHeadTag, tag) << link;
        }
      }
    } else {
      EXPECT_NE(std::string::npos, TempDir::Read(path).find(kCoderAlphabets[0][0]));
    }
  }
}

TEST_F(PackageDirectoryTest, InvalidKeyGivesAPlainTable) {
  Create(L"k5.vfs", [](PackageHeader* h) {
    h->dataFilter = kDataFilterNone;
    h->fdtKeyId = 5;
  });
  ASSERT_TRUE(Write(L"abc", "x"));
  ASSERT_TRUE(Commit());
  EXPECT_NE(std::wstring::npos, host.LogText().find(L"[vfs][VFileSys] Get FDT RWFilter Failed, Invalid KeyID [5]"));
  std::string raw = TempDir::Read(path);
  EXPECT_EQ(header().fdtOffset + 4u + 63, raw.size());  // 60 + 3: plain
  u32 tag;
  memcpy(&tag, raw.data() + header().fdtOffset + 4, 4);
  EXPECT_EQ(kHeadTag, tag);
  // The coder still serves packages with a valid key.
  Create(L"k1.vfs", [](PackageHeader* h) { h->fdtKeyId = 1; });
  ASSERT_TRUE(Write(L"abc", "x"));
  ASSERT_TRUE(Commit());
  raw = TempDir::Read(path);
  EXPECT_EQ(header().fdtOffset + 4u + 8 + 126, raw.size());
  CommitAndReopen();
  EXPECT_EQ("x", Read(L"abc"));
}

TEST_F(PackageDirectoryTest, RemovalKeepsChainsAndGivesBlocksBack) {
  Create(L"p.vfs", PlainTable);
  ASSERT_TRUE(Write(L"first", std::string(1000, 'f')));  // 2 units
  ASSERT_TRUE(Write(L"second", "s"));
  ASSERT_TRUE(Write(L"dir\\x", std::string(600, 'x')));  // 2 units
  ASSERT_TRUE(Write(L"dir\\sub\\y", "y"));               // 1 unit
  ASSERT_TRUE(Write(L"last", "l"));
  CommitAndReopen();
  // The first top-level entry goes: the next one heads the list and has no previous.
  ASSERT_TRUE(directory->FreeFdtEntry(package.get(), Entry(L"first"), 1));
  EXPECT_EQ(Entry(L"second"), package->root.topHead);
  EXPECT_EQ(nullptr, Entry(L"second")->previous);
  EXPECT_EQ(Entry(L"second"), package->root.entries.front().get());
  // A folder goes with all inside it; a file is not a folder, and the reverse.
  EXPECT_EQ(0, directory->FreeFdtEntry(package.get(), Entry(L"second"), 0));
  EXPECT_EQ(0, directory->FreeFdtEntry(package.get(), nullptr, 1));
  ASSERT_TRUE(directory->FreeFdtEntry(package.get(), Entry(L"dir"), 0));
  EXPECT_EQ(nullptr, Entry(L"dir\\sub\\y"));
  EXPECT_EQ((std::vector<std::wstring>{L"second", L"last"}), Tree());
  u32 units = header().freeUnits;
  CommitAndReopen();
  EXPECT_EQ(units + 2 + 2 + 1 + 1, header().freeUnits);  // and the replaced table's unit
  EXPECT_EQ("l", Read(L"last"));
  // The whole tree.
  ASSERT_TRUE(directory->FreeFdtEntry(package.get(), nullptr, 0));
  EXPECT_TRUE(package->root.entries.empty());
  CommitAndReopen();
  EXPECT_TRUE(package->root.entries.empty());
  ASSERT_TRUE(Write(L"again", "a"));
  CommitAndReopen();
  EXPECT_EQ("a", Read(L"again"));
}

TEST_F(PackageDirectoryTest, ManyFilesInOneFolder) {
  Create(L"p.vfs", PlainTable);
  const int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) ASSERT_NE(nullptr, Entry(L"big\\f" + std::to_wstring(i), true));
  for (int i = 0; i < kFiles; i += 2) ASSERT_TRUE(directory->FreeFdtEntry(package.get(), Entry(L"big\\f" + std::to_wstring(i)), 1));
  CommitAndReopen();
  EXPECT_EQ(size_t(kFiles / 2 + 1), package->root.entries.size());
  EXPECT_NE(nullptr, Entry(L"BIG\\F2999"));
  EXPECT_EQ(nullptr, Entry(L"big\\f2998"));
}

TEST_F(PackageDirectoryTest, HostileTablesFailToLoad) {
  // A plain table: count at T, then "a" (dir) at T+4, "b" (file, inside a) at T+65, "c" at T+126.
  Create(L"base.vfs", PlainTable);
  ASSERT_TRUE(Write(L"a\\b", "bb"));
  ASSERT_TRUE(Write(L"c", "cc"));
  ASSERT_TRUE(Commit());
  const u32 T = header().fdtOffset;
  const u32 a = T + 4, b = a + 61, c = b + 61;
  auto field = [](u32 record, u32 offset) { return record + 8 + 1 + offset; };  // one-letter names
  std::string good = TempDir::Read(path);
  Close();
  struct Row {
    const char* name;
    u32 at;
    u32 value;
  } rows[] = {
      {"negative count", T, 0x80000000u},
      {"count beyond the file", T, 1000000},
      {"name length near 4 GiB", a + 4, 0xFFFFFFF0u},
      {"name length past the table", b + 4, 200},
      {"missing tail tag", field(c, 48), 0},
      {"wrong head tag", b, kFreeTag},
      {"link below the table", field(b, 16), T},
      {"link to no record", field(a, 28), b + 1},
      {"next loops back", field(c, 20), a},
      {"child chain loops", field(b, 20), b},
      {"parent is a file", field(b, 16), c},
      {"a file with children", field(c, 28), b},
      {"name with a slash", a + 8, '/'},
      {"name with a zero byte", a + 8, 0},
      {"FDT offset in the header", 24, 100},
      {"FDT offset past the end", 24, T + 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::wstring name = dir.Write(L"bad.vfs", good);
    path = name;
    if (row.at == a + 8) {
      std::string raw = good;
      raw[a + 8] = static_cast<char>(row.value);
      dir.Write(L"bad.vfs", raw);
    } else {
      PatchU32(path, row.at, row.value);
    }
    EXPECT_FALSE(Open(kOpenReadOnly));
    EXPECT_TRUE(package->root.entries.empty());
    Close();
  }
  // The untouched table loads.
  path = dir.Write(L"bad.vfs", good);
  ASSERT_TRUE(Open(kOpenReadOnly));
  EXPECT_EQ("bb", Read(L"a\\b"));
}

TEST_F(PackageDirectoryTest, FirstRecordInsideAFolderStillLoads) {
  // Records in the order b, a, c with b inside a: a table no writer of ours makes, but whose
  // links form one tree; lookups start at the top level's head, and removing the whole tree
  // reaches every entry.
  Create(L"p.vfs", PlainTable);
  ASSERT_TRUE(Write(L"a\\b", "bb"));
  ASSERT_TRUE(Write(L"c", "cc"));
  // Move b to the front of the list; the save gives the links for that order.
  auto& entries = package->root.entries;
  entries.splice(entries.begin(), entries, Entry(L"a\\b")->self);
  CommitAndReopen();
  EXPECT_EQ(L"b", package->root.entries.front()->name);
  EXPECT_EQ("bb", Read(L"a\\b"));
  EXPECT_EQ("cc", Read(L"c"));
  ASSERT_TRUE(directory->FreeFdtEntry(package.get(), nullptr, 0));
  CommitAndReopen();
  EXPECT_TRUE(package->root.entries.empty());
}
