// The version reader (946): name splitting, batches that skip current entries and keep their
// place, malformed entries, and a file replaced while it was open.
#include <gtest/gtest.h>

#include "VersionTestSupport.h"
#include "support/HostLibrary.h"
#include "support/Scenario.h"
#include "update/VersionReader.h"
#include "vorel/IVersionReader.h"

using namespace Vorel;
using namespace versiontest;

TEST(VersionKey, SplitsAtAtSignsIntoExactlyTwoPieces) {
  struct Row {
    const wchar_t* name;
    bool ok;
    const wchar_t *type, *file;
  } rows[] = {
      {L"game@data\\a.bin", true, L"game", L"data\\a.bin"},
      {L"game@@a.bin", true, L"game", L"a.bin"},
      {L"game@a.bin@rest", true, L"game", L"a.bin"},
      {L"@a.bin", false, L"", L""},
      {L"game@", false, L"", L""},
      {L"game", false, L"", L""},
      {L"", false, L"", L""},
  };
  for (const Row& row : rows) {
    std::wstring type, file;
    SCOPED_TRACE(testing::Message() << row.name);
    ASSERT_EQ(SplitVersionKey(row.name, &type, &file), row.ok);
    // The outputs are compared only on success; after a failure their content is left open.
    if (row.ok) EXPECT_TRUE(type == row.type && file == row.file);
  }
  // 5 + 260 = 265 characters, refused although the name splits properly.
  std::wstring tooLong = L"game@" + std::wstring(260, L'x'), type, file;
  EXPECT_FALSE(SplitVersionKey(tooLong.c_str(), &type, &file));
  EXPECT_FALSE(SplitVersionKey(nullptr, &type, &file));
}

namespace {

// Holds the library and one reader made from it; r stays null when loading fails, and it is
// released before host is destroyed.
struct Reader {
  HostLibrary host;
  IVersionReader* r = nullptr;
  Reader() {
    if (host.Load()) r = host.Create<IVersionReader>(IVersionReader::DefaultComponentID);
  }
  ~Reader() {
    if (r != nullptr) r->Release(0);
  }
};

// Joins the file names of a batch with commas, in the order handed out, so that one string
// comparison checks count, order and content.
std::string Names(const VersionFileList& list) {
  std::string out;
  for (i32 i = 0; i < list.Count; ++i) out += (i ? "," : "") + Narrow(list.FileName[i]);
  return out;
}

}  // namespace

// Five entries, the 2nd and 4th current, in batches of 2.
TEST_SCENARIO(version_reader_batches) {
  WriteVersionFile(kUpdate, {{"game@1", "1"}, {"game@2", "2"}, {"game@3", "3"}, {"game@4", "4"}, {"game@5", "5"}});
  // Entry 5 is installed at 4 but offered at 5, so it must be handed out although the local file
  // lists it.
  WriteVersionFile(kLocal, {{"game@2", "2"}, {"game@4", "4"}, {"game@5", "4"}});
  Reader run;
  VersionFileList list;
  CHILD_CHECK(run.r->Read(&list, 2) == 0, "nothing before Open");
  CHILD_CHECK(run.r->Open(HostPath(kUpdate).c_str()) == 1, "opened");
  CHILD_CHECK(run.r->IsEnd() == 0, "entries follow");
  // The batch size counts entries handed out, not entries looked at: 2 is current and passed over,
  // so the place is now behind 3.
  CHILD_CHECK(run.r->Read(&list, 2) == 1 && Names(list) == "1,3", Names(list));
  CHILD_CHECK(wcscmp(list.DownloadType[1], L"game") == 0 && list.Priority[0] == 0, "type split off, priority left 0");
  CHILD_CHECK(run.r->IsEnd() == 0, "IsEnd keeps the place");
  // ReadList goes on from where Read stopped. It passes over 4 and returns 5; a batch that is only
  // partly filled still gives 1.
  CHILD_CHECK(run.r->ReadList(&list, 2) == 1 && Names(list) == "5", Names(list));
  // An empty batch gives 0 and also sets Count to 0, so nothing of the batch before is left in the
  // list.
  CHILD_CHECK(run.r->ReadList(&list, 2) == 0 && list.Count == 0 && run.r->IsEnd() == 1, "then nothing, at the end");
  CHILD_CHECK(run.r->Open(HostPath(kUpdate).c_str()) == 1 && run.r->Read(&list, 20) == 1 && Names(list) == "1,3,5",
              "Open again starts again");
  // IsEnd is 0 on a closed reader, just as when entries follow, so a loop must also heed the
  // result of Read.
  CHILD_CHECK(run.r->Close() == 1 && run.r->IsEnd() == 0 && run.r->Read(&list, 2) == 0, "closed");
  return ChildFinish();
}

TEST(VersionReader, HandsOutNonCurrentEntriesInBatchesAndKeepsItsPlace) { ExpectScenarioPasses("version_reader_batches"); }

// A malformed name is passed over, and so is a name of 260 characters or more (refused, not cut),
// wherever it stands: the entries around it are handed out. A file replaced while open is not
// overwritten by Close.
TEST_SCENARIO(version_reader_faults) {
  std::string longName = "game@" + std::string(300, 'x');
  // No local file is written here, so nothing is current and entries are left out only because of
  // their names.
  WriteVersionFile(kUpdate, {{"game@1", "1"}, {"bad", "1"}, {"game@2", "1"}, {longName, "1"}, {"game@3", "1"},
                             {"@", "1"}});
  Reader run;
  VersionFileList list;
  CHILD_CHECK(run.r->Open(HostPath(kUpdate).c_str()) == 1, "opened");
  CHILD_CHECK(run.r->Read(&list, 2) == 1 && Names(list) == "1,2", "the malformed entry passed over: " + Names(list));
  CHILD_CHECK(run.r->ReadList(&list, 2) == 1 && Names(list) == "3", "never a cut name: " + Names(list));
  // Only "@" is left after 3. It cannot be split, so the read comes back empty instead of failing
  // on it.
  CHILD_CHECK(run.r->ReadList(&list, 2) == 0 && list.Count == 0 && run.r->IsEnd() == 1, "a malformed last entry ends it");

  std::string replaced = "<?xml version=\"1.0\"?>\n<filelist>\n  <file name=\"game@new\" version=\"2\"/>\n</filelist>\n";
  // The reader still has the earlier content open, so a Close that saved it would bring back the
  // old entries.
  WriteText(kUpdate, replaced);
  CHILD_CHECK(run.r->Close() == 1 && ReadText(kUpdate) == replaced, "a file replaced while open stays as it was");

  CHILD_CHECK(run.r->Open(HostPath(L"config\\missing.xml").c_str()) == 0, "a missing file");
  WriteText(L"config\\damaged.xml", "<filelist><file name=");
  // The text breaks off inside a tag and cannot be parsed, while the next file is well-formed and
  // fails only for want of a filelist.
  CHILD_CHECK(run.r->Open(HostPath(L"config\\damaged.xml").c_str()) == 0, "a damaged file");
  WriteText(L"config\\other.xml", "<other/>");
  CHILD_CHECK(run.r->Open(HostPath(L"config\\other.xml").c_str()) == 0, "no filelist");
  std::wstring tooLong(300, L'p');
  // 300 characters exceed the Windows limit of 260 for an ordinary path; both calls return 0 and
  // leave nothing open.
  CHILD_CHECK(run.r->Open(tooLong.c_str()) == 0 && run.r->Open(nullptr) == 0, "path too long or null");
  return ChildFinish();
}

TEST(VersionReader, PassesOverMalformedNamesAndLeavesAReplacedFile) { ExpectScenarioPasses("version_reader_faults"); }
