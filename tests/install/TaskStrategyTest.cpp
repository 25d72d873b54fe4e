// The advise (1229) and forced silent (1355) strategies as the tasks manager drives them, created
// through the exports, with scripted download and update client steps served for 1000 and 1001
// by the stand-in factory so that each step event can be fired on cue.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "install/UpdateHost.h"
#include "framework/EventImpl.h"
#include "support/HostFolder.h"
#include "support/HostLibrary.h"
#include "support/Scenario.h"
#include "support/Slots.h"
#include "support/StrategyEvents.h"
#include "vorel/ITaskStrategy.h"
#include "vorel/IUpdateClientStep.h"

using namespace Vorel;

namespace {

// A made-up handle value that ClientStep returns as the install process. It comes back as "1234"
// in the fail lines, even where the user declined and no install ran.
const u32 kProcessValue = 0x1234;
// Calls made on either scripted step, in one shared list, so that the order between the two steps
// can be checked as well.
std::vector<std::wstring> g_stepLog;

// Lower case with no prefix or padding, so 0x107 becomes "107" in the expected lines.
std::wstring Hex(u32 v) {
  wchar_t b[16];
  swprintf(b, 16, L"%x", v);
  return b;
}

// Common part of both steps: it keeps the one sink that the strategy attaches, and the tests fire
// events straight through sink_. Release only logs, so a step can still be read through g_download
// or g_client after the strategy has let it go. Once the sink is removed sink_ is null, and no
// event may be fired through it.
template <class I, class Event, u32 kId>
class ScriptedStep : public I {
 public:
  u32 GetComponentID() override { return kId; }
  u32 GetImplFlag() override { return 1; }
  // Released inside its own event by the strategy: kept, so the firing loop stays valid.
  void Release(i32) override { g_stepLog.push_back(L"release " + std::to_wstring(kId)); }
  i32 IsAutoRelease() override { return 0; }
  void SetAutoRelease(i32) override {}
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}
  void AddEventSink(IEvent* sink, u32) override { sink_ = static_cast<Event*>(sink); }
  i32 RemoveEventSink(IEvent* sink) override {
    if (sink_ != sink) return 0;
    sink_ = nullptr;
    return 1;
  }
  Event* sink_ = nullptr;
};

// The answers 7, 5 and 9 differ from each other and from the 0 that a strategy gives without a
// download step, so a test can tell a call that was passed through from one answered by the
// strategy itself.
class DownloadStep : public ScriptedStep<IDownloadStep, IDownloadStepEvent, 1000> {
 public:
  void StartDownload(const VECPACKAGESINFO* p) override { g_stepLog.push_back(L"download " + std::to_wstring(p->size())); }
  i32 SetP2PSpeedLimit(u32, u32, u32) override { return 1; }
  void SetProxy(const ProxyInfo*) override {}
  void Uninit() override { g_stepLog.push_back(L"uninit"); }
  i32 EnableP2PSpeedLimit(i32) override { return 1; }
  i32 IsZRDownload(i32* out) override {
    if (out) *out = 1;
    return 7;
  }
  i32 GetCurrentFileName(wchar_t*, i32) override { return 5; }
  void BuildPackageUrl(PackageCheckReport* r) override { r->dwP2PFlag = 9; }
};

class ClientStep : public ScriptedStep<IUpdateClientStep, IUpdateClientStepEvent, 1001> {
 public:
  // The package count goes into the log: the two entries of Packages() give "install 2".
  i32 StartUpdateClient(const VECPACKAGESINFO* p) override {
    g_stepLog.push_back(L"install " + std::to_wstring(p->size()));
    return 1;
  }
  HANDLE GetInstallProcessHandle() override { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(kProcessValue)); }
};

// The step made last by each override. Make clears both pointers, and they are set again when the
// strategy asks the factory for its steps.
DownloadStep* g_download = nullptr;
ClientStep* g_client = nullptr;
IComponent* MakeDownload(u32, u32) { return g_download = new DownloadStep(); }
IComponent* MakeClient(u32, u32) { return g_client = new ClientStep(); }

// Every strategy event as a line; the ask is answered with `answer` unless it is -1.
class StrategySink : public IEventImpl<ITaskStrategyEvent, 1> {
 public:
  void OnTaskSuccess() override { events.push_back(L"success"); }
  // The code and the process are written in hex and ui in decimal: "fail 2c0001a2 0 1234 ''" has
  // ui 0 and an empty text.
  void OnTaskFail(u32 code, u32 ui, u32 process, const wchar_t* text) override {
    events.push_back(L"fail " + Hex(code) + L" " + std::to_wstring(ui) + L" " + Hex(process) + L" '" + text + L"'");
  }
  void OnTaskStarted() override { events.push_back(L"started"); }
  void OnStrategyLiveUpdateInfo(stFreshUIData* d) override {
    events.push_back(d == nullptr ? std::wstring(L"info null")
                                  : L"info " + std::to_wstring(d->TotalProcess) + L" " + std::to_wstring(d->SingleProcess) +
                                        L" show " + std::to_wstring(d->bShowUI));
  }
  void OnTaskFileName(const wchar_t* t) override { events.push_back(L"file " + std::wstring(t)); }
  void OnTaskAskUser(u32 appId, i32* choice) override {
    // The choice is logged before it is answered, so "ask 5 1" shows the value the strategy had
    // preset, here 1.
    events.push_back(L"ask " + std::to_wstring(appId) + L" " + std::to_wstring(*choice));
    if (answer != -1) *choice = answer;
  }
  void OnTaskDownloadFinished() override { events.push_back(L"downloaded"); }
  void OnTaskSizeNotice(u32, u32, u32) override { events.push_back(L"size"); }
  std::vector<std::wstring> events;
  // With -1 the preset choice stays, as if the user had given no answer.
  i32 answer = -1;
};

std::string Joined(const std::vector<std::wstring>& v) {
  std::string s;
  for (const std::wstring& e : v) s += Narrow(e) + "|";
  return s;
}

// The second argument is evaluated twice. An expected list written in place needs its own
// parentheses, because the preprocessor would split it at the commas inside its braces.
#define EXPECT_LINES(expected, got) CHILD_CHECK((expected) == (got), Joined(got))

// Two entries with the same app id, so steps log a count of 2 while the advise strategy is still
// expected to ask just once, for app 5.
VECPACKAGESINFO Packages() {
  stPackageInfo p;
  p.dwAppID = 5;
  p.strFileName = L"a.zip";
  return {p, p};
}

// The host with both step overrides in place. They have to be set before a strategy asks for its
// steps, which is why the constructor does it. ok is false when the host did not start or the
// override export was not found, and the scenarios then stop at once.
struct Child {
  HostLibrary host;
  bool ok = false;
  Child() {
    ok = StartChildHost(&host);
    void (*setOverride)(u32, PFN_CreateComponent) = nullptr;
    if (ok) setOverride = reinterpret_cast<void (*)(u32, PFN_CreateComponent)>(
                  reinterpret_cast<void*>(GetProcAddress(host.fact, "DruFactSetOverride")));
    ok = ok && setOverride != nullptr;
    if (ok) {
      setOverride(1000, &MakeDownload);
      setOverride(1001, &MakeClient);
    }
  }
  // Starts from an empty log and null step pointers, so what a test sees belongs to this strategy
  // alone. The sink is attached by pointer and the scenarios declare it before the strategy,
  // releasing the strategy while the sink still exists.
  ITaskStrategy* Make(u32 id, StrategySink* sink) {
    g_download = nullptr;
    g_client = nullptr;
    g_stepLog.clear();
    ITaskStrategy* s = host.Create<ITaskStrategy>(id);
    if (s != nullptr) s->AddEventSink(sink, 0);
    return s;
  }
};

// Inside StartTaskStrategy, per strategy and answer: the order of events, and what starts.
TEST_SCENARIO(strategy_start_order) {
  Child child;
  CHILD_CHECK(child.ok, "host");
  if (!child.ok) return ChildFinish();
  // One run per row: answer goes to the sink, events is what the sink must see and steps what the
  // scripted steps must log. Any answer but 0 is a yes, as 7 shows. A no gives the fail event
  // without "started" and without a download. The forced silent row has answer 0 and still
  // downloads, because that strategy never asks.
  struct Row {
    const char* name;
    u32 id;
    i32 answer;
    std::vector<std::wstring> events, steps;
  } rows[] = {
      {"advise, yes", 1229, 1, {L"ask 5 1", L"started", L"info 0 0 show 1"}, {L"download 2"}},
      {"advise, an odd yes", 1229, 7, {L"ask 5 1", L"started", L"info 0 0 show 1"}, {L"download 2"}},
      {"advise, no answer", 1229, -1, {L"ask 5 1", L"started", L"info 0 0 show 1"}, {L"download 2"}},
      {"advise, no", 1229, 0, {L"ask 5 1", L"fail 2c0001a2 0 1234 ''"}, {}},
      {"forced silent", 1355, 0, {L"started", L"info 0 0 show 0"}, {L"download 2"}},
  };
  for (const Row& row : rows) {
    StrategySink sink;
    sink.answer = row.answer;
    ITaskStrategy* s = child.Make(row.id, &sink);
    CHILD_CHECK(s != nullptr, row.name);
    if (s == nullptr) continue;
    VECPACKAGESINFO packages = Packages();
    CHILD_CHECK(s->StartTaskStrategy(&packages) == 1, row.name);
    CHILD_CHECK(sink.events == row.events, std::string(row.name) + ": " + Joined(sink.events));
    CHILD_CHECK(g_stepLog == row.steps, std::string(row.name) + ": " + Joined(g_stepLog));
    CHILD_CHECK(s->GetStrategyData() == nullptr, row.name);
    s->Release(0);
  }
  // Nothing to do: FALSE, nothing fired, no download.
  for (u32 id : {1229u, 1355u}) {
    StrategySink sink;
    ITaskStrategy* s = child.Make(id, &sink);
    VECPACKAGESINFO empty;
    // An empty list and a null one are both turned down with 0.
    CHILD_CHECK(s->StartTaskStrategy(&empty) == 0 && s->StartTaskStrategy(nullptr) == 0, "empty list");
    CHILD_CHECK(sink.events.empty() && g_stepLog.empty(), Joined(sink.events) + Joined(g_stepLog));
    s->Release(0);
  }
  // A step that cannot be made: the task fails at once, TRUE.
  child.host.Control(L"refuse 1000");
  for (u32 id : {1229u, 1355u}) {
    StrategySink sink;
    // A yes is needed to get the advise strategy past its question and on to the missing step.
    sink.answer = 1;
    ITaskStrategy* s = child.Make(id, &sink);
    VECPACKAGESINFO packages = Packages();
    CHILD_CHECK(s->StartTaskStrategy(&packages) == 1, "no download step");
    // "started" still comes before the failure, and the text names the component that could not be
    // made. No "info" line follows, unlike in a normal start.
    std::vector<std::wstring> expected = {L"started", L"fail 2c00016b 0 1234 'ID:1000'"};
    if (id == 1229) expected.insert(expected.begin(), L"ask 5 1");
    EXPECT_LINES(expected, sink.events);
    // Stays 0 to show that the call neither answers nor writes to the flag.
    i32 zr = 0;
    CHILD_CHECK(s->IsZRDownload(&zr) == 0 && zr == 0, "no pass-through without a download step");
    s->Release(0);
  }
  // Lifts the refusal of 1000 set above.
  child.host.Control(L"reset");
  return ChildFinish();
}
TEST(TaskStrategy, StartOrderPerStrategyAndAnswer) { ExpectScenarioPasses("strategy_start_order"); }

// The step events of a running task, relayed per strategy.
TEST_SCENARIO(strategy_step_events) {
  Child child;
  CHILD_CHECK(child.ok, "host");
  if (!child.ok) return ChildFinish();
  for (u32 id : {1229u, 1355u}) {
    const bool advise = id == 1229;
    const std::wstring show = advise ? L"1" : L"0";
    StrategySink sink;
    ITaskStrategy* s = child.Make(id, &sink);
    VECPACKAGESINFO packages = Packages();
    s->StartTaskStrategy(&packages);
    // Drops the lines of the start, which strategy_start_order checks, so the expected list below
    // begins with the step events.
    sink.events.clear();
    // Pass-throughs reach the download step while it is held.
    i32 zr = 0;
    PackageCheckReport* report = new PackageCheckReport();
    CHILD_CHECK(s->IsZRDownload(&zr) == 7 && zr == 1 && s->GetCurrentFileName(nullptr, 0) == 5, "pass-through");
    s->BuildPackageUrl(report);
    CHILD_CHECK(report->dwP2PFlag == 9, "BuildPackageUrl");
    stFreshUIData d = {};
    // Values chosen to show the change on the way: the download's 999 and 5 reach the sink as 99
    // and 0, while the same numbers from the install below arrive as they are.
    d.TotalProcess = 999;
    d.SingleProcess = 5;
    g_download->sink_->OnDownloadFreshUI(&d);
    CHILD_CHECK(d.TotalProcess == 999 && d.bShowUI == 0, "the step's record is not touched");
    g_download->sink_->OnDownloadFileName(L"F:a.zipT:x");
    // The end of the download makes the strategy take its sink off the step and release it. From
    // here on the pass-throughs have no step to reach.
    g_download->sink_->OnDownloadAllSuccess();
    CHILD_CHECK(g_download->sink_ == nullptr, "sink off the download step");
    // Cleared, so that a 9 could only come from a new call to the step.
    report->dwP2PFlag = 0;
    s->BuildPackageUrl(report);
    CHILD_CHECK(s->IsZRDownload(&zr) == 0 && s->GetCurrentFileName(nullptr, 0) == 0 && report->dwP2PFlag == 0,
                "no pass-through after the download");
    delete report;
    CHILD_CHECK(s->StartUpdateClient() == 1, "install");
    stFreshUIData u = {};
    u.TotalProcess = 999;
    u.SingleProcess = 5;
    g_client->sink_->OnUpdateClientFreshUI(&u);
    // Here the strategy writes bShowUI into the step's own record, whereas the download's record
    // above was left alone.
    CHILD_CHECK(u.bShowUI == (advise ? 1 : 0), "the install record itself is marked");
    g_client->sink_->OnUpdateClientFileName(L"c:\\x\\a.zip");
    g_client->sink_->OnUpdateClientAllSuccess();
    std::vector<std::wstring> expected = {L"info 99 0 show " + show, L"file F:a.zipT:x", L"downloaded",
                                          L"info 999 5 show " + show};
    // The install's file names are relayed by the advise strategy only; the download's file name
    // came through from both.
    if (advise) expected.push_back(L"file c:\\x\\a.zip");
    expected.push_back(L"success");
    EXPECT_LINES(expected, sink.events);
    // The release of 1000 stands before the install, so the download step is already gone when the
    // client step starts. No "uninit" is logged on this path.
    EXPECT_LINES((std::vector<std::wstring>{L"download 2", L"release 1000", L"install 2"}), g_stepLog);
    s->Release(0);
    // The strategy is gone but the scripted step is not, so its sink_ can still be read.
    CHILD_CHECK(g_client->sink_ == nullptr, "sink off the update client step");

    // Failures: the download's text only from the forced silent strategy; the install's from both.
    StrategySink fails;
    // Make brings new steps, so the pointers below are no longer those of the successful run.
    s = child.Make(id, &fails);
    s->StartTaskStrategy(&packages);
    fails.events.clear();
    g_download->sink_->OnDownloadFail(0x107, L"c:\\patch\\a.zip");
    // Fired without StartUpdateClient having been called: the client step has its sink from the
    // start of the task.
    g_client->sink_->OnUpdateClientFail(0x2C0001E2, L"c:\\client\\z.txt");
    EXPECT_LINES((std::vector<std::wstring>{advise ? L"fail 107 0 1234 ''" : L"fail 107 0 1234 'c:\\patch\\a.zip'",
                                            L"fail 2c0001e2 0 1234 'c:\\client\\z.txt'"}),
                 fails.events);
    // Leaves only what Release does. After a failed download the strategy still holds that step,
    // so it is uninitialised and released now, before the client step. After a success it had been
    // released earlier.
    g_stepLog.clear();
    s->Release(0);
    EXPECT_LINES((std::vector<std::wstring>{L"uninit", L"release 1000", L"release 1001"}), g_stepLog);
  }
  return ChildFinish();
}
TEST(TaskStrategy, StepEventsPerStrategy) { ExpectScenarioPasses("strategy_step_events"); }

// Both strategies by slot number, as the tasks manager of another build reaches them, with a sink
// whose vtable is the test's own in the documented event order.
TEST_SCENARIO(strategy_slots) {
  Child child;
  CHILD_CHECK(child.ok, "host");
  if (!child.ok) return ChildFinish();
  auto fail = [](const std::string& failure) { ChildFail(__FILE__, __LINE__, failure); };
  for (u32 id : {1229u, 1355u}) {
    const bool advise = id == 1229;
    const std::string name = std::to_string(id);
    g_download = nullptr;
    g_client = nullptr;
    g_stepLog.clear();
    // Made directly and not through Child::Make, because the sink here is a RawSink and is
    // attached by slot. The globals are therefore cleared by hand above.
    IComponent* s = child.host.CreateComponent(id, 0);
    CHILD_CHECK(s != nullptr, name);
    if (s == nullptr) continue;
    RawSink sink(kStrategyEvents);
    // The static_cast moves the pointer to the IEventProducer base, which has a vtable of its own;
    // slot 0 there takes the sink and a number, as AddEventSink does. Calling slot 0 on s itself
    // would reach a different method.
    CallSlot<void>(static_cast<IEventProducer*>(reinterpret_cast<ITaskStrategy*>(s)), 0, sink.Event<IEvent>(), 0u);
    VECPACKAGESINFO packages = Packages();
    std::unique_ptr<PackageCheckReport> report(new PackageCheckReport());
    CheckSlots(
        ("ITaskStrategy " + name).c_str(),
        {
            {8, SLOT_OF(ITaskStrategy, StartTaskStrategy),
             [&](unsigned n) {
               // Each line is the event's slot, then its arguments: 3 is started, 4 the info
               // record, and "6 5 *1" the ask for app 5 with the choice preset to 1.
               std::vector<std::string> expected = {"3", "4 ptr"};
               if (advise) expected.insert(expected.begin(), "6 5 *1");
               return CallSlot<i32>(s, n, static_cast<const VECPACKAGESINFO*>(&packages)) == 1 && sink.calls == expected &&
                      g_stepLog == std::vector<std::wstring>{L"download 2"};
             }},
            // The download step's answers: 7 with the flag set, 5, the report's P2P flag 9.
            {10, SLOT_OF(ITaskStrategy, IsZRDownload),
             [&](unsigned n) {
               i32 zr = 0;
               return CallSlot<i32>(s, n, &zr) == 7 && zr == 1;
             }},
            {11, SLOT_OF(ITaskStrategy, GetCurrentFileName),
             [&](unsigned n) { return CallSlot<i32>(s, n, static_cast<wchar_t*>(nullptr), 0) == 5; }},
            {12, SLOT_OF(ITaskStrategy, BuildPackageUrl),
             [&](unsigned n) {
               CallSlot<void>(s, n, report.get());
               return report->dwP2PFlag == 9;
             }},
            {13, SLOT_OF(ITaskStrategy, GetStrategyData), [&](unsigned n) { return CallSlot<void*>(s, n) == nullptr; }},
            {9, SLOT_OF(ITaskStrategy, StartUpdateClient),
             [&](unsigned n) {
               // This row stands last although its slot is 9: ending the download makes the
               // strategy drop the download step, and the rows for slots 10 to 12 need that step
               // to answer.
               sink.calls.clear();
               g_download->sink_->OnDownloadFileName(L"F:a.zip");
               g_download->sink_->OnDownloadAllSuccess();
               bool downloaded = sink.calls == std::vector<std::string>{"5 'F:a.zip'", "7"};
               // Only the last log entry is compared, as the release of the download step was
               // logged before it.
               return downloaded && CallSlot<i32>(s, n) == 1 && g_stepLog.back() == L"install 2";
             }},
        },
        fail);
    // The install's events, then its end.
    sink.calls.clear();
    g_client->sink_->OnUpdateClientFail(0x2C0001E2, L"z.txt");
    CHILD_CHECK(sink.calls == std::vector<std::string>{"2 2c0001e2 0 1234 'z.txt'"}, name + ": " + sink.Text());
    // Slot 2 is Release, called after the last event because the strategy's sink is still needed
    // up to then.
    CallSlot<void>(s, 2, 0);
  }
  // A success ends the task in slot 1; a declined advise in slot 2.
  for (i32 answer : {1, 0}) {
    // The step pointers are not cleared here; the run with answer 1 gets new ones when the task
    // starts, and the declined run does not use them.
    g_stepLog.clear();
    IComponent* s = child.host.CreateComponent(1229, 0);
    CHILD_CHECK(s != nullptr, "1229");
    if (s == nullptr) break;
    RawSink sink(kStrategyEvents);
    sink.answer = answer;
    CallSlot<void>(static_cast<IEventProducer*>(reinterpret_cast<ITaskStrategy*>(s)), 0, sink.Event<IEvent>(), 0u);
    VECPACKAGESINFO packages = Packages();
    CallSlot<i32>(s, 8, static_cast<const VECPACKAGESINFO*>(&packages));
    if (answer == 1) {
      // The install may start only after the download has ended, so the calls follow the order of
      // a real task: start, download done, slot 9, install done.
      g_download->sink_->OnDownloadAllSuccess();
      CallSlot<i32>(s, 9);
      g_client->sink_->OnUpdateClientAllSuccess();
      CHILD_CHECK(!sink.calls.empty() && sink.calls.back() == "1", "success: " + sink.Text());
    } else {
      // The whole list is compared, so a "3" for started after a no would fail the check.
      CHILD_CHECK(sink.calls == std::vector<std::string>({"6 5 *1", "2 2c0001a2 0 1234 ''"}), "declined: " + sink.Text());
    }
    CallSlot<void>(s, 2, 0);
  }
  return ChildFinish();
}
TEST(TaskStrategy, BothStrategiesAnswerInTheirSlotsAndFireInTheEventsSlots) { ExpectScenarioPasses("strategy_slots"); }

}  // namespace
