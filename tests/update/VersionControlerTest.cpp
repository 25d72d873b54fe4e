// The version controller (138) as a host drives it through DruBase.dll, in children whose host
// folder holds the version files: the comparison table, what it writes, names too long to
// record, damaged and read-only local files, and an update file that changes under it.
#include <gtest/gtest.h>

#include "VersionTestSupport.h"
#include "support/HostLibrary.h"
#include "support/Scenario.h"
#include "support/Slots.h"
#include "vorel/IResourceChecker.h"
#include "vorel/IVersionControler.h"

using namespace Vorel;
using namespace versiontest;

namespace {

// Holds the library and one controller made from it; c stays null when loading fails. The
// destructor body runs before the members are destroyed, so the controller is released while host
// still exists.
struct Controller {
  HostLibrary host;
  IVersionControler* c = nullptr;
  Controller() {
    if (host.Load()) c = host.Create<IVersionControler>(IVersionControler::DefaultComponentID);
  }
  ~Controller() {
    if (c != nullptr) c->Release(0);
  }
};

}  // namespace

// A host built against these interfaces calls methods by their position, so adding or moving one
// shifts those behind it. Checking the first and last slot catches a changed count: 8 to 17 leaves
// the controller exactly ten.
TEST(VersionInterfaces, SlotsLieAsAHostSeesThem) {
  struct Row {
    const char* name;
    unsigned slot, expected;
  } rows[] = {
      {"controller first", SlotOf(&IVersionControler::IsUpdateVersionFileExist), 8},
      {"controller last", SlotOf(&IVersionControler::Reserved17), 17},
      {"reader first", SlotOf(&IVersionReader::Open), 8},
      {"reader last", SlotOf(&IVersionReader::Close), 12},
      {"center first", SlotOf(&IVersionCenter::SetEngineParam), 8},
      {"center current", SlotOf(&IVersionCenter::IsFileVersionCurrent), 21},
      {"center last", SlotOf(&IVersionCenter::SetRetryParam), 23},
      {"storage stop", SlotOf(&IResourceStorage::Stop), 10},
      {"storage last", SlotOf(&IResourceStorage::SetRetryParam), 23},
      {"checker first", SlotOf(&IResourceChecker::Check), 8},
      {"checker last", SlotOf(&IResourceChecker::Cancel), 9},
      {"center event progress", SlotOf(&IVersionCenterEvent::OnProgressChanged), 3},
      {"storage event fail", SlotOf(&IResourceStorageEvent::OnGetResourceFail), 2},
      {"checker event fail", SlotOf(&IResourceCheckerEvent::OnCheckFail), 2},
  };
  for (const Row& row : rows) EXPECT_EQ(row.slot, row.expected) << row.name;
}

// Installed and offered versions of one entry name, each a row with its own files.
TEST_SCENARIO(version_compare_table) {
  // updateFile tells a missing update file from one that is there but lists nothing. The last
  // three fields are the results of IsFileVersionCurrent, GetLocalFileVersion and
  // GetUpdateFileVersion.
  struct Row {
    const char* name;
    std::vector<Entry> local, update;
    bool updateFile;
    const wchar_t *type, *file;
    i32 current, installed, offered;
  };
  // An entry that is not installed, or has no version, reads as -1, and one that is not offered
  // reads as 0. Current means installed at the offered version, or not offered at all: "local
  // only" has 7 against 0 and is still current. That holds only while an update file exists, so
  // "no update file" gives 0 for the same numbers. Text that is no number counts as 0. The
  // non-ASCII literals are split after the accented letter because a hex escape would otherwise
  // take in the E that follows.
  const std::vector<Row> rows = {
      {"7 and 7", {{"game@a.bin", "7"}}, {{"game@a.bin", "7"}}, true, L"game", L"a.bin", 1, 7, 7},
      {"7 and 8", {{"game@a.bin", "7"}}, {{"game@a.bin", "8"}}, true, L"game", L"a.bin", 0, 7, 8},
      {"local only", {{"game@a.bin", "7"}}, {{"game@b.bin", "1"}}, true, L"game", L"a.bin", 1, 7, 0},
      {"update only", {}, {{"game@a.bin", "7"}}, true, L"game", L"a.bin", 0, -1, 7},
      {"case", {{"GAME@Data\\A.BIN", "3"}}, {{"game@data\\a.bin", "3"}}, true, L"Game", L"data\\A.bin", 1, 3, 3},
      {"blanks", {{"game@a.bin", " 12 "}}, {{"game@a.bin", "12"}}, true, L"game", L"a.bin", 1, 12, 12},
      {"letters", {{"game@a.bin", "abc"}}, {{"game@a.bin", "0"}}, true, L"game", L"a.bin", 1, 0, 0},
      {"no version", {{"game@a.bin", nullptr}}, {{"game@a.bin", "5"}}, true, L"game", L"a.bin", 0, -1, 5},
      {"no update file", {{"game@a.bin", "7"}}, {}, false, L"game", L"a.bin", 0, 7, 0},
      {"non-ASCII", {{"game@donn\xc3\xa9" "es\\\xe5\x9c\xb0.bin", "2"}}, {{"game@DONN\xc3\x89" "ES\\\xe5\x9c\xb0.bin", "2"}}, true,
       L"game", L"donn\u00e9es\\\u5730.bin", 1, 2, 2},
      {"first of two", {{"game@a.bin", "4"}, {"game@a.bin", "9"}}, {{"game@a.bin", "4"}}, true, L"game", L"a.bin", 1, 4, 4},
  };
  for (const Row& row : rows) {
    WriteVersionFile(kLocal, row.local);
    // The row before may have left an update file, which would spoil a row that needs none.
    DeleteFileW(HostPath(kUpdate).c_str());
    if (row.updateFile) WriteVersionFile(kUpdate, row.update);
    // A new controller for each row keeps anything read for an earlier row out of the result.
    Controller run;
    CHILD_CHECK(run.c != nullptr, row.name);
    // Stops here because the calls below would go through a null pointer.
    if (run.c == nullptr) break;
    CHILD_CHECK(run.c->IsFileVersionCurrent(row.type, row.file) == row.current, row.name);
    CHILD_CHECK(run.c->GetLocalFileVersion(row.type, row.file) == row.installed, row.name);
    CHILD_CHECK(run.c->GetUpdateFileVersion(row.type, row.file) == row.offered, row.name);
  }
  Controller run;
  // Null names give the same answers as unknown ones: not current, -1 installed, 0 offered.
  // Version 0 is valid and -1 is not, so an entry recorded with 0 counts as installed.
  CHILD_CHECK(run.c->IsFileVersionCurrent(nullptr, L"a.bin") == 0 && run.c->GetLocalFileVersion(L"game", nullptr) == -1 &&
                  run.c->GetUpdateFileVersion(nullptr, nullptr) == 0 && run.c->IsValidVersion(-1) == 0 &&
                  run.c->IsValidVersion(0) == 1,
              "null names and validity");
  return ChildFinish();
}

// The string has to match the name given to TEST_SCENARIO above, since the scenario is looked up
// by it.
TEST(VersionControler, ComparesInstalledAndOfferedVersionsByEntryName) { ExpectScenarioPasses("version_compare_table"); }

// The local file is made on first use, written in place, and never cut or grown by names that
// do not fit.
TEST_SCENARIO(version_controller_writes) {
  WriteVersionFile(kUpdate, {{"game@a.bin", "5"}, {"game@b.bin", "6"}});
  Controller run;
  // Must come before the first query, because GetLocalFileVersion below already creates the file.
  // Loading the library and creating the controller do not.
  CHILD_CHECK(!Exists(kLocal), "no local file before the first call");
  CHILD_CHECK(run.c->GetLocalFileVersion(L"game", L"a.bin") == -1, "nothing installed");
  std::string made = ReadText(kLocal);
  CHILD_CHECK(made.find("xml version=\"1.0\"") != std::string::npos && made.find("filelist") != std::string::npos,
              "made with the declaration and an empty filelist: " + made);

  // -1 stands for "not installed" and is never stored; the whole text is compared, so even a
  // rewrite with other spacing would show.
  run.c->SetLocalFileVersion(L"game", L"a.bin", -1);
  CHILD_CHECK(ReadText(kLocal) == made, "version -1 changes nothing");
  run.c->SetLocalFileVersion(L"game", L"a.bin", 3);
  run.c->SetLocalFileVersion(L"GAME", L"A.bin", 4);
  std::string once = ReadText(kLocal);
  CHILD_CHECK(Occurrences(once, "<file ") == 1 && run.c->GetLocalFileVersion(L"game", L"a.bin") == 4,
              "an existing entry is replaced in place: " + once);
  // Sync copies the offered version into the local file. For unlisted.bin the offered version is
  // 0, and that is a valid version, so an entry is written instead of being skipped as -1 would
  // be.
  run.c->SyncLocalFileVersion(L"game", L"b.bin");
  run.c->SyncLocalFileVersion(L"game", L"unlisted.bin");
  CHILD_CHECK(run.c->GetLocalFileVersion(L"game", L"b.bin") == 6, "synced from the update file");
  CHILD_CHECK(run.c->GetLocalFileVersion(L"game", L"unlisted.bin") == 0, "an entry not offered is written with 0");
  // The result says whether the entry is absent afterwards, not whether one was removed; only
  // unusable names give 0.
  CHILD_CHECK(run.c->DeleteLocalFileVersion(L"game", L"nosuch") == 1, "deleting what is not listed succeeds");
  CHILD_CHECK(run.c->DeleteLocalFileVersion(L"game", L"b.bin") == 1 && run.c->GetLocalFileVersion(L"game", L"b.bin") == -1,
              "a listed entry goes");
  CHILD_CHECK(run.c->DeleteLocalFileVersion(nullptr, L"b.bin") == 0, "null name");

  // 259 characters in all is the longest name that is read back whole.
  std::wstring longest = std::wstring(200, L't'), file258 = std::wstring(58, L'f');
  // The entry name is type, '@' and file: 200 + 1 + 58 = 259 characters, which with the
  // terminating null fill 260.
  run.c->SetLocalFileVersion(longest.c_str(), file258.c_str(), 9);
  CHILD_CHECK(run.c->GetLocalFileVersion(longest.c_str(), file258.c_str()) == 9, "259 characters are kept");
  std::string before = ReadText(kLocal);
  std::wstring file259 = file258 + L"g";
  // A name that was cut when stored would not be found again, so each call would add another
  // entry. Repeating the call makes such growth visible in the comparison below.
  for (int i = 0; i < 3; ++i) run.c->SetLocalFileVersion(longest.c_str(), file259.c_str(), 9);
  CHILD_CHECK(ReadText(kLocal) == before, "260 characters are refused, never cut, and the file does not grow");
  CHILD_CHECK(run.c->GetLocalFileVersion(longest.c_str(), file259.c_str()) == -1, "and never listed");
  return ChildFinish();
}

TEST(VersionControler, MakesAndWritesTheLocalFileAndRefusesNamesTooLong) { ExpectScenarioPasses("version_controller_writes"); }

// A local file without "filelist" is started afresh; a read-only one is left whole; an update
// file written after the first read is seen.
TEST_SCENARIO(version_controller_damage) {
  WriteVersionFile(kUpdate, {{"game@a.bin", "5"}});
  // Name and version equal what the update file offers, so only the entry's place outside filelist
  // can make it not current.
  WriteText(kLocal, "<?xml version=\"1.0\"?>\n<other><file name=\"game@a.bin\" version=\"5\"/></other>\n");
  Controller run;
  CHILD_CHECK(run.c->IsFileVersionCurrent(L"game", L"a.bin") == 0, "an entry outside filelist is not read");
  // Writing replaces the document that lacks a filelist with a new one, and the entry goes in with
  // the offered version 5.
  run.c->SyncLocalFileVersion(L"game", L"a.bin");
  CHILD_CHECK(run.c->IsFileVersionCurrent(L"game", L"a.bin") == 1, "the repaired file lists it: " + ReadText(kLocal));
  CHILD_CHECK(ReadText(kLocal).find("<filelist") != std::string::npos, "saved with its filelist");

  // One encoding for both files, the one the update file arrives in: UTF-8.
  WriteVersionFile(kUpdate, {{"game@a.bin", "5"}, {"game@caf\xc3\xa9\\\xe5\x9c\xb0.bin", "8"}});
  // The same name as the UTF-8 bytes in the update file above: c3 a9 is U+00E9 and e5 9c b0 is
  // U+5730. It can only match if the file is decoded as UTF-8 and not in the system's code page.
  const wchar_t kAccented[] = L"caf\u00e9\\\u5730.bin";
  CHILD_CHECK(run.c->IsFileVersionCurrent(L"game", kAccented) == 0, "not installed yet");
  run.c->SyncLocalFileVersion(L"game", kAccented);
  CHILD_CHECK(run.c->IsFileVersionCurrent(L"game", kAccented) == 1 && run.c->GetLocalFileVersion(L"game", kAccented) == 8,
              "a non-ASCII name is current once recorded");
  CHILD_CHECK(ReadText(kLocal).find("caf\xc3\xa9\\\xe5\x9c\xb0.bin") != std::string::npos, "and written as UTF-8: " + ReadText(kLocal));

  // Taken before the attribute is set, so that the comparison covers the refused write alone.
  std::string kept = ReadText(kLocal);
  SetFileAttributesW(HostPath(kLocal).c_str(), FILE_ATTRIBUTE_READONLY);
  run.c->SetLocalFileVersion(L"game", L"c.bin", 2);
  CHILD_CHECK(ReadText(kLocal) == kept, "a read-only local file stays as it was");
  CHILD_CHECK(run.c->GetLocalFileVersion(L"game", L"a.bin") == 5, "and is still read");
  // Windows refuses to write or delete a read-only file, so the attribute is lifted as soon as the
  // checks are done.
  SetFileAttributesW(HostPath(kLocal).c_str(), FILE_ATTRIBUTE_NORMAL);

  // This query has to come before the file is replaced: it makes the controller read the old
  // content, so the 11 below can only come from a second read.
  CHILD_CHECK(run.c->GetUpdateFileVersion(L"game", L"new.bin") == 0, "not offered yet");
  WriteVersionFile(kUpdate, {{"game@a.bin", "5"}, {"game@new.bin", "11"}});
  CHILD_CHECK(run.c->GetUpdateFileVersion(L"game", L"new.bin") == 11, "an update file replaced later is read anew");
  // a.bin is installed at 5 and was offered at 5, so the answer 0 below comes from the missing
  // file and not from a difference in versions.
  DeleteFileW(HostPath(kUpdate).c_str());
  CHILD_CHECK(run.c->IsUpdateVersionFileExist() == 0 && run.c->IsFileVersionCurrent(L"game", L"a.bin") == 0,
              "without an update file nothing is current");
  return ChildFinish();
}

TEST(VersionControler, RepairsALocalFileWithoutListAndKeepsAReadOnlyOne) { ExpectScenarioPasses("version_controller_damage"); }
