// The URL downloader (952) as a task of a multi-thread task manager (948), against nginx: hosts
// by address, names through the real resolver and the process's host cache, and, on this
// program's own objects, names whose answers a scripted resolver gives (several addresses, a full
// gathered list, a lookup held past the overall time-out).
#include <winsock2.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "DownloaderTestSupport.h"
#include "net/HostLookUp.h"
#include "support/HostFolder.h"
#include "vorel/Exports.h"
#include "vorel/IURLDownloader.h"

using namespace httptest;

namespace {

const wchar_t kLookupLine[] = L"[Download][CURLDownloader::ParseDNS]Start Parse DNS, HostName(";
const wchar_t kGroupLine[] = L"[Download][CIPGroupDownloader::Init]ip count : [ ";

// The sizes of the address groups started, in order.
std::vector<int> GroupSizes(const std::wstring& log) {
  std::vector<int> sizes;
  for (size_t at = log.find(kGroupLine); at != std::wstring::npos; at = log.find(kGroupLine, at + 1)) {
    sizes.push_back(static_cast<int>(wcstol(log.c_str() + at + wcslen(kGroupLine), nullptr, 10)));
  }
  return sizes;
}

// The thread of the first log line holding the text: lines begin "[P<pid>][T<tid>]".
unsigned long ThreadOf(const std::wstring& log, const std::wstring& text) {
  size_t at = log.find(text);
  if (at == std::wstring::npos) return 0;
  size_t start = log.rfind(L"[T", at);
  return start == std::wstring::npos ? 0 : wcstoul(log.c_str() + start + 2, nullptr, 10);
}

std::wstring Name(const wchar_t* host) { return std::wstring(kLookupLine) + host + L")"; }

// A manager of this thread and URL downloaders; with linked, every component is this program's
// own, so that the resolver hook of its host lookups is the one installed here.
class URLTask {
 public:
  explicit URLTask(bool linked = false) : linked_(linked) {
    EXPECT_TRUE(host.Load());
    if (linked) ForwardFactoryToThisProgram();
    host.Clear();
    manager = static_cast<IMultiThreadTaskManager*>(Create(IMultiThreadTaskManager::DefaultComponentID));
    EXPECT_NE(nullptr, manager);
  }
  ~URLTask() {
    for (IURLDownloader* d : made_) d->Release(0);
    if (manager != nullptr) manager->Release(0);
  }
  URLTask(const URLTask&) = delete;
  URLTask& operator=(const URLTask&) = delete;

  IURLDownloader* New() {
    IURLDownloader* d = static_cast<IURLDownloader*>(Create(IURLDownloader::DefaultComponentID));
    if (d != nullptr) made_.push_back(d);
    return d;
  }
  // A new downloader run to its end: "success", "fail 0x...", "none", "several ends", or "" when
  // Init refused the record.
  std::string Run(const DownloaderParam& param, TaskSink* sink, unsigned long ms = 30000) {
    IURLDownloader* d = New();
    if (d == nullptr || !d->Init(&param)) return "";
    manager->AddTask(d, kAddTaskStart, kTaskClassNormal, sink);
    PumpUntil([&] { return !sink->ends.empty(); }, ms);
    PumpFor(200);
    if (sink->ends.empty()) return "none";
    return sink->ends.size() == 1 ? sink->ends[0] : "several ends";
  }
  std::wstring Log() const { return host.LogText(); }

  HostLibrary host;
  IMultiThreadTaskManager* manager = nullptr;

 private:
  IComponent* Create(u32 id) { return linked_ ? ::CreateComponent(id, 0) : host.CreateComponent(id, 0); }
  bool linked_;
  std::vector<IURLDownloader*> made_;
};

// A record of hosts: each a text with or without an address, and a port.
struct HostEntry {
  const wchar_t* host;
  u32 ip;
  u16 port;
};
std::unique_ptr<DownloaderParam> HostsParam(const std::wstring& path, const std::wstring& file,
                                            const std::vector<HostEntry>& hosts) {
  auto param = MakeParam(path, file, 0);
  param->addressCount = 0;
  memset(param->addresses, 0, sizeof param->addresses);
  for (const HostEntry& h : hosts) AddAddress(param.get(), h.host, h.ip, h.port);
  return param;
}

// ---- the scripted resolver of this program's host lookups ----------------------------------

std::map<std::string, std::vector<u32>> g_answers;  // by lower-case name
HANDLE g_gate;                                      // while not set, "held" names wait
hostent g_entry;
std::vector<u32> g_answer;
std::vector<char*> g_pointers;

hostent* WSAAPI ScriptedResolver(const char* name) {
  std::string key(name);
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (key.compare(0, 5, "held.") == 0) WaitForSingleObject(g_gate, INFINITE);
  auto it = g_answers.find(key);
  if (it == g_answers.end()) {
    WSASetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
  }
  g_answer = it->second;
  g_pointers.clear();
  for (u32& a : g_answer) g_pointers.push_back(reinterpret_cast<char*>(&a));
  g_pointers.push_back(nullptr);
  g_entry.h_addrtype = AF_INET;
  g_entry.h_length = 4;
  g_entry.h_addr_list = g_pointers.data();
  return &g_entry;
}

class URLScriptedNames : public testing::Test {
 protected:
  void SetUp() override {
    g_gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_answers.clear();
    SetHostResolverForTest(&ScriptedResolver);
  }
  void TearDown() override {
    SetEvent(g_gate);
    SetHostResolverForTest(nullptr);
    SetHostLookupTimeoutForTest(0);
    CloseHandle(g_gate);
  }
  // Caches each name by a successful download from it; the log starts afresh afterwards.
  static bool Cache(URLTask* task, const RunDir& dir, const std::wstring& path, u16 port,
                    const std::vector<const wchar_t*>& names) {
    bool ok = true;
    for (const wchar_t* name : names) {
      auto param = HostsParam(path, dir / L"cached.TEM", {{name, 0, port}});
      TaskSink sink;
      std::string outcome = task->Run(*param, &sink);
      EXPECT_EQ("success", outcome) << Narrow(name);
      ok = ok && outcome == "success";
    }
    task->host.Clear();
    return ok;
  }
  // Twenty addresses 127.0.0.<first> onwards, with nginx's second address among them.
  static std::vector<u32> Twenty(u8 first) {
    std::vector<u32> list = {Loopback(2)};
    for (u8 i = 0; list.size() < 20; ++i) list.push_back(Loopback(static_cast<u8>(first + i)));
    return list;
  }
};

}  // namespace

// ---- through DruBase.dll ---------------------------------------------------------------------

TEST(URLDownloader, InitAndTheOwnersCallsBeforeARun) {
  URLTask task;
  IURLDownloader* d = task.New();
  ASSERT_NE(nullptr, d);
  auto empty = HostsParam(L"x.bin", L"x.TEM", {});
  SetLastError(0);
  EXPECT_EQ(0, d->Init(empty.get()));
  EXPECT_EQ(0x2C000157u, GetLastError()) << "no host";
  TaskSink early;
  d->AddEventSink(&early, 0);
  SetLastError(0);
  EXPECT_EQ(-1, d->Execute());
  EXPECT_EQ(0x2C00016Du, GetLastError());
  EXPECT_EQ(std::vector<std::string>{Fail(0x2C00016D)}, early.ends);
  d->RemoveEventSink(&early);
  auto param = HostsParam(L"x.bin", L"x.TEM", {{L"", Loopback(), 80}});
  EXPECT_EQ(1, d->Init(param.get()));
  SetLastError(0);
  EXPECT_EQ(0, d->Init(param.get()));
  EXPECT_EQ(0x2C00016Eu, GetLastError()) << "a second Init";
  EXPECT_EQ(4000u, d->GetBandWidth());
  EXPECT_EQ(0, d->SetBandWidth(0));
  EXPECT_EQ(1, d->SetBandWidth(120));
  EXPECT_EQ(120u, d->GetBandWidth());
  EXPECT_EQ(0, d->IsFinished());
  EXPECT_EQ(0.0f, d->GetProgressRate());
}

TEST(URLDownloader, HostsGivenByAddressAreTriedEachOnItsOwn) {
  const std::string file = Pattern(5, 120000);
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "u\\a.bin", file);
  struct Row {
    const char* name;
    std::vector<HostEntry> hosts;  // port 0: nginx's
    std::string outcome;
  };
  const u16 dead[] = {RefusedPort(), RefusedPort(), RefusedPort()};
  std::vector<Row> rows = {
      {"three dead servers fail with the last code",
       {{L"", Loopback(), dead[0]}, {L"", Loopback(), dead[1]}, {L"", Loopback(), dead[2]}},
       Fail(kHttpErrConnectFailed)},
      {"two dead servers and nginx", {{L"", Loopback(), dead[0]}, {L"", Loopback(), 0}, {L"", Loopback(), dead[1]}},
       "success"},
      // A dotted address written as the host text, with no address field, is that address.
      {"dotted texts are addresses, not names",
       {{L"127.0.0.1", 0, dead[0]}, {L"127.0.0.2", 0, 0}, {L"127.0.0.1", 0, dead[1]}}, "success"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    URLTask task;
    RunDir dir;
    std::wstring target = dir / L"u.TEM";
    std::vector<HostEntry> hosts = row.hosts;
    for (HostEntry& h : hosts) h.port = h.port != 0 ? h.port : nginx.port();
    auto param = HostsParam(L"u/a.bin", target, hosts);
    TaskSink sink;
    EXPECT_EQ(row.outcome, task.Run(*param, &sink));
    std::wstring log = task.Log();
    std::vector<int> groups = GroupSizes(log);
    EXPECT_FALSE(groups.empty());
    for (int size : groups) EXPECT_EQ(1, size) << "each address is a group of its own";
    EXPECT_EQ(0u, CountOf(log, kLookupLine)) << Narrow(log);
    if (row.outcome == "success") {
      EXPECT_TRUE(ReadBytes(target) == file);
      EXPECT_LE(groups.size(), 3u);
    } else {
      EXPECT_EQ(3u, groups.size());
    }
    EXPECT_FALSE(sink.offThread);
  }
}

TEST(URLDownloader, ANameLookedUpOnceServesALaterDownloaderOnAnotherWorker) {
  const std::string file = Pattern(9, 90000);
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "n\\a.bin", file);
  RunDir dir;
  unsigned long threads[2] = {0, 0};
  const wchar_t* names[2] = {L"localhost", L"LOCALHOST"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(Narrow(names[i]));
    URLTask task;  // a manager of its own: its workers are new threads
    std::wstring target = dir / (L"n" + std::to_wstring(i) + L".TEM");
    auto param = HostsParam(L"n/a.bin", target, {{names[i], 0, nginx.port()}});
    TaskSink sink;
    EXPECT_EQ("success", task.Run(*param, &sink));
    EXPECT_TRUE(ReadBytes(target) == file);
    std::wstring log = task.Log();
    EXPECT_EQ(i == 0 ? 1u : 0u, CountOf(log, kLookupLine)) << Narrow(log);
    if (i == 0) EXPECT_NE(std::wstring::npos, log.find(L"DNS 探测后, IP 变化"));
    threads[i] = ThreadOf(log, L"[Download][CURLDownloader::Execute]");
    EXPECT_NE(0u, threads[i]);
  }
  EXPECT_NE(threads[0], threads[1]) << "the second downloader ran on another worker";
  EXPECT_EQ(2u, Requests(nginx));
}

TEST(URLDownloader, UnresolvableNamesAreWalkedPast) {
  const std::string file = Pattern(1, 50000);
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "i\\a.bin", file);
  struct Row {
    const char* name;
    bool withServer;
    std::string outcome;
  };
  // A failed lookup records the lookup's code: a walk of failed lookups does not end with 0.
  std::vector<Row> rows = {{"only an unresolvable name", false, Fail(kURLDownloaderErrDns)},
                           {"an unresolvable name and a server", true, "success"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    URLTask task;
    RunDir dir;
    std::vector<HostEntry> hosts = {{L"no-such-host.invalid", 0, nginx.port()}};
    if (row.withServer) hosts.push_back({L"", Loopback(), nginx.port()});
    auto param = HostsParam(L"i/a.bin", dir / L"i.TEM", hosts);
    TaskSink sink;
    size_t before = Requests(nginx);
    EXPECT_EQ(row.outcome, task.Run(*param, &sink));
    EXPECT_EQ(row.withServer ? 1u : 0u, Requests(nginx) - before);
    if (row.withServer) EXPECT_TRUE(ReadBytes(dir / L"i.TEM") == file);
  }
}

// The overall time-out ends the walk: the group that runs then may still finish, but its failure
// ends the task instead of starting the next host.
TEST(URLDownloader, AGroupFailingAfterTheTimeOutEndsTheWalk) {
  Peer first, second;
  ASSERT_TRUE(StartHttpPeer(first, {"h,w"}));
  ASSERT_TRUE(StartHttpPeer(second, {"h,w"}));
  URLTask task;
  RunDir dir;
  auto param = HostsParam(L"t.bin", dir / L"t.TEM", {{L"", Loopback(), first.port()}, {L"", Loopback(), second.port()}});
  param->timeOut = 2;
  TaskSink sink;
  DWORD start = GetTickCount();
  EXPECT_EQ(Fail(kURLDownloaderErrDns), task.Run(*param, &sink, 20000));
  EXPECT_GE(GetTickCount() - start, 1900u);
  EXPECT_EQ(1, Connections(first) + Connections(second)) << "no second host after the time-out";
  EXPECT_EQ(std::vector<int>{1}, GroupSizes(task.Log()));
}

// ---- on this program's objects, with the scripted resolver --------------------------------

TEST_F(URLScriptedNames, SeveralAddressesOfANameFormOneGroup) {
  const std::string file = Pattern(3, 80000);
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "m\\a.bin", file);
  g_answers["multi.test"] = {Loopback(3), Loopback(2)};  // nothing listens at 127.0.0.3
  URLTask task(true);
  RunDir dir;
  auto param = HostsParam(L"m/a.bin", dir / L"m.TEM", {{L"multi.test", 0, nginx.port()}});
  TaskSink sink;
  EXPECT_EQ("success", task.Run(*param, &sink));
  EXPECT_TRUE(ReadBytes(dir / L"m.TEM") == file);
  EXPECT_EQ(std::vector<int>{2}, GroupSizes(task.Log()));
  EXPECT_NE(std::string::npos, nginx.ReadFile("access.log").find(" at=127.0.0.2"));
}

TEST_F(URLScriptedNames, EmptyAndSelfAnswersAreWalkedPast) {
  const std::string file = Pattern(6, 30000);
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "e\\a.bin", file);
  g_answers["empty.test"] = {};
  g_answers["good.test"] = {Loopback(2)};
  URLTask task(true);
  RunDir dir;
  auto param = HostsParam(L"e/a.bin", dir / L"e.TEM",
                          {{L"empty.test", 0, nginx.port()}, {L"missing.test", 0, nginx.port()},
                           {L"127.1", 0, nginx.port()}, {L"good.test", 0, nginx.port()}});
  TaskSink sink;
  EXPECT_EQ("success", task.Run(*param, &sink));
  std::wstring log = task.Log();
  // "127.1" is no dotted address of four parts: it is looked up, and answers itself.
  EXPECT_EQ(4u, CountOf(log, kLookupLine));
  EXPECT_EQ(2u, CountOf(log, L"DNS 探测后, IP 不变")) << "the empty and the self answer\n" << Narrow(log);
  EXPECT_EQ(std::vector<int>{1}, GroupSizes(log));
}

// Cached names gather into one list; the name not cached is looked up meanwhile, and its
// addresses wait for the next group.
TEST_F(URLScriptedNames, CachedAndUncachedNamesGatherUpTo64Addresses) {
  const std::string file = Pattern(8, 20000);
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "c\\a.bin", file);
  const wchar_t* names[] = {L"one.test", L"two.test", L"three.test", L"four.test"};
  for (u8 i = 0; i < 4; ++i) g_answers[Narrow(names[i])] = Twenty(static_cast<u8>(10 + 20 * i));
  g_answers["late.test"] = {Loopback(2)};
  URLTask task(true);
  RunDir dir;
  ASSERT_TRUE(Cache(&task, dir, L"c/a.bin", nginx.port(), std::vector<const wchar_t*>(names, names + 4)));
  // The four cached names give 80 addresses at a port nobody serves: the group takes 64.
  const u16 dead = RefusedPort();
  auto param = HostsParam(L"c/a.bin", dir / L"c.TEM",
                          {{L"ONE.test", 0, dead}, {L"Two.Test", 0, dead}, {L"three.TEST", 0, dead},
                           {L"four.test", 0, dead}});
  TaskSink sink;
  EXPECT_EQ(Fail(kHttpErrConnectFailed), task.Run(*param, &sink, 60000));
  std::wstring log = task.Log();
  EXPECT_EQ(0u, CountOf(log, kLookupLine)) << "all four names were cached";
  EXPECT_EQ(std::vector<int>{64}, GroupSizes(log));

  // Their addresses all failed: the next walk asks for them again.
  task.host.Clear();
  auto again = HostsParam(L"c/a.bin", dir / L"g.TEM", {{L"one.test", 0, nginx.port()}, {L"late.test", 0, nginx.port()}});
  TaskSink sink2;
  EXPECT_EQ("success", task.Run(*again, &sink2));
  log = task.Log();
  EXPECT_EQ(1u, CountOf(log, Name(L"one.test"))) << Narrow(log);
}

TEST_F(URLScriptedNames, ACachedNameIsTakenWhileAnotherIsLookedUp) {
  const std::string file = Pattern(12, 25000);
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "k\\a.bin", file);
  g_answers["a.test"] = {Loopback(2), Loopback(4)};
  g_answers["b.test"] = {Loopback(2)};
  g_answers["c.test"] = {Loopback(2)};
  URLTask task(true);
  RunDir dir;
  ASSERT_TRUE(Cache(&task, dir, L"k/a.bin", nginx.port(), {L"a.test", L"b.test"}));
  const u16 dead = RefusedPort();
  auto param = HostsParam(L"k/a.bin", dir / L"k.TEM",
                          {{L"a.test", 0, dead}, {L"b.test", 0, dead}, {L"c.test", 0, nginx.port()}});
  TaskSink sink;
  EXPECT_EQ("success", task.Run(*param, &sink));
  EXPECT_TRUE(ReadBytes(dir / L"k.TEM") == file);
  std::wstring log = task.Log();
  EXPECT_EQ(1u, CountOf(log, kLookupLine));
  EXPECT_EQ(1u, CountOf(log, Name(L"c.test")));
  // Whatever the shuffled order, the lookup never holds back a group of cached addresses, and
  // c.test's answer waits for the next group while one runs: each address is tried in exactly
  // one of at most two groups ({4}, {3, 1}, {2, 2} or {1, 3}).
  std::vector<int> groups = GroupSizes(log);
  int sum = 0;
  for (int size : groups) sum += size;
  EXPECT_EQ(4, sum) << Narrow(log);
  EXPECT_LE(groups.size(), 2u);
}

DWORD WINAPI OpenGateLater(void*) {
  Sleep(3500);
  SetEvent(g_gate);
  return 0;
}

// The resolver answers at about 3.5 s, past the 2 s time-out and long before the lookup's own
// limit: the task fails once with the time-out's code and the late answer starts nothing.
// (Releasing a lookup waits for its resolver thread, so the end comes when the resolver returns.)
TEST_F(URLScriptedNames, ALookupHeldPastTheTimeOutEndsTheTaskOnce) {
  SetHostLookupTimeoutForTest(20000);
  g_answers["held.test"] = {Loopback(2)};
  URLTask task(true);
  RunDir dir;
  auto param = HostsParam(L"h.bin", dir / L"h.TEM", {{L"held.test", 0, 80}});
  param->timeOut = 2;
  TaskSink sink;
  HANDLE opener = CreateThread(nullptr, 0, &OpenGateLater, nullptr, 0, nullptr);
  DWORD start = GetTickCount();
  EXPECT_EQ(Fail(kURLDownloaderErrDns), task.Run(*param, &sink, 15000));
  DWORD took = GetTickCount() - start;
  EXPECT_GE(took, 1900u);
  EXPECT_LT(took, 12000u) << "the overall time-out, not the lookup's";
  WaitForSingleObject(opener, INFINITE);
  CloseHandle(opener);
  PumpFor(500);
  EXPECT_EQ(1u, sink.ends.size()) << "the late answer reaches nobody";
  EXPECT_TRUE(GroupSizes(task.Log()).empty());
  EXPECT_EQ(0u, CountOf(task.Log(), L"DNS 探测后"));
}
