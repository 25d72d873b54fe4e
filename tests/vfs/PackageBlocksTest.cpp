// The block layer: chains, the free list, appends, and damaged block areas.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PackageKit.h"

using namespace Vorel;

namespace {
std::string Noise(size_t n, unsigned seed = 3) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 23);
  return s;
}

// The offsets of an entry's chain, read from the file.
std::vector<u32> ChainOf(const std::wstring& path, u32 first) {
  std::string raw = TempDir::Read(path);
  std::vector<u32> chain;
  for (u32 cur = first; cur != 0 && chain.size() < 64;) {
    chain.push_back(cur);
    FileBlockHeader b;
    memcpy(&b, raw.data() + cur, sizeof b);
    cur = b.next;
  }
  return chain;
}

void Patch(const std::wstring& path, u64 at, const void* bytes, size_t n) {
  std::string raw = TempDir::Read(path);
  if (raw.size() < at + n) raw.resize(static_cast<size_t>(at + n));
  raw.replace(static_cast<size_t>(at), n, static_cast<const char*>(bytes), n);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD done = 0;
  WriteFile(h, raw.data(), static_cast<DWORD>(raw.size()), &done, nullptr);
  CloseHandle(h);
}
void PatchU32(const std::wstring& path, u64 at, u32 value) { Patch(path, at, &value, sizeof value); }

class PackageBlocksTest : public PackageKit {};
}  // namespace

TEST_F(PackageBlocksTest, FirstAppendsTakeWholeUnitsFrom156) {
  struct Row {
    size_t size;
    u32 units, fdt;
  } rows[] = {{496, 1, 668}, {497, 2, 1180}, {1, 1, 668}, {1008, 2, 1180}, {1009, 3, 1692}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    Create(L"p" + std::to_wstring(row.size) + L".vfs", PlainTable);
    ASSERT_TRUE(Write(L"f.bin", Noise(row.size)));
    FdtEntry* f = Entry(L"f.bin");
    EXPECT_EQ(156u, f->fields.firstBlock);
    EXPECT_EQ(row.size, f->fields.storedSize);
    EXPECT_EQ(row.fdt, header().fdtOffset);
    CommitAndReopen();
    EXPECT_EQ(row.fdt, header().fdtOffset);
    EXPECT_EQ(row.fdt + 4 + 60 + 5, TempDir::Read(path).size());
    EXPECT_EQ(Noise(row.size), Read(L"f.bin"));
  }
}

TEST_F(PackageBlocksTest, ShrinkThenGrowReusesOwnChainThenFreeListThenAppends) {
  Create(L"p.vfs", PlainTable);
  ASSERT_TRUE(Write(L"f", Noise(5 * 512 - 16)));  // exactly five units
  ASSERT_TRUE(Write(L"g", Noise(10)));            // keeps f's blocks from being the last
  CommitAndReopen();
  const u32 table = header().fdtOffset;  // one unit of table, replaced at the next commit
  EXPECT_EQ(0u, header().freeUnits);

  // Shorter: the first block stays and keeps two units; three are split off.
  ASSERT_TRUE(Write(L"f", Noise(1000, 9)));
  EXPECT_EQ(156u, Entry(L"f")->fields.firstBlock);
  CommitAndReopen();
  EXPECT_EQ(3u + 1u, header().freeUnits);  // the split-off units and the replaced table's unit
  EXPECT_EQ((std::vector<u32>{156}), ChainOf(path, 156));
  EXPECT_EQ(Noise(1000, 9), Read(L"f"));

  // Longer: own chain (2 units), free list from the head (the old table, then the split-off
  // block), then one block appended behind the area.
  u32 areaEnd = header().fdtOffset;
  ASSERT_TRUE(Write(L"f", Noise(4000, 11)));
  EXPECT_EQ(0u, header().freeUnits);
  CommitAndReopen();
  std::vector<u32> chain = ChainOf(path, Entry(L"f")->fields.firstBlock);
  ASSERT_EQ(4u, chain.size());
  EXPECT_EQ(156u, chain[0]);
  EXPECT_EQ(table, chain[1]);
  EXPECT_EQ(156u + 2 * 512, chain[2]);
  EXPECT_LE(areaEnd, chain[3]);
  EXPECT_EQ(Noise(4000, 11), Read(L"f"));
  EXPECT_EQ(Noise(10), Read(L"g"));
}

TEST_F(PackageBlocksTest, RewriteToEmptyKeepsOneUnitAndFreesTheRest) {
  Create(L"p.vfs", PlainTable);
  ASSERT_TRUE(Write(L"f", Noise(3000)));  // 6 units
  CommitAndReopen();
  ASSERT_TRUE(Write(L"f", ""));
  EXPECT_EQ(156u, Entry(L"f")->fields.firstBlock);
  EXPECT_EQ(0u, Entry(L"f")->fields.storedSize);
  CommitAndReopen();
  EXPECT_EQ(5u + 1u, header().freeUnits);
  EXPECT_EQ("", Read(L"f"));
}

TEST_F(PackageBlocksTest, FreeUnitsZeroLeavesTheListAlone) {
  Create(L"p.vfs", PlainTable);
  ASSERT_TRUE(Write(L"a", Noise(100)));
  CommitAndReopen();
  // A head that names a's own block: consulted, it would be overwritten.
  package->root.header.firstFree = 156;
  package->root.header.freeUnits = 0;
  ASSERT_TRUE(Write(L"b", Noise(100, 5)));
  EXPECT_NE(156u, Entry(L"b")->fields.firstBlock);
  EXPECT_EQ(Noise(100), Read(L"a"));
}

TEST_F(PackageBlocksTest, ReadOnlyPackageRefusesWrites) {
  Create(L"p.vfs", PlainTable);
  ASSERT_TRUE(Write(L"a", Noise(100)));
  CommitAndReopen();
  Close();
  std::string before = TempDir::Read(path);
  ASSERT_TRUE(Open(kOpenReadOnly));
  EXPECT_FALSE(Write(L"a", Noise(50)));
  EXPECT_NE(std::wstring::npos, host.LogText().find(L"[vfs][VFileSys] root couldn't write"));
  EXPECT_EQ(Noise(100), Read(L"a"));
  Close();
  EXPECT_EQ(before, TempDir::Read(path));
}

TEST_F(PackageBlocksTest, EmptyFilesAreStoredAndReadBack) {
  for (u8 dataFilter : {kDataFilterNone, kDataFilterZlib, kDataFilterLzma}) {
    SCOPED_TRACE(int(dataFilter));
    static u8 chosen;
    chosen = dataFilter;
    Create(L"e" + std::to_wstring(dataFilter) + L".vfs", [](PackageHeader* h) { h->dataFilter = chosen; });
    ASSERT_TRUE(Write(L"empty", ""));
    // Without a filter nothing is stored and no block exists; the table still gets written.
    CommitAndReopen();
    EXPECT_NE(0u, header().fdtOffset);
    EXPECT_EQ(1u, package->root.entries.size());
    EXPECT_EQ("", Read(L"empty"));
  }
}

TEST_F(PackageBlocksTest, FiltersStoreWhatTheyMake) {
  struct Row {
    const char* name;
    void (*adjust)(PackageHeader*);
    bool filtered;
  } rows[] = {{"zlib", nullptr, true},
              {"lzma by byte", [](PackageHeader* h) { h->dataFilter = kDataFilterLzma; }, true},
              {"lzma by info B", [](PackageHeader* h) { h->infoB = kInfoBSelectsLzma; }, true},
              {"none", NoDataFilter, false}};
  std::string text(20000, 'a');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Create(std::wstring(L"f-") + std::to_wstring(&row - rows) + L".vfs", row.adjust);
    ASSERT_TRUE(Write(L"t.txt", text));
    FdtEntry* e = Entry(L"t.txt");
    EXPECT_EQ(text.size(), e->fields.fileSize);
    if (row.filtered) {
      EXPECT_LT(e->fields.storedSize, 1000u);
    } else {
      EXPECT_EQ(text.size(), e->fields.storedSize);
    }
    CommitAndReopen();
    EXPECT_EQ(text, Read(L"t.txt"));
  }
}

TEST_F(PackageBlocksTest, DamagedChainsAreRefusedQuickly) {
  // Each row damages the one block of "b" (at 668; "a" lies at 156) in the file itself.
  struct Row {
    const char* name;
    u32 at;
    u32 value;
    bool readable;
  } rows[] = {
      {"free tag", 0, kFreeTag, false},
      {"other tag", 0, 0x12345678, false},
      {"zero units", 4, 0, false},
      {"past the area", 4, 1000, false},
      {"linked to itself", 8, 668, false},
      {"linked into the header", 8, 100, false},
      {"more data than the block holds", 12, 600, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Create(std::wstring(L"d-") + std::to_wstring(&row - rows) + L".vfs", PlainTable);
    ASSERT_TRUE(Write(L"a", Noise(100)));
    ASSERT_TRUE(Write(L"b", Noise(100, 7)));
    ASSERT_EQ(668u, Entry(L"b")->fields.firstBlock);
    ASSERT_TRUE(Commit());
    Close();
    PatchU32(path, 668 + row.at, row.value);
    ASSERT_TRUE(Open(kOpenReadOnly));
    EXPECT_EQ(row.readable ? Noise(100, 7) : "<unreadable>", Read(L"b"));
    EXPECT_EQ(Noise(100), Read(L"a"));  // the rest of the package stays usable
    Close();
    // Writing into a package with a damaged chain is refused at open.
    EXPECT_FALSE(Open());
  }
}

TEST_F(PackageBlocksTest, ZeroDataBlockLinkedToItselfEnds) {
  Create(L"p.vfs", PlainTable);
  ASSERT_TRUE(Write(L"a", ""));
  ASSERT_TRUE(Write(L"b", Noise(10)));
  ASSERT_TRUE(Write(L"a", Noise(10)));
  ASSERT_TRUE(Write(L"a", ""));  // one unit, no data, at 156 + ... (its own block)
  u32 first = Entry(L"a")->fields.firstBlock;
  ASSERT_NE(0u, first);
  ASSERT_TRUE(Commit());
  Close();
  PatchU32(path, first + 8, first);
  // Stored size 0 with a looping chain: the walk still ends.
  ASSERT_TRUE(Open(kOpenReadOnly));
  EXPECT_EQ("<unreadable>", Read(L"a"));
}

TEST_F(PackageBlocksTest, SharedChainsAndBadFreeListsAtOpen) {
  Create(L"p.vfs", PlainTable);
  ASSERT_TRUE(Write(L"a", Noise(100)));
  ASSERT_TRUE(Write(L"b", Noise(100, 7)));
  ASSERT_TRUE(Write(L"c", Noise(3000, 8)));
  ASSERT_TRUE(Commit());
  std::string good = TempDir::Read(path);
  u32 bRecord = header().fdtOffset + 4 + 61;
  Close();
  // b's record names a's block: both read, but nothing may write into the package.
  PatchU32(path, bRecord + 8 + 1 + 12, 156);
  ASSERT_TRUE(Open(kOpenReadOnly));
  Close();
  EXPECT_FALSE(Open());
  Close();

  // A free list that loops: dropped at open (it leaks), and writes append instead.
  Patch(path, 0, good.data(), good.size());
  ASSERT_TRUE(Open());
  ASSERT_TRUE(directory->FreeFdtEntry(package.get(), Entry(L"c"), 1));
  CommitAndReopen();
  u32 freed = header().firstFree;
  ASSERT_NE(0u, freed);
  u32 freeUnits = header().freeUnits;
  Close();
  PatchU32(path, freed + 8, freed);  // the head names itself
  PatchU32(path, 16, freeUnits + 50);
  ASSERT_TRUE(Open());
  EXPECT_EQ(0u, header().freeUnits);
  ASSERT_TRUE(Write(L"d", Noise(200)));
  ASSERT_TRUE(Commit());
  PackageCheck check = CheckPackage(path);
  EXPECT_TRUE(check.ok()) << check.Text();
  EXPECT_GT(check.leakedUnits, 0u);
  EXPECT_EQ(Noise(200), Read(L"d"));
}

TEST_F(PackageBlocksTest, LayoutsThatRefuseWrites) {
  struct Row {
    const char* name;
    void (*adjust)(PackageHeader*);
  } rows[] = {{"unit 0", [](PackageHeader* h) { h->unitSize = 0; }},
              {"unit 8", [](PackageHeader* h) { h->unitSize = 8; }}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Create(std::wstring(L"u-") + std::to_wstring(&row - rows) + L".vfs", row.adjust);
    EXPECT_FALSE(Write(L"a", Noise(10)));
    EXPECT_EQ(0u, header().fdtOffset);
  }
  // A table off a unit boundary: the package reads but takes no data.
  Create(L"off.vfs", PlainTable);
  ASSERT_TRUE(Write(L"a", Noise(10)));
  ASSERT_TRUE(Commit());
  Close();
  std::string raw = TempDir::Read(path);
  Patch(path, 700, raw.data() + 668, raw.size() - 668);
  PatchU32(path, 24, 700);
  ASSERT_TRUE(Open());
  EXPECT_EQ(Noise(10), Read(L"a"));
  EXPECT_FALSE(Write(L"b", Noise(10)));
}

TEST_F(PackageBlocksTest, CrashBeforeOrDuringACommitLeavesAWholePackage) {
  // The session deletes b and adds d and e (appended); a crash stops it before the commit or at
  // any transfer of the commit. What is on disk is then the old package or the new one.
  for (long stopAt = 0; stopAt <= 8; ++stopAt) {
    SCOPED_TRACE(stopAt);
    Create(L"c" + std::to_wstring(stopAt) + L".vfs");
    ASSERT_TRUE(Write(L"a", Noise(700)));
    ASSERT_TRUE(Write(L"b", Noise(1200, 5)));
    CommitAndReopen();
    ASSERT_TRUE(directory->FreeFdtEntry(package.get(), Entry(L"b"), 1));
    ASSERT_TRUE(Write(L"d", Noise(3000, 6)));
    ASSERT_TRUE(Write(L"dir\\e", Noise(10, 7)));
    bool committed = false;
    if (stopAt > 0) {
      file->FailFrom(stopAt);
      committed = Commit();
      file->FailFrom(0);
    }
    Close();  // the crash: nothing more is written
    PackageCheck check = CheckPackage(path);
    EXPECT_TRUE(check.ok()) << check.Text();
    ASSERT_TRUE(Open());
    EXPECT_EQ(Noise(700), Read(L"a"));
    bool isNew = Entry(L"d") != nullptr;
    EXPECT_EQ(isNew, Entry(L"b") == nullptr);
    if (committed) EXPECT_TRUE(isNew);
    if (isNew) {
      EXPECT_EQ(Noise(3000, 6), Read(L"d"));
      EXPECT_EQ(Noise(10, 7), Read(L"dir\\e"));
    } else {
      EXPECT_EQ(0u, check.leakedUnits);
      EXPECT_EQ(Noise(1200, 5), Read(L"b"));
    }
  }
}

TEST_F(PackageBlocksTest, AWriteFailsExactlyWhenOneOfItsTransfersFails) {
  // A small new file is one transfer; a rewrite reads its chain first and taking a free block its
  // record (the free list holds b's block and the first table's). A failure armed past a write's
  // last transfer leaves it whole.
  struct Row {
    const char* name;
    bool freeB;  // b's block heads the free list
    const wchar_t* target;
    size_t size;
    long transfers;
  } rows[] = {
      {"new file, appended", false, L"n", 10, 1},
      {"new file into a free block", true, L"n", 10, 2},
      {"rewrite in its own block", true, L"a", 20, 2},
      {"rewrite spilling into the free blocks and an append", true, L"a", 4000, 7},
  };
  for (const Row& row : rows) {
    for (long failAt = 1; failAt <= row.transfers + 2; ++failAt) {
      SCOPED_TRACE(std::string(row.name) + ", failing from transfer " + std::to_string(failAt));
      Create(L"t" + std::to_wstring(&row - rows) + L"-" + std::to_wstring(failAt) + L".vfs", NoDataFilter);
      ASSERT_TRUE(Write(L"a", Noise(400)));
      ASSERT_TRUE(Write(L"b", Noise(400, 4)));
      CommitAndReopen();
      if (row.freeB) {
        ASSERT_TRUE(directory->FreeFdtEntry(package.get(), Entry(L"b"), 1));
        CommitAndReopen();
      }
      file->FailFrom(failAt);
      bool written = Write(row.target, Noise(row.size, 9));
      file->FailFrom(0);
      EXPECT_EQ(failAt > row.transfers, written);
      if (!written && wcscmp(row.target, L"n") == 0) {
        ASSERT_TRUE(directory->FreeFdtEntry(package.get(), Entry(L"n"), 1));
      }
      ASSERT_TRUE(Commit());
      PackageCheck check = CheckPackage(path);
      EXPECT_TRUE(check.ok()) << check.Text();
      Close();
      ASSERT_TRUE(Open());
      if (written) EXPECT_EQ(Noise(row.size, 9), Read(row.target));
      if (wcscmp(row.target, L"a") != 0) EXPECT_EQ(Noise(400), Read(L"a"));
    }
  }
}
