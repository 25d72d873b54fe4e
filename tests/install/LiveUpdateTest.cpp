// The live update (1002) and the tasks manager (1210) as a host drives them through the exports,
// with the scripted strategy of a sibling library (served by the stand-in factory) firing each
// task's events from a control file, and the message box stand-in answering notices.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "framework/EventImpl.h"
#include "install/UpdateHost.h"
#include "support/HostFolder.h"
#include "support/HostLibrary.h"
#include "support/Pump.h"
#include "support/Scenario.h"
#include "support/Slots.h"
#include "vorel/ILiveUpdate.h"
#include "vorel/ITasksManager.h"

using namespace Vorel;

namespace {

const wchar_t kScripted[] = L"50331703";  // the sibling library's strategy, 0x3000037
const wchar_t kNoticeSection[] = L"738197921";  // 0x2C0001A1 in decimal
const wchar_t kRefusedSection[] = L"738197916";  // 0x2C00019C

// Every live-update event as a line; "info" lines only with infos set.
class LiveSink : public IEventImpl<ILiveUpdateEvent, 1> {
 public:
  void OnLiveUpdateSuccess() override {
    events.push_back(L"success");
    ++ends;
  }
  void OnLiveUpdateFail(u32 code, const wchar_t* text) override {
    // The code is in hex without a prefix and the text in quotes, so an empty text shows as '' and
    // differs from a null one.
    events.push_back(L"fail " + HexText(code) + L" '" + (text ? text : L"null") + L"'");
    ++ends;
  }
  void OnLiveUpdateInfo(stFreshUIData* d) override {
    if (d == nullptr) {
      events.push_back(L"info null");
      return;
    }
    // A copy, as the pointer is the caller's. Records are kept even when infos is off.
    records.push_back(*d);
    if (infos) {
      events.push_back(L"info " + std::to_wstring(d->CurrentStep) + L" " + std::to_wstring(d->bShowUI) + L" " +
                       std::to_wstring(d->dwUpdateStrategy) + L" " + std::to_wstring(d->dwAppID) + L" " + d->szBranchName +
                       L" " + d->szVersion);
    }
  }
  void OnLiveUpdateFileName(const wchar_t* t) override { events.push_back(L"file " + std::wstring(t)); }
  void OnLiveUpdateDownloadFinished() override { events.push_back(L"downloaded"); }
  void OnLiveUpdateStarted() override {
    events.push_back(L"started");
    // Clears the pointer before the release, so another start event cannot release the component
    // again.
    if (releaseOnStart != nullptr) {
      ILiveUpdate* live = releaseOnStart;
      releaseOnStart = nullptr;
      live->Release(0);
    }
  }
  void OnLiveUpdateAskUser(u32 appId, i32* choice) override {
    events.push_back(L"ask " + std::to_wstring(appId));
    *choice = answer;
  }
  void OnLiveUpdateSizeNotice(u32 a, u32 b, u32 c) override {
    events.push_back(L"size " + std::to_wstring(a) + L" " + std::to_wstring(b) + L" " + std::to_wstring(c));
  }
  std::vector<std::wstring> events;
  std::vector<stFreshUIData> records;
  bool infos = false;
  int ends = 0;
  i32 answer = 1;
  ILiveUpdate* releaseOnStart = nullptr;
};

// Records the four events the foreground decision is about. Of a failure it keeps the code and the
// show flag, of a full success the flag.
class TasksSink : public IEventImpl<ITasksManagerEvent, 1> {
 public:
  void OnTasksAllSuccess(i32 show) override { events.push_back(L"all " + std::to_wstring(show)); }
  void OnTasksFail(u32 code, i32 show, u32, u32, const wchar_t*) override {
    events.push_back(L"fail " + HexText(code) + L" " + std::to_wstring(show));
  }
  void OnTasksStarted() override { events.push_back(L"started"); }
  void OnForeGroundTaskSuccess() override { events.push_back(L"foreground"); }
  void OnTasksFileName(const wchar_t*) override {}
  void OnTasksManagerLiveUpdateInfo(stFreshUIData*) override {}
  void OnTasksAskUser(u32, i32*) override {}
  void OnTasksDownloadFinished() override {}
  void OnTasksSizeNotice(u32, u32, u32) override {}
  std::vector<std::wstring> events;
};

stTaskPackagesInfo Task(u32 strategy, u32 appId, u64 version = 0x0001000200030004ull) {
  stTaskPackagesInfo t;
  t.dwUpdateStrategy = strategy;
  stPackageInfo p;
  p.dwAppID = appId;
  p.ullVersion = version;
  p.strDescription = L"desc " + std::to_wstring(appId);
  p.strFileName = L"p" + std::to_wstring(appId) + L".zip";
  t.vecPackagesInfo.push_back(p);
  return t;
}

// The caller deletes the set. Branch i gets app id 100 + i and the name "branch<i>", which are the
// details the progress records are expected to carry. The lists have to fit into astBranches.
stBranchesTasksInfo* Branches(const std::vector<VECTASKSPACKAGESINFO>& lists) {
  stBranchesTasksInfo* set = new stBranchesTasksInfo();
  set->nCount = static_cast<i32>(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    set->astBranches[i].stBaseInfo.dwAppID = 100 + static_cast<u32>(i);
    swprintf(set->astBranches[i].stBaseInfo.szBranchName, 260, L"branch%u", static_cast<unsigned>(i));
    set->astBranches[i].vecTasksPackagesInfo = lists[i];
  }
  return set;
}

// The child's side of a scenario: the host with its library, and the environment variable that
// names the script file. Script() can write the file after the host has started, as the variable
// holds just the path.
struct Child {
  HostLibrary host;
  bool ok = false;
  Child() {
    ok = StartChildHost(&host);
    SetEnvironmentVariableW(L"DRUFACT_STRATEGY_SCRIPT", HostPath(L"strategy.txt").c_str());
  }
  void Script(const std::wstring& text) { WriteText(HostPath(L"strategy.txt"), text); }
  // The caller releases the result. The sink has to outlive it, as events come in until then.
  ILiveUpdate* Make(LiveSink* sink) {
    ILiveUpdate* live = host.Create<ILiveUpdate>(kLiveUpdateId);
    if (live != nullptr) live->AddEventSink(sink, 0);
    return live;
  }
  // A live update on the branch set, run; nCount as given unless count is set.
  ILiveUpdate* Begin(LiveSink* sink, const std::vector<VECTASKSPACKAGESINFO>& lists, const i32* count = nullptr) {
    ILiveUpdate* live = Make(sink);
    if (live == nullptr) return nullptr;
    stBranchesTasksInfo* set = Branches(lists);
    // Overrides the true number of lists, to try counts that do not fit the set.
    if (count != nullptr) set->nCount = *count;
    live->Initialize(set);
    // The set is gone before Run, so the live update has to take what it needs during Initialize.
    delete set;
    live->Run();
    return live;
  }
  // One run of a branch set to its end; the live update is released after it.
  std::vector<std::wstring> Run(const std::vector<VECTASKSPACKAGESINFO>& lists, LiveSink* sink) {
    // Nothing pumps messages here: the scripted events come within Run(), and the list is complete
    // once the live update has been released.
    ILiveUpdate* live = Begin(sink, lists);
    if (live == nullptr) return {L"no live update"};
    live->Release(0);
    return sink->events;
  }
};

// Puts a log of several lines on one line for a check's message.
std::string Flat(const std::wstring& t) {
  std::string s = Narrow(t);
  for (char& c : s) if (c == '\n' || c == '\r') c = '/';
  return s;
}

// The expected value needs parentheses of its own when it is a braced list, because its commas
// would otherwise split the macro's arguments.
#define EXPECT_ROW(name, expected, got) CHILD_CHECK((expected) == (got), std::string(name) + ": " + JoinedLines(got))

// Branches, failures and their arbitration, played by the scripted strategy.
TEST_SCENARIO(live_branches) {
  Child child;
  CHILD_CHECK(child.ok, "host");
  if (!child.ok) return ChildFinish();
  // Each line begins with an app id, then the moment it applies to, then the actions in order.
  // "return 0" makes the strategy refuse the start, and a fail in front of it reports a failure of
  // its own first.
  child.Script(
      L"11 start started;info 999 5;file f11;success\n"
      L"12 start started;size 0 1 2;success\n"
      L"13 start fail 0x2C0001A2 0\n"
      L"14 start started;fail 0x2C0001F0 0 selfupdate\n"
      L"15 start started;fail 0x155 0 text15\n"
      L"16 start started;return 0\n"
      L"17 start started;fail 0x2C0001E0 0;return 0\n"
      L"18 start ask\n");
  // Strategies 7 and 8 are configured and 9 is not, hence 2c00019c where a task has strategy 9.
  // Code 0x2C0001A2 leads on to the next branch without an event; 0x155 ends the run, so app 12
  // behind it does not start. A refusal after a reported failure adds no second one: 2c0001e0
  // stays the single outcome.
  struct Row {
    const char* name;
    std::vector<VECTASKSPACKAGESINFO> branches;
    std::vector<std::wstring> events;
  } rows[] = {
      {"two branches", {{Task(7, 11)}, {Task(7, 12)}},
       {L"started", L"file f11", L"started", L"size 0 1 2", L"success"}},
      {"advise declined in the first of two", {{Task(7, 13)}, {Task(7, 12)}}, {L"started", L"size 0 1 2", L"success"}},
      {"self-update: no text", {{Task(7, 14)}}, {L"started", L"fail 2c0001f0 ''"}},
      {"another code with its text", {{Task(7, 15)}, {Task(7, 12)}}, {L"started", L"fail 155 'text15'"}},
      {"a later task without a strategy", {{Task(7, 11), Task(9, 12)}}, {L"started", L"file f11", L"fail 2c00019c ''"}},
      {"a later task refused by its strategy", {{Task(7, 11), Task(8, 16)}},
       {L"started", L"file f11", L"started", L"fail 2c00019c ''"}},
      {"a refusal after its own failure", {{Task(7, 11), Task(8, 17)}},
       {L"started", L"file f11", L"started", L"fail 2c0001e0 ''"}},
      {"a first task without a strategy", {{Task(9, 11)}}, {L"fail 2c00019c ''"}},
      {"an empty branch", {{}}, {L"fail 2c00019c ''"}},
      {"no branch", {}, {L"fail 2c00019c ''"}},
      {"the host's answer through the pointer", {{Task(7, 18)}}, {L"ask 18"}},
  };
  for (const Row& row : rows) {
    // Cleared for each row, so the check after the loop sees the calls of the last row alone. That
    // row has to stay the one that asks.
    child.host.Clear();
    LiveSink sink;
    // 42 is neither of the usual answers 0 and 1, so finding it in the strategy's log proves that
    // the value went back through the pointer.
    sink.answer = 42;
    std::vector<std::wstring> got = child.Run(row.branches, &sink);
    CHILD_CHECK(row.events == got, std::string(row.name) + ": " + JoinedLines(got) + Flat(child.host.CallLog()));
  }
  CHILD_CHECK(child.host.CallLog().find(L"answer 42") != std::wstring::npos, "answer relayed");

  // Progress: per branch two resets (step 2, then 1), the manager's record before each strategy,
  // the strategy's own; branch details filled in, an existing version kept.
  child.host.Clear();
  LiveSink sink;
  // Turned on here only; the rows above would otherwise be full of progress lines.
  sink.infos = true;
  // The second task brings its own version, 0x0002000000000009, which reads as 2.0.0.9.
  child.Run({{Task(7, 11)}, {Task(8, 12, 0x0002000000000009ull)}}, &sink);
  std::vector<std::wstring> infos;
  for (const std::wstring& e : sink.events) {
    if (e.compare(0, 5, L"info ") == 0) infos.push_back(e);
  }
  // Four lines for the first branch: two resets with strategy 0, the manager's record, and the one
  // the script of app 11 sends. App 12 has no info action, so its branch gives three. The app id
  // is the branch's, 100 or 101, and not the package's 11 or 12.
  EXPECT_ROW("records", (std::vector<std::wstring>{L"info 2 1 0 100 branch0 1.2.3.4", L"info 1 1 0 100 branch0 1.2.3.4",
                                                  L"info 0 0 7 100 branch0 1.2.3.4", L"info 0 1 7 100 branch0 1.2.3.4",
                                                  L"info 2 1 0 101 branch1 2.0.0.9", L"info 1 1 0 101 branch1 2.0.0.9",
                                                  L"info 0 0 8 101 branch1 2.0.0.9"}),
             infos);
  std::wstring calls = child.host.CallLog();
  // Logged by the strategy after its event returned: the record it passed was filled in place,
  // with the UI flag and the strategy number.
  CHILD_CHECK(calls.find(L"info after bShowUI=1 strategy=7") != std::wstring::npos, Narrow(calls));

  // Out of range counts index nothing past the set.
  for (i32 count : {-3, 11, 0x7FFFFFFF}) {
    LiveSink s;
    child.Begin(&s, {{Task(7, 12)}}, &count)->Release(0);
    // A negative count behaves as no branch at all. For 11 and 0x7FFFFFFF the one filled branch
    // plays first, then the empty branch behind it gives the failure.
    std::vector<std::wstring> expected = count < 0 ? std::vector<std::wstring>{L"fail 2c00019c ''"}
                                                   : std::vector<std::wstring>{L"started", L"size 0 1 2", L"success"};
    // Eleven and more are taken as ten: the nine empty branches after the first end the run.
    if (count > 0) expected = {L"started", L"size 0 1 2", L"fail 2c00019c ''"};
    EXPECT_ROW("count " + std::to_string(count), expected, s.events);
  }

  // StartUpdateWork: outside the branch set; null and empty refused with a notice, no event.
  {
    LiveSink s;
    ILiveUpdate* live = child.Make(&s);
    VECTASKSPACKAGESINFO tasks = {Task(7, 12)}, empty;
    // Refused lists return 0, and the next check shows that the sink heard nothing of it.
    CHILD_CHECK(live->StartUpdateWork(nullptr) == 0 && live->StartUpdateWork(&empty) == 0, "refused lists");
    CHILD_CHECK(s.events.empty(), JoinedLines(s.events));
    // Initialize accepts null with 1 and leaves the component usable: the list started next runs
    // to its success.
    CHILD_CHECK(live->Initialize(nullptr) == 1, "Initialize(null)");
    CHILD_CHECK(live->StartUpdateWork(&tasks) == 1, "a list");
    EXPECT_ROW("StartUpdateWork", (std::vector<std::wstring>{L"started", L"size 0 1 2", L"success"}), s.events);
    wchar_t versions[64];
    // The size is in bytes, so sizeof is right here and not the number of characters. Each version
    // ends in a semicolon, the last one too.
    live->GetPackageVersions(versions, sizeof versions);
    CHILD_CHECK(std::wstring(versions) == L"1.2.3.4;", Narrow(versions));
    live->Release(0);
  }

  // A host that releases the live update inside an event.
  {
    LiveSink s;
    ILiveUpdate* live = child.Make(&s);
    // The sink gives up the reference during Run, so nothing after Run may touch live, and there
    // is no Release in this block.
    s.releaseOnStart = live;
    stBranchesTasksInfo* set = Branches({{Task(7, 11)}, {Task(7, 12)}});
    live->Initialize(set);
    delete set;
    live->Run();
    // "started" is the first action of app 11. Its file event, its success and the whole second
    // branch stay out once the live update is released.
    EXPECT_ROW("released inside OnLiveUpdateStarted", (std::vector<std::wstring>{L"started"}), s.events);
  }
  return ChildFinish();
}

// Runs in the parent and writes the configuration that the child's library will read. An ASSERT
// here leaves this function alone, not the test that called it.
void PrepareConfig(const HostFolder& folder) {
  HostLibrary writer;
  ASSERT_TRUE(writer.Load());
  const std::wstring ids = L"UpdateConfig\\TaskStrategyComponentID\\taskstrategy";
  // Strategies 7, 8, 10 and 11 share the scripted component, and 9 is left out so that a task can
  // lack one. strategyindex 2 leads to taskstrategy2 and from there to 8, the foreground strategy.
  // 8 and 10 have a start flag, 7 and 11 have none. The notice flag is 0 for 7 and 1 for 8.
  WriteConfig(&writer, folder,
              {{ids + L"7", kScripted},
               {ids + L"8", kScripted},
               {ids + L"10", kScripted},
               {ids + L"11", kScripted},
               {L"UpdateConfig\\IsShowNotifyMsg\\taskstrategy7", L"0"},
               {L"UpdateConfig\\IsShowNotifyMsg\\taskstrategy8", L"1"},
               {L"UpdateConfig\\StartClientTaskStrategy\\strategyindex", L"2"},
               {L"UpdateConfig\\TaskSequence\\taskstrategy2", L"8"},
               {L"UpdateConfig\\IsStartClient\\8", L"1"},
               {L"UpdateConfig\\IsStartClient\\10", L"1"},
               {L"UpdateConfig\\ErrorTips[ErrorCode=738197921]\\Notice", L"Notice A1"},
               {L"UpdateConfig\\ErrorTips[ErrorCode=738197916]\\Notice", L"Notice 19C"},
               {L"UpdateConfig\\DefaultErrorCodeTip\\Notice", L"Code ${ERRORCODE}"}});
}

void ExpectLiveScenario(const char* scenario, const std::wstring& argument = L"") {
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(AddUpdateStandins(folder));
  ASSERT_TRUE(folder.AddFromProgramFolder(L"process_child.exe"));
  PrepareConfig(folder);
  // The variables last until the end of the function, so the child inherits them.
  ScopedVariable box(L"QELTBOX_LOG", folder / L"box.log");
  ScopedVariable delay(L"QELTBOX_DELAY", L"10");
  // The scenario's failures come back as an exit code and a report, as in ExpectInstallScenario.
  HostFolder::Result run = folder.Run(scenario, argument);
  EXPECT_EQ(0u, run.exitCode) << scenario << "\n" << run.report;
}

TEST(LiveUpdate, BranchesFailuresAndProgress) { ExpectLiveScenario("live_branches"); }

// 0x2C0001A1: a notice only, when the task's flag says so, of the configured type; the state dump.
TEST_SCENARIO(live_notice) {
  Child child;
  CHILD_CHECK(child.ok, "host");
  if (!child.ok) return ChildFinish();
  // The star applies to every app id. The "update" line is played when the host calls
  // StartUpdateClient, the "start" line when the task starts.
  child.Script(L"* start started;downloaded\n* update fail 0x2C0001A1 0 ignored\n");
  // The expected box type, given by the test as the scenario's argument.
  const std::wstring type = ChildArgument();
  // The failure comes after StartTaskStrategy returned, so the task's own flag applies.
  for (u32 strategy : {7u, 8u}) {
    // Removes the box log of the run before, so a box found below was shown by this strategy.
    DeleteFileW(HostPath(L"box.log").c_str());
    child.host.Clear();
    LiveSink s;
    ILiveUpdate* live = child.Begin(&s, {{Task(strategy, 12)}});
    // The call returns 1 although the update it starts ends in a failure.
    CHILD_CHECK(live->StartUpdateClient() == 1, "StartUpdateClient");
    // The failure does not reach the host as an event under either strategy; the message box is
    // the one place it can show.
    EXPECT_ROW("notice", (std::vector<std::wstring>{L"started", L"downloaded"}), s.events);
    std::wstring box = ReadText(HostPath(L"box.log"));
    if (strategy == 7) {
      // Strategy 7 has the notice flag 0, and the absent log reads as an empty text.
      CHILD_CHECK(box.empty(), Narrow(box));
    } else {
      // The blanks around the number keep type 4 from matching a longer number that begins with 4.
      CHILD_CHECK(box.find(L" type=" + type + L" ") != std::wstring::npos && box.find(L"Notice A1") != std::wstring::npos,
                  Narrow(box));
    }
    std::wstring log = child.host.LogText();
    const std::wstring record = L"[Update][CLiveUpdate::DumpLiveUpdateStateInfo]1\x3001LiveUpdate state record:";
    size_t at = log.find(record);
    CHILD_CHECK(at != std::wstring::npos, "the dump");
    // Searched from the dump's heading on, so the sequence belongs to this dump. The condition
    // keeps substr from throwing when the heading was not found.
    CHILD_CHECK(log.find(L"0->1->2->4->5->14->15->", at) != std::wstring::npos, Narrow(log.substr(at == std::wstring::npos ? 0 : at, 400)));
    CHILD_CHECK(log.find(L"m_bClientOnline = 0") != std::wstring::npos, "members");
    live->Release(0);
  }
  // StartUpdateWork refused: the notice of 0x2C00019C.
  DeleteFileW(HostPath(L"box.log").c_str());
  LiveSink s;
  ILiveUpdate* live = child.Make(&s);
  VECTASKSPACKAGESINFO tasks = {Task(9, 12)};
  // Strategy 9 has no component, so the list is refused before anything starts.
  CHILD_CHECK(live->StartUpdateWork(&tasks) == 0, "refused");
  std::wstring box = ReadText(HostPath(L"box.log"));
  // The type is 0 because the argument's type is configured for the other code, 0x2C0001A1, and
  // none is set for this one.
  CHILD_CHECK(box.find(L" type=0 ") != std::wstring::npos && box.find(L"Notice 19C") != std::wstring::npos, Narrow(box));
  CHILD_CHECK(s.events.empty(), JoinedLines(s.events));
  live->Release(0);
  return ChildFinish();
}

TEST(LiveUpdate, NoticeOnlyWhenTheTaskSaysSo) {
  // The type under "<code>\\type" goes to the box as it is (4: Yes and No); missing reads 0, and
  // one outside 0..68 becomes 4.
  struct Type {
    const wchar_t* configured;
    // The empty entry writes no setting. 69 is the first value above the range and -1 the first
    // below it; 1 and 4 pass unchanged.
    const wchar_t* shown;
  } types[] = {{L"", L"0"}, {L"1", L"1"}, {L"4", L"4"}, {L"69", L"4"}, {L"-1", L"4"}};
  for (const Type& t : types) {
    const std::wstring type = t.configured;
    SCOPED_TRACE(Narrow(type));
    // A new folder for each type, so no type set in an earlier round is left in the configuration.
    HostFolder folder;
    ASSERT_TRUE(folder.ok());
    ASSERT_TRUE(AddUpdateStandins(folder));
    PrepareConfig(folder);
    HostLibrary writer;
    ASSERT_TRUE(writer.Load());
    // Added on top of what PrepareConfig wrote. An empty value would be a setting of its own, so
    // the first row skips the write to leave it missing.
    if (!type.empty()) WriteConfig(&writer, folder, {{std::wstring(L"UpdateConfig\\") + kNoticeSection + L"\\type", type}});
    ScopedVariable delay(L"QELTBOX_DELAY", L"10");
    ScopedVariable box(L"QELTBOX_LOG", folder / L"box.log");
    // The scenario gets the type the box should show, not the configured one.
    HostFolder::Result run = folder.Run("live_notice", t.shown);
    EXPECT_EQ(0u, run.exitCode) << run.report;
  }
}

// Finalize ends the installer of the last failure through its own duplicate: the process ends and
// the handle the strategy passed stays open.
TEST_SCENARIO(live_finalize_process) {
  Child child;
  CHILD_CHECK(child.ok, "host");
  if (!child.ok) return ChildFinish();
  // The program path is in quotes because no separate application name is passed, and a blank in
  // the folder's path would otherwise end it early.
  std::wstring command = L"\"" + HostPath(L"process_child.exe") + L"\" dru_ready_37 dru_stop_37 plain";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  CHILD_CHECK(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi), "child");
  CloseHandle(pi.hThread);
  // The handle goes into the script as a decimal number. That works because the strategy runs in
  // this process, where the same number names the same handle.
  child.Script(L"* start started;fail 0x155 " + std::to_wstring(reinterpret_cast<uintptr_t>(pi.hProcess)) + L" hung\n");
  LiveSink s;
  ILiveUpdate* live = child.Begin(&s, {{Task(7, 12)}});
  EXPECT_ROW("fail", (std::vector<std::wstring>{L"started", L"fail 155 'hung'"}), s.events);
  // A wait of 0 ms just looks: the reported failure alone must not end the process.
  CHILD_CHECK(WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT, "still running before Finalize");
  live->Finalize();
  // The wait uses the handle given to the strategy, so it would fail if Finalize had closed that
  // one.
  CHILD_CHECK(WaitForSingleObject(pi.hProcess, 10000) == WAIT_OBJECT_0, "ended by Finalize");
  DWORD flags = 0;
  // Fails for a closed handle, so a result other than 0 shows that Finalize closed no more than
  // its duplicate.
  CHILD_CHECK(GetHandleInformation(pi.hProcess, &flags) != 0, "the strategy's handle stays open");
  live->Release(0);
  CloseHandle(pi.hProcess);
  return ChildFinish();
}
TEST(LiveUpdate, FinalizeEndsTheHungInstallerThroughItsOwnHandle) { ExpectLiveScenario("live_finalize_process"); }

// The foreground decision of the tasks manager, and its relays.
TEST_SCENARIO(tasks_foreground) {
  Child child;
  CHILD_CHECK(child.ok, "host");
  if (!child.ok) return ChildFinish();
  // Each task ends after its StartTaskStrategy returned, when the host asks for the install.
  child.Script(L"* start started;downloaded\n* update success\n");
  // In the first row task 8 ends with the first call, which gives "foreground" before the second
  // "started". The number after "all" matches the last task's notice flag: 1 when that is strategy
  // 8, 0 for 7 and for 10 and 11, which have none. Strategy 10 is not the foreground strategy, so
  // its start flag counts when the whole list is done, after "all".
  struct Row {
    const char* name;
    VECTASKSPACKAGESINFO tasks;
    std::vector<std::wstring> events;
  } rows[] = {
      // TaskSequence\taskstrategy2 = 8; IsStartClient\8 = 1 and \10 = 1, \7 and \11 missing.
      {"the foreground task first", {Task(8, 1), Task(7, 2)}, {L"started", L"foreground", L"started", L"all 0"}},
      {"the foreground task last", {Task(7, 1), Task(8, 2)}, {L"started", L"started", L"foreground", L"all 1"}},
      {"no foreground task: decided at the end", {Task(7, 1), Task(10, 2)},
       {L"started", L"started", L"all 0", L"foreground"}},
      {"no foreground task, the last task's flag 0", {Task(7, 1), Task(11, 2)}, {L"started", L"started", L"all 0"}},
  };
  for (const Row& row : rows) {
    ITasksManager* manager = child.host.Create<ITasksManager>(kTasksManagerId);
    TasksSink sink;
    manager->AddEventSink(&sink, 0);
    // The list is passed by pointer and belongs to the row, which outlives the manager.
    CHILD_CHECK(manager->StartTasksManager(&row.tasks) == 1, row.name);
    // Two calls for two tasks: the first ends the first task, the second ends the branch.
    manager->StartUpdateClient();
    manager->StartUpdateClient();
    EXPECT_ROW(row.name, row.events, sink.events);
    // Once for the life of the manager.
    sink.events.clear();
    // The same list once more on the same manager. Whatever the first round decided, no second
    // "foreground" may follow.
    manager->StartTasksManager(&row.tasks);
    manager->StartUpdateClient();
    manager->StartUpdateClient();
    CHILD_CHECK(std::find(sink.events.begin(), sink.events.end(), L"foreground") == sink.events.end(),
                std::string(row.name) + " again: " + JoinedLines(sink.events));
    // The manager goes before the sink, which is declared in this loop body and ends with it.
    manager->Release(0);
  }
  // Versions of every package; a buffer too small keeps whole characters and its NUL.
  ITasksManager* manager = child.host.Create<ITasksManager>(kTasksManagerId);
  // The buffer holds a known text, so an unwanted write, even of a lone NUL, would show. No list
  // has been given to this manager yet.
  wchar_t untouched[4] = L"xyz";
  manager->GetPackageVersions(untouched, sizeof untouched);
  CHILD_CHECK(std::wstring(untouched) == L"xyz", "an empty list leaves the buffer");
  // 0x000100000002000F splits into 1, 0, 2 and 15, and 0x0010 in the other gives 16.
  VECTASKSPACKAGESINFO tasks = {Task(7, 1, 0x000100000002000Full), Task(7, 2, 0x0001000000020010ull)};
  manager->StartTasksManager(&tasks);
  struct Size {
    i32 bytes;
    std::wstring text;
  } sizes[] = {{64, L"1.0.2.15;1.0.2.16;"}, {20, L"1.0.2.15;"}, {21, L"1.0.2.15;"}, {2, L""}};
  for (const Size& size : sizes) {
    wchar_t buffer[32];
    // With no NUL among the fill characters, a result left unterminated would run on into them and
    // not match.
    wmemset(buffer, L'#', 32);
    manager->GetPackageVersions(buffer, size.bytes);
    CHILD_CHECK(std::wstring(buffer) == size.text, Narrow(buffer));
  }
  // One task is still waiting for its install here, so there is a strategy to pass both operations
  // to.
  CHILD_CHECK(manager->StartUpdateClient() == 1 && manager->GetStrategyData() != nullptr, "relayed operations");
  manager->Release(0);
  return ChildFinish();
}
TEST(TasksManager, ForegroundDecisionAndVersions) { ExpectLiveScenario("tasks_foreground"); }


// ---- by slot number ------------------------------------------------------------------------------

// The tasks manager and the live update as a host or a launcher of another build reaches them:
// every operation by its slot, the events read by sinks whose vtables are the test's own, in the
// documented order. The scripted strategy answers the pass-through operations in its own way.
const void* const kTasksEvents[] = {
    RawSlot(&RawEventVersion),
    RawSlot(&RawEntry<1, i32>),                                 // OnTasksAllSuccess
    RawSlot(&RawEntry<2, u32, i32, u32, u32, const wchar_t*>),  // OnTasksFail
    RawSlot(&RawEntry<3>),                                      // OnTasksStarted
    RawSlot(&RawEntry<4>),                                      // OnForeGroundTaskSuccess
    RawSlot(&RawEntry<5, const wchar_t*>),                      // OnTasksFileName
    RawSlot(&RawEntry<6, const void*>),                         // OnTasksManagerLiveUpdateInfo
    RawSlot(&RawEntry<7, u32, i32*>),                           // OnTasksAskUser
    RawSlot(&RawEntry<8>),                                      // OnTasksDownloadFinished
    RawSlot(&RawEntry<9, u32, u32, u32>),                       // OnTasksSizeNotice
};
// The place in the table is the slot, and the number in RawEntry has to equal it, as it becomes
// the first word of the recorded call. The same event has different slots in the two tables:
// "started" is 3 for the tasks manager and 6 here.
const void* const kLiveEvents[] = {
    RawSlot(&RawEventVersion),
    RawSlot(&RawEntry<1>),                        // OnLiveUpdateSuccess
    RawSlot(&RawEntry<2, u32, const wchar_t*>),   // OnLiveUpdateFail
    RawSlot(&RawEntry<3, const void*>),           // OnLiveUpdateInfo
    RawSlot(&RawEntry<4, const wchar_t*>),        // OnLiveUpdateFileName
    RawSlot(&RawEntry<5>),                        // OnLiveUpdateDownloadFinished
    RawSlot(&RawEntry<6>),                        // OnLiveUpdateStarted
    RawSlot(&RawEntry<7, u32, i32*>),             // OnLiveUpdateAskUser
    RawSlot(&RawEntry<8, u32, u32, u32>),         // OnLiveUpdateSizeNotice
};

// Task 10 fires every relayed event on its start and fails on its install; task 11 succeeds.
const wchar_t kSlotScript[] =
    L"10 start ask;started;info 9 5;file f10;size 0 1 2;downloaded\n"
    L"10 update fail 0x155 0 t10\n"
    L"11 start started;downloaded\n"
    L"11 update success\n";

// Leaves out the lines equal to left and keeps the order of the rest. It takes out the progress
// records, so that the relayed events can be compared as an exact list.
std::vector<std::string> Without(const std::vector<std::string>& lines, const std::string& left) {
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    if (line != left) kept.push_back(line);
  }
  return kept;
}
void Subscribe(IComponent* c, RawSink* sink) {
  // Both interfaces put the event producer second, after IComponent.
  CallSlot<void>(static_cast<IEventProducer*>(reinterpret_cast<ITasksManager*>(c)), 0, sink->Event<IEvent>(), 0u);
}
// Searches the whole call log, so it tells that the strategy was reached at some time since the
// log was last emptied, not by which call.
bool Called(Child& child, const wchar_t* call) { return child.host.CallLog().find(call) != std::wstring::npos; }
// Hands the text of a failed slot check to the scenario. The reported line is this one, so the
// text has to name the slot.
auto ChildFailure = [](const std::string& failure) { ChildFail(__FILE__, __LINE__, failure); };

TEST_SCENARIO(tasks_slots) {
  Child child;
  CHILD_CHECK(child.ok, "host");
  if (!child.ok) return ChildFinish();
  child.Script(kSlotScript);
  // Fetched as a bare IComponent, so what follows goes through slot numbers and not through the
  // interface's methods.
  IComponent* m = child.host.CreateComponent(kTasksManagerId, 0);
  CHILD_CHECK(m != nullptr, "component 1210");
  if (m == nullptr) return ChildFinish();
  RawSink sink(kTasksEvents);
  sink.answer = 42;
  Subscribe(m, &sink);
  // Task 10 is the one running during the checks. Task 11 adds a second version to the list and
  // does not start, because 10 fails.
  VECTASKSPACKAGESINFO tasks = {Task(7, 10), Task(7, 11)};
  std::unique_ptr<ProxyInfo> proxy(new ProxyInfo());
  wcscpy(proxy->ProxyIP, L"127.0.0.1");
  std::unique_ptr<PackageCheckReport> report(new PackageCheckReport());
  // The slot first, then the code in hex, the show flag, two more numbers and the text in quotes.
  const std::string failed = "2 155 0 0 0 't10'";  // after its start, with the task's own flag 0
  // The entries build on one another in the order written: the list is started first, the relayed
  // operations need its running strategy, and StartUpdateClient stands last although its slot is
  // 10, as it ends the task.
  CheckSlots(
      "ITasksManager",
      {
          {8, SLOT_OF(ITasksManager, StartTasksManager),
           [&](unsigned n) {
             // The first record is the manager's own before the strategy starts; the rest follow
             // the script: ask, started, info, file, size, downloaded. App id 10 shows as hex a.
             const std::vector<std::string> expected = {"6 ptr", "7 a *1", "3", "6 ptr", "5 'f10'", "9 0 1 2", "8"};
             return CallSlot<i32>(m, n, static_cast<const VECTASKSPACKAGESINFO*>(&tasks)) == 1 && sink.calls == expected &&
                    Called(child, L"answer 42");
           }},
          {9, SLOT_OF(ITasksManager, SetProxy),
           [&](unsigned n) {
             CallSlot<void>(m, n, static_cast<const ProxyInfo*>(proxy.get()));  // kept, read by nothing
             return true;
           }},
          {11, SLOT_OF(ITasksManager, GetPackageVersions),
           [&](unsigned n) {
             wchar_t versions[64] = L"";
             CallSlot<void>(m, n, static_cast<wchar_t*>(versions), static_cast<i32>(sizeof versions));
             // Both packages have the default version of Task, and the task that has not started
             // is listed too.
             return std::wstring(versions) == L"1.2.3.4;1.2.3.4;";
           }},
          {12, SLOT_OF(ITasksManager, IsZRDownload),
           [&](unsigned n) {
             i32 zr = 0;
             // 3 is the scripted strategy's own answer and GetCurrentFileName gives 4, so a call
             // that reached the wrong slot would return the wrong number.
             return CallSlot<i32>(m, n, &zr) == 3 && zr == 1 && Called(child, L"IsZRDownload");
           }},
          {13, SLOT_OF(ITasksManager, GetCurrentFileName),
           [&](unsigned n) {
             wchar_t name[32] = L"";
             return CallSlot<i32>(m, n, static_cast<wchar_t*>(name), 32) == 4 && std::wstring(name) == L"scripted.zip";
           }},
          {14, SLOT_OF(ITasksManager, BuildPackageUrl),
           [&](unsigned n) {
             CallSlot<void>(m, n, report.get());
             return Called(child, L"BuildPackageUrl report");
           }},
          {15, SLOT_OF(ITasksManager, GetStrategyData),
           [&](unsigned n) { return CallSlot<void*>(m, n) != nullptr && Called(child, L"GetStrategyData"); }},
          {10, SLOT_OF(ITasksManager, StartUpdateClient),
           [&](unsigned n) {
             // Drops the events of the start, which leaves the failure as the single line to
             // compare.
             sink.calls.clear();
             return CallSlot<i32>(m, n) == 1 && sink.calls == std::vector<std::string>{failed};
           }},
      },
      ChildFailure);
  // Slot 2 releases the manager while its sink still exists.
  CallSlot<void>(m, 2, 0);
  // A branch that succeeds ends in slot 1, with the task's flag.
  m = child.host.CreateComponent(kTasksManagerId, 0);
  RawSink done(kTasksEvents);
  Subscribe(m, &done);
  VECTASKSPACKAGESINFO one = {Task(7, 11)};
  CallSlot<i32>(m, 8, static_cast<const VECTASKSPACKAGESINFO*>(&one));
  CallSlot<i32>(m, 10);
  // A record, the start, the download and the success with its flag 0. Task 11 is the last in its
  // list, so its success is the branch's.
  CHILD_CHECK(done.calls == std::vector<std::string>({"6 ptr", "3", "8", "1 0"}), "a branch's success: " + done.Text());
  CallSlot<void>(m, 2, 0);
  return ChildFinish();
}
TEST(TasksManager, AnswersInItsSlotsAndFiresInTheEventsSlots) { ExpectLiveScenario("tasks_slots"); }

TEST_SCENARIO(live_slots) {
  Child child;
  CHILD_CHECK(child.ok, "host");
  if (!child.ok) return ChildFinish();
  child.Script(kSlotScript);
  IComponent* live = child.host.CreateComponent(kLiveUpdateId, 0);
  CHILD_CHECK(live != nullptr, "component 1002");
  if (live == nullptr) return ChildFinish();
  RawSink sink(kLiveEvents);
  sink.answer = 42;
  Subscribe(live, &sink);
  stBranchesTasksInfo* set = Branches({{Task(7, 10)}});
  std::unique_ptr<ProxyInfo> proxy(new ProxyInfo());
  wcscpy(proxy->ProxyIP, L"127.0.0.1");
  std::unique_ptr<PackageCheckReport> report(new PackageCheckReport());
  // Searches the library's log; Called looks in the strategy's calls.
  auto logged = [&](const wchar_t* line) { return child.host.LogText().find(line) != std::wstring::npos; };
  CheckSlots(
      "ILiveUpdate",
      {
          {8, SLOT_OF(ILiveUpdate, Initialize),
           [&](unsigned n) {
             // Initialize returns 1 and leaves its line in the log, and no event is sent before
             // Run.
             return CallSlot<i32>(live, n, static_cast<const stBranchesTasksInfo*>(set)) == 1 &&
                    logged(L"[Update][CLiveUpdate::Initialize]") && sink.calls.empty();
           }},
          {9, SLOT_OF(ILiveUpdate, Run),
           [&](unsigned n) {
             // The relayed events keep the script's order in the live update's own slots. The
             // progress records are counted apart: two resets and the manager's record make at
             // least three.
             const std::vector<std::string> relayed = {"7 a *1", "6", "4 'f10'", "8 0 1 2", "5"};
             return CallSlot<i32>(live, n) == 1 && Without(sink.calls, "3 ptr") == relayed && sink.Of(3).size() >= 3 &&
                    Called(child, L"answer 42");
           }},
          {12, SLOT_OF(ILiveUpdate, QueryFlag), [&](unsigned n) { return CallSlot<u32>(live, n) == 0; }},
          {14, SLOT_OF(ILiveUpdate, SetProxy),
           [&](unsigned n) {
             CallSlot<void>(live, n, static_cast<const ProxyInfo*>(proxy.get()));  // handed to the tasks manager
             return true;
           }},
          {16, SLOT_OF(ILiveUpdate, GetPackageVersions),
           [&](unsigned n) {
             wchar_t versions[64] = L"";
             CallSlot<void>(live, n, static_cast<wchar_t*>(versions), static_cast<i32>(sizeof versions));
             return std::wstring(versions) == L"1.2.3.4;";
           }},
          {18, SLOT_OF(ILiveUpdate, IsZRDownload),
           [&](unsigned n) {
             i32 zr = 0;
             return CallSlot<i32>(live, n, &zr) == 3 && zr == 1;
           }},
          {19, SLOT_OF(ILiveUpdate, GetCurrentFileName),
           [&](unsigned n) {
             wchar_t name[32] = L"";
             return CallSlot<i32>(live, n, static_cast<wchar_t*>(name), 32) == 4 && std::wstring(name) == L"scripted.zip";
           }},
          {20, SLOT_OF(ILiveUpdate, BuildPackageUrl),
           [&](unsigned n) {
             CallSlot<void>(live, n, report.get());
             return Called(child, L"BuildPackageUrl report");
           }},
          {21, SLOT_OF(ILiveUpdate, GetStrategyData), [&](unsigned n) { return CallSlot<void*>(live, n) != nullptr; }},
          {15, SLOT_OF(ILiveUpdate, StartUpdateClient),
           [&](unsigned n) {
             // Shorter than the tasks manager's line for the same failure: the live update passes
             // on the code and the text, without the flag and the two numbers.
             sink.calls.clear();
             return CallSlot<i32>(live, n) == 1 && sink.calls == std::vector<std::string>{"2 155 't10'"};
           }},
          {11, SLOT_OF(ILiveUpdate, Finalize),
           [&](unsigned n) {
             // Stands last because it ends the component's work: after it StartUpdateClient, slot
             // 15, returns 0.
             CallSlot<void>(live, n);
             return logged(L"[Update][CLiveUpdate::Finalize]") && CallSlot<i32>(live, 15) == 0;
           }},
      },
      ChildFailure);
  delete set;
  CallSlot<void>(live, 2, 0);

  // Outside a branch set: one task list, then the end asked for; and a roll back with no history.
  RawSink work(kLiveEvents);
  RawSink back(kLiveEvents);
  IComponent* worker = child.host.CreateComponent(kLiveUpdateId, 0);
  IComponent* roller = child.host.CreateComponent(kLiveUpdateId, 0);
  CHILD_CHECK(worker != nullptr && roller != nullptr, "two more of 1002");
  if (worker == nullptr || roller == nullptr) return ChildFinish();
  Subscribe(worker, &work);
  Subscribe(roller, &back);
  VECTASKSPACKAGESINFO one = {Task(7, 11)};
  CheckSlots(
      "ILiveUpdate",
      {
          {10, SLOT_OF(ILiveUpdate, StartUpdateWork),
           [&](unsigned n) {
             // The refused null comes first and adds no event. The list then gives "started" and
             // "downloaded", and the task waits there for the end.
             return CallSlot<i32>(worker, n, static_cast<const VECTASKSPACKAGESINFO*>(nullptr)) == 0 &&
                    CallSlot<i32>(worker, n, static_cast<const VECTASKSPACKAGESINFO*>(&one)) == 1 &&
                    Without(work.calls, "3 ptr") == std::vector<std::string>{"6", "5"};
           }},
          {17, SLOT_OF(ILiveUpdate, FinishLiveUpdate),
           [&](unsigned n) {
             // Finishing the waiting task gives the success in slot 1, with no call to
             // StartUpdateClient.
             work.calls.clear();
             return CallSlot<i32>(worker, n) == 1 && work.calls == std::vector<std::string>{"1"};
           }},
          // A target below the lowest version: one record, then the failure.
          {13, SLOT_OF(ILiveUpdate, RollBack),
           [&](unsigned n) {
             CallSlot<void>(roller, n, static_cast<u64>(0x0001000200030004ull), static_cast<u64>(1), L"back",
                            static_cast<u64>(0x0001000000000000ull));
             // The failure is recognised by its slot, 2; its code and text are left open.
             return back.calls.size() == 2 && back.calls[0] == "3 ptr" && back.calls[1].compare(0, 2, "2 ") == 0;
           }},
      },
      ChildFailure);
  // Looks at both sinks once more after the checks: one success and the two roll back events, with
  // nothing added since.
  CHILD_CHECK(work.calls.size() == 1 && back.calls.size() == 2, "events: " + work.Text() + " " + back.Text());
  CallSlot<void>(worker, 2, 0);
  CallSlot<void>(roller, 2, 0);
  return ChildFinish();
}
TEST(LiveUpdate, AnswersInItsSlotsAndFiresInTheEventsSlots) { ExpectLiveScenario("live_slots"); }

}  // namespace
