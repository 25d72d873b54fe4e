// The TCP client (component 53) through DruBase.dll, against peers on loopback.
#include <gtest/gtest.h>

#include "NetTestSupport.h"

using namespace nettest;

namespace {
const u32 kLoopback = 0x0100007F;  // 127.0.0.1 in network byte order

// Connects a new client to 127.0.0.1:port and waits for the outcome.
ITCPSocketObject* Connected(NetHost& net, RecordingSink& sink, u16 port) {
  ITCPSocketObject* client = net.NewClient(&sink);
  if (client == nullptr) return nullptr;
  EXPECT_EQ(1, client->Connect(L"127.0.0.1", port));
  EXPECT_TRUE(WaitConnected(sink)) << "fails=" << sink.fails; if (!sink.connects) { std::wstring t = net.host.LogText(); printf("%ls\n", t.c_str()); }
  return client;
}
}  // namespace

TEST(TCPClient, OperationsOutOfOrderSetTheirCodes) {
  NetHost net;
  ASSERT_TRUE(net.loaded);
  RecordingSink first, second;
  ITCPSocketObject* client = net.host.Create<ITCPSocketObject>(53);
  ASSERT_NE(nullptr, client);
  struct Case {
    const char* what;
    std::function<i32()> call;
    DWORD code;
  } cases[] = {
      {"Connect before Create", [&] { return client->Connect(L"127.0.0.1", 80); }, 0x2C000009},
      {"Create", [&] { return client->Create(nullptr, &first); }, 0},
      {"Create again", [&] { return client->Create(nullptr, &second); }, 0x2C000008},
      {"Connect null host", [&] { return client->Connect(nullptr, 80); }, ERROR_INVALID_PARAMETER},
      {"Connect empty host", [&] { return client->Connect(L"", 80); }, ERROR_INVALID_PARAMETER},
      {"Send before connect", [&] { return client->Send("x", 1); }, 0x2C00000B},
      {"Disconnect while idle", [&] { return client->Disconnect(); }, 0x2C000009},
      {"ConnectIP to address 0", [&] { return client->ConnectIP(0, 80); }, ERROR_INVALID_PARAMETER},
  };
  for (auto& c : cases) {
    SetLastError(0);
    i32 result = c.call();
    if (c.code == 0) {
      EXPECT_EQ(1, result) << c.what;
    } else {
      EXPECT_EQ(0, result) << c.what;
      EXPECT_EQ(c.code, GetLastError()) << c.what;
    }
  }
  EXPECT_EQ(-1, client->GetSocket());
  client->Release(0);
  EXPECT_EQ(0, first.calls + second.calls);
  EXPECT_EQ(1, net.host.VorelDllCanUnloadNow());
}

TEST(TCPClient, EchoRoundTripOnTheOwnerThread) {
  NetHost net;
  Peer peer;
  ASSERT_TRUE(StartTcpPeer(peer, "echo"));
  RecordingSink sink;
  ITCPSocketObject* client = Connected(net, sink, peer.port());
  ASSERT_NE(nullptr, client);
  EXPECT_NE(-1, client->GetSocket());
  std::string message = "hello over loopback";
  EXPECT_EQ(1, client->Send(message.data(), static_cast<i32>(message.size())));
  ASSERT_TRUE(WaitBytes(sink, message.size()));
  EXPECT_EQ(message, sink.data);
  EXPECT_FALSE(sink.offThread);
  EXPECT_EQ(1, client->Disconnect());
  PumpFor(200);
  EXPECT_EQ(0, sink.closes) << "no OnClosed after the owner's own Disconnect";
  client->Release(0);
  EXPECT_EQ(1, net.host.VorelDllCanUnloadNow());
  EXPECT_NE(std::wstring::npos, net.host.LogText().find(L"CTCPClient::OnConnect, Connect 127.0.0.1 Success"));
}
