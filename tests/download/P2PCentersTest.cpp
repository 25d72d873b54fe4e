// The two peer-to-peer centers through DruBase.dll as a host drives them, on a pumping thread,
// against the stand-in engines downloading from nginx: the engine-library center (1434, engine
// from the manager 1435) and the COM center (945, "vavodadado.dll" loaded without registration).
// Each case is a child run in a host folder of its own (the manager prepares its per-user folder
// once per process); the child checks the events and writes the library's log, the parent checks
// the files, the stand-ins' call log and nginx's access log.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "DownloaderTestSupport.h"
#include "EngineHost.h"
#include "framework/EventImpl.h"
#include "support/HostFolder.h"
#include "support/Pump.h"
#include "support/Scenario.h"
#include "vorel/IMD5Hash.h"
#include "vorel/IP2PCenter.h"

using namespace httptest;

namespace {

// One wait may take 30 s and a whole child run 120 s, so a single task that never ends is still
// reported by the child's own check.
const unsigned long kEndWaitMs = 30000;
const unsigned long kChildMs = 120000;

// The longest result, "0x" with eight digits and the terminator, takes 11 of the 16 bytes. Both
// the recorded events and the expected texts go through here, so a failure code can be compared as
// plain text.
std::string Hex(u32 code) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

// ---- the child's side ----

class CenterSink : public IEventImpl<IP2PCenterEvent, 1> {
 public:
  // The kind of progress event and the second rate are dropped on the way in, so a check on these
  // records cannot tell verifying from downloading.
  struct Progress {
    i32 id, size;
    u32 done, rate1;
  };
  // An end becomes one text, "success" or "fail 0x...", so a single comparison covers both the
  // kind of end and its code. Neither text is empty, which lets WaitEnd use "" for no end.
  void OnTaskSuccess(i32 id) override { End(id, "success"); }
  void OnTaskFail(i32 id, u32 code) override { End(id, "fail " + Hex(code)); }
  void OnProgressChanged(i32 id, i32 size, u32 done, u32 r1, u32) override { Note(id, size, done, r1); }
  void OnProgressVerify(i32 id, i32 size, u32 done, u32 r1, u32) override { Note(id, size, done, r1); }
  void OnProgressFixing(i32 id, i32 size, u32 done, u32 r1, u32) override { Note(id, size, done, r1); }
  void OnProgressUpdating(i32 id, i32 size, u32 done, u32 r1, u32) override { Note(id, size, done, r1); }

  // This only grows. ChildCenter keeps positions into it, so erasing or reordering entries would
  // make WaitEnd look at the wrong task's end.
  std::vector<std::pair<i32, std::string>> ends;
  std::vector<Progress> progress;
  bool offThread = false;

 private:
  void End(i32 id, const std::string& what) {
    // The flag stays set once an event came on another thread, so one check at the end of a
    // scenario covers the events before it.
    offThread = offThread || GetCurrentThreadId() != owner_;
    ends.push_back({id, what});
  }
  void Note(i32 id, i32 size, u32 done, u32 r1) {
    offThread = offThread || GetCurrentThreadId() != owner_;
    progress.push_back({id, size, done, r1});
  }
  // Taken when the sink is constructed, so the sink has to be made on the thread that creates the
  // center and pumps.
  DWORD owner_ = GetCurrentThreadId();
};

// One center of DruBase.dll on the child's thread. The port is the child's argument.
struct ChildCenter {
  // Declared first and therefore destroyed last, after the sink and the bookkeeping below.
  HostLibrary host;
  IP2PCenter* center = nullptr;
  CenterSink sink;
  // The decimal text that CenterRun::Run passes as the child's argument; _wtoi gives 0 when it is
  // no number.
  u16 port = static_cast<u16>(_wtoi(ChildArgument().c_str()));
  // For each id, how many end events were already recorded when its latest Download returned.
  // WaitEnd searches from there.
  std::map<i32, size_t> since_;

  // A constructor cannot hand back a failure, so center stays null when the library gives none.
  // Each scenario tests it and returns before its first call.
  explicit ChildCenter(u32 id) {
    CHILD_CHECK(host.Load(), "libraries");
    center = host.Create<IP2PCenter>(id);
    CHILD_CHECK(center != nullptr, "center " + std::to_string(id));
    if (center != nullptr) center->AddEventSink(&sink, 0);
  }
  // The center goes first, then the singletons, and the log is written last so that it holds the
  // messages of both steps. A scenario's "return ChildFinish()" computes its value before this
  // runs, so the teardown is judged by the parent from the logs.
  ~ChildCenter() {
    if (center != nullptr) Release();
    host.ReleaseSingletons();
    WriteBytes(HostPath(L"host-log.txt"), Narrow(host.LogText()));
  }
  // The sink is taken off before the center is released, and the pointer is cleared so that the
  // destructor does not release a second time.
  void Release() {
    center->RemoveEventSink(&sink);
    center->Release(0);
    center = nullptr;
  }
  // The stand-ins' script, replaced.
  static void Script(const std::string& lines) {
    wchar_t path[MAX_PATH] = L"";
    GetEnvironmentVariableW(L"VORELDL_SCRIPT", path, MAX_PATH);
    WriteBytes(path, lines);
  }
  // Script replaces the whole file, so the port line that the parent wrote is lost unless it is
  // given again. The engine-library center's engine sees URLs without their port and needs this
  // line; the COM center's URLs keep theirs, and its scenarios leave the line out.
  std::string PortLine() const { return "port " + std::to_string(port) + "\n"; }
  std::wstring Url(const wchar_t* name) const {
    return L"http://127.0.0.1:" + std::to_wstring(port) + L"/res/" + name;
  }
  // Returns what the center returned, -1 for a refused or failed start. The prepared record is
  // copied first and its Url and SavePath are then overwritten. Copying one character less than
  // the array holds keeps the texts terminated, since the records used here start zeroed.
  i32 Download(const std::wstring& url, const std::wstring& save, P2PDownloadRequest* prepared = nullptr) {
    P2PDownloadRequest request = {};
    if (prepared != nullptr) request = *prepared;
    wcsncpy(request.Url, url.c_str(), kP2PUrlChars - 1);
    wcsncpy(request.SavePath, save.c_str(), kP2PSavePathChars - 1);
    i32 id = center->Download(&request);
    // The mark is taken after Download returns, so an end reported from inside that call would be
    // skipped. Ends have to arrive later, through the pump.
    since_[id] = sink.ends.size();  // ids come again with a new engine
    return id;
  }
  // The task's end event, pumping; "" when none came.
  std::string WaitEnd(i32 id, unsigned long ms = kEndWaitMs) {
    auto end = [&]() -> std::string {
      for (size_t i = since_[id]; i < sink.ends.size(); ++i) {
        if (sink.ends[i].first == id) return sink.ends[i].second;
      }
      return "";
    };
    PumpUntil([&] { return !end().empty(); }, ms);
    return end();
  }
  // A task's progress events: sizes as the table has them, the last one (size, size).
  void CheckProgressOf(i32 id, i32 size) {
    std::vector<CenterSink::Progress> mine;
    for (auto& p : sink.progress) {
      if (p.id == id) mine.push_back(p);
    }
    CHILD_CHECK(mine.size() >= 2, "progress of " + std::to_string(id));
    if (mine.empty()) return;
    // For a file of 300000 bytes the last event has to be (300000, 300000); a last report just
    // short of the end fails.
    CHILD_CHECK(mine.back().size == size && mine.back().done == static_cast<u32>(size), "final progress");
    // Compares each event with the one before, so equal values pass and a step back fails. A size
    // of 0 means that the size is not known yet, and then there is no upper bound to check.
    for (size_t i = 1; i < mine.size(); ++i) {
      CHILD_CHECK(mine[i].done >= mine[i - 1].done, "progress goes forward");
      CHILD_CHECK(mine[i].size == 0 || mine[i].done <= static_cast<u32>(mine[i].size), "no more than the size");
    }
  }
};

// The first WaitEnd pumps up to the full time; the second only fetches the actual end for the
// message. The id is evaluated twice, so pass a variable and not a Download call.
#define CHILD_EXPECT_END(center, id, what) CHILD_CHECK((center).WaitEnd(id) == (what), (center).WaitEnd(id, 0))

// ---- the parent's side ----

std::string Bytes(size_t n, unsigned seed) {
  // A linear congruential generator: the same seed gives the same bytes, and seed 1 starts with
  // 0xC6. Bits 16 to 23 are used because the lowest bits of such a generator repeat after a few
  // steps. Content without a short period makes a part written at a wrong offset show up in the
  // comparison.
  std::string out(n, '\0');
  unsigned x = seed;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// Lower-case hex MD5 through the library's component 65.
std::string Md5OfText(const std::string& text) {
  // The library is loaded into the test's own process for this. On failure the result is "", which
  // makes the caller's search for a full keyid fail instead of passing.
  HostLibrary host;
  if (!host.Load()) return "";
  IMD5Hash* md5 = host.Create<IMD5Hash>(65);
  if (md5 == nullptr) return "";
  u8 digest[16] = {};
  md5->HashBuffer(digest, reinterpret_cast<const u8*>(text.data()), static_cast<u32>(text.size()));
  md5->Release(0);
  std::string out;
  char hex[3];
  for (u8 b : digest) {
    // Two digits and the terminator fill the three characters exactly; 16 bytes give 32 digits.
    snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

// The served folders are made once the program has started, and Serve fills them later.
// CreateDirectoryW makes one level at a time, so www has to come before www\res.
bool StartNginx(Peer& nginx) {
  bool ok = nginx.StartProgram("nginx-light", {"/usr/sbin/nginx", "-p", "{dir}", "-c", "{dir}/nginx-download.conf"},
                               "nginx-download.conf.in");
  if (ok) {
    CreateDirectoryW(nginx.WinPath("www").c_str(), nullptr);
    CreateDirectoryW(nginx.WinPath("www\\res").c_str(), nullptr);
  }
  return ok;
}

// A host folder with both engines, nginx with the named files, and the stand-ins' origin port.
struct CenterRun {
  EngineHost engine;
  Peer nginx;
  bool ok = false;
  // nginx is not started when the engine host is not ready. Each test has to assert ok before it
  // serves or runs anything.
  CenterRun() { ok = engine.ok() && StartNginx(nginx); }
  // Returns the content so that a test compares the download with what it generated, not with a
  // file read back. Use another seed for each file, or a mix-up between two files of equal size
  // would go unnoticed.
  std::string Serve(const std::string& name, size_t size, unsigned seed) {
    std::string bytes = Bytes(size, seed);
    WriteBytes(nginx.WinPath("www\\res\\" + name), bytes);
    return bytes;
  }
  HostFolder::Result Run(const char* scenario, const std::string& script = "") {
    engine.Script("port " + std::to_string(nginx.port()) + "\n" + script);
    return engine.Run(std::to_wstring(nginx.port()), false, scenario, kChildMs);
  }
  std::wstring Saved(const std::wstring& relative) const { return engine.folder() / relative; }
};

// The call-log line of a call that holds this text, "" when none does.
std::string LineWith(const std::string& calls, const std::string& call, const std::string& text) {
  // The " pid=" behind the name keeps "Create" from matching "CreateTask". The start of the name
  // is not anchored: "CreateTask" would also match within "ComCreateTask", and the returned text
  // starts at the match. An empty text takes the first line of that call.
  for (size_t at = 0; (at = calls.find(call + " pid=", at)) != std::string::npos; ++at) {
    size_t end = calls.find('\n', at);
    std::string line = calls.substr(at, end - at);
    if (line.find(text) != std::string::npos) return line;
  }
  return "";
}

std::string ThreadOf(const std::string& line) {
  // The mark has 8 characters and the value runs to the next space: " thread=12 ms=5" gives "12".
  // A value at the very end of the line works too, since substr cuts an oversized length.
  size_t at = line.find(" thread=");
  return at == std::string::npos ? "" : line.substr(at + 8, line.find(' ', at + 8) - at - 8);
}

long MsOf(const std::string& line) {
  // atol stops at the first character that is no digit. The -1 for a missing field fails the lower
  // bounds the callers test.
  size_t at = line.find(" ms=");
  return at == std::string::npos ? -1 : atol(line.c_str() + at + 4);
}

#define EXPECT_CHILD_OK(result) EXPECT_EQ(0u, (result).exitCode) << (result).report

}  // namespace

// ---- the engine-library center (1434) ----

// Two files at once, one resumed from its first bytes, into a folder with a non-ASCII name.
TEST_SCENARIO(voreldl_download) {
  ChildCenter c(kP2PCenterVorelDLId);
  if (c.center == nullptr) return ChildFinish();
  // Starts at a value that is neither answer, so a call that leaves it untouched fails the check.
  i32 zr = -1;
  c.center->IsZRDownload(&zr);
  CHILD_CHECK(zr == 0, "not ZR after construction");
  // Both tasks are started before anything is pumped, so they run side by side on one engine.
  i32 a = c.Download(c.Url(L"a.bin"), L"dl \u00fc\\a.bin.TEM");
  i32 b = c.Download(c.Url(L"b.bin"), L"dl \u00fc\\b.bin.TEM");
  CHILD_CHECK(a > 0 && b > 0 && a != b, std::to_string(a) + " " + std::to_string(b));
  CHILD_EXPECT_END(c, a, "success");
  CHILD_EXPECT_END(c, b, "success");
  c.CheckProgressOf(a, 300000);
  c.CheckProgressOf(b, 200000);
  CHILD_CHECK(!c.sink.offThread, "events on the creating thread");
  // 0 says that there was no such task any more; compare the 1 for a live task in
  // voreldl_failures.
  CHILD_CHECK(c.center->StopTask(a) == 0 && c.center->DeleteTask(b) == 0, "ended tasks are gone");
  return ChildFinish();
}

TEST(P2PCenterForVorelDL, DownloadsThroughTheManagersEngineWithKeyIds) {
  CenterRun run;
  ASSERT_TRUE(run.ok) << run.nginx.error();
  std::string a = run.Serve("a.bin", 300000, 1), b = run.Serve("b.bin", 200000, 2);
  CreateDirectoryW(run.Saved(L"dl \u00fc").c_str(), nullptr);
  // The file already holds the first quarter, so the request has to be for the remaining 200000 -
  // 50000 = 150000 bytes, answered with status 206. The keyid expected below is the MD5 of the URL
  // without its port.
  WriteBytes(run.Saved(L"dl \u00fc\\b.bin.TEM"), b.substr(0, 50000));
  EXPECT_CHILD_OK(run.Run("voreldl_download"));
  EXPECT_TRUE(ReadBytes(run.Saved(L"dl \u00fc\\a.bin.TEM")) == a) << "a.bin whole";
  EXPECT_TRUE(ReadBytes(run.Saved(L"dl \u00fc\\b.bin.TEM")) == b) << "b.bin resumed and whole";
  std::string access = run.nginx.ReadFile("access.log");
  std::string ranged = "GET /res/b.bin?keyid=" + Md5OfText("http://127.0.0.1/res/b.bin") + " HTTP/1.0\" 206 150000";
  EXPECT_NE(std::string::npos, access.find(ranged)) << access;

  std::string calls = run.engine.Calls();
  // The engine got the URL without its port and with the keyid of that URL, the path in UTF-8.
  std::string create = LineWith(calls, "CreateTask", "/res/a.bin");
  EXPECT_NE(std::string::npos, create.find("url=http://127.0.0.1/res/a.bin?keyid=")) << create;
  EXPECT_NE(std::string::npos, create.find("keyid=ok")) << create;
  EXPECT_NE(std::string::npos, create.find("dl \xc3\xbc\\a.bin.TEM")) << create;
  // One stop and one deletion for each of the two tasks, made by the center at their ends. The
  // child's own late StopTask and DeleteTask must not reach the engine, or the counts would be
  // higher.
  EXPECT_EQ(2u, Lines(calls, "StopTask"));
  EXPECT_EQ(2u, Lines(calls, "DeleteTask"));
  // The callback goes before the engine is ended, once, through the manager.
  std::vector<size_t> order = {Where(calls, "TaskEnd"), calls.find(LineWith(calls, "SetCallback", "null")), Where(calls, "Uninit"),
                               Where(calls, "Exit"), Where(calls, "detach")};
  // Searching for an empty text finds position 0, so a missing line would show up in the order
  // only as a strange position. This check names the cause.
  EXPECT_FALSE(LineWith(calls, "SetCallback", "null").empty()) << calls;
  // npos is the largest value, so a sorted list whose last entry was found proves that all the
  // others were found too.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && order.back() != std::string::npos) << calls;
  EXPECT_EQ(1u, Lines(calls, "Exit"));
  std::wstring log = run.engine.HostLog();
  EXPECT_NE(std::wstring::npos, log.find(L"[Download][CP2PCenterForVorelDL::Start]Formated URL: http://127.0.0.1/res/a.bin?keyid="));
  EXPECT_NE(std::wstring::npos, log.find(L"[Download][CVorelDLManager::ReleaseVorelDL]voreldl exit"));
}

// Engine errors, scripted one after another on one center; the remembered code crosses tasks.
TEST_SCENARIO(voreldl_failures) {
  ChildCenter c(kP2PCenterVorelDLId);
  if (c.center == nullptr) return ChildFinish();
  // The order of the rows matters. "fail 6" gives its own code in row 1, but kP2PErrCreateFile in
  // row 3, after "fail 4" was seen, and still does in row 5 after a "fail 9" in between. Moving a
  // row changes what the later ones expect.
  const struct {
    const char* script;
    u32 code;
  } failures[] = {
      {"fail 6", kP2PErrEngine6}, {"fail 4", kP2PErrCreateFile}, {"fail 6", kP2PErrCreateFile},
      {"fail 9", kP2PErrFailed},  {"fail 6", kP2PErrCreateFile}, {"fail 12", kP2PErrEngine12},
      {"fail 1", kP2PErrDiskSpace},
  };
  for (auto& f : failures) {
    ChildCenter::Script(c.PortLine() + f.script);
    i32 id = c.Download(c.Url(L"a.bin"), L"dl\\a.bin.TEM");
    CHILD_CHECK(id > 0, f.script);
    CHILD_CHECK(c.WaitEnd(id) == "fail " + Hex(f.code), std::string(f.script) + " gave " + c.WaitEnd(id, 0));
  }
  // State 5 alone is no failure: the task stays until it is stopped.
  ChildCenter::Script(c.PortLine() + "state5 alone");
  i32 quiet = c.Download(c.Url(L"a.bin"), L"dl\\a.bin.TEM");
  CHILD_CHECK(quiet > 0, "state 5 task");
  // Expecting no end costs the whole wait, hence 1.5 s in place of the usual 30. The 1 from
  // StopTask then shows that the task was still there.
  CHILD_CHECK(c.WaitEnd(quiet, 1500) == "", "no end for state 5");
  CHILD_CHECK(c.center->StopTask(quiet) == 1, "stopped and deleted");
  // Tasks that could not be made or started are not handed out.
  ChildCenter::Script(c.PortLine() + "create fail");
  CHILD_CHECK(c.Download(c.Url(L"a.bin"), L"dl\\a.bin.TEM") == -1, "create fail");
  ChildCenter::Script(c.PortLine() + "start fail");
  CHILD_CHECK(c.Download(c.Url(L"a.bin"), L"dl\\a.bin.TEM") == -1, "start fail");
  ChildCenter::Script(c.PortLine());
  // Paths the engine would not write where asked.
  std::wstring longName(140, L'\u00e9');
  // 140 characters of two UTF-8 bytes each make 280 bytes, although the path is far below 259 when
  // counted in UTF-16 characters. This tells a check of the encoded length from one of the
  // characters.
  CHILD_CHECK(c.Download(c.Url(L"a.bin"), L"dl\\" + longName) == -1, "over 259 UTF-8 bytes");
  // One ".." leaves dl and the second leaves the host folder, so the path means a folder beside
  // it. The next check makes sure that it was not created before the refusal.
  CHILD_CHECK(c.Download(c.Url(L"a.bin"), L"dl\\..\\..\\escape\\a.bin") == -1, "..");
  CHILD_CHECK(GetFileAttributesW(HostPath(L"..\\escape").c_str()) == INVALID_FILE_ATTRIBUTES, "no folder outside");

  // Released behind no one's back: the manager ends the engine; without one Download fails and
  // tries again; a new engine's first id 0 is never handed out.
  CHILD_CHECK(c.center->ReleaseP2PModule() == 1, "release");
  CHILD_CHECK(c.center->ReleaseP2PModule() == 0, "nothing left to release");
  ChildCenter::Script(c.PortLine() + "create null");
  CHILD_CHECK(c.Download(c.Url(L"a.bin"), L"dl\\a.bin.TEM") == -1, "no engine");
  CHILD_CHECK(c.Download(c.Url(L"a.bin"), L"dl\\a.bin.TEM") == -1, "still no engine");
  // The engine's first task gets id 0, is deleted, and a second one is made, so the caller
  // receives 1.
  ChildCenter::Script(c.PortLine() + "first id 0\nprogress before size");
  i32 fresh = c.Download(c.Url(L"a.bin"), L"dl\\fresh.bin.TEM");
  CHILD_CHECK(fresh == 1, std::to_string(fresh));
  CHILD_EXPECT_END(c, fresh, "success");
  // A report before the size passes once with the table's size 0; the rest wait for the size.
  c.CheckProgressOf(fresh, 40000);
  CHILD_CHECK(c.sink.progress.size() >= 2 && c.sink.progress.front().size == 0, "the early report");
  return ChildFinish();
}

TEST(P2PCenterForVorelDL, EngineErrorsStartFailuresRefusedPathsAndARelease) {
  CenterRun run;
  ASSERT_TRUE(run.ok) << run.nginx.error();
  std::string a = run.Serve("a.bin", 40000, 3);
  EXPECT_CHILD_OK(run.Run("voreldl_failures"));
  EXPECT_TRUE(ReadBytes(run.Saved(L"dl\\fresh.bin.TEM")) == a);
  std::string calls = run.engine.Calls();
  // A task that did not start is deleted at once; nothing was made for refused paths.
  EXPECT_EQ(12u, Lines(calls, "CreateTask")) << "7 failures, state 5, create fail, start fail, two for id 0" << calls;
  EXPECT_EQ(2u, Lines(calls, "Exit")) << "each engine ended once";
  EXPECT_EQ(2u, Lines(calls, "attach"));
  // One call for the first engine, two that gave null and one for the second engine. The library
  // was attached only twice, so the calls after the release share one load.
  EXPECT_EQ(4u, Lines(calls, "Create")) << "the ordinal asked again without loading again";
  std::string zero = LineWith(calls, "DeleteTask", " 0");
  EXPECT_FALSE(zero.empty()) << "task 0 deleted" << calls;
}

// The limit waits for the switch to ZR download, then the engine's thread applies it.
TEST_SCENARIO(voreldl_zr) {
  ChildCenter c(kP2PCenterVorelDLId);
  if (c.center == nullptr) return ChildFinish();
  c.center->EnableSpeedLimit(1);
  CHILD_CHECK(c.center->SetSpeedLimit(64, 0, 1) == 1, "no engine yet: nothing changes");
  i32 id = c.Download(c.Url(L"z.bin"), L"dl\\z.bin.TEM");
  CHILD_CHECK(id > 0, "started");
  CHILD_CHECK(c.center->SetSpeedLimit(64, 0, 1) == 1, "stored, deferred");
  CHILD_EXPECT_END(c, id, "success");
  // Starts at the opposite of the expected answer, so an untouched value fails.
  i32 zr = 0;
  c.center->IsZRDownload(&zr);
  CHILD_CHECK(zr == 1, "ZR after the switch");
  // Applied at once and before every later start.
  CHILD_CHECK(c.center->SetSpeedLimit(2048, 0, 0) == 1, "applied");
  i32 next = c.Download(c.Url(L"z.bin"), L"dl\\z2.bin.TEM");
  CHILD_EXPECT_END(c, next, "success");
  return ChildFinish();
}

TEST(P2PCenterForVorelDL, TheLimitWaitsForTheSwitchToZRDownload) {
  CenterRun run;
  ASSERT_TRUE(run.ok) << run.nginx.error();
  // The switch comes at 16384 bytes, which leaves 192 - 16 = 176 KB under the limit. At 64 KB/s
  // that takes 2.75 s; the bound of 1500 ms below leaves room for bursts and still rules out an
  // unlimited download.
  run.Serve("z.bin", 192 * 1024, 4);
  EXPECT_CHILD_OK(run.Run("voreldl_zr", "zr 16384\n"));
  std::string calls = run.engine.Calls();
  EXPECT_FALSE(LineWith(calls, "SetDownloadMode", " 1").empty()) << "limited mode";
  std::string zr = LineWith(calls, "SwitchToZR", "");
  std::string limit = LineWith(calls, "SetSpeedLimit", " 0 64");
  // An assertion, because the comparisons below use both lines and would mean nothing with empty
  // ones.
  ASSERT_FALSE(zr.empty() || limit.empty()) << calls;
  EXPECT_EQ(ThreadOf(zr), ThreadOf(limit)) << "from the engine's thread, in the switch";
  EXPECT_LT(calls.find(zr), calls.find(limit));
  EXPECT_GE(MsOf(LineWith(calls, "TaskEnd", "")), 1500) << "176 KB under 64 KB/s";
  EXPECT_EQ(4u, Lines(calls, "SetSpeedLimit")) << "64 at the switch, 2048 at once, before the next start and at "
                                                   "that task's switch (applied)" << calls;
  EXPECT_FALSE(LineWith(calls, "SetSpeedLimit", " 0 2048").empty());
}

// Released while a slow task runs: the engine stops first, nothing is reported afterwards.
TEST_SCENARIO(voreldl_teardown) {
  ChildCenter c(kP2PCenterVorelDLId);
  if (c.center == nullptr) return ChildFinish();
  c.center->EnableSpeedLimit(1);
  i32 id = c.Download(c.Url(L"slow.bin"), L"dl\\slow.bin.TEM");
  CHILD_CHECK(id > 0, "started");
  // The file has 1024 KB, so at 16 KB/s it needs about a minute and cannot end by itself before
  // the release.
  c.center->SetSpeedLimit(16, 0, 0);
  PumpUntil([&] { return c.sink.progress.size() >= 2; }, kEndWaitMs);
  CHILD_CHECK(c.sink.ends.empty(), "still running");
  // Released directly and not through ChildCenter::Release, so the sink is not taken off first and
  // a late event would still be counted. The pointer is cleared by hand to keep the destructor
  // from releasing again.
  c.center->Release(0);
  c.center = nullptr;
  // Counted after the release, so progress reported up to that moment is allowed; an end is not
  // allowed at any time.
  size_t seen = c.sink.progress.size();
  PumpFor(500);
  CHILD_CHECK(c.sink.progress.size() == seen && c.sink.ends.empty(), "nothing after the release");
  return ChildFinish();
}

TEST(P2PCenterForVorelDL, ReleasedMidDownloadTheEngineStopsBeforeTheWindowGoes) {
  CenterRun run;
  ASSERT_TRUE(run.ok) << run.nginx.error();
  run.Serve("slow.bin", 1024 * 1024, 5);
  EXPECT_CHILD_OK(run.Run("voreldl_teardown"));
  std::string calls = run.engine.Calls();
  std::string end = LineWith(calls, "TaskEnd", "");
  EXPECT_NE(std::string::npos, end.find("result=4")) << "stopped: " << end;
  // The stop has to be logged before the task's end, and that end before the callback is cleared
  // and the engine exits.
  std::vector<size_t> order = {Where(calls, "StopTask"), calls.find(end), calls.find(LineWith(calls, "SetCallback", "null")),
                               Where(calls, "Exit")};
  EXPECT_TRUE(std::is_sorted(order.begin() + 1, order.end()) && order[0] < order[1]) << calls;
}

// ---- the COM center (945) ----

P2PDownloadRequest ComRequest() {
  // The addresses and ports differ from field to field, so two swapped fields show in the ComInit
  // line.
  P2PDownloadRequest r = {};
  P2PParam& p = r.P2PParam;
  p.customid = 4242;
  p.P2PFlag = 1;
  wcscpy(p.TCPServerIP, L"10.0.0.1");
  p.TCPServerPort = 7001;
  wcscpy(p.UDPServerIP, L"10.0.0.2");
  p.UDPServerPort = 7002;
  wcscpy(p.STUNServerIP, L"10.0.0.3");
  p.STUNServerPort = 7003;
  wcscpy(p.P2PNetUDPSvrIP, std::wstring(200, L'u').c_str());  // more than the 128 the engine takes
  p.P2PNetUDPPort = 7004;
  wcscpy(p.OnlineServerIP, L"online.example");
  p.OnlineServerUdpPort = 7005;
  p.OnlineServerTcpPort = 7006;
  wcscpy(p.Hash2UrlServerIP, L"10.0.0.9");
  // Not expected to arrive: the ComInit line is checked for port 0 beside this server's address.
  p.Hash2UrlServerPort = 7009;
  wcscpy(p.StatServerIP, L"10.0.0.10");
  p.StatServerPort = 7010;
  r.UploadBandWidth = 16;
  return r;
}

TEST_SCENARIO(com_download) {
  ChildCenter c(kP2PCenterComId);
  if (c.center == nullptr) return ChildFinish();
  P2PDownloadRequest request = ComRequest();
  i32 id = c.Download(c.Url(L"a.bin"), L"dl\\a.bin.TEM", &request);
  CHILD_CHECK(id > 0, std::to_string(id));
  CHILD_EXPECT_END(c, id, "success");
  c.CheckProgressOf(id, 300000);
  CHILD_CHECK(!c.sink.offThread, "events on the creating thread");
  ProxyInfo proxy = {};
  proxy.ProxyType = 2;
  wcscpy(proxy.ProxyIP, L"127.0.0.1");
  proxy.ProxyPort = 3128;
  wcscpy(proxy.UserName, L"user");
  wcscpy(proxy.Password, L"s3cr3tpw");
  CHILD_CHECK(c.center->SetProxy(&proxy) == 1, "passed to the engine");
  // Answers 1 as before although the engine is not called again; the parent counts a single
  // ComSetProxy.
  CHILD_CHECK(c.center->SetProxy(&proxy) == 1, "the same record again");
  ProxyInfo empty = {};
  CHILD_CHECK(c.center->SetProxy(&empty) == 0, "an empty host");
  CHILD_CHECK(c.center->SetSpeedLimit(10, 10, 0) == 0, "no tasks");
  return ChildFinish();
}

TEST(P2PComCenter, DownloadsThroughTheUnregisteredComEngineWithItsRecords) {
  CenterRun run;
  ASSERT_TRUE(run.ok) << run.nginx.error();
  std::string a = run.Serve("a.bin", 300000, 6);
  // A stale read-only temporary file longer than the file: deleted first, not resumed.
  CreateDirectoryW(run.Saved(L"dl").c_str(), nullptr);
  WriteBytes(run.Saved(L"dl\\a.bin.TEM"), std::string(400000, 'x'));
  // Windows refuses to delete a read-only file, so the attribute has to be dealt with before the
  // old file can go. Its extra 100000 bytes would show if it were merely overwritten.
  SetFileAttributesW(run.Saved(L"dl\\a.bin.TEM").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_CHILD_OK(run.Run("com_download"));
  EXPECT_TRUE(ReadBytes(run.Saved(L"dl\\a.bin.TEM")) == a) << "whole and exact";

  std::string calls = run.engine.Calls();
  std::string init = LineWith(calls, "ComInit", "");
  // The space that ends many of these texts keeps a longer number from passing, such as 100 for
  // "@6=10 ".
  for (const char* field : {"@4=164 ", "@6=10 ", "@a=2000 ", "@e=4 ", "callback=set", "@16=4096 ", "udp=10.0.0.2:7002",
                            "tcp=10.0.0.1:7001", "stun=10.0.0.3:7003", "online=online.example:7005/7006",
                            "hash2url=10.0.0.9:0 ", "stat=10.0.0.10:7010", "@b5c=800 ", "@b60=800 ", "@b67=7 "}) {
    EXPECT_NE(std::string::npos, init.find(field)) << field << " in " << init;
  }
  // The prefix before and the colon after the run of letters pin the cut at exactly 128 of the 200
  // characters.
  EXPECT_NE(std::string::npos, init.find("netudp=" + std::string(128, 'u') + ":7004")) << init;
  EXPECT_FALSE(LineWith(calls, "ComSetParams", "size=52 values=10,20000,5,30").empty()) << calls;
  std::string create = LineWith(calls, "ComCreateTask", "");
  EXPECT_NE(std::string::npos, create.find("url=http://127.0.0.1:" + std::to_string(run.nginx.port()) + "/res/a.bin "))
      << create;
  EXPECT_NE(std::string::npos, create.find("bytes=01010100000000000000000001ffffffff customid=4242")) << create;
  EXPECT_FALSE(LineWith(calls, "ComSetDownloadLimit", "kbps=3145728").empty()) << calls;
  EXPECT_FALSE(LineWith(calls, "ComSetTaskUploadLimit", "kbps=16").empty()) << calls;
  std::string proxy = LineWith(calls, "ComSetProxy", "");
  EXPECT_NE(std::string::npos, proxy.find("type=2 host=127.0.0.1 port=3128 user=user password-length=8")) << proxy;
  EXPECT_EQ(1u, Lines(calls, "ComSetProxy")) << "the same record is not passed again";
  // The log may hold the password's length, 8, but neither the call log nor the library's log may
  // hold its text.
  EXPECT_EQ(std::string::npos, calls.find("s3cr3tpw"));
  EXPECT_EQ(std::wstring::npos, run.engine.HostLog().find(L"s3cr3tpw"));
  // Stopped and deleted at its end; uninitialised, released, told, freed in this order.
  EXPECT_EQ(1u, Lines(calls, "ComStopTask"));
  std::vector<size_t> order = {Where(calls, "ComDeleteTask"), Where(calls, "ComUninit"), calls.find(LineWith(calls, "ComRelease", "left=0")),
                               Where(calls, "ReleaseCommLib"), Where(calls, "ComDetach")};
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && order.back() != std::string::npos) << calls;
}

TEST_SCENARIO(com_failures) {
  ChildCenter c(kP2PCenterComId);
  if (c.center == nullptr) return ChildFinish();
  const struct {
    const char* script;
    u32 code;
  } results[] = {
      {"com result 8", kP2PErrTimeout},  {"com result 1", kP2PErrTimeout}, {"com result 22", kP2PErrDiskSpace},
      {"com result 3", kP2PErrCreateFile}, {"com result 5", kP2PErrFailed}, {"com result null", kP2PErrFailed},
  };
  int n = 0;
  for (auto& r : results) {
    ChildCenter::Script(r.script);
    // Each row saves to a file of its own, r1.TEM to r6.TEM, so no task meets the leftovers of the
    // one before.
    i32 id = c.Download(c.Url(L"a.bin"), L"dl\\r" + std::to_wstring(++n) + L".TEM");
    CHILD_CHECK(id > 0, r.script);
    CHILD_CHECK(c.WaitEnd(id) == "fail " + Hex(r.code), std::string(r.script) + " gave " + c.WaitEnd(id, 0));
  }
  // A progress above 1000 is ignored.
  ChildCenter::Script("com progress 1500");
  i32 over = c.Download(c.Url(L"a.bin"), L"dl\\over.TEM");
  CHILD_EXPECT_END(c, over, "success");
  c.CheckProgressOf(over, 40000);
  // The task's own limit holds over the engine's.
  ChildCenter::Script("");
  P2PDownloadRequest slow = {};
  // At the engine's 4 KB/s the 128 KB would take 32 s, longer than WaitEnd waits. The task ends in
  // time only if the 64 set next takes effect.
  slow.BandWidth = 4;
  i32 limited = c.Download(c.Url(L"d.bin"), L"dl\\d.TEM", &slow);
  CHILD_CHECK(c.center->ApplySpeedLimit(limited, 64) == 1, "task limit");
  CHILD_EXPECT_END(c, limited, "success");
  // Tasks that could not be made or started are not handed out.
  ChildCenter::Script("com fail CreateTask");
  CHILD_CHECK(c.Download(c.Url(L"a.bin"), L"dl\\c.TEM") == -1, "create fail");
  ChildCenter::Script("com fail StartTask");
  CHILD_CHECK(c.Download(c.Url(L"a.bin"), L"dl\\s.TEM") == -1, "start fail");
  ChildCenter::Script("");
  // Nothing outside the host folder is deleted, no lookalike becomes a separator.
  CHILD_CHECK(c.Download(c.Url(L"a.bin"), L"dl\\..\\..\\victim.bin") == -1, "..");
  // U+FF3C is a full-width backslash, which a best-fit conversion to ANSI can turn into a real one
  // and so into another folder. The path has to be refused, not converted approximately.
  CHILD_CHECK(c.Download(c.Url(L"a.bin"), L"dl\\x\uFF3Cy.bin") == -1, "no exact ANSI form");
  CHILD_CHECK(c.Download(c.Url(L"a\u4E2D.bin"), L"dl\\y.bin") == -1, "URL without an exact ANSI form");
  return ChildFinish();
}

TEST(P2PComCenter, EngineResultsLimitsStartFailuresAndRefusedPaths) {
  CenterRun run;
  ASSERT_TRUE(run.ok) << run.nginx.error();
  run.Serve("a.bin", 40000, 7);
  std::string d = run.Serve("d.bin", 128 * 1024, 8);
  // The same place that the child's "dl\..\..\victim.bin" leads to. It lies outside the host
  // folder, so the test deletes it itself.
  std::wstring victim = run.engine.folder().dir().path() + L"\\..\\victim.bin";
  WriteBytes(victim, "keep me");
  EXPECT_CHILD_OK(run.Run("com_failures"));
  EXPECT_EQ("keep me", ReadBytes(victim));
  DeleteFileW(victim.c_str());
  EXPECT_TRUE(ReadBytes(run.Saved(L"dl\\d.TEM")) == d);
  std::string calls = run.engine.Calls();
  std::string limited = LineWith(calls, "ComSetTaskDownloadLimit", "kbps=64");
  EXPECT_FALSE(limited.empty()) << calls;
  // 128 KB at 64 KB/s, not at the engine's 4 KB/s.
  size_t at = calls.find("ComTaskEnd", calls.find(limited));
  // The line is cut out by hand because LineWith would return the first ComTaskEnd, that of an
  // earlier task. The search starts at the line that set the limit.
  long limitedMs = MsOf(calls.substr(at, calls.find('\n', at) - at));
  // 128 KB at 64 KB/s take about 2 s, against 32 s at 4 KB/s; the two bounds tell these apart with
  // room for a slow machine.
  EXPECT_GE(limitedMs, 1000) << calls;
  EXPECT_LT(limitedMs, 20000);
  EXPECT_FALSE(LineWith(calls, "ComDeleteTask", "/res/a.bin").empty()) << calls;
  // The last start in the log is the scripted failure, since the downloads after it are refused
  // before they reach the engine.
  std::string afterStart = calls.substr(calls.rfind("ComStartTask"));
  EXPECT_NE(std::string::npos, afterStart.find("ComDeleteTask")) << "the task that did not start is deleted";
  EXPECT_EQ(std::string::npos, calls.find("victim")) << "refused before the engine";
}

TEST_SCENARIO(com_retry) {
  ChildCenter c(kP2PCenterComId);
  if (c.center == nullptr) return ChildFinish();
  ChildCenter::Script("no class object");
  CHILD_CHECK(c.Download(c.Url(L"a.bin"), L"dl\\a.TEM") == -1, "no class object");
  CHILD_CHECK(c.Download(c.Url(L"a.bin"), L"dl\\a.TEM") == -1, "still none");
  ChildCenter::Script("com fail Init");
  CHILD_CHECK(c.Download(c.Url(L"a.bin"), L"dl\\a.TEM") == -1, "Init fails");
  ChildCenter::Script("com fail SetParams");
  CHILD_CHECK(c.Download(c.Url(L"a.bin"), L"dl\\a.TEM") == -1, "SetParams fails");
  // The scripted crash takes effect only when the center is released in ChildCenter's destructor,
  // so this script has to stay in place until the scenario ends.
  ChildCenter::Script("release crash\ncom first id 0");
  i32 id = c.Download(c.Url(L"a.bin"), L"dl\\a.TEM");
  CHILD_CHECK(id == 1, "0 is a complete file to the callers: " + std::to_string(id));
  CHILD_EXPECT_END(c, id, "success");
  return ChildFinish();
}

TEST(P2PComCenter, AMissingOrFailingEngineIsTriedAgainAndACrashInReleaseIsSurvived) {
  CenterRun run;
  ASSERT_TRUE(run.ok) << run.nginx.error();
  std::string a = run.Serve("a.bin", 40000, 9);
  EXPECT_CHILD_OK(run.Run("com_retry"));
  EXPECT_TRUE(ReadBytes(run.Saved(L"dl\\a.TEM")) == a);
  std::string calls = run.engine.Calls();
  // The five downloads in turn: two find no class object; the third gets an engine whose Init
  // fails; the fourth repeats Init and fails in SetParams; the fifth repeats Init and succeeds.
  // That makes three requests for the class object and three Inits.
  EXPECT_EQ(3u, Lines(calls, "ComGetClassObject")) << "twice none, then an engine kept across failed Inits" << calls;
  EXPECT_EQ(3u, Lines(calls, "ComInit")) << "tried again after each failure";
  std::wstring log = run.engine.HostLog();
  EXPECT_NE(std::wstring::npos, log.find(L"[Download][CP2PCenter::ReleaseP2PModule]something crash")) << Narrow(log);
  EXPECT_EQ(0u, Lines(calls, "ReleaseCommLib")) << "the fault came first";
}

// Released while a slow task runs: the engine's task ends before the engine goes, and nothing
// reaches the sink afterwards.
TEST_SCENARIO(com_teardown) {
  ChildCenter c(kP2PCenterComId);
  if (c.center == nullptr) return ChildFinish();
  P2PDownloadRequest slow = {};
  // 1024 KB at 16 KB/s need about 64 s, so the task is still running when two progress events have
  // come.
  slow.BandWidth = 16;
  i32 id = c.Download(c.Url(L"slow.bin"), L"dl\\slow.TEM", &slow);
  CHILD_CHECK(id > 0, "started");
  PumpUntil([&] { return c.sink.progress.size() >= 2; }, kEndWaitMs);
  CHILD_CHECK(c.sink.ends.empty(), "still running");
  c.Release();
  size_t seen = c.sink.progress.size();
  PumpFor(500);
  CHILD_CHECK(c.sink.progress.size() == seen && c.sink.ends.empty(), "nothing after the release");
  return ChildFinish();
}

TEST(P2PComCenter, ReleasedMidDownloadTheEngineEndsItsTaskFirst) {
  CenterRun run;
  ASSERT_TRUE(run.ok) << run.nginx.error();
  run.Serve("slow.bin", 1024 * 1024, 10);
  EXPECT_CHILD_OK(run.Run("com_teardown"));
  std::string calls = run.engine.Calls();
  std::string end = LineWith(calls, "ComTaskEnd", "");
  // The same result as for the stopped task of the other center: the task was ended by the stop
  // and did not finish.
  EXPECT_NE(std::string::npos, end.find("result=4")) << "stopped: " << end;
  std::vector<size_t> order = {Where(calls, "ComStopTask"), calls.find(end), Where(calls, "ComUninit"),
                               calls.find(LineWith(calls, "ComRelease", "left=0")), Where(calls, "ComDetach")};
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && order.back() != std::string::npos) << calls;
}
