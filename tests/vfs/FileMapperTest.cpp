// The file mapper: path -> (root, value).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/HostLibrary.h"
#include "vorel/IFileMapper.h"

using namespace Vorel;

namespace {
class FileMapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.Load());
    ForwardFactoryToThisProgram();
    mapper = CreateFileMapper();
    ASSERT_NE(nullptr, mapper);
  }
  void TearDown() override {
    // A failed assertion in SetUp can leave the pointer null, and TearDown still runs then.
    if (mapper) mapper->Release();
  }
  HostLibrary host;
  IFileMapper* mapper = nullptr;
};
}  // namespace

TEST_F(FileMapperTest, MapsReplacesAndLogs) {
  EXPECT_EQ(1, mapper->MapFile(L"data\\a.txt", 3, 7));
  u32 value = 0;
  EXPECT_EQ(3u, mapper->GetMap(L"data\\a.txt", &value));
  EXPECT_EQ(7u, value);
  // Mapping a path again replaces both numbers, 3 and 7 by 9 and 11. The value pointer may be null
  // when just the root is wanted.
  EXPECT_EQ(1, mapper->MapFile(L"data\\a.txt", 9, 11));
  EXPECT_EQ(9u, mapper->GetMap(L"data\\a.txt", &value));
  EXPECT_EQ(11u, value);
  EXPECT_EQ(9u, mapper->GetMap(L"data\\a.txt", nullptr));
  std::wstring log = host.LogText();
  EXPECT_NE(std::wstring::npos, log.find(L" 800 [P"));
  EXPECT_NE(std::wstring::npos, log.find(L"[vfs][FileMapper] Map File \"data\\a.txt\" 3\n"));
  EXPECT_NE(std::wstring::npos, log.find(L"[vfs][FileMapper] Map File \"data\\a.txt\" 9\n"));
}

TEST_F(FileMapperTest, UnmappedPathLeavesValueAlone) {
  // 0x55 is a marker: looking up an unknown path returns 0xFFFFFFFF and must leave the caller's
  // variable unwritten.
  u32 value = 0x55;
  EXPECT_EQ(0xFFFFFFFFu, mapper->GetMap(L"nothing", &value));
  EXPECT_EQ(0x55u, value);
  EXPECT_EQ(0xFFFFFFFFu, mapper->GetMap(nullptr, &value));
  EXPECT_EQ(0, mapper->MapFile(nullptr, 1, 1));
}

TEST_F(FileMapperTest, KeysCompareExactly) {
  // The mapper does no folding or trimming of its own. Two spellings that differ in case hold
  // roots 1 and 2 side by side, and a trailing blank makes a third key, which is unknown.
  mapper->MapFile(L"Dir\\File", 1, 0);
  mapper->MapFile(L"dir\\file", 2, 0);
  EXPECT_EQ(1u, mapper->GetMap(L"Dir\\File", nullptr));
  EXPECT_EQ(2u, mapper->GetMap(L"dir\\file", nullptr));
  EXPECT_EQ(0xFFFFFFFFu, mapper->GetMap(L"dir\\file ", nullptr));
}

TEST_F(FileMapperTest, ClearForgetsEverything) {
  mapper->MapFile(L"a", 1, 0);
  mapper->MapFile(L"b", 2, 0);
  mapper->Clear();
  EXPECT_EQ(0xFFFFFFFFu, mapper->GetMap(L"a", nullptr));
  EXPECT_EQ(nullptr, mapper->GetNextMappedPath());
}

TEST_F(FileMapperTest, EnumerationVisitsEachPathOnceThenStartsOver) {
  const wchar_t* paths[] = {L"a", L"b\\c", L"d"};
  for (const wchar_t* p : paths) mapper->MapFile(p, 0, 0);
  // A null return ends a round and rewinds, so the second pass must see the same three paths. The
  // insert fails on a path reported twice within one round.
  for (int round = 0; round < 2; ++round) {
    std::set<std::wstring> seen;
    while (const wchar_t* p = mapper->GetNextMappedPath()) EXPECT_TRUE(seen.insert(p).second);
    EXPECT_EQ((std::set<std::wstring>{L"a", L"b\\c", L"d"}), seen);
  }
}

TEST_F(FileMapperTest, EnumerationSurvivesChangesMadeDuringIt) {
  mapper->MapFile(L"a", 0, 0);
  mapper->MapFile(L"b", 0, 0);
  const wchar_t* first = mapper->GetNextMappedPath();
  ASSERT_NE(nullptr, first);
  mapper->Clear();
  // The round was fixed at two paths when it began: after Clear and 100 new mappings it still
  // yields one more path and then null.
  for (int i = 0; i < 100; ++i) mapper->MapFile((L"x" + std::to_wstring(i)).c_str(), 0, 0);
  ASSERT_NE(nullptr, mapper->GetNextMappedPath());
  EXPECT_EQ(nullptr, mapper->GetNextMappedPath());
}
