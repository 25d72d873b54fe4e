// The short and the long link manager (323, 324) through DruBase.dll against loopback peers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "vorel/IServerLinkManager.h"

using namespace Vorel;
using namespace nettest;

namespace {

class LinkSink : public IEventImpl<IServerLinkManagerEvent, 1> {
 public:
  void OnConnectFail(i32 error) override { fails.push_back(error); }
  void OnDataArrive(const char* data, u32 length) override { received.append(data, length); }
  void OnClosed(i32 error) override { closes.push_back(error); }
  std::vector<i32> fails, closes;
  std::string received;
};

ServerList Servers(const std::vector<u16>& ports) {
  ServerList list = {};
  list.count = static_cast<u32>(ports.size());
  for (size_t i = 0; i < ports.size() && i < 32; ++i) {
    list.servers[i].id = static_cast<u32>(100 + i);
    wcscpy(list.servers[i].ip, L"127.0.0.1");
    list.servers[i].port = ports[i];
  }
  return list;
}

class LinkManagerTest : public ::testing::TestWithParam<u32> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net.loaded);
    net.host.Clear();
    link = net.host.Create<IServerLinkManager>(GetParam());
    ASSERT_NE(nullptr, link);
    EXPECT_EQ(GetParam(), link->GetComponentID());
    link->AddEventSink(&sink, 0);
    SocketParam param = {kSocketTCP, nullptr};
    ASSERT_TRUE(link->SetSocketParam(&param));
  }
  void TearDown() override {
    if (link != nullptr) link->Release(0);
  }
  std::wstring Log() { return net.host.LogText(); }
  int Count(const std::wstring& text) {
    std::wstring log = Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::wstring::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // Lines at the information level that hold the text.
  int CountInfo(const std::wstring& text) {
    std::wstring log = Log();
    int n = 0;
    size_t begin = 0;
    while (begin < log.size()) {
      size_t end = log.find(L'\n', begin);
      if (end == std::wstring::npos) end = log.size();
      std::wstring line = log.substr(begin, end - begin);
      if (line.compare(0, 6, L"0 800 ") == 0 && line.find(text) != std::wstring::npos) ++n;
      begin = end + 1;
    }
    return n;
  }

  NetHost net;
  IServerLinkManager* link = nullptr;
  LinkSink sink;
};

TEST_P(LinkManagerTest, QueuedDataGoesToTheFirstServerThatAcceptsInCallOrder) {
  Peer echo;
  ASSERT_TRUE(StartTcpPeer(echo, "echo"));
  ServerList list = Servers({RefusedPort(), RefusedPort(), echo.port()});
  ASSERT_TRUE(link->SetServerList(&list));
  ServerInfo out = {};
  out.id = 7;
  EXPECT_FALSE(link->GetCurrentServer(&out));
  EXPECT_EQ(7u, out.id) << "left untouched";
  link->SendData("first,", 6);
  link->SendData(nullptr, 0);  // nothing to queue
  link->SendData("second", 6);
  ASSERT_TRUE(PumpUntil([&] { return sink.received.size() >= 12; }, 15000)) << sink.received;
  EXPECT_EQ("first,second", sink.received);
  link->SendData("-third", 6);
  ASSERT_TRUE(PumpUntil([&] { return sink.received.size() >= 18; }, 10000));
  EXPECT_EQ("first,second-third", sink.received);
  ASSERT_TRUE(link->GetCurrentServer(&out));
  EXPECT_EQ(102u, out.id);
  EXPECT_EQ(echo.port(), out.port);
  EXPECT_TRUE(sink.fails.empty()) << "single failures are not reported";
  EXPECT_EQ(1, CountInfo(L"Connect Server Successful!"));
  EXPECT_EQ(2, Count(L"Server not Connected, Add to wait list, Length(6)"));
}

TEST_P(LinkManagerTest, AllServersFailingReportOnceAndTheNextSendStartsAgain) {
  ServerList list = Servers({RefusedPort(), RefusedPort()});
  ASSERT_TRUE(link->SetServerList(&list));
  link->SendData("lost", 4);
  ASSERT_TRUE(PumpUntil([&] { return !sink.fails.empty(); }, 15000));
  PumpFor(300);
  ASSERT_EQ(std::vector<i32>{-1}, sink.fails);
  EXPECT_EQ(1, Count(L"Connect Server Failure(-1)!"));
  link->SendData("again", 5);
  ASSERT_TRUE(PumpUntil([&] { return sink.fails.size() == 2; }, 15000));
  EXPECT_EQ(-1, sink.fails[1]);
  std::wstring calls = net.host.CallLog();
  size_t first = calls.find(L"CreateComponent 322");
  ASSERT_NE(std::wstring::npos, first);
  EXPECT_EQ(std::wstring::npos, calls.find(L"CreateComponent 322", first + 1)) << "the same connector is reused";
}

// Nothing to try fails the pass at once rather than leaving the data waiting for ever.
TEST_P(LinkManagerTest, EmptyOversizedOrUnusableListsFailThePass) {
  struct Case {
    const char* name;
    u32 count;
    bool refuseConnector;
  } cases[] = {{"never set", 0xFFFFFFFF, false}, {"empty", 0, false}, {"40 servers", 40, false},
               {"no connector", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.fails.clear();
    IServerLinkManager* fresh = net.host.Create<IServerLinkManager>(GetParam());
    fresh->AddEventSink(&sink, 0);
    if (c.count != 0xFFFFFFFF) {
      ServerList list = Servers(std::vector<u16>(32, RefusedPort()));
      list.count = c.count;
      ASSERT_TRUE(fresh->SetServerList(&list));
    }
    if (c.refuseConnector) net.host.Control(L"refuse 322");
    DWORD start = GetTickCount();
    fresh->SendData("x", 1);
    EXPECT_TRUE(PumpUntil([&] { return sink.fails.size() == 1; }, 60000));
    EXPECT_LT(GetTickCount() - start, 60000u);
    PumpFor(100);
    EXPECT_EQ(std::vector<i32>{-1}, sink.fails);
    net.host.Control(L"reset");
    fresh->Release(0);
  }
}

TEST_P(LinkManagerTest, ClosedLinkIsReportedAndTheNextSendMakesANewConnector) {
  Peer sender;
  ASSERT_TRUE(StartTcpPeer(sender, "send", 5));
  ServerList list = Servers({RefusedPort(), sender.port()});
  ASSERT_TRUE(link->SetServerList(&list));
  link->SendData("hi", 2);
  ASSERT_TRUE(PumpUntil([&] { return !sink.closes.empty(); }, 15000));
  EXPECT_EQ(Pattern(5), sink.received);
  ServerInfo out = {};
  EXPECT_FALSE(link->GetCurrentServer(&out));
  EXPECT_TRUE(sink.fails.empty());
  link->SendData("hi", 2);
  ASSERT_TRUE(PumpUntil([&] { return sink.closes.size() == 2; }, 15000));
  EXPECT_EQ(Pattern(5) + Pattern(5), sink.received);
  std::wstring calls = net.host.CallLog();
  size_t first = calls.find(L"CreateComponent 322");
  EXPECT_NE(std::wstring::npos, calls.find(L"CreateComponent 322", first + 1));
}

TEST_P(LinkManagerTest, DisconnectLeavesAPassAloneAndEndsALinkWithoutAnEvent) {
  Peer echo;
  ASSERT_TRUE(StartTcpPeer(echo, "echo"));
  ServerList list = Servers({RefusedPort(), echo.port()});
  ASSERT_TRUE(link->SetServerList(&list));
  link->SendData("abc", 3);
  link->Disconnect();
  EXPECT_EQ(1, Count(L"Server Already Disconnected"));
  ASSERT_TRUE(PumpUntil([&] { return sink.received == "abc"; }, 15000));
  link->Disconnect();
  EXPECT_EQ(1, Count(L"Disconnect Server\n"));
  PumpFor(300);
  EXPECT_TRUE(sink.closes.empty());
  EXPECT_TRUE(sink.fails.empty());
  ServerInfo out = {};
  EXPECT_FALSE(link->GetCurrentServer(&out));
  EXPECT_FALSE(link->SetServerList(nullptr));
  EXPECT_FALSE(link->SetSocketParam(nullptr));
}

INSTANTIATE_TEST_SUITE_P(ShortAndLong, LinkManagerTest, ::testing::Values(323u, 324u));

}  // namespace
