// The update center's rewriting of an update record into command lists, and the batch executor's
// waves for lists that touch one path; the running of batches is tested through the engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/BatchUpdateExecutor.h"
#include "update/UpdateCenter.h"

using namespace Vorel;

namespace {

// One download: save is the source of the COPY, file is its target and the text put in for THIS,
// and commands is the list as configured.
struct Entry {
  std::wstring save, file, commands;
};

// Fills a zeroed record, one index per entry across the parallel arrays. wcscpy checks no bounds,
// so each string must fit its array and the number of entries must not exceed the arrays' length.
std::unique_ptr<UpdateTaskInfo> Record(const std::vector<Entry>& entries) {
  std::unique_ptr<UpdateTaskInfo> info(new UpdateTaskInfo());
  memset(info.get(), 0, sizeof(UpdateTaskInfo));
  info->Count = static_cast<i32>(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    info->Priority[i] = 4;
    wcscpy(info->DownloadType[i], L"game");
    wcscpy(info->SaveFileName[i], entries[i].save.c_str());
    wcscpy(info->SubstituteFileName[i], entries[i].file.c_str());
    wcscpy(info->CommandList[i], entries[i].commands.c_str());
  }
  return info;
}

}  // namespace

TEST(UpdateCenterCommands, RecordsBecomeCommandListsAsConfigured) {
  const std::wstring S = L"C:\\dl\\p.zip", F = L"C:\\game\\p.zip";
  struct Row {
    const char* name;
    Entry entry;
    std::wstring expected;
  };
  // Expected text is a COPY from save to file, then the configured list with THIS replaced by
  // file. With p.zip, "UNZIP THIS;" thus gives "COPY C:\dl\p.zip C:\game\p.zip;UNZIP
  // C:\game\p.zip;", while p.exe loses the UNZIP and keeps the COPY. Paths that are equal apart
  // from case need no COPY, so an empty list then stays empty. Blanks separate arguments, which is
  // why those inside a path are turned into question marks.
  const Row rows[] = {
      {"no commands", {S, F, L""}, L"COPY " + S + L" " + F + L";"},
      {"UNZIP THIS", {S, F, L"UNZIP THIS;"}, L"COPY " + S + L" " + F + L";UNZIP " + F + L";"},
      {"not a zip", {S, L"C:\\game\\p.exe", L"UNZIP THIS;"}, L"COPY " + S + L" C:\\game\\p.exe;"},
      {"ZIP in capitals", {S, L"C:\\game\\P.ZIP", L"UNZIP THIS;"}, L"COPY " + S + L" C:\\game\\P.ZIP;UNZIP C:\\game\\P.ZIP;"},
      {"no dot at all", {S, L"C:\\game\\p", L"UNZIP THIS;"}, L"COPY " + S + L" C:\\game\\p;"},
      {"same paths", {F, F, L"UNZIP THIS;"}, L"UNZIP " + F + L";"},
      {"same paths but case", {L"C:\\GAME\\P.zip", F, L""}, L""},
      {"only one UNZIP THIS goes", {S, L"C:\\game\\p.dat", L"UNZIP A;UNZIP THIS;DELETE X;"},
       L"COPY " + S + L" C:\\game\\p.dat;UNZIP A;DELETE X;"},
      // The cut ends at the first ';' after UNZIP, so THIS stays as a command of its own.
      {"UNZIP;THIS counts", {S, L"C:\\g\\p.dat", L"UNZIP;THIS;DELETE X;"}, L"COPY " + S + L" C:\\g\\p.dat;C:\\g\\p.dat;DELETE X;"},
      {"several blanks", {S, L"C:\\g\\p.dat", L"UNZIP   THIS;"}, L"COPY " + S + L" C:\\g\\p.dat;"},
      {"THISFILE is no THIS", {S, L"C:\\g\\p.dat", L"UNZIP THISFILE;"}, L"COPY " + S + L" C:\\g\\p.dat;UNZIP C:\\g\\p.datFILE;"},
      {"blanks become ?", {L"C:\\d l\\p.zip", L"C:\\my game\\p.zip", L"UNZIP THIS;"},
       L"COPY C:\\d?l\\p.zip C:\\my?game\\p.zip;UNZIP C:\\my?game\\p.zip;"},
      {"an empty save name keeps the list", {L"", F, L"UNZIP THIS;"}, L"UNZIP THIS;"},
      {"an empty file name keeps the list", {S, L"", L"UNZIP THIS;"}, L"UNZIP THIS;"},
  };
  for (const Row& row : rows) {
    auto info = Record({row.entry});
    std::unique_ptr<UpdateCommandList> list(new UpdateCommandList());
    memset(list.get(), 0, sizeof(UpdateCommandList));
    ASSERT_TRUE(CUpdateCenter::BuildUpdateCommands(info.get(), list.get())) << row.name;
    // One entry gives one list even when its text is empty, as in the row "same paths but case".
    EXPECT_EQ(1, list->Count) << row.name;
    EXPECT_EQ(row.expected, std::wstring(list->Command[0])) << row.name;
    EXPECT_STREQ(L"game", list->DownloadType[0]) << row.name;
  }
}

TEST(UpdateCenterCommands, APathWithASemicolonIsRefusedAndOverlongListsStopReplacing) {
  std::unique_ptr<UpdateCommandList> list(new UpdateCommandList());
  // A semicolon ends a command, so this target put into the list would bring in "DELETE C:\x" as a
  // command of its own. The whole build returns false instead.
  auto semicolon = Record({{L"C:\\dl\\a.zip", L"C:\\g\\a;DELETE C:\\x;.zip", L"UNZIP THIS;"}});
  EXPECT_FALSE(CUpdateCenter::BuildUpdateCommands(semicolon.get(), list.get()));
  // A list that fills almost all 1,024 characters: "THIS" is left where F would not fit.
  std::wstring filler(1000, L'x');
  // The list has 7 + 1000 + 13 = 1,020 characters. Putting the 8 characters of C:\a.zip in place
  // of the 4 of THIS would make 1,024 and leave no room for the terminating null. Save and file
  // are equal, so no COPY takes up space as well.
  auto full = Record({{L"C:\\a.zip", L"C:\\a.zip", L"DELETE " + filler + L";DELETE THIS;"}});
  ASSERT_TRUE(CUpdateCenter::BuildUpdateCommands(full.get(), list.get()));
  EXPECT_EQ(L"DELETE " + filler + L";DELETE THIS;", std::wstring(list->Command[0]));
}

// PlanWaves returns one wave number per list, in list order and counted from 1. A list that shares
// a path with an earlier one gets a later wave, while unrelated lists stay in wave 1.
TEST(BatchUpdateWaves, ListsSharingAPathRunOneAfterAnother) {
  struct Row {
    const char* name;
    std::vector<std::wstring> lists;
    std::vector<i32> waves;
  };
  // In "a chain" the second list shares C:\x with the first and gets wave 2, the third shares C:\y
  // with the second and gets 3, and the fourth touches only C:\z and stays in 1. An UNZIP without
  // a target counts as writing to the archive's own folder, so C:\g\b.zip clashes with C:\g\a,
  // whereas the zip that names C:\k is free. Paths match regardless of case and slash direction.
  const Row rows[] = {
      {"an archive unpacked over the folder of another's file", {L"COPY C:\\d\\a C:\\g\\a;", L"COPY C:\\d\\b C:\\g\\b.zip;UNZIP C:\\g\\b.zip;"}, {1, 2}},
      {"really apart", {L"COPY C:\\d\\a C:\\g\\a;", L"COPY C:\\d\\b C:\\h\\b;"}, {1, 1}},
      {"one target twice, in another case", {L"COPY C:\\d\\a C:\\g\\a;", L"COPY C:\\d\\a2 c:/G/A;"}, {1, 2}},
      {"two zips into one folder", {L"UNZIP C:\\g\\a.zip;", L"UNZIP C:\\g\\b.zip;", L"UNZIP C:\\h\\c.zip C:\\k;"}, {1, 2, 1}},
      {"a chain", {L"DELETE C:\\x;", L"COPY C:\\y C:\\x;", L"DELETE C:\\y;", L"DELETE C:\\z;"}, {1, 2, 3, 1}},
  };
  for (const Row& row : rows) EXPECT_EQ(row.waves, CBatchUpdateExecutor::PlanWaves(row.lists)) << row.name;
}
