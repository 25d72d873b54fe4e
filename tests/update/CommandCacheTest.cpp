// The command cache (943) through DruBase.dll in a host folder of its own: "config\DLScript.xml"
// as Python's XML parser reads it, ids that stay fixed across instances, and files that are
// missing, empty, damaged or hold groups that cannot be resumed.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "support/HostFolder.h"
#include "support/HostLibrary.h"
#include "support/LinuxProcess.h"
#include "support/LinuxShell.h"
#include "support/Scenario.h"
#include "support/TempDir.h"
#include "vorel/ICommandCacheManager.h"

using namespace Vorel;

namespace {

// Count keeps the full number of names even when the arrays cannot hold them all, so a list of 21
// really claims 21. Priorities run 2, 3 up to 8 and then start at 2 again, which lets a check tell
// neighbouring files apart.
DownloadFileList Files(const std::vector<std::wstring>& names, u32 version = 0xFFFFFFFF) {
  DownloadFileList list;
  memset(&list, 0, sizeof list);
  list.Count = static_cast<i32>(names.size());
  for (size_t i = 0; i < names.size() && i < kMaxDownloadFiles; ++i) {
    list.Version[i] = version;
    list.Priority[i] = 2 + static_cast<u32>(i % 7);
    // The list was zeroed, so copying at most one character less than the array holds leaves a
    // terminator.
    wcsncpy(list.DownloadType[i], L"game", kDownloadNameChars - 1);
    wcsncpy(list.FileName[i], names[i].c_str(), kDownloadNameChars - 1);
  }
  return list;
}

std::wstring ScriptPath() { return HostPath(L"config\\DLScript.xml"); }

void WriteScript(const std::string& text) {
  CreateDirectoryW(HostPath(L"config").c_str(), nullptr);
  HANDLE f = CreateFileW(ScriptPath().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD n = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  CloseHandle(f);
}

// The groups as Python's XML parser sees them: "ID:Name/Type/Version/Priority,..." a line each.
std::string PythonView() {
  // The script lives in a folder of its own that goes when this function returns. An attribute
  // that is absent prints as "-", a missing ID as "?".
  TempDir dir;
  std::string py =
      "import sys, xml.etree.ElementTree as E\n"
      "r = E.parse(sys.argv[1]).getroot()\n"
      "assert r.tag == 'Command'\n"
      "for g in r:\n"
      "  print(g.get('ID', '?') + ':' + ','.join('/'.join(f.get(k, '-') for k in ('Name', 'Type', 'Version', 'Priority')) for f in g))\n";
  dir.Write(L"view.py", py);
  ShellRun run = RunLinuxShell(dir, "python3 view.py '" + UnixPath(ScriptPath()) + "'");
  // A failure comes back as text that is never empty, so a caller that expects no groups cannot
  // mistake a failed parse for an empty file.
  return run.finished && run.exitCode == 0 ? run.output : "python failed: " + run.output;
}

// One host library and one cache from it. The destructor's body runs before the members are
// destroyed, so the cache is released while its library object still exists. The pointer stays
// null when loading fails.
struct Cache {
  HostLibrary host;
  ICommandCacheManager* cache = nullptr;
  Cache() {
    if (host.Load()) cache = host.Create<ICommandCacheManager>(943);
  }
  ~Cache() {
    if (cache != nullptr) cache->Release(0);
  }
};

std::vector<u32> Walk(ICommandCacheManager* cache) {
  std::vector<u32> ids;
  u32 id = 0;
  DownloadFileList list;
  // Both calls overwrite id and list, and a zero return ends the walk, so the ids come out in the
  // order the cache gives them.
  for (i32 more = cache->GetFirstGroup(&id, &list); more; more = cache->GetNextGroup(&id, &list)) ids.push_back(id);
  return ids;
}

}  // namespace

// A fresh installation, ids, versions, removal, renumbering and the end of a walk.
TEST_SCENARIO(command_cache_groups) {
  Cache one;
  CHILD_CHECK(one.cache != nullptr, "created");
  // The checks below call through the pointer, so the scenario ends here without one.
  if (one.cache == nullptr) return ChildFinish();
  // This also proves that creating the cache wrote the file, because Python fails on a missing
  // one.
  CHILD_CHECK(PythonView().empty(), "a fresh file holds an empty Command: " + PythonView());
  CHILD_CHECK(one.cache->GetGroupCount() == 0 && Walk(one.cache).empty(), "no group");
  DownloadFileList a = Files({L"a.zip", L"sub\\b b.dat"}), b = Files({L"c.zip"}, 7);
  CHILD_CHECK(one.cache->AddGroup(&a) == 1 && one.cache->AddGroup(&b) == 2, "ids 1 and 2");
  // The default version 0xFFFFFFFF is stored as no attribute at all, hence "-", while 7 is written
  // out. The priorities 2 and 3 come from the positions in the list.
  CHILD_CHECK(PythonView() == "1:a.zip/game/-/2,sub\\b b.dat/game/-/3\n2:c.zip/game/7/2\n", PythonView());
  DownloadFileList back;
  CHILD_CHECK(one.cache->GetGroup(1, &back) && back.Count == 2 && back.Version[0] == 0xFFFFFFFF && back.Priority[1] == 3 &&
                  wcscmp(back.FileName[1], L"sub\\b b.dat") == 0,
              "group 1 read back");
  // Id 1 is free again at this point, yet the new group gets 3, one above the highest id in the
  // file.
  CHILD_CHECK(one.cache->RemoveGroup(1) == 1 && one.cache->AddGroup(&a) == 3, "a removed id is not given again");
  CHILD_CHECK(one.cache->RemoveGroup(9) == 0, "a missing id");
  one.cache->RenumberGroups();
  CHILD_CHECK(Walk(one.cache) == std::vector<u32>({2, 3}), "renumbering leaves the stored ids");
  u32 id = 0;
  CHILD_CHECK(!one.cache->GetNextGroup(&id, &back) && !one.cache->GetNextGroup(&id, &back), "past the end, twice");
  // A second instance (another engine, another process) sees the groups and takes the next id.
  Cache two;
  // The first instance gave out 3 last. It must answer 5 and not 4, which it can only do by taking
  // account of the group the second one just added.
  CHILD_CHECK(two.cache->AddGroup(&b) == 4 && one.cache->AddGroup(&b) == 5, "two instances never share an id");
  // Groups 2, 3, 4 and 5 exist before this; removing 5 through the second instance leaves three as
  // counted by the first.
  CHILD_CHECK(two.cache->RemoveGroup(5) == 1 && one.cache->GetGroupCount() == 3, "each removes only its group");
  DownloadFileList many = Files(std::vector<std::wstring>(21, L"x")), none = Files({});
  CHILD_CHECK(one.cache->AddGroup(&many) == 0 && one.cache->AddGroup(&none) == 0, "21 or 0 files are refused");
  CHILD_CHECK(one.cache->AddGroup(nullptr) == 0 && !one.cache->GetFirstGroup(nullptr, &back), "null arguments");
  return ChildFinish();
}

TEST(CommandCache, GroupsKeepTheirIdsAcrossInstancesAndReadBackInPython) {
  ExpectScenarioPasses("command_cache_groups");
}

// What the file can hold that the cache did not write: each row's text, then what is read.
TEST_SCENARIO(command_cache_bad_files) {
  // Files f0 to f20, one more than a group may hold, for the last check of this scenario.
  std::string twentyOne;
  for (int i = 0; i < 21; ++i) twentyOne += "<File Name=\"f" + std::to_string(i) + "\" Type=\"t\" Priority=\"4\"/>";
  // walk holds the ids expected from the file as it was found; setAside tells whether a copy named
  // ".damaged" must exist afterwards. With write false there is no file at all.
  struct Row {
    const char* name;
    bool write;
    std::string text;
    std::vector<u32> walk;
    bool setAside;
  };
  // Damage to the document as a whole sets the file aside, while a bad group costs only itself. In
  // the fifth row group 2 lacks a Type and the third group lacks an ID, so 1 and 4 remain.
  const Row rows[] = {
      {"missing", false, "", {}, false},
      {"empty", true, "", {}, true},
      {"damaged", true, "<?xml version=\"1.0\"?><Command><Group ID=\"1\"><File Name=", {}, true},
      {"no Command root", true, "<?xml version=\"1.0\"?><Other/>", {}, true},
      {"a damaged group among good ones", true,
       "<Command><Group ID=\"1\"><File Name=\"a\" Type=\"t\" Priority=\"4\"/></Group>"
       "<Group ID=\"2\"><File Name=\"b\" Priority=\"4\"/></Group><Group><File Name=\"c\" Type=\"t\" Priority=\"4\"/></Group>"
       "<Group ID=\"4\"><File Name=\"d\" Type=\"t\" Priority=\"4\"/></Group></Command>",
       {1, 4}, false},
      {"a group without files", true,
       "<Command><Group ID=\"3\"/><Group ID=\"5\"><File Name=\"e\" Type=\"t\" Priority=\"4\"/></Group></Command>", {5}, false},
  };
  for (const Row& row : rows) {
    DeleteFileW(ScriptPath().c_str());
    // A ".damaged" file left by the row before would make this row's check meaningless.
    DeleteFileW((ScriptPath() + L".damaged").c_str());
    if (row.write) WriteScript(row.text);
    // Created after the file is in place, so that this instance meets the row's content from the
    // start.
    Cache run;
    CHILD_CHECK(Walk(run.cache) == row.walk, row.name);
    CHILD_CHECK((GetFileAttributesW((ScriptPath() + L".damaged").c_str()) != INVALID_FILE_ATTRIBUTES) == row.setAside,
                std::string(row.name) + ": set aside");
    DownloadFileList a = Files({L"new"});
    // Adding must work even after the file was set aside, and Python must then be able to parse
    // the result.
    u32 id = run.cache->AddGroup(&a);
    CHILD_CHECK(id >= 1, std::string(row.name) + ": a group can be added");
    CHILD_CHECK(PythonView().find(std::to_string(id) + ":new/game/-/2") != std::string::npos, row.name);
  }
  // The file still comes from the last row, whose group 3 had no files; adding a group rewrote it
  // without that one.
  CHILD_CHECK(PythonView().find("3:") == std::string::npos, "the group without files was dropped from the file");
  WriteScript("<Command><Group ID=\"1\">" + twentyOne + "</Group></Command>");
  Cache run;
  DownloadFileList list;
  u32 id = 0;
  // Index 19 is the last entry kept, so f19 is there and f20 is cut off. AddGroup refuses such a
  // list, but reading shortens it.
  CHILD_CHECK(run.cache->GetFirstGroup(&id, &list) && list.Count == 20 && wcscmp(list.FileName[19], L"f19") == 0,
              "21 File elements: the first 20");
  return ChildFinish();
}

TEST(CommandCache, UnreadableFilesAreSetAsideAndUnusableGroupsPassedOver) {
  ExpectScenarioPasses("command_cache_bad_files");
}

// Ids at the edge of what the file and RemoveGroup can hold: a group whose "ID" is beyond
// 2147483647 is passed over like any unusable group, and every id given out stays within
// 1..2147483647 (the lowest free one once the top is taken) and can be removed.
TEST_SCENARIO(command_cache_ids_at_the_limit) {
  // The id is taken as text, so that a row can hold one that no number type would produce.
  auto group = [](const std::string& id, const char* name) {
    return "<Group ID=\"" + id + "\"><File Name=\"" + name + "\" Type=\"t\" Priority=\"4\"/></Group>";
  };
  struct Row {
    const char* name;
    std::string groups;
    std::vector<u32> walk;
    u32 added;  // the id AddGroup gives
  };
  // The next id is one above the highest usable one: 7 leads to 8, and an unusable 4294967295
  // beside it does not count. With 2147483647 taken there is nothing above, so the lowest free id,
  // 2, is given. The 20 digits are 2 to the 64th plus 1, which would turn into 1 if the parser let
  // it wrap. Blanks around 5 are accepted, but "6x" is not a number, so 6 is still free.
  const Row rows[] = {
      {"the top id taken", group("1", "a") + group("2147483647", "b"), {1, 2147483647u}, 2},
      {"2147483648", group("2147483648", "a"), {}, 1},
      {"4294967295 beside a good group", group("4294967295", "a") + group("7", "b"), {7}, 8},
      {"20 digits", group("18446744073709551617", "a"), {}, 1},
      {"negative", group("-2147483648", "a") + group("3", "b"), {3}, 4},
      {"blanks and junk", group(" 5 ", "a") + group("6x", "b"), {5}, 6},
  };
  for (const Row& row : rows) {
    DeleteFileW(ScriptPath().c_str());
    WriteScript("<?xml version=\"1.0\"?><Command>" + row.groups + "</Command>");
    Cache run;
    CHILD_CHECK(Walk(run.cache) == row.walk, std::string(row.name) + ": walk");
    DownloadFileList a = Files({L"new"});
    // The second call shows that the search for a free id moves on: with 1 and 2147483647 stored,
    // 2 is followed by another id in range.
    u32 first = run.cache->AddGroup(&a), second = run.cache->AddGroup(&a);
    CHILD_CHECK(first == row.added, std::string(row.name) + ": added " + std::to_string(first));
    CHILD_CHECK(second >= 1 && second <= 0x7FFFFFFFu && second != first, std::string(row.name) + ": then " + std::to_string(second));
    CHILD_CHECK(PythonView().find(std::to_string(first) + ":new/game/-/2") != std::string::npos, PythonView());
    // RemoveGroup takes a signed number, so an id above 2147483647 would arrive negative.
    CHILD_CHECK(run.cache->RemoveGroup(static_cast<i32>(first)) == 1 && run.cache->RemoveGroup(static_cast<i32>(second)) == 1,
                std::string(row.name) + ": both removed");
    // Adding and removing must leave the row's own groups as they were.
    CHILD_CHECK(Walk(run.cache) == row.walk, std::string(row.name) + ": the stored groups stay");
  }
  return ChildFinish();
}

TEST(CommandCache, IdsStayWithinWhatTheFileAndRemoveGroupHold) { ExpectScenarioPasses("command_cache_ids_at_the_limit"); }
