// The speed detector (component 39) through DruBase.dll, against a scripted UDP responder on loopback.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/EventImpl.h"
#include "net/NetSpeedDetector.h"
#include "support/HostLibrary.h"
#include "support/Peer.h"
#include "support/Pump.h"
#include "vorel/INetSpeedDetector.h"

using namespace Vorel;

namespace {

enum class Mode { Silent, Echo16, Echo20, Short, OldTick };

// Answers every probe after a delay, as told by its mode; records every probe it got.
class UdpResponder {
 public:
  explicit UdpResponder(Mode mode, int delayMs = 0, u32 load = 0, u16 fixedPort = 0)
      : mode_(mode), delayMs_(delayMs), load_(load) {
    socket_ = MakeSocket("127.0.0.1", fixedPort);
    sockaddr_in local = {};
    int length = sizeof local;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~UdpResponder() {
    stop_ = true;
    thread_.join();
    closesocket(socket_);
  }
  u16 port() const { return socket_ != INVALID_SOCKET ? port_ : 0; }
  std::vector<std::string> Probes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return probes_;
  }

 private:
  static SOCKET MakeSocket(const char* address, u16 port) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = inet_addr(address);
    at.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      closesocket(s);
      return INVALID_SOCKET;
    }
    DWORD ms = 50;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    return s;
  }
  void Loop() {
    while (!stop_ && socket_ != INVALID_SOCKET) {
      char data[256];
      sockaddr_in from = {};
      int length = sizeof from;
      int n = recvfrom(socket_, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        probes_.emplace_back(data, n);
      }
      if (mode_ == Mode::Silent) continue;
      Sleep(delayMs_);
      std::string reply(data, 16);
      if (mode_ == Mode::Echo20) {
        unsigned char load[4] = {static_cast<unsigned char>(load_ >> 24), static_cast<unsigned char>(load_ >> 16),
                                 static_cast<unsigned char>(load_ >> 8), static_cast<unsigned char>(load_)};
        reply.append(reinterpret_cast<char*>(load), 4);
      }
      if (mode_ == Mode::Short) reply.resize(10);
      if (mode_ == Mode::OldTick) {
        u32 tick = GetTickCount() - 70000;
        memcpy(&reply[8], &tick, 4);
      }
      sendto(socket_, reply.data(), static_cast<int>(reply.size()), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  Mode mode_;
  int delayMs_;
  u32 load_;
  SOCKET socket_ = INVALID_SOCKET;
  u16 port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> probes_;
  std::thread thread_;
};

struct Reply {
  std::wstring ip;
  u16 port;
  u32 delay;
};

class RecordingSink : public IEventImpl<INetSpeedDetectorEvent, 1> {
 public:
  void OnDetectReply(const wchar_t* ip, u16 port, u32 delay) override {
    replies.push_back(Reply{ip, port, delay});
    replyTicks.push_back(GetTickCount());
  }
  void OnDetectTimeout() override {
    ++timeouts;
    timeoutTick = GetTickCount();
    if (releaseOnTimeout != nullptr) {
      IComponent* c = releaseOnTimeout;
      releaseOnTimeout = nullptr;
      c->Release(0);
    }
  }
  std::vector<Reply> replies;
  std::vector<DWORD> replyTicks;
  int timeouts = 0;
  DWORD timeoutTick = 0;
  IComponent* releaseOnTimeout = nullptr;
};

IPPortPacketList List(const std::vector<std::pair<std::wstring, u32>>& servers) {
  IPPortPacketList list = {};
  list.count = static_cast<u16>(servers.size());
  for (size_t i = 0; i < servers.size() && i < 64; ++i) {
    wcsncpy(list.packets[i].host, servers[i].first.c_str(), 63);
    list.packets[i].ip = 0x0A0B0C0D;  // ignored
    list.packets[i].port = servers[i].second | 0x10000;  // only the low 16 bits count
  }
  return list;
}

class NetSpeedDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    ASSERT_TRUE(host.Load());
    host.Clear();
    detector = host.Create<INetSpeedDetector>(39);
    ASSERT_NE(nullptr, detector);
  }
  void TearDown() override {
    if (detector != nullptr) detector->Release(0);
    WSACleanup();
  }
  SortedIPArray Sorted() {
    SortedIPArray out = {};
    EXPECT_TRUE(detector->GetSortedIPArray(&out));
    return out;
  }

  HostLibrary host;
  INetSpeedDetector* detector = nullptr;
  RecordingSink sink;
};

TEST_F(NetSpeedDetectorTest, ProbesAreSixteenBytesWithASequenceThatGrowsAcrossDetections) {
  UdpResponder a(Mode::Silent), b(Mode::Silent);
  ASSERT_TRUE(a.port() && b.port());
  IPPortPacketList list = List({{L"127.0.0.1", a.port()}, {L"127.0.0.1", b.port()}});
  ASSERT_TRUE(detector->Initialize(&sink));
  ASSERT_TRUE(detector->Detect(&list, 200));
  ASSERT_TRUE(PumpUntil([&] { return sink.timeouts == 1; }, 5000));
  EXPECT_TRUE(sink.replies.empty());
  EXPECT_TRUE(detector->Finalize());
  EXPECT_FALSE(detector->Finalize()) << "not initialised any more";
  ASSERT_TRUE(detector->Initialize(&sink));
  ASSERT_TRUE(detector->Detect(&list, 200));
  ASSERT_TRUE(PumpUntil([&] { return sink.timeouts == 2 && a.Probes().size() == 2 && b.Probes().size() == 2; }, 5000));

  std::vector<u32> sequences;
  for (UdpResponder* r : {&a, &b}) {
    for (const std::string& p : r->Probes()) {
      ASSERT_EQ(16u, p.size());
      NetSpeedProbe probe;
      memcpy(&probe, p.data(), 16);
      EXPECT_EQ(2u, probe.dwCmd);
      EXPECT_EQ(0u, probe.reserved);
      EXPECT_EQ(1u, probe.dwFillData);
      EXPECT_NE(0u, probe.dwTick);
      sequences.push_back(probe.ushSeq);
    }
  }
  std::sort(sequences.begin(), sequences.end());
  ASSERT_EQ(4u, sequences.size());
  for (size_t i = 1; i < sequences.size(); ++i) EXPECT_EQ(sequences[0] + i, sequences[i]);
}

TEST_F(NetSpeedDetectorTest, FirstLongReplyIsReportedAndRankedFirstWhileOthersKeepTheirOrder) {
  UdpResponder silent1(Mode::Silent), answering(Mode::Echo20, 30, 100), silent2(Mode::Silent);
  IPPortPacketList list =
      List({{L"127.0.0.1", silent1.port()}, {L"127.0.0.1", answering.port()}, {L"127.0.0.1", silent2.port()}});
  ASSERT_TRUE(detector->Initialize(&sink));
  DWORD start = GetTickCount();
  ASSERT_TRUE(detector->Detect(&list, 1500));
  ASSERT_TRUE(PumpUntil([&] { return !sink.replies.empty(); }, 5000));
  EXPECT_EQ(L"127.0.0.1", sink.replies[0].ip);
  EXPECT_EQ(answering.port(), sink.replies[0].port);
  EXPECT_GE(sink.replies[0].delay, 25u);
  EXPECT_LT(sink.replies[0].delay, 1000u);

  SortedIPArray sorted = Sorted();
  ASSERT_EQ(3u, sorted.count);
  EXPECT_STREQ(L"127.0.0.1", sorted.entries[0].ip);
  EXPECT_EQ(sink.replies[0].delay, sorted.entries[0].delay);
  EXPECT_EQ(100u, sorted.entries[0].load);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(5000u, sorted.entries[i].delay);
    EXPECT_EQ(100u, sorted.entries[i].load);
  }
  // The time-out still comes, about when it was set for, after the reply.
  ASSERT_TRUE(PumpUntil([&] { return sink.timeouts == 1; }, 5000));
  EXPECT_GE(sink.timeoutTick - start, 1400u);
  EXPECT_EQ(1u, sink.replies.size()) << "one reply is read per detection";
}

TEST_F(NetSpeedDetectorTest, ShortReplyMatchesEveryRecordOfItsAddressWhateverThePort) {
  UdpResponder answering(Mode::Echo16, 0), silent(Mode::Silent);
  // 256.1.1.1 is no address: nothing is sent for it and it stays unmeasured.
  IPPortPacketList list = List({{L"256.1.1.1", 9}, {L"127.0.0.1", silent.port()}, {L"127.0.0.1", answering.port()}});
  ASSERT_TRUE(detector->Initialize(&sink));
  ASSERT_TRUE(detector->Detect(&list, 0));
  ASSERT_TRUE(PumpUntil([&] { return !sink.replies.empty(); }, 5000));
  EXPECT_EQ(answering.port(), sink.replies[0].port);
  SortedIPArray sorted = Sorted();
  ASSERT_EQ(3u, sorted.count);
  EXPECT_STREQ(L"127.0.0.1", sorted.entries[0].ip);
  EXPECT_STREQ(L"127.0.0.1", sorted.entries[1].ip);
  EXPECT_EQ(sorted.entries[0].delay, sorted.entries[1].delay);
  EXPECT_LT(sorted.entries[1].delay, 5000u);
  EXPECT_STREQ(L"256.1.1.1", sorted.entries[2].ip);
  EXPECT_EQ(5000u, sorted.entries[2].delay);
  PumpFor(300);
  EXPECT_EQ(0, sink.timeouts) << "no time-out was set";
}

TEST_F(NetSpeedDetectorTest, LoadOfLongRepliesSetsTheRankingKey) {
  struct Case {
    u32 load;
    u32 expectedLoad;
  } cases[] = {{0, 1}, {3, 3}, {0x80000000u, 0x80000000u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.load);
    RecordingSink local;
    INetSpeedDetector* d = host.Create<INetSpeedDetector>(39);
    UdpResponder answering(Mode::Echo20, 20, c.load), silent(Mode::Silent);
    IPPortPacketList list = List({{L"127.0.0.1", silent.port()}, {L"127.0.0.1", answering.port()}});
    ASSERT_TRUE(d->Initialize(&local));
    ASSERT_TRUE(d->Detect(&list, 0));
    ASSERT_TRUE(PumpUntil([&] { return !local.replies.empty(); }, 5000));
    SortedIPArray sorted = {};
    ASSERT_TRUE(d->GetSortedIPArray(&sorted));
    ASSERT_EQ(2u, sorted.count);
    const DetectedIP* measured = sorted.entries[0].load == c.expectedLoad ? &sorted.entries[0] : &sorted.entries[1];
    EXPECT_EQ(c.expectedLoad, measured->load);
    // A huge load ranks last: its product is not cut to 32 bits.
    bool first = static_cast<unsigned long long>(measured->delay) * measured->load < 5000ull * 100;
    EXPECT_EQ(first, measured == &sorted.entries[0]);
    d->Release(0);
  }
}

// A short datagram and an answer from an address that was never probed measure nothing.
TEST_F(NetSpeedDetectorTest, BadRepliesAreDroppedAndOnlyTheTimeOutArrives) {
  for (int foreign = 0; foreign < 2; ++foreign) {
    SCOPED_TRACE(foreign ? "reply from 127.0.0.2" : "10-byte reply");
    RecordingSink local;
    host.Clear();
    INetSpeedDetector* d = host.Create<INetSpeedDetector>(39);
    UdpResponder responder(foreign ? Mode::Silent : Mode::Short, 0);
    Peer peer;
    u16 port = responder.port();
    if (foreign) {
      ASSERT_TRUE(peer.StartScript("udp_foreign_reply.py")) << peer.error();
      port = peer.port();
    }
    IPPortPacketList list = List({{L"127.0.0.1", port}});
    ASSERT_TRUE(d->Initialize(&local));
    ASSERT_TRUE(d->Detect(&list, 600));
    ASSERT_TRUE(PumpUntil([&] { return local.timeouts == 1; }, 5000));
    std::wstring log = host.LogText();
    std::string narrow(log.begin(), log.end());
    EXPECT_TRUE(local.replies.empty()) << narrow;
    if (foreign) EXPECT_EQ("1\n", peer.ReadFile("replies")) << "the peer did answer";
    SortedIPArray sorted = {};
    ASSERT_TRUE(d->GetSortedIPArray(&sorted));
    EXPECT_EQ(5000u, sorted.entries[0].delay);
    size_t at = log.find(L"pdu size error,not support");
    EXPECT_EQ(!foreign, at != std::wstring::npos) << narrow;
    if (!foreign && at != std::wstring::npos) EXPECT_EQ(L"0 300 ", log.substr(log.rfind(L'\n', at) + 1, 6));
    d->Release(0);
  }
}

TEST_F(NetSpeedDetectorTest, LargeDelayKeepsThePortOfTheReport) {
  UdpResponder responder(Mode::OldTick, 0);
  IPPortPacketList list = List({{L"127.0.0.1", responder.port()}});
  ASSERT_TRUE(detector->Initialize(&sink));
  ASSERT_TRUE(detector->Detect(&list, 0));
  ASSERT_TRUE(PumpUntil([&] { return !sink.replies.empty(); }, 5000));
  EXPECT_EQ(responder.port(), sink.replies[0].port);
  EXPECT_EQ(0xFFFFu, sink.replies[0].delay);
  SortedIPArray sorted = Sorted();
  EXPECT_GE(sorted.entries[0].delay, 70000u) << "the list keeps the measured value";
}

TEST_F(NetSpeedDetectorTest, RefusedCallsChangeNothing) {
  IPPortPacketList list = List({{L"127.0.0.1", 9}});
  IPPortPacketList empty = List({});
  SortedIPArray out = {};
  EXPECT_FALSE(detector->Detect(&list, 0)) << "not initialised";
  EXPECT_FALSE(detector->GetSortedIPArray(&out)) << "not detecting";
  ASSERT_TRUE(detector->Initialize(&sink));
  EXPECT_FALSE(detector->Initialize(&sink));
  EXPECT_FALSE(detector->Detect(static_cast<const IPPortPacketList*>(nullptr), 0));
  EXPECT_FALSE(detector->Detect(&empty, 0));
  IPAddressTextList none = {};
  EXPECT_FALSE(detector->Detect(&none, 0));
  ASSERT_TRUE(detector->Detect(&list, 0));
  EXPECT_FALSE(detector->Detect(&list, 0)) << "a second detection without Finalize";
  EXPECT_FALSE(detector->GetSortedIPArray(nullptr));
  EXPECT_TRUE(detector->Finalize());
}

TEST_F(NetSpeedDetectorTest, MoreThanSixtyFourServersAreCutToSixtyFour) {
  IPPortPacketList list = List({});
  list.count = 200;  // more than the record holds
  for (int i = 0; i < 64; ++i) {
    wcscpy(list.packets[i].host, L"256.0.0.1");
    list.packets[i].port = 9;
  }
  ASSERT_TRUE(detector->Initialize(&sink));
  ASSERT_TRUE(detector->Detect(&list, 0));
  EXPECT_EQ(64u, Sorted().count);
}

TEST_F(NetSpeedDetectorTest, AddressTextsAreProbedOnPort8000) {
  UdpResponder responder(Mode::Silent, 0, 0, 8000);
  if (responder.port() == 0) GTEST_SKIP() << "UDP port 8000 on 127.0.0.1 is taken";
  IPAddressTextList list = {};
  list.count = 2;
  wcscpy(list.ips[0], L"127.0.0.1");
  wcscpy(list.ips[1], L"127.0.0.1");
  ASSERT_TRUE(detector->Initialize(&sink));
  ASSERT_TRUE(detector->Detect(&list, 0));
  EXPECT_TRUE(PumpUntil([&] { return responder.Probes().size() == 2; }, 5000));
}

TEST_F(NetSpeedDetectorTest, FinalizeWaitsForTheProbeAndReleaseInsideTheTimeOutIsSafe) {
  UdpResponder silent(Mode::Silent);
  IPPortPacketList list = List({{L"127.0.0.1", silent.port()}});
  ASSERT_TRUE(detector->Initialize(&sink));
  ASSERT_TRUE(detector->Detect(&list, 0));
  DWORD start = GetTickCount();
  EXPECT_TRUE(detector->Finalize()) << "the probe thread is blocked in its receive";
  EXPECT_LT(GetTickCount() - start, 3000u);
  ASSERT_TRUE(detector->Initialize(&sink));
  ASSERT_TRUE(detector->Detect(&list, 100));
  sink.releaseOnTimeout = detector;
  detector = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return sink.timeouts == 1; }, 5000));
  PumpFor(200);
}

TEST(NetSpeedRankLess, OrdersByDelayTimesLoad) {
  struct Case {
    u32 delayA, loadA, delayB, loadB;
    bool less;
  } cases[] = {
      {0, 2, 0, 3, true},            // both delays 0: by load
      {0, 3, 0, 2, false},
      {20, 0, 30, 0, true},          // both loads 0: by delay
      {20, 3, 30, 100, true},        // 60 against 3000
      {30, 100, 5000, 100, true},
      {5000, 100, 5000, 100, false}, // equal keys keep their order
      {2, 0x80000000u, 5000, 100, false},  // 2^32 would wrap to 0 in 32 bits
  };
  for (const Case& c : cases) {
    DetectedIP a = {}, b = {};
    a.delay = c.delayA;
    a.load = c.loadA;
    b.delay = c.delayB;
    b.load = c.loadB;
    EXPECT_EQ(c.less, NetSpeedRankLess(a, b)) << c.delayA << "x" << c.loadA << " < " << c.delayB << "x" << c.loadB;
  }
}

}  // namespace
