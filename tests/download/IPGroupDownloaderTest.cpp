// The address-group downloader (137) as a task of the multi-thread task manager (948) through
// DruBase.dll: fail-over across dead and refusing servers to nginx, the shuffle's order, a
// redirect to another address, redirect loops, and starting after a speed probe.
#include <winsock2.h>

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "DownloaderTestSupport.h"
#include "support/UdpReplier.h"

using namespace httptest;

namespace {

// Answers each speed probe with its own first 16 bytes, or never (silent).
class ProbeResponder {
 public:
  explicit ProbeResponder(bool silent)
      : replier_(kProbeCapacity, [this, silent](const char* data, int length, std::vector<char>* reply) {
          if (length < kProbeBytes) return;
          ++probes_;
          if (!silent) reply->assign(data, data + kProbeBytes);
        }) {}
  u16 port() const { return replier_.port(); }
  int probes() const { return probes_; }

 private:
  enum { kProbeCapacity = 256, kProbeBytes = 16 };
  std::atomic<int> probes_{0};
  UdpReplier replier_;  // last: its thread counts into probes_
};

// The ports of the attempts, in order, from the inner downloaders' log lines.
std::vector<u16> AttemptPorts(const std::wstring& log) {
  std::vector<u16> ports;
  const std::wstring mark = L"url = http://127.0.0.1:";
  for (size_t at = log.find(mark); at != std::wstring::npos; at = log.find(mark, at + 1)) {
    ports.push_back(static_cast<u16>(wcstoul(log.c_str() + at + mark.size(), nullptr, 10)));
  }
  return ports;
}

// The order a shuffle seeded with these seconds gives: n transpositions drawn from the C
// runtime's generator.
std::vector<u16> ShuffledPorts(std::vector<u16> ports, u32 seconds) {
  u32 state = seconds;
  auto next = [&] {
    state = state * 214013u + 2531011u;
    return (state >> 16) & 0x7FFF;
  };
  u32 n = static_cast<u32>(ports.size());
  for (u32 i = 0; i < n; ++i) {
    u32 a = next() % n;
    u32 b = next() % n;
    std::swap(ports[a], ports[b]);
  }
  return ports;
}

struct Group {
  TaskRun run;
  IIPGroupDownloader* d = nullptr;
  Group() {
    d = run.host.Create<IIPGroupDownloader>(IIPGroupDownloader::DefaultComponentID);
    EXPECT_NE(nullptr, d);
  }
  ~Group() {
    if (d != nullptr) d->Release(0);
  }
};

}  // namespace

TEST(IPGroupDownloader, FailsOverFromDeadAndClosingServersToNginx) {
  const std::string file = Pattern(11, 200000);
  Peer nginx, closing;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "g\\a.bin", file);
  ASSERT_TRUE(StartHttpPeer(closing, {"c"}));
  RunDir dir;
  std::wstring target = dir / L"g.bin.TEM";
  Group g;
  ASSERT_NE(nullptr, g.d);
  auto param = MakeParam(L"g/a.bin", target, RefusedPort());
  AddAddress(param.get(), L"", Loopback(), closing.port());
  AddAddress(param.get(), L"", 0, 0);  // no host at all: refused before any connection
  AddAddress(param.get(), L"", Loopback(), nginx.port());
  TaskSink sink;
  EXPECT_EQ(0, g.d->SetBandWidth(100));  // no window before the run
  EXPECT_EQ("success", g.run.Run(g.d, *param, &sink));
  EXPECT_TRUE(ReadBytes(target) == file);
  EXPECT_EQ(1u, Requests(nginx));
  EXPECT_LE(Connections(closing), 1);
  ASSERT_FALSE(sink.progress.empty());
  EXPECT_EQ(std::make_pair(200000u, 200000u), sink.progress.back());
  EXPECT_EQ(1, g.d->IsFinished());
  EXPECT_EQ(1.0f, g.d->GetProgressRate());
  EXPECT_EQ(0, g.d->SetBandWidth(100));  // after Finalize: harmless
  EXPECT_EQ(4000u, g.d->GetBandWidth());
}

TEST(IPGroupDownloader, AllServersDeadEndsOnceWithTheLastCodeInTheShuffledOrder) {
  std::vector<u16> ports;
  for (int i = 0; i < 5; ++i) ports.push_back(RefusedPort());
  RunDir dir;
  Group g;
  ASSERT_NE(nullptr, g.d);
  auto param = MakeParam(L"x.bin", dir / L"x.TEM", ports[0]);
  for (size_t i = 1; i < ports.size(); ++i) AddAddress(param.get(), L"", Loopback(), ports[i]);
  TaskSink sink;
  u32 before = static_cast<u32>(time(nullptr));
  std::string outcome = g.run.Run(g.d, *param, &sink);
  u32 after = static_cast<u32>(time(nullptr));
  EXPECT_EQ(Fail(kHttpErrConnectFailed), outcome);
  std::vector<u16> tried = AttemptPorts(g.run.host.LogText());
  ASSERT_EQ(5u, tried.size());
  bool matched = false;
  for (u32 s = before; s <= after && !matched; ++s) matched = tried == ShuffledPorts(ports, s);
  EXPECT_TRUE(matched) << "order of the attempts is not the shuffle of the seconds " << before << "-" << after;
}

// Ranked by the probe: the one server that answers goes first whatever the shuffle did, and the
// silent ones behind it are never tried.
TEST(IPGroupDownloader, TheServerThatAnswersTheProbeIsTriedFirst) {
  const std::string file = Pattern(6, 120000);
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "r\\a.bin", file);
  Peer probes;
  ASSERT_TRUE(probes.StartScript("udp_probe_pair.py")) << probes.error();
  RunDir dir;
  std::wstring target = dir / L"r.bin.TEM";
  Group g;
  ASSERT_NE(nullptr, g.d);
  auto param = MakeParam(L"r/a.bin", target, RefusedPort());
  for (int i = 0; i < 3; ++i) AddAddress(param.get(), L"", Loopback(), RefusedPort());
  AddAddress(param.get(), L"", inet_addr("127.0.0.2"), nginx.port());
  param->detectPort = probes.port();
  param->timeOut = 5;
  TaskSink sink;
  EXPECT_EQ("success", g.run.Run(g.d, *param, &sink));
  EXPECT_TRUE(ReadBytes(target) == file);
  EXPECT_EQ("4\n", probes.ReadFile("silent"));
  EXPECT_EQ("1\n", probes.ReadFile("answered"));
  std::wstring log = g.run.host.LogText();
  EXPECT_EQ(std::vector<u16>{}, AttemptPorts(log)) << "a silent server was tried";
  EXPECT_NE(std::wstring::npos, log.find(L"url = http://127.0.0.2:" + std::to_wstring(nginx.port()) + L"/r/a.bin"));
}

TEST(IPGroupDownloader, ARedirectToAnotherAddressIsFollowed) {
  const std::string file = Pattern(2, 150000);
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "moved\\a.bin", file);
  RunDir dir;
  std::wstring target = dir / L"m.bin.TEM";
  Group g;
  ASSERT_NE(nullptr, g.d);
  auto param = MakeParam(L"moved/a.bin", target, nginx.port(), L"files.example");
  TaskSink sink;
  EXPECT_EQ("success", g.run.Run(g.d, *param, &sink));
  EXPECT_TRUE(ReadBytes(target) == file);
  std::string access = nginx.ReadFile("access.log");
  EXPECT_NE(std::string::npos, access.find("\" 302 ")) << access;
  EXPECT_NE(std::string::npos, access.find("\" 200 150000 host=127.0.0.2:" + std::to_string(nginx.port()) +
                                           " at=127.0.0.2"))
      << access;
}

TEST(IPGroupDownloader, RedirectLoopsAndForeignSchemesEnd) {
  struct Row {
    const char* name;
    std::string location;  // {refused}: a port nobody listens on
    u32 code;
    int connections;
  };
  std::vector<Row> rows = {
      // Without a port the target keeps the old one: the peer itself, again and again.
      {"a redirect to itself ends after the cap", "http://127.0.0.1/loop.bin", kHttpErrBadStatus, 11},
      {"a target with its own port is asked there", "http://127.0.0.1:{refused}/loop.bin", kHttpErrConnectFailed, 1},
      {"an https target is no address of this file", "https://127.0.0.1/loop.bin", kDownloaderErrBadParam, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string location = row.location;
    size_t at = location.find("{refused}");
    if (at != std::string::npos) location.replace(at, 9, std::to_string(RefusedPort()));
    Peer peer;
    ASSERT_TRUE(StartHttpPeer(peer, {"h,s" + Pct("HTTP/1.0 302 Found\r\nLocation: " + location + "\r\n\r\n") + ",w"}));
    RunDir dir;
    Group g;
    ASSERT_NE(nullptr, g.d);
    auto param = MakeParam(L"loop.bin", dir / L"l.TEM", peer.port());
    TaskSink sink;
    EXPECT_EQ(Fail(row.code), g.run.Run(g.d, *param, &sink));
    EXPECT_EQ(row.connections, Connections(peer));
  }
}

TEST(IPGroupDownloader, ADownloadStartsAtTheFirstProbeReplyOrTheSecondTick) {
  const std::string file = Pattern(4, 100000);
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "p\\a.bin", file);
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silence" : "reply");
    ProbeResponder responder(silent);
    RunDir dir;
    std::wstring target = dir / L"p.bin.TEM";
    Group g;
    ASSERT_NE(nullptr, g.d);
    auto param = MakeParam(L"p/a.bin", target, nginx.port());
    param->detectPort = responder.port();
    param->timeOut = 3;
    TaskSink sink;
    DWORD start = GetTickCount();
    EXPECT_EQ("success", g.run.Run(g.d, *param, &sink));
    DWORD took = GetTickCount() - start;
    EXPECT_TRUE(ReadBytes(target) == file);
    EXPECT_GE(responder.probes(), 1);
    if (silent) {
      EXPECT_GE(took, 1800u);
    } else {
      EXPECT_LT(took, 1500u);
    }
    // Past the 3 s time-out: the success stays the only end.
    PumpFor(3000);
    EXPECT_EQ(std::vector<std::string>{"success"}, sink.ends);
  }
}
