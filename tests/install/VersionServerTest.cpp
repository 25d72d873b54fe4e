// The version-server library as the updater meets it: loaded by full path from the host folder,
// the version conversions, the calls passed through, events and the two-call branch walk, with
// a stand-in that can lie.
#include <gtest/gtest.h>

#include <windows.h>

#include <sstream>

#include "install/ClientUpdateSupport.h"
#include "install/UpdateHost.h"
#include "framework/PathUtil.h"
#include "install/VersionServerLibrary.h"
#include "newupdatecenter/BranchWalk.h"
#include "support/Pump.h"
#include "support/Scenario.h"
#include "support/Slots.h"
#include "vorel/IVersionServer.h"

using namespace Vorel;

namespace {

// Collects the events in one string, each marked with whether it came on the thread that built the
// sink. Update and error set done and so end a wait; a script that ended in a roll back or no
// change would keep the walk scenario waiting for its full timeout.
class RecordingSink : public IVersionServerEvent {
 public:
  void OnConneted(IVersionServer*) override { Add(L"connected"); }
  void OnGetPreDlPackage(IVersionServer*, const wchar_t* text) override { Add(std::wstring(L"predl ") + text); }
  void OnUpdateRequest(IVersionServer*) override {
    Add(L"update");
    done = true;
  }
  void OnRollBack(IVersionServer*, u32, u32, const wchar_t*, u32, u32) override { Add(L"rollback"); }
  void OnNoChange(IVersionServer*) override { Add(L"nochange"); }
  void OnError(IVersionServer*, u32 code, const wchar_t* text) override {
    Add(L"error " + std::to_wstring(code) + L" " + text);
    done = true;
  }
  void Add(const std::wstring& what) {
    events += what + (GetCurrentThreadId() == thread ? L"@caller;" : L"@other;");
  }
  std::wstring events;
  // Taken at construction, so the sink has to be built on the same thread that calls Update for
  // "@caller" to mean anything.
  DWORD thread = GetCurrentThreadId();
  // Polled by the waiting thread while the library's own thread may be the one that sets it.
  volatile bool done = false;
};

TEST_SCENARIO(version_strings) {
  HostLibrary host;
  if (!StartChildHost(&host)) return 100;
  const wchar_t* texts[] = {L"0.0.0.0", L"1.2.3.4", L"65535.65535.65535.65535"};
  for (const wchar_t* text : texts) {
    u64 value = 0x5555;
    CHILD_CHECK(VersionServerLibrary::GetVersionByVersionString(text, &value) == 1, Narrow(text));
    wchar_t back[64] = L"";
    CHILD_CHECK(VersionServerLibrary::VersionInt2String(static_cast<u32>(value), static_cast<u32>(value >> 32), back, 64) == 1,
                Narrow(text));
    CHILD_CHECK(std::wstring(back) == text, Narrow(back));
  }
  u64 v = 0;
  // The round trips would also pass if both directions packed the parts in some other common
  // order; this fixed number pins the order down.
  CHILD_CHECK(VersionServerLibrary::GetVersionByVersionString(L"1.2.3.4", &v) && v == 0x0001000200030004ull, "a.b.c.d order");
  return ChildFinish();
}

// The working folder holds a library of that name; the host folder does not.
TEST_SCENARIO(planted_library) {
  HostLibrary host;
  if (!StartChildHost(&host)) return 100;
  // Windows also searches the working folder for a library asked for by bare name, so such a load
  // could find the planted copy.
  SetCurrentDirectoryW(HostPath(L"planted").c_str());
  CHILD_CHECK(VersionServerLibrary::CreateVersionServer() == nullptr, "the planted library ran");
  // A null server could also mean that the library was loaded and then turned down. The module
  // list shows that it never got into the process.
  CHILD_CHECK(GetModuleHandleW(L"ver_23.dll") == nullptr, "loaded from the working folder");
  return ChildFinish();
}

TEST_SCENARIO(missing_invoke) {
  HostLibrary host;
  if (!StartChildHost(&host)) return 100;
  CHILD_CHECK(VersionServerLibrary::CreateVersionServer() == nullptr, "no Invoke, no server");
  wchar_t text[32] = L"";
  CHILD_CHECK(VersionServerLibrary::VersionInt2String(4, 0, text, 32) == 1, "the other exports still serve");
  return ChildFinish();
}

// Writes each branch as id, colon, tasks and semicolon, each task as strategy, "x", number of
// packages and comma. "7:1x2,;" is branch 7 with one task of strategy 1 that has two packages.
std::wstring Describe(const stBranchesTasksInfo& set) {
  std::wstring out;
  for (i32 b = 0; b < set.nCount; ++b) {
    out += std::to_wstring(set.astBranches[b].stBaseInfo.dwAppID) + L":";
    for (const auto& task : set.astBranches[b].vecTasksPackagesInfo) {
      out += std::to_wstring(task.dwUpdateStrategy) + L"x" + std::to_wstring(task.vecPackagesInfo.size()) + L",";
    }
    out += L";";
  }
  return out;
}

// The child's half of VersionServerTest::Walk: makes one update call, waits for the answer, walks
// the branches and writes what it saw as name=value lines. The judging is left to the parent, so
// one scenario serves many scripts.
TEST_SCENARIO(walk) {
  HostLibrary host;
  if (!StartChildHost(&host)) return 100;
  IVersionServer* server = VersionServerLibrary::CreateVersionServer();
  CHILD_CHECK(server != nullptr, "a server");
  if (server == nullptr) return ChildFinish();
  RecordingSink sink;
  server->Subscribe(&sink);
  ProxyInfo proxy = {};
  proxy.ProxyType = 3;
  wcscpy(proxy.ProxyIP, L"proxy.example");
  proxy.ProxyPort = 3128;
  wcscpy(proxy.UserName, L"user");
  // Seven characters long, which the call log must show as passwordLength=7 in place of the text
  // itself.
  wcscpy(proxy.Password, L"s3cret!");
  server->SetClientInfo(&proxy);
  server->SetConfig(L"c:\\safe\\config");
  VERSIONSERVERERRORINFO error = {};
  i32 started = server->Update(10, 20, 1, 99, &error);
  std::wstring out = L"started=" + std::to_wstring(started) + L"\nerror=" + std::to_wstring(error.dwErrorCode) + L" " +
                     error.szErrorText + L"\n";
  // Events can come through a window of this thread and would not arrive unless messages are
  // pumped. A refused update sends nothing worth waiting for, so it is not waited for.
  if (started) PumpUntil([&] { return sink.done; }, 10000);
  auto status = std::make_unique<stBranchesBaseInfo>();
  auto install = std::make_unique<stBranchesTasksInfo>();
  auto background = std::make_unique<stBranchesTasksInfo>();
  // The status list is printed even when no walk is made, so its count has to be 0 beforehand.
  status->nCount = 0;
  // -1 marks a walk that was not made and keeps it apart from the walk's own results 0 and 1.
  i32 walked = started ? CBranchWalk::Walk(server, status.get(), install.get(), background.get()) : -1;
  out += L"events=" + sink.events + L"\nwalk=" + std::to_wstring(walked) + L"\nstatus=";
  for (i32 i = 0; i < status->nCount; ++i) {
    const stBaseInfo& b = status->astBaseInfo[i];
    out += std::to_wstring(b.dwAppID) + L":" + std::to_wstring(b.dwStatus) + L":" + b.szBranchName + L";";
  }
  out += L"\ninstall=" + Describe(*install) + L"\nbackground=" + Describe(*background) + L"\n";
  // Without an install package the "first" line is not written at all, and WalkRun::Line then
  // answers "(none)".
  if (install->nCount > 0 && !install->astBranches[0].vecTasksPackagesInfo.empty()) {
    const stPackageInfo& p = install->astBranches[0].vecTasksPackagesInfo[0].vecPackagesInfo[0];
    out += L"first=" + p.strFileName + L" " + p.strUrl + L" " + p.strFileHash + L" " + std::to_wstring(p.dwFileSize) +
           L"\n";
  }
  out += L"calls=" + std::to_wstring(server->ServerCall1(1, 2)) + L"," + std::to_wstring(server->ServerCall2(3)) + L"," +
         std::to_wstring(server->ServerCall3()) + L"," + std::to_wstring(server->ServerCall4(4)) + L"\n";
  // The sink lives on this stack, so it is taken off before the server is released. The parent
  // looks for these two calls next to each other in the log.
  server->Subscribe(nullptr);
  server->Release();
  WriteText(HostPath(L"result.txt"), out);
  WriteText(HostPath(L"log.txt"), host.LogText());
  return ChildFinish();
}

struct WalkRun {
  std::wstring result, calls, log;
  // Returns the text after the first "name=" up to the end of that line. "(none)" for a missing
  // line differs from the empty text of a line without a value.
  std::wstring Line(const wchar_t* name) const {
    std::wstring key = std::wstring(name) + L"=";
    size_t at = result.find(key);
    if (at == std::wstring::npos) return L"(none)";
    size_t end = result.find(L'\n', at);
    return result.substr(at + key.size(), end - at - key.size());
  }
};

class VersionServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    ASSERT_TRUE(AddUpdateStandins(folder_));
    ASSERT_TRUE(host_.Load());
    // Names branch 7 differently from the script, which calls it "server name", so the status line
    // reveals which source was used. Branches 8 and 9 get no entry and must come out with empty
    // names.
    WriteConfig(&host_, folder_, {}, {{L"branch7\\name", L"Seven"}});
  }
  // With an address the library fetches its script from there instead of the file.
  WalkRun Walk(const std::wstring& script, const std::wstring& address = L"", const char* scenario = "walk") {
    WriteText(folder_ / L"script.txt", script);
    // The fixture's folder is used for several runs in one test; deleting the log keeps the calls
    // of an earlier run out of the next one's checks.
    DeleteFileW((folder_ / L"calls.log").c_str());
    // The child inherits these variables from this process, so the three objects have to live
    // until Run has returned.
    ScopedVariable s(L"VERSERVER_SCRIPT", address.empty() ? folder_ / L"script.txt" : address);
    ScopedVariable l(L"VERSERVER_LOG", folder_ / L"calls.log");
    ScopedVariable box(L"QELTBOX_LOG", folder_ / L"box.log");
    HostFolder::Result run = folder_.Run(scenario);
    EXPECT_EQ(0u, run.exitCode) << run.report;
    return {ReadText(folder_ / L"result.txt"), ReadText(folder_ / L"calls.log"), ReadText(folder_ / L"log.txt")};
  }
  HostFolder folder_;
  HostLibrary host_;
};

// In branch 7 the packages of strategies 3 and 1 go together into the install set as one task of
// strategy 1, and the 5 goes to the background set. Branch 8 has no packages, and branch 9 lists a
// 5 ahead of a 1.
const wchar_t kBranches[] =
    L"event connected\nevent predl c:\\pre.cfg\nevent update\n"
    L"branch 7 0 server name\n"
    L"package 3 10 281479271874564 a.pak http://127.0.0.1:8080/a.pak 0cc175b9c0f1b6a831c399e269772661\n"
    L"package 1 20 281479271874564 b.pak http://127.0.0.1:8080/b.pak 92eb5ffee6ae2fec3ad71c777531578f\n"
    L"package 5 30 281479271874564 c.pak http://127.0.0.1:8080/c.pak 4a8a08f09d37b73795649038408b5f33\n"
    L"branch 8 0 eight\n"
    L"branch 9 107 nine\n"
    L"package 5 1 1 d.pak u d\n"
    L"package 1 1 1 e.pak u e\n";

TEST_F(VersionServerTest, WalkServesBranchesAndPackages) {
  struct Row {
    const char* name;
    std::wstring prefix, events;
  } rows[] = {{"events from the caller's window", L"", L"connected@caller;predl c:\\pre.cfg@caller;update@caller;"},
              {"events from the library's thread", L"thread\n", L"connected@other;predl c:\\pre.cfg@other;update@other;"}};
  // Both rows must give the same walk. The prefix changes only the thread on which the events
  // arrive.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WalkRun run = Walk(row.prefix + kBranches);
    EXPECT_EQ(L"1", run.Line(L"started"));
    EXPECT_EQ(row.events, run.Line(L"events"));
    EXPECT_EQ(L"1", run.Line(L"walk"));
    EXPECT_EQ(L"7:0:Seven;8:0:;9:107:;", run.Line(L"status")) << "names come from commonconfig.cfg";
    EXPECT_EQ(L"7:1x2,;", run.Line(L"install"));
    EXPECT_EQ(L"7:5x1,;", run.Line(L"background")) << "branch 9 (5 before 1) goes to neither set";
    EXPECT_EQ(L"a.pak http://127.0.0.1:8080/a.pak 0cc175b9c0f1b6a831c399e269772661 10", run.Line(L"first"));
    EXPECT_EQ(L"11,12,13,14", run.Line(L"calls"));
    // The closing line breaks make each entry match to its end, so an extra argument would be
    // noticed. The last entry spans two lines and thereby fixes the order of unsubscribing and
    // releasing.
    for (const wchar_t* call : {L"SetClientInfo type=3 host=proxy.example port=3128 user=user passwordLength=7\n",
                                L"SetConfig c:\\safe\\config\n", L"ServerCall1 1 2\n", L"ServerCall2 3\n",
                                L"ServerCall3\n", L"ServerCall4 4\n", L"Subscribe null\nRelease\n"}) {
      EXPECT_NE(std::wstring::npos, run.calls.find(call)) << Narrow(call) << Narrow(run.calls);
    }
    EXPECT_EQ(std::wstring::npos, run.calls.find(L"s3cret")) << "the password is never logged";
  }
}

// The answer from a real server: fetched after Update returned, the events from the caller's
// window; a closed port is a server that is down, reported by one error event.
TEST_F(VersionServerTest, AnswerOverHttp) {
  ClientServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_TRUE(server.Put(L"answer.txt", Narrow(kBranches)));
  const std::wstring base = server.Url(L"");
  WalkRun served = Walk(L"", base + L"answer.txt");
  EXPECT_EQ(L"1", served.Line(L"started"));
  EXPECT_EQ(L"connected@caller;predl c:\\pre.cfg@caller;update@caller;", served.Line(L"events"));
  EXPECT_EQ(L"7:0:Seven;8:0:;9:107:;", served.Line(L"status"));
  EXPECT_EQ(L"7:1x2,;", served.Line(L"install"));
  // 10061 is the Winsock code for a refused connection and 404 the HTTP status. Both arrive
  // through OnError, which sets done, so the child need not sit out its timeout.
  struct Row {
    const char* name;
    std::wstring address, events;
  } rows[] = {{"closed port", L"http://127.0.0.1:1/answer.txt", L"error 10061 server unreachable@caller;"},
              {"no such answer", base + L"missing.txt", L"error 404 server answered 404@caller;"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WalkRun down = Walk(L"", row.address);
    EXPECT_EQ(L"1", down.Line(L"started")) << "the request starts; the failure comes later";
    EXPECT_EQ(row.events, down.Line(L"events"));
    EXPECT_EQ(L"", down.Line(L"status")) << "no branch";
  }
}

// A release from inside one of its own events: no further event, no crash, the call log whole.
TEST_SCENARIO(release_in_event) {
  HostLibrary host;
  if (!StartChildHost(&host)) return 100;
  IVersionServer* server = VersionServerLibrary::CreateVersionServer();
  CHILD_CHECK(server != nullptr, "a server");
  if (server == nullptr) return ChildFinish();
  // Releases the server from within its first event and does not touch it afterwards. done is set
  // last, when Release has already returned.
  struct Releasing : RecordingSink {
    void OnConneted(IVersionServer* s) override {
      Add(L"connected");
      s->Release();
      done = true;
    }
  } sink;
  server->Subscribe(&sink);
  VERSIONSERVERERRORINFO error = {};
  CHILD_CHECK(server->Update(1, 2, 3, 4, &error) == 1, "started");
  // Update must return before the first event. Otherwise the release in the sink would take the
  // server away while its own Update is still running.
  CHILD_CHECK(sink.events.empty(), "an event inside Update: " + Narrow(sink.events));
  CHILD_CHECK(PumpUntil([&] { return sink.done; }, 10000), "no event");
  // Gives a wrongly sent second event 300 ms to arrive before the list is written down. The server
  // is not released again here, because the event has done that.
  PumpFor(300);
  WriteText(HostPath(L"result.txt"), L"events=" + sink.events + L"\n");
  return ChildFinish();
}

TEST_F(VersionServerTest, SurvivesReleaseInsideItsEvent) {
  for (const wchar_t* prefix : {L"", L"thread\n"}) {
    SCOPED_TRACE(Narrow(prefix));
    WalkRun run = Walk(std::wstring(prefix) + L"event connected\nevent update\n", L"", "release_in_event");
    // An empty prefix starts with NUL, so *prefix is false for the first pass and the event is
    // expected on the caller's thread.
    EXPECT_EQ(std::wstring(*prefix ? L"connected@other;" : L"connected@caller;"), run.Line(L"events"));
    EXPECT_NE(std::wstring::npos, run.calls.find(L"Fire connected")) << Narrow(run.calls);
    EXPECT_NE(std::wstring::npos, run.calls.find(L"Release\n")) << Narrow(run.calls);
    EXPECT_EQ(std::wstring::npos, run.calls.find(L"Fire update")) << Narrow(run.calls);
  }
}

TEST_F(VersionServerTest, RefusedUpdateFillsTheErrorRecord) {
  WalkRun run = Walk(L"refuse 123 no server here\n");
  // A refusal is reported by the return value and the error record, not by an event, so the
  // scenario neither waits nor walks.
  EXPECT_EQ(L"0", run.Line(L"started"));
  EXPECT_EQ(L"123 no server here", run.Line(L"error"));
}

TEST_F(VersionServerTest, LyingServer) {
  const std::wstring branch = L"event update\nbranch 7 0 seven\npackage 1 1 1 a.pak u h\npackage 1 1 1 b.pak u h\n";
  std::wstring eleven = L"event update\n";
  // The ids run from 101 to 111 with one package each. Nine such branches fit, so 109 is the last
  // one taken and 110 the one the log must name.
  for (int i = 1; i <= 11; ++i) eleven += L"branch " + std::to_wstring(i + 100) + L" 0 b\npackage 1 1 1 p u h\n";
  struct Row {
    const char* name;
    std::wstring script, walk, status, install;
    const wchar_t* logged;
  } rows[] = {
      {"count 0x7FFFFFFF", branch + L"lie count\n", L"0", L"", L"", L"reports 2147483647 packages, more than 4096"},
      {"more filled than counted", branch + L"lie overfill\n", L"0", L"", L"", L"filled 5 packages for 2 asked"},
      {"first call fails: no branch", branch + L"lie firstfails\n", L"1", L"", L"",
       L"file : versionupdater_componentmode , line "},
      {"texts without NUL", branch + L"lie nonul\n", L"1", L"7:0:Seven;", L"7:1x2,;", nullptr},
      {"11 branches", eleven, L"0", L"", L"", L"branch 110 has packages beyond 9 branches with packages"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WalkRun run = Walk(row.script);
    EXPECT_EQ(row.walk, run.Line(L"walk"));
    // The set contents are compared only after a successful walk; the empty texts in the rows with
    // walk 0 are just fillers. A failing first call counts as success with no branches.
    if (row.walk == L"1") {
      EXPECT_EQ(row.status, run.Line(L"status"));
      EXPECT_EQ(row.install, run.Line(L"install"));
    }
    if (row.logged != nullptr) {
      EXPECT_NE(std::wstring::npos, run.log.find(row.logged)) << Narrow(run.log);
    }
  }
  WalkRun noNul = Walk(branch + L"lie nonul\n");
  EXPECT_NE(std::wstring::npos, noNul.Line(L"first").find(L"a.pakxxxx")) << "read within the 128-character field";
  // The "first" line begins with the file name and a space. With no NUL in the field the name must
  // stop at its 128 characters, which puts that space at index 128 and shows that the neighbouring
  // field was not read.
  EXPECT_EQ(128u, noNul.Line(L"first").find(L' '));
}

// "advisestrategy" / "group" = 1 keeps a set made only of strategy-2 packages as it is.
TEST_F(VersionServerTest, AdviseGroupKeepsAllAdvisePackages) {
  // Written before the runs, since each child reads the folder's configuration afresh. With the
  // setting on, two packages of strategy 2 stay a task of strategy 2; a single 1 among them still
  // turns the whole task into strategy 1.
  WriteConfig(&host_, folder_, {{L"UpdateConfig\\advisestrategy\\group", L"1"}});
  const std::wstring head = L"event update\nbranch 7 0 seven\n";
  struct Row {
    const char* name;
    std::wstring packages, install;
  } rows[] = {{"all 2", L"package 2 1 1 a u h\npackage 2 1 1 b u h\n", L"7:2x2,;"},
              {"2 and 1", L"package 2 1 1 a u h\npackage 1 1 1 b u h\n", L"7:1x2,;"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.install, Walk(head + row.packages).Line(L"install"));
  }
}

TEST(VersionServerLibraryTest, VersionTextsAgree) {
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(AddUpdateStandins(folder));
  HostFolder::Result run = folder.Run("version_strings");
  EXPECT_EQ(0u, run.exitCode) << run.report;
}

TEST(VersionServerLibraryTest, LoadsOnlyFromTheHostFolder) {
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(AddUpdateStandins(folder));
  CreateDirectoryW((folder / L"planted").c_str(), nullptr);
  // Moved and not copied, so that the host folder is left without the library and the planted one
  // is the only one of that name.
  ASSERT_TRUE(MoveFileW((folder / L"ver_23.dll").c_str(), (folder / L"planted\\ver_23.dll").c_str()));
  HostFolder::Result run = folder.Run("planted_library");
  EXPECT_EQ(0u, run.exitCode) << run.report;

  // Must follow the first run, which needs the host folder to be empty of "ver_23.dll". The
  // variant without "Invoke" now takes that name, the one the loader looks for.
  ASSERT_TRUE(CopyFileW((folder / L"ver_23_noinvoke.dll").c_str(), (folder / L"ver_23.dll").c_str(), FALSE));
  run = folder.Run("missing_invoke");
  EXPECT_EQ(0u, run.exitCode) << run.report;
}

TEST(VersionServerLibraryTest, ResolvedPaths) {
  std::wstring host(GetHostExeDirectory());
  // The rules in order: an empty setting means the default name in the host's folder, a relative
  // path is joined to that folder, a full path ending in a backslash is a folder that gets the
  // default name, and a full path to a file stays as it is.
  struct Row {
    const wchar_t* configured;
    std::wstring full;
  } rows[] = {{L"", host + L"\\ver_23.dll"},
              {L"ver_23.dll", host + L"\\ver_23.dll"},
              {L"sub\\v.dll", host + L"\\sub\\v.dll"},
              {L"c:\\vs\\", L"c:\\vs\\ver_23.dll"},
              {L"c:\\vs\\v.dll", L"c:\\vs\\v.dll"}};
  for (const Row& row : rows) {
    wchar_t out[520];
    ASSERT_EQ(1, VersionServerLibrary::ResolvePath(row.configured, out, 520));
    EXPECT_EQ(row.full, out) << Narrow(row.configured);
  }
}

// Callers on both sides of the library boundary reach these functions by their position in the
// virtual table, so adding or moving a method in the middle would shift the later ones onto wrong
// functions. ServerCall1 at 9 and ServerCall4 at 12 leave just the two places in between for
// ServerCall2 and ServerCall3.
TEST(VersionServerSlots, InterfacesAsTheLibraryCallsThem) {
  ExpectSlotOf({
      {"IVersionServer::Update", SlotOf(&IVersionServer::Update), 0},
      {"IVersionServer::SetClientInfo", SlotOf(&IVersionServer::SetClientInfo), 1},
      {"IVersionServer::SetConfig", SlotOf(&IVersionServer::SetConfig), 2},
      {"IVersionServer::Subscribe", SlotOf(&IVersionServer::Subscribe), 3},
      {"IVersionServer::GetFirstBranchInfo", SlotOf(&IVersionServer::GetFirstBranchInfo), 4},
      {"IVersionServer::GetNextBranchInfo", SlotOf(&IVersionServer::GetNextBranchInfo), 5},
      {"IVersionServer::Release", SlotOf(&IVersionServer::Release), 6},
      {"IVersionServer::GetServerText", SlotOf(&IVersionServer::GetServerText), 7},
      {"IVersionServer::GetServerValue", SlotOf(&IVersionServer::GetServerValue), 8},
      {"IVersionServer::ServerCall1", SlotOf(&IVersionServer::ServerCall1), 9},
      {"IVersionServer::ServerCall4", SlotOf(&IVersionServer::ServerCall4), 12},
      {"IVersionServerEvent::OnConneted", SlotOf(&IVersionServerEvent::OnConneted), 0},
      {"IVersionServerEvent::OnRollBack", SlotOf(&IVersionServerEvent::OnRollBack), 3},
      {"IVersionServerEvent::OnError", SlotOf(&IVersionServerEvent::OnError), 5},
  });
}

}  // namespace
