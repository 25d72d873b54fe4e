// The common version updater (1014) as a host drives it through the exports: the scripted
// version-server stand-in answers, the live update runs the scripted strategy of the sibling
// library, and the host's sink records every event in order.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "framework/EventImpl.h"
#include "install/UpdateHost.h"
#include "newupdatecenter/versionupdater_componentmode/CommonVersionUpdater.h"
#include "support/HostFolder.h"
#include "support/HostLibrary.h"
#include "support/Pump.h"
#include "support/Scenario.h"
#include "support/Slots.h"
#include "vorel/ICommonVersionUpdater.h"

using namespace Vorel;

namespace {

// Prepare writes this decimal as the component for taskstrategy7, so every "package 7 ..." line in
// the server scripts below becomes a task that the scripted strategy runs.
const wchar_t kScripted[] = L"50331703";  // the sibling library's strategy, 0x3000037
enum : unsigned long { kEndWaitMs = 20000 };

// Turns a status list into one comparable text of id:status:name, per branch, for example
// "11:0:Eleven,12:104:,". A branch without a name leaves the last part empty. An empty list gives
// an empty text, so such events end in a space ("success "), while a null list reads "null".
std::wstring Branches(const stBranchesBaseInfo* list) {
  std::wstring out;
  if (list == nullptr) return L"null";
  // The second bound stops the read after ten entries whatever nCount claims, so a wrong count
  // shows up as a text mismatch rather than a read far past the array.
  for (i32 i = 0; i < list->nCount && i < 10; ++i) {
    out += std::to_wstring(list->astBaseInfo[i].dwAppID) + L":" + std::to_wstring(list->astBaseInfo[i].dwStatus) + L":" +
           list->astBaseInfo[i].szBranchName + L",";
  }
  return out;
}

// Every event of the updater as a line, progress records counted apart.
class HostSink : public IEventImpl<IVersionUpdaterEvent, 1> {
 public:
  void OnVersionUpdateSuccess(stBranchesBaseInfo* b) override { End(L"success " + Branches(b)); }
  void OnVersionUpdateFail(stBranchesBaseInfo* b, u32 code, const wchar_t* text) override {
    Add(L"fail " + HexText(code) + L" '" + (text ? text : L"null") + L"' " + Branches(b));
    // The line is added for every failure, but the request counts as ended from the failsToEnd-th
    // on. End gets an empty text so that it raises the end count without adding a second line.
    ++fails;
    if (fails >= failsToEnd) End(L"");
  }
  void OnVersionUpdateReserved() override { Add(L"reserved"); }
  void OnVersionUpdateTasksStarted() override { Add(L"tasksstarted"); }
  void OnVersionUpdateProgress(stFreshUIData* d) override {
    // A null record is counted and not dereferenced. Neither kind of progress adds a line to
    // events, so a test that cares about progress has to look at records.
    if (d == nullptr) {
      ++nullRecords;
      return;
    }
    // The record is copied, so tests can read it after the callback has returned and the updater
    // is gone.
    records.push_back(*d);
  }
  void OnVersionServerConnected() override { Add(L"connected"); }
  void OnVersionServerConnectEnd() override { Add(L"connectend"); }
  void OnPackageInfoFileReady(const wchar_t* t) override { Add(L"infofile " + std::wstring(t ? t : L"null")); }
  void OnVersionUpdateDownloadFinished() override { Add(L"downloaded"); }
  void OnBeforeUpdateRequest(i32* proceed) override {
    Add(L"before");
    // Refuses the first refuseBefore requests and lets later ones through. The flag is written
    // only on a refusal; otherwise the value the updater put there stands.
    if (refuseBefore > 0) {
      --refuseBefore;
      *proceed = 0;
    }
  }
  void OnVersionServerError(i32* flag, u32 code) override {
    // The flag is logged as it came in and left unchanged, so "servererror 1 4d2" shows that the
    // updater offers 1 by default.
    Add(L"servererror " + std::to_wstring(*flag) + L" " + HexText(code));
  }
  // Counted as an end, like a success: the updater reports no further final event after it, and
  // Run would otherwise wait for its time-out.
  void OnSelfUpdateRequired() override { End(L"selfupdate"); }
  void OnClientServerText(const wchar_t* t) override { Add(L"ctext " + std::wstring(t)); }
  void OnClientServerValue(u32 v) override { Add(L"cvalue " + std::to_wstring(v)); }
  void OnSafeServerText(const wchar_t* t) override { Add(L"stext " + std::wstring(t)); }
  void OnSafeServerValue(u32 v) override { Add(L"svalue " + std::to_wstring(v)); }
  void OnVersionUpdateAskUser(u32 appId, i32* choice) override {
    // The question is answered at once with 1, so a scripted "ask" step goes on without user
    // interface.
    Add(L"ask " + std::to_wstring(appId));
    *choice = 1;
  }
  void OnVersionUpdateFileName(const wchar_t* t) override { Add(L"file " + std::wstring(t ? t : L"null")); }
  void OnLiveUpdateStarting() override { Add(L"starting"); }
  void OnVersionUpdateSizeNotice(u32 a, u32 b, u32 c) override {
    Add(L"size " + std::to_wstring(a) + L" " + std::to_wstring(b) + L" " + std::to_wstring(c));
  }

  void Add(const std::wstring& e) { events.push_back(e); }
  // The common end of a request: ends is what Run's wait looks at, so each event that finishes a
  // request has to come through here.
  void End(const std::wstring& e) {
    if (!e.empty()) Add(e);
    ++ends;
    if (releaseAtEnd != nullptr) {
      // The pointer is cleared before Release, so an end event raised during the release finds
      // null and cannot release a second time. The updater may be destroyed inside this call,
      // while its own event is still on the stack.
      ICommonVersionUpdater* u = releaseAtEnd;
      releaseAtEnd = nullptr;
      u->Release(0);
    }
  }

  // Lines in the order of the callbacks. The tests compare the whole vector, so a missing, extra
  // or reordered event fails them.
  std::vector<std::wstring> events;
  std::vector<stFreshUIData> records;
  int nullRecords = 0, ends = 0, fails = 0;
  // How many failure events make up the end. A server error raises two, one before and one after
  // OnVersionServerError, so the tests for it set 2.
  int failsToEnd = 1;
  int refuseBefore = 0;
  // When set, the updater is released inside the first end event. The test must not touch its own
  // pointer afterwards.
  ICommonVersionUpdater* releaseAtEnd = nullptr;
};

struct Child {
  HostLibrary host;
  bool ok = false;
  Child() {
    ok = StartChildHost(&host);
    SetEnvironmentVariableW(L"DRUFACT_STRATEGY_SCRIPT", HostPath(L"strategy.txt").c_str());
    SetEnvironmentVariableW(L"VERSERVER_SCRIPT", HostPath(L"server.txt").c_str());
    SetEnvironmentVariableW(L"VERSERVER_LOG", HostPath(L"calls.log").c_str());
  }
  // Creates an updater with the sink attached, or returns null. The caller ends it with
  // Release(0), and the sink has to outlive it, which is why the tests declare the sink first.
  ICommonVersionUpdater* Make(HostSink* sink) {
    auto* u = host.Create<ICommonVersionUpdater>(kCommonVersionUpdaterId);
    if (u != nullptr) u->AddEventSink(sink, 0);
    return u;
  }
  // One request to its end (or the time-out); the updater is left to the caller.
  ICommonVersionUpdater* Run(HostSink* sink, const std::wstring& server, u32 min2 = 0, u32 max2 = 0,
                             i32* started = nullptr, unsigned long waitMs = kEndWaitMs) {
    WriteText(HostPath(L"server.txt"), server);
    // Tests count lines in this log, such as the number of "Update " calls, so the lines of an
    // earlier request must not remain.
    DeleteFileW(HostPath(L"calls.log").c_str());
    // The log checks in updater_flows count lines per run and rely on the library's log starting
    // over here.
    host.Clear();
    ICommonVersionUpdater* u = Make(sink);
    if (u == nullptr) return nullptr;
    // This record is local, so what UpdateClient writes into it is lost to the caller. Scenarios
    // that check the error code or text use Make and call UpdateClient themselves.
    VERSIONSERVERERRORINFO error = {};
    i32 r = u->UpdateClient(1, 2, 1, 99, min2, max2, &error);
    if (started != nullptr) *started = r;
    // Waits only when the request was accepted: after a refusal no event comes and the whole
    // time-out would pass. Running into the time-out is not reported here; the caller notices it
    // by the missing events.
    if (r) PumpUntil([&] { return sink->ends > 0; }, waitMs);
    return u;
  }
};

// Writes the version the client claims to have. The updater compares it with the target when it
// decides whether a finished update joins the history.
void ClientVersion(const wchar_t* version) {
  WriteText(HostPath(L"mmog_data.xml"),
            std::wstring(L"<?xml version=\"1.0\" ?>\n<VersionUpdateData><ClientConf><VersionData><Version>") + version +
                L"</Version></VersionData></ClientConf></VersionUpdateData>\n");
}

// Reads a key of the version history. A missing file, section or key gives an empty text, which
// the tests take as "nothing recorded".
std::wstring Profile(const wchar_t* key) {
  wchar_t text[64] = L"";
  GetPrivateProfileStringW(L"version", key, L"", text, 64, HostPath(L"config\\version.cfg").c_str());
  return text;
}

// For comparing paths, where the updater's normalised form may differ from the host folder's in
// case.
std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

// Counts matches, moving on by one character after each, so overlapping ones count too: "aa" is
// found twice in "aaa".
size_t Count(const std::wstring& text, const std::wstring& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::wstring::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Compares whole vectors and prints what was received on a mismatch. The macro uses got twice, so
// pass a plain variable. A braced list as expected needs parentheses around it, since the
// preprocessor would split it at its commas.
#define EXPECT_ROW(name, expected, got) CHILD_CHECK((expected) == (got), std::string(name) + ": " + JoinedLines(got))

// Reports a connection and gives the server a text and a value. Rows without this head show "ctext
// " and "cvalue 0" instead.
const wchar_t kHead[] = L"event connected\ntext server says\nvalue 7\n";

// Requests of one server and what the host sees of them.
TEST_SCENARIO(updater_flows) {
  Child child;
  CHILD_CHECK(child.ok, "host");
  if (!child.ok) return ChildFinish();
  // Each line is the script of one application id: 11 runs through every kind of event and
  // succeeds, 12 fails with the code the host sees as a self-update, and 13 fails with a code and
  // text that are passed on. The id of the "branch" line before a package selects the line used.
  WriteText(HostPath(L"strategy.txt"),
            L"11 start started;file f11;size 1 2 3;downloaded;ask;info 500 20;nullinfo;success\n"
            L"12 start started;fail 0x2C0001F0 0\n"
            L"13 start started;fail 0x155 0 text13\n");
  const std::wstring before = L"before", ctext = L"ctext server says", cvalue = L"cvalue 7";
  const std::wstring v102 = L"281474976710658";  // 1.0.0.2
  // Branches reach the host sorted by application id although the scripts name 12 first, and their
  // names come from the configuration, not from the server: 11 is "Eleven", and 12 has no name
  // there, so the script's "b" does not appear. Any non-zero status turns the end into a failure,
  // 104 with a code of its own and 999 with the default one.
  struct Row {
    const char* name;
    std::wstring server;
    std::vector<std::wstring> events;
  } rows[] = {
      {"statuses 0 and 104", std::wstring(kHead) + L"event update\nbranch 12 104 b\nbranch 11 0 a\n",
       {L"connectend", L"connected", before, ctext, cvalue, L"fail 2c0001c9 '' 11:0:Eleven,12:104:,"}},
      {"status 999 maps to the default code", L"event update\nbranch 11 999 a\n",
       {before, L"ctext ", L"cvalue 0", L"fail 2c0001c3 '' 11:999:Eleven,"}},
      {"all 0 and no tasks: no live update", L"event update\nbranch 12 0 b\nbranch 11 0 a\n",
       {before, L"ctext ", L"cvalue 0", L"success 11:0:Eleven,12:0:,"}},
      {"no change does the same", L"event nochange\nbranch 11 0 a\n",
       {before, L"ctext ", L"cvalue 0", L"success 11:0:Eleven,"}},
      {"the pre-download text passed on", L"event predl c:\\pre.cfg\nevent update\n",
       {L"infofile c:\\pre.cfg", before, L"ctext ", L"cvalue 0", L"success "}},
      {"a task run by the live update",
       L"event update\nbranch 11 0 a\npackage 7 10 " + v102 + L" p11.zip http://127.0.0.1:1/p11.zip h\n",
       {before, L"ctext ", L"cvalue 0", L"starting", L"tasksstarted", L"file f11", L"size 1 2 3", L"downloaded",
        L"ask 11", L"success 11:0:Eleven,"}},
      {"self-update", L"event update\nbranch 12 0 b\npackage 7 10 " + v102 + L" p12.zip u h\n",
       {before, L"ctext ", L"cvalue 0", L"starting", L"tasksstarted", L"selfupdate"}},
      {"a task failure with its text", L"event update\nbranch 13 0 c\npackage 7 10 " + v102 + L" p13.zip u h\n",
       {before, L"ctext ", L"cvalue 0", L"starting", L"tasksstarted", L"fail 155 'text13' 13:0:,"}},
  };
  for (const Row& row : rows) {
    // Both files are reset for each row, because the row with a successful task writes the version
    // history and would change the starting point of the next.
    ClientVersion(L"1.0.0.1");
    DeleteFileW(HostPath(L"config\\version.cfg").c_str());
    HostSink sink;
    ICommonVersionUpdater* u = child.Run(&sink, row.server);
    CHILD_CHECK(u != nullptr, row.name);
    if (u == nullptr) continue;
    EXPECT_ROW(row.name, row.events, sink.events);
    // Exactly one final event: a request that reported both a failure and a success, or one end
    // twice, would show here.
    CHILD_CHECK(sink.ends == 1, row.name);
    u->Release(0);
  }

  // The task row again: the history gains the target only while "mmog_data.xml" is older, and
  // every progress record is logged, a null one not at all.
  const std::wstring task = L"event update\nbranch 11 0 a\npackage 7 10 " + v102 + L" p11.zip u h\n";
  for (const wchar_t* client : {L"1.0.0.1", L"1.0.0.2"}) {
    ClientVersion(client);
    DeleteFileW(HostPath(L"config\\version.cfg").c_str());
    HostSink sink;
    ICommonVersionUpdater* u = child.Run(&sink, task);
    if (u == nullptr) continue;
    const bool older = std::wstring(client) == L"1.0.0.1";
    CHILD_CHECK(Profile(L"count") == (older ? L"1" : L""), Narrow(client) + " count " + Narrow(Profile(L"count")));
    CHILD_CHECK(Profile(L"version1") == (older ? L"1.0.0.2" : L""), Narrow(Profile(L"version1")));
    std::wstring log = child.host.LogText();
    const std::wstring stars = L"[Update][CCommonVersionUpdater::OnLiveUpdateInfo]***";
    // Each record logs two star lines and one step line. The check that records is not empty keeps
    // the test from passing on 0 == 0.
    CHILD_CHECK(!sink.records.empty() && Count(log, stars) == 2 * sink.records.size(),
                std::to_string(sink.records.size()) + " records, " + std::to_string(Count(log, stars)) + " star lines");
    CHILD_CHECK(Count(log, L"OnLiveUpdateInfo]CurrentStep=") == sink.records.size(), "one step line per record");
    u->Release(0);
  }

  // A host that releases the updater inside its final event.
  {
    // Run is not used here, because releaseAtEnd has to be set after the updater is made and
    // before its request starts. There is no Release at the end of the block: u is no longer valid
    // once the event has run.
    HostSink sink;
    WriteText(HostPath(L"server.txt"), L"event update\nbranch 11 0 a\n");
    ICommonVersionUpdater* u = child.Make(&sink);
    sink.releaseAtEnd = u;
    VERSIONSERVERERRORINFO error = {};
    CHILD_CHECK(u->UpdateClient(1, 2, 1, 99, 0, 0, &error) == 1, "started");
    CHILD_CHECK(PumpUntil([&] { return sink.ends > 0; }, kEndWaitMs), "ended");
    CHILD_CHECK(sink.releaseAtEnd == nullptr, "released inside the event");
  }
  return ChildFinish();
}

// The host's refusal, the server's error and a refused request; the first server kept or dropped.
TEST_SCENARIO(updater_server_ends) {
  Child child;
  CHILD_CHECK(child.ok, "host");
  if (!child.ok) return ChildFinish();
  // The prompt text for error 1234 (hex 4d2), looked up by the error case below. Code 77 gets no
  // section, so that case falls back to the default text.
  WritePrivateProfileStringW(L"1234", L"text", L"The server is down", HostPath(L"config\\prompt.ini").c_str());
  {
    // Cleared once: nothing more happens and the server stays; the next report goes on.
    HostSink sink;
    sink.refuseBefore = 1;
    // No end event follows a cleared request, so this run always uses its full waiting time; hence
    // 1500 ms instead of the default.
    ICommonVersionUpdater* u = child.Run(&sink, L"event update\nevent connected\nbranch 11 0 a\n", 0, 0, nullptr, 1500);
    EXPECT_ROW("cleared", (std::vector<std::wstring>{L"before", L"connectend", L"connected"}), sink.events);
    CHILD_CHECK(u->CallServer3() == 13, "the server is kept");
    u->Release(0);
  }
  {
    HostSink sink;
    // With the default of 1 the wait could stop at the first failure, before OnVersionServerError
    // and the second failure have been seen.
    sink.failsToEnd = 2;
    ICommonVersionUpdater* u = child.Run(&sink, L"event connected\nevent error 1234 server down\n");
    EXPECT_ROW("error", (std::vector<std::wstring>{L"connectend", L"connected", L"connectend", L"fail 4d2 '' ",
                                                   L"servererror 1 4d2", L"fail 4d2 '' "}),
               sink.events);
    CHILD_CHECK(u->CallServer3() == 0, "both servers dropped");
    std::wstring log = child.host.LogText();
    CHILD_CHECK(log.find(L"[Update][CCommonVersionUpdater::OnError]for qeltupdate, errorcode=1234 str=server down "
                         L"id2str=The server is down") != std::wstring::npos,
                Narrow(log));
    u->Release(0);
  }
  {
    HostSink sink;
    sink.failsToEnd = 2;
    ICommonVersionUpdater* u = child.Run(&sink, L"event error 77 x\n");
    // The literal is split before 77 because a hex escape takes every hex digit that follows:
    // written in one piece, \xFF1A77 would be read as a single, too large character.
    CHILD_CHECK(child.host.LogText().find(L"id2str=Qelt\x9519\x8BEF\xFF1A" L"77") != std::wstring::npos,
                "the default prompt text");
    u->Release(0);
  }
  {
    HostSink sink;
    i32 started = -1;
    WriteText(HostPath(L"server.txt"), L"refuse 77 not now\n");
    ICommonVersionUpdater* u = child.Make(&sink);
    VERSIONSERVERERRORINFO error = {};
    started = u->UpdateClient(1, 2, 1, 99, 0, 0, &error);
    // A refusal is reported through the return value and the error record, which carries the
    // server's own code and text.
    CHILD_CHECK(started == 0 && error.dwErrorCode == 77 && std::wstring(error.szErrorText) == L"not now", "refused");
    CHILD_CHECK(u->CallServer3() == 0, "dropped after a refusal");
    // One instance serves one update: the next call has no server left.
    CHILD_CHECK(u->UpdateClient(1, 2, 1, 99, 0, 0, &error) == 0 && error.dwErrorCode == kVersionUpdaterErrNoServer &&
                    std::wstring(error.szErrorText) == L"qeltversionupdateID:1014",
                Narrow(error.szErrorText));
    // Leaves time for events that might arrive late, then checks that none did: a refused request
    // gives the host no failure event.
    PumpFor(200);
    CHILD_CHECK(sink.events.empty(), JoinedLines(sink.events));
    u->Release(0);
  }
  // Forwarding without a live update's tasks: the first server's calls.
  {
    HostSink sink;
    WriteText(HostPath(L"server.txt"), L"");
    ICommonVersionUpdater* u = child.Make(&sink);
    CHILD_CHECK(u->CallServer1(1, 2) == 11 && u->CallServer2(3) == 12 && u->CallServer4(4) == 14, "server calls");
    ProxyInfo proxy = {};
    proxy.ProxyType = 3;
    wcscpy(proxy.ProxyIP, L"proxy.example");
    proxy.ProxyPort = 3128;
    wcscpy(proxy.Password, L"pw-secret");
    // Cleared just before SetProxy, so the line found below must come from that call and not from
    // the creation of the server.
    DeleteFileW(HostPath(L"calls.log").c_str());
    u->SetProxy(&proxy);
    CHILD_CHECK(ReadText(HostPath(L"calls.log")).find(L"SetClientInfo type=3 host=proxy.example port=3128") !=
                    std::wstring::npos,
                Narrow(ReadText(HostPath(L"calls.log"))));
    u8 block[16] = {1};
    CHILD_CHECK(u->SetExtraData(block) == 1 && u->SetExtraData(nullptr) == 0, "extra data");
    u->Release(0);
  }
  return ChildFinish();
}

// The second range decides whether a second server is asked.
TEST_SCENARIO(updater_second_server) {
  Child child;
  CHILD_CHECK(child.ok, "host");
  if (!child.ok) return ChildFinish();
  // Both servers answer from the same script, so with two of them branch 11 is listed twice, first
  // server first. The success waits for the second answer, each server's request is offered to the
  // host with its own "before", and the second one's text and value arrive as stext and svalue.
  // The connection is reported once, after the first server's values.
  struct Row {
    const char* name;
    u32 min2, max2;
    std::vector<std::wstring> events;
  } rows[] = {
      {"0..0: one server", 0, 0, {L"connectend", L"connected", L"before", L"ctext ", L"cvalue 0", L"success 11:0:Eleven,"}},
      {"max below min: one server", 30, 20,
       {L"connectend", L"connected", L"before", L"ctext ", L"cvalue 0", L"success 11:0:Eleven,"}},
      {"20..30: both, the end after the second",
       20,
       30,
       {L"before", L"ctext ", L"cvalue 0", L"connectend", L"connected", L"before", L"stext ", L"svalue 0",
        L"success 11:0:Eleven,11:0:Eleven,"}},
  };
  for (const Row& row : rows) {
    HostSink sink;
    ICommonVersionUpdater* u = child.Run(&sink, L"event connected\nevent update\nbranch 11 0 a\n", row.min2, row.max2);
    if (u == nullptr) continue;
    EXPECT_ROW(row.name, row.events, sink.events);
    std::wstring calls = ReadText(HostPath(L"calls.log"));
    const bool two = row.min2 == 20;
    // One "Update " line is logged per server asked, so the count proves that a 0..0 or reversed
    // range does not reach a second server.
    CHILD_CHECK(Count(calls, L"Update ") == (two ? 2u : 1u), Narrow(calls));
    if (two) {
      // The second server gets the first two arguments of UpdateClient together with the second
      // range.
      CHILD_CHECK(calls.find(L"Update 1 2 20 30") != std::wstring::npos, Narrow(calls));
      // Made absolute against the host folder and normalised (lower case).
      CHILD_CHECK(Lower(calls).find(Lower(L"SetConfig " + HostPath(L"safe\\server.ini"))) != std::wstring::npos,
                  Narrow(calls));
    }
    u->Release(0);
  }
  return ChildFinish();
}

// Strategy-5 packages: the background set goes to "config\bkgdownload.cfg" and the host hears of it.
TEST_SCENARIO(updater_background_set) {
  Child child;
  CHILD_CHECK(child.ok, "host");
  if (!child.ok) return ChildFinish();
  HostSink sink;
  const std::wstring path = HostPath(L"config\\bkgdownload.cfg");
  ICommonVersionUpdater* u = child.Run(
      &sink, L"event update\nbranch 12 0 b\npackage 5 9 281474976710658 bg12.zip http://h/bg12.zip 00ff\n"
             L"branch 11 0 a\npackage 5 10 281474976710659 bg11.zip http://h/bg11.zip 11ee\n");
  if (u == nullptr) return ChildFinish();
  // Packages of strategy 5 are not live update tasks, so there is no "starting" or "tasksstarted":
  // the file is announced and the request succeeds directly.
  EXPECT_ROW("background", (std::vector<std::wstring>{L"before", L"ctext ", L"cvalue 0", L"infofile " + path,
                                                      L"success 11:0:Eleven,12:0:,"}),
             sink.events);
  bool crlf = false, bom = false;
  std::vector<std::wstring> lines = ReadUtf16Lines(path, &crlf, &bom);
  // Each package takes 38 lines, so two make 76, and the second block starts at index 38 with its
  // APPID at 40, as the first has it at 2.
  CHILD_CHECK(lines.size() == 76 && crlf, std::to_string(lines.size()));
  if (lines.size() == 76) {
    // Sorted by application id: branch 11 first.
    CHILD_CHECK(lines[2] == L"APPID:11" && lines[10] == L"FILENAME:bg11.zip" && lines[4] == L"VERSION:0001000000000003",
                Narrow(lines[2] + lines[10] + lines[4]));
    CHILD_CHECK(lines[38] == L"[INSTALL_PACKAGE1_BEGIN]" && lines[40] == L"APPID:12" && lines[13] == L"UPDATESTRATEGY:5",
                Narrow(lines[38] + lines[40]));
  }
  u->Release(0);
  return ChildFinish();
}

// A roll back ordered by the server: the live update restores the folder and the host hears
// success; the target joins the history, since "mmog_data.xml" still names the version left.
TEST_SCENARIO(updater_rollback_event) {
  Child child;
  CHILD_CHECK(child.ok, "host");
  if (!child.ok) return ChildFinish();
  ClientVersion(L"1.0.0.3");
  const std::wstring history = HostPath(L"config\\version.cfg");
  WriteText(history, L"[version]\r\ncount=3\r\nversion1=1.0.0.1\r\nversion2=1.0.0.2\r\nversion3=1.0.0.3\r\n");
  // CreateDirectoryW makes just the last folder of a path, so the parent has to come first.
  CreateDirectoryW(HostPath(L"rollback").c_str(), nullptr);
  CreateDirectoryW(HostPath(L"rollback\\1.0.0.3").c_str(), nullptr);
  WriteText(HostPath(L"rollback\\1.0.0.3\\v.txt"), L"2");
  WriteText(HostPath(L"v.txt"), L"3");
  HostSink sink;
  // 1.0.0.2 is low 2, high 0x10000; the stand-in passes 1 and 2 as the lowest version's halves.
  ICommonVersionUpdater* u = child.Run(&sink, L"event rollback 2 65536 1.0.0.2\n");
  if (u == nullptr) return ChildFinish();
  // A roll back is not offered to the host with "before" and brings no text or value; the success
  // carries an empty branch list.
  EXPECT_ROW("rollback", (std::vector<std::wstring>{L"success "}), sink.events);
  CHILD_CHECK(sink.records.size() == 1 && std::wstring(sink.records[0].szVersion) == L"1.0.0.2" &&
                  sink.records[0].dwUpdateStrategy == 1 && std::wstring(sink.records[0].szDescription) == L"1.0.0.2",
              "the roll back's record");
  CHILD_CHECK(ReadText(HostPath(L"v.txt")) == L"2", Narrow(ReadText(HostPath(L"v.txt"))));
  CHILD_CHECK(Profile(L"count") == L"4" && Profile(L"version4") == L"1.0.0.2", Narrow(Profile(L"count")));
  u->Release(0);
  return ChildFinish();
}

// Without the library's server: FALSE and the record names the updater.
TEST_SCENARIO(updater_no_library) {
  // The parent test for this scenario configures another library name, so creating the updater
  // works but leaves it without a server.
  Child child;
  CHILD_CHECK(child.ok, "host");
  if (!child.ok) return ChildFinish();
  HostSink sink;
  ICommonVersionUpdater* u = child.Make(&sink);
  CHILD_CHECK(u != nullptr, "created without a server");
  if (u == nullptr) return ChildFinish();
  VERSIONSERVERERRORINFO error = {};
  // A valid second range does not help: the call fails at once for want of a server.
  CHILD_CHECK(u->UpdateClient(1, 2, 1, 99, 20, 30, &error) == 0, "FALSE");
  CHILD_CHECK(error.dwErrorCode == 0x2C00016B && std::wstring(error.szErrorText) == L"qeltversionupdateID:1014",
              Narrow(error.szErrorText));
  CHILD_CHECK(u->CallServer3() == 0 && u->StartUpdateClient() == 0, "nothing to forward to");
  u->Release(0);
  return ChildFinish();
}

// A server the updater never asked; any call on it is a fault.
class StrangerServer : public IVersionServer {
 public:
  i32 Update(u32, u32, u32, u32, VERSIONSERVERERRORINFO*) override { return Called(); }
  i32 SetClientInfo(ProxyInfo*) override { return Called(); }
  i32 SetConfig(const wchar_t*) override { return Called(); }
  i32 Subscribe(IVersionServerEvent*) override { return Called(); }
  i32 GetFirstBranchInfo(stBaseInfo*, VERSIONSERVERPACKAGE*, i32*, i32) override { return Called(); }
  i32 GetNextBranchInfo(stBaseInfo*, VERSIONSERVERPACKAGE*, i32*, i32) override { return Called(); }
  void Release() override { Called(); }
  i32 GetServerText(wchar_t*, i32) override { return Called(); }
  i32 GetServerValue(u32*) override { return Called(); }
  i32 ServerCall1(u32, u32) override { return Called(); }
  i32 ServerCall2(u32) override { return Called(); }
  i32 ServerCall3() override { return Called(); }
  i32 ServerCall4(u32) override { return Called(); }
  int calls = 0;

 private:
  // Every method ends here, so one counter shows whether the updater touched the object in any
  // way, Release included.
  i32 Called() {
    ++calls;
    return 0;
  }
};

// Reports after the end, from a server never asked, or from none: nothing reaches the host and
// nothing is called on the stranger. Unterminated texts end as usual.
TEST_SCENARIO(updater_bad_reports) {
  Child child;
  CHILD_CHECK(child.ok, "host");
  if (!child.ok) return ChildFinish();
  {
    HostSink sink;
    ICommonVersionUpdater* u = child.Run(&sink, L"event update\nbranch 11 0 a\n");
    if (u == nullptr) return ChildFinish();
    // The request has ended normally by now; from here on any further line in the sink would be a
    // late report let through.
    const size_t seen = sink.events.size();
    // The updater's own sink, as the library holds it (same compiler, same layout).
    IVersionServerEvent* events = static_cast<CCommonVersionUpdater*>(u);
    StrangerServer stranger;
    for (IVersionServer* server : {static_cast<IVersionServer*>(&stranger), static_cast<IVersionServer*>(nullptr)}) {
      events->OnConneted(server);
      events->OnUpdateRequest(server);
      events->OnNoChange(server);
      events->OnGetPreDlPackage(server, L"c:\\x.cfg");
      // Once with a valid target and once with a null text, so that a roll back is refused because
      // of its sender and the text is not read first.
      events->OnRollBack(server, 2, 65536, L"1.0.0.2", 0, 0);
      events->OnRollBack(server, 2, 65536, nullptr, 0, 0);
      events->OnError(server, 5, nullptr);
    }
    CHILD_CHECK(sink.events.size() == seen, JoinedLines(sink.events));
    CHILD_CHECK(stranger.calls == 0, std::to_string(stranger.calls));
    // Progress does not add to events, so a roll back's record would go unnoticed by the size
    // check above.
    CHILD_CHECK(sink.records.empty(), "no roll back for a stranger");
    u->Release(0);
  }
  {
    HostSink sink;
    ICommonVersionUpdater* u =
        child.Run(&sink, L"event update\nlie nonul\nbranch 11 0 a\npackage 5 1 1 bg.zip u h\nbranch 12 0 b\n");
    if (u == nullptr) return ChildFinish();
    CHILD_CHECK(!sink.events.empty() && sink.events.back() == L"success 11:0:Eleven,12:0:,", JoinedLines(sink.events));
    // The package's texts fill their fields without a NUL: read within the field, no further.
    bool crlf = false, bom = false;
    std::vector<std::wstring> lines = ReadUtf16Lines(HostPath(L"config\\bkgdownload.cfg"), &crlf, &bom);
    // "bg.zip" and 122 filler characters make 128, the whole field without a terminator. Equality
    // shows that reading stopped at the end of the field and did not run into the next one.
    CHILD_CHECK(lines.size() == 38 && lines[10] == L"FILENAME:bg.zip" + std::wstring(122, L'x'),
                Narrow(lines.size() > 10 ? lines[10] : L""));
    u->Release(0);
  }
  return ChildFinish();
}

// Branches the walk refuses end the request with the failure event and its code, as a server's
// error does: never a success, never a live update for what was read before.
TEST_SCENARIO(updater_refused_answers) {
  Child child;
  CHILD_CHECK(child.ok, "host");
  if (!child.ok) return ChildFinish();
  const std::wstring v102 = L"281474976710658";  // 1.0.0.2
  // One valid branch with one valid task. The rows that add a "lie" line to it must not run this
  // task or list the branch.
  const std::wstring seven = L"event update\nbranch 7 0 seven\npackage 7 10 " + v102 + L" a.zip u h\n";
  // Builds an answer with the branches 101 to 100 + n, on request each with a package of its own.
  auto branches = [&](int n, bool packages) {
    std::wstring script = L"event update\n";
    for (int i = 1; i <= n; ++i) {
      script += L"branch " + std::to_wstring(100 + i) + L" 0 b\n";
      if (packages) script += L"package 7 10 " + v102 + L" p" + std::to_wstring(i) + L".zip u h\n";
    }
    return script;
  };
  // The matching list text: listed(2) is "101:0:,102:0:,". Names are empty because the
  // configuration has none for these ids.
  auto listed = [](int n) {
    std::wstring out;
    for (int i = 1; i <= n; ++i) out += std::to_wstring(100 + i) + L":0:,";
    return out;
  };
  const std::wstring head[] = {L"before", L"ctext ", L"cvalue 0"};
  const std::wstring refused = L"fail 2c0001c4 '' ";
  // The failure still lists the branches taken before the refused one. The list holds ten: of
  // eleven branches ten are shown, and with two servers of six each, the second adds four to the
  // first one's six. With packages, the tenth branch is already refused, so nine are shown.
  struct Row {
    const char* name;
    std::wstring server;
    u32 min2, max2;
    std::vector<std::wstring> events;
  } rows[] = {
      {"0x7FFFFFFF packages", seven + L"lie count\n", 0, 0, {head[0], head[1], head[2], refused}},
      {"more packages filled than counted", seven + L"lie overfill\n", 0, 0, {head[0], head[1], head[2], refused}},
      {"eleven branches", branches(11, false), 0, 0, {head[0], head[1], head[2], refused + listed(10)}},
      {"ten branches with packages", branches(10, true), 0, 0, {head[0], head[1], head[2], refused + listed(9)}},
      {"the second server's branches beyond the list", branches(6, false), 20, 30,
       {head[0], head[1], head[2], L"before", L"stext ", L"svalue 0", refused + listed(6) + listed(4)}},
  };
  for (const Row& row : rows) {
    HostSink sink;
    ICommonVersionUpdater* u = child.Run(&sink, row.server, row.min2, row.max2);
    CHILD_CHECK(u != nullptr, row.name);
    if (u == nullptr) continue;
    // Run returns at the first end, so this gives a wrong second end or a live update time to
    // appear before the events are compared.
    PumpFor(300);
    EXPECT_ROW(row.name, row.events, sink.events);
    CHILD_CHECK(u->CallServer3() == 0, std::string(row.name) + ": the servers are dropped");
    u->Release(0);
  }
  // Tasks, and no live update could be made to run them.
  child.host.Control((L"refuse " + std::to_wstring(kLiveUpdateId)).c_str());
  HostSink sink;
  ICommonVersionUpdater* u = child.Run(&sink, seven);
  if (u == nullptr) return ChildFinish();
  PumpFor(300);
  // The answer itself was fine, so branch 7 is listed, and the failure comes before "starting" is
  // reported.
  EXPECT_ROW("no live update", (std::vector<std::wstring>{head[0], head[1], head[2], L"fail 2c00016b '' 7:0:,"}),
             sink.events);
  u->Release(0);
  child.host.Control(L"reset");
  return ChildFinish();
}

// The live update's ends as the updater reads them: which version a success records (a
// strategy-2 record's version until a record of another strategy replaces it), and the codes
// that are no failure to the host.
TEST_SCENARIO(updater_live_ends) {
  Child child;
  CHILD_CHECK(child.ok, "host");
  if (!child.ok) return ChildFinish();
  ClientVersion(L"1.0.0.1");
  struct Record {
    u32 strategy;
    const wchar_t* version;
  };
  struct Row {
    const char* name;
    std::vector<Record> records;
    u32 failCode;  // 0: the live update succeeds
    std::wstring end, recorded;
  } rows[] = {
      {"strategy 2 wins", {{2, L"2.0.0.0"}, {2, L"2.0.0.0"}}, 0, L"success ", L"2.0.0.0"},
      {"a later strategy clears it", {{2, L"2.0.0.0"}, {7, L"1.5.0.0"}}, 0, L"success ", L"1.5.0.0"},
      {"strategy 2 after the last", {{7, L"1.5.0.0"}, {2, L"2.0.0.0"}}, 0, L"success ", L"2.0.0.0"},
      {"the client's own version is not recorded", {{7, L"1.0.0.1"}}, 0, L"success ", L""},
      {"no version", {{7, L""}}, 0, L"success ", L""},
      {"declined by the user", {{7, L"1.5.0.0"}}, 0x2C0001A2, L"success ", L""},
      {"self-update", {{7, L"1.5.0.0"}}, 0x2C0001F0, L"selfupdate", L""},
      {"a failure", {{7, L"1.5.0.0"}}, 0x155, L"fail 155 'why' ", L""},
  };
  for (const Row& row : rows) {
    // The check reads version1, so an entry left by an earlier row would be taken for this row's
    // result.
    DeleteFileW(HostPath(L"config\\version.cfg").c_str());
    HostSink sink;
    // No request is made: the live update's callbacks are called directly below, so the results
    // are there without pumping messages.
    ICommonVersionUpdater* u = child.Make(&sink);
    if (u == nullptr) continue;
    // The updater's sink of the live update, called as the live update calls it.
    IEventImpl<ILiveUpdateEvent, 1>* live = static_cast<CCommonVersionUpdater*>(u);
    for (const Record& r : row.records) {
      stFreshUIData d = {};
      d.dwUpdateStrategy = r.strategy;
      wcscpy(d.szVersion, r.version);
      live->OnLiveUpdateInfo(&d);
    }
    if (row.failCode == 0) {
      live->OnLiveUpdateSuccess();
    } else {
      // The same text goes with each code, yet only the plain failure may show it; the other two
      // codes become a success and a self-update without it.
      live->OnLiveUpdateFail(row.failCode, L"why");
    }
    CHILD_CHECK(!sink.events.empty() && sink.events.back() == row.end, std::string(row.name) + ": " + JoinedLines(sink.events));
    CHILD_CHECK(Profile(L"version1") == row.recorded, std::string(row.name) + ": " + Narrow(Profile(L"version1")));
    // Every record is also passed on to the host, whatever end follows and whether or not its
    // version is recorded.
    CHILD_CHECK(sink.records.size() == row.records.size(), row.name);
    u->Release(0);
  }
  return ChildFinish();
}

// The parent's side: each test gets a host folder of its own and runs one scenario in a child
// process, so configuration, history and loaded libraries do not carry over from one test to the
// next.
class CommonVersionUpdaterTest : public ::testing::Test {
 protected:
  // Fills the folder before the child starts. It returns void because ASSERT_TRUE can be used only
  // in such functions; extra holds values a test adds to the update configuration.
  void Prepare(HostFolder* folder, const ConfigValues& extra = ConfigValues()) {
    ASSERT_TRUE(folder->ok());
    ASSERT_TRUE(AddUpdateStandins(*folder));
    // The configuration is written through a library loaded in this process. The object goes out
    // of scope when Prepare returns, before the child is run.
    HostLibrary writer;
    ASSERT_TRUE(writer.Load());
    const std::wstring ids = L"UpdateConfig\\TaskStrategyComponentID\\taskstrategy";
    ConfigValues update = {{ids + L"7", kScripted}, {L"UpdateConfig\\IsShowNotifyMsg\\taskstrategy7", L"0"}};
    update.insert(update.end(), extra.begin(), extra.end());
    // Only branch 11 gets a name, which is why the other ids appear with an empty one. The "safe"
    // path is relative on purpose: updater_second_server checks that the second server receives it
    // made absolute.
    WriteConfig(&writer, *folder, update,
                {{L"branch11\\name", L"Eleven"}, {L"versionserverconfig\\safe", L"safe\\server.ini"}});
  }
  void Expect(const char* scenario, const ConfigValues& extra = ConfigValues()) {
    HostFolder folder;
    Prepare(&folder, extra);
    // Set before Run, since a child process takes its environment from the parent when it starts.
    ScopedVariable box(L"QELTBOX_LOG", folder / L"box.log");
    ScopedVariable appdata(L"APPDATA", folder.path());
    HostFolder::Result run = folder.Run(scenario);
    // The child's failed checks reach the test output through the report; a non-zero exit code
    // alone would not tell which row failed.
    EXPECT_EQ(0u, run.exitCode) << scenario << "\n" << run.report;
  }
};

}  // namespace

// The text must match the name given to TEST_SCENARIO above, as the child finds its scenario by
// it.
TEST_F(CommonVersionUpdaterTest, RequestFlowsToTheHost) { Expect("updater_flows"); }
TEST_F(CommonVersionUpdaterTest, RefusalErrorAndServerCalls) { Expect("updater_server_ends"); }
TEST_F(CommonVersionUpdaterTest, SecondServerOnlyForASecondRange) { Expect("updater_second_server"); }
TEST_F(CommonVersionUpdaterTest, BackgroundSetBecomesThePackageInfoFile) { Expect("updater_background_set"); }
TEST_F(CommonVersionUpdaterTest, RollBackOrderedByTheServer) { Expect("updater_rollback_event"); }
TEST_F(CommonVersionUpdaterTest, BadReportsFromServers) { Expect("updater_bad_reports"); }
TEST_F(CommonVersionUpdaterTest, RefusedAnswersEndInTheFailureEvent) { Expect("updater_refused_answers"); }
TEST_F(CommonVersionUpdaterTest, LiveUpdateEndsAndTheRecordedVersion) { Expect("updater_live_ends"); }
TEST_F(CommonVersionUpdaterTest, NoServerLibrary) {
  Expect("updater_no_library", {{L"UpdateConfig\\VersionFileInfo\\verprotocal", L"ver_23_noinvoke.dll"}});
}

// The slots a host compiled elsewhere calls.
TEST(CommonVersionUpdaterSlots, InterfaceAndEventOrder) {
  // A host calls these methods by their position in the virtual table. Inserting, removing or
  // reordering a virtual method shifts the later ones, and a host already built would then call
  // the wrong method. CallServer4 comes before CallServer3 here, so the order cannot be tidied up
  // by name. ComponentFinalize at 22 is the first of the framework's two; with four destructor
  // slots after them, StartLiveUpdate lands at 28.
  ExpectSlotOf({
      {"UpdateClient", SlotOf(&ICommonVersionUpdater::UpdateClient), 8},
      {"SetProxy", SlotOf(&ICommonVersionUpdater::SetProxy), 9},
      {"SetExtraData", SlotOf(&ICommonVersionUpdater::SetExtraData), 10},
      {"StartUpdateClient", SlotOf(&ICommonVersionUpdater::StartUpdateClient), 11},
      {"GetPackagesVersionText", SlotOf(&ICommonVersionUpdater::GetPackagesVersionText), 12},
      {"FinishLiveUpdate", SlotOf(&ICommonVersionUpdater::FinishLiveUpdate), 13},
      {"CallServer1", SlotOf(&ICommonVersionUpdater::CallServer1), 14},
      {"CallServer2", SlotOf(&ICommonVersionUpdater::CallServer2), 15},
      {"CallServer4", SlotOf(&ICommonVersionUpdater::CallServer4), 16},
      {"IsZRDownload", SlotOf(&ICommonVersionUpdater::IsZRDownload), 17},
      {"GetCurrentFileName", SlotOf(&ICommonVersionUpdater::GetCurrentFileName), 18},
      {"BuildPackageUrl", SlotOf(&ICommonVersionUpdater::BuildPackageUrl), 19},
      {"GetStrategyData", SlotOf(&ICommonVersionUpdater::GetStrategyData), 20},
      {"CallServer3", SlotOf(&ICommonVersionUpdater::CallServer3), 21},
      {"ComponentFinalize", SlotOf(&CCommonVersionUpdater::ComponentFinalize), 22},
      // After the framework's two and the two pairs of destructor slots the framework's bases add.
      {"StartLiveUpdate", SlotOf(&CCommonVersionUpdater::StartLiveUpdate), 28},
      {"OnVersionUpdateSuccess", SlotOf(&IVersionUpdaterEvent::OnVersionUpdateSuccess), 1},
      {"OnVersionUpdateFail", SlotOf(&IVersionUpdaterEvent::OnVersionUpdateFail), 2},
      {"OnVersionUpdateReserved", SlotOf(&IVersionUpdaterEvent::OnVersionUpdateReserved), 3},
      {"OnVersionUpdateTasksStarted", SlotOf(&IVersionUpdaterEvent::OnVersionUpdateTasksStarted), 4},
      {"OnVersionUpdateProgress", SlotOf(&IVersionUpdaterEvent::OnVersionUpdateProgress), 5},
      {"OnVersionServerConnected", SlotOf(&IVersionUpdaterEvent::OnVersionServerConnected), 6},
      {"OnVersionServerConnectEnd", SlotOf(&IVersionUpdaterEvent::OnVersionServerConnectEnd), 7},
      {"OnPackageInfoFileReady", SlotOf(&IVersionUpdaterEvent::OnPackageInfoFileReady), 8},
      {"OnVersionUpdateDownloadFinished", SlotOf(&IVersionUpdaterEvent::OnVersionUpdateDownloadFinished), 9},
      {"OnBeforeUpdateRequest", SlotOf(&IVersionUpdaterEvent::OnBeforeUpdateRequest), 10},
      {"OnVersionServerError", SlotOf(&IVersionUpdaterEvent::OnVersionServerError), 11},
      {"OnSelfUpdateRequired", SlotOf(&IVersionUpdaterEvent::OnSelfUpdateRequired), 12},
      {"OnClientServerText", SlotOf(&IVersionUpdaterEvent::OnClientServerText), 13},
      {"OnClientServerValue", SlotOf(&IVersionUpdaterEvent::OnClientServerValue), 14},
      {"OnSafeServerText", SlotOf(&IVersionUpdaterEvent::OnSafeServerText), 15},
      {"OnSafeServerValue", SlotOf(&IVersionUpdaterEvent::OnSafeServerValue), 16},
      {"OnVersionUpdateAskUser", SlotOf(&IVersionUpdaterEvent::OnVersionUpdateAskUser), 17},
      {"OnVersionUpdateFileName", SlotOf(&IVersionUpdaterEvent::OnVersionUpdateFileName), 18},
      {"OnLiveUpdateStarting", SlotOf(&IVersionUpdaterEvent::OnLiveUpdateStarting), 19},
      {"OnVersionUpdateSizeNotice", SlotOf(&IVersionUpdaterEvent::OnVersionUpdateSizeNotice), 20},
  });
}
