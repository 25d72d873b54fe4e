// The UDP client (component 54) through DruBase.dll, with a datagram peer on loopback owned by
// the test.
#include <gtest/gtest.h>

#include "ProxyTestSupport.h"

using namespace proxytest;

namespace {

// A bound loopback UDP socket of the test.
struct DatagramPeer {
  SOCKET s = INVALID_SOCKET;
  // In host byte order, as Connect takes it; the constructor reads it back from the bound socket.
  u16 port = 0;
  DatagramPeer() {
    s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the system picks a free one and getsockname has to
    // tell which. Tests can then run without a fixed port being taken.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Receive polls from inside a message pump. A blocking recvfrom would hold up the thread whose
    // messages the client needs.
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    int room = 1 << 20;  // several full-size datagrams may wait here
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&room), sizeof room);
  }
  ~DatagramPeer() { closesocket(s); }
  // The datagrams that arrive while messages are pumped for ms, with their senders.
  std::vector<std::string> Receive(size_t count, unsigned long ms, sockaddr_in* from = nullptr) {
    std::vector<std::string> got;
    // Larger than the biggest IPv4 datagram payload, 65,507 bytes, so no datagram is cut.
    std::vector<char> buffer(70000);
    PumpUntil(
        [&] {
          sockaddr_in f = {};
          int len = sizeof f;
          int n = recvfrom(s, buffer.data(), static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&f), &len);
          // An empty datagram gives 0 and counts as received; a negative result here mostly means
          // that nothing is waiting yet.
          if (n >= 0) {
            got.emplace_back(buffer.data(), n);
            // Overwritten by each datagram, so the caller gets the sender of the last one.
            if (from != nullptr) *from = f;
          }
          // Ends early once count datagrams are there. When the time runs out, the result holds
          // what came until then, perhaps nothing, so callers check its size.
          return got.size() >= count;
        },
        ms);
    return got;
  }
  void SendTo(const sockaddr_in& to, const std::string& data) {
    sendto(s, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

}  // namespace

TEST(UDPClient, DatagramsBothWaysOnlyFromTheStoredPeer) {
  NetHost net;
  DatagramPeer peer, stranger;
  RecordingSink sink;
  IUDPSocketObject* udp = net.host.Create<IUDPSocketObject>(54);
  ASSERT_NE(nullptr, udp);
  ASSERT_EQ(1, udp->Create(nullptr, &sink));
  EXPECT_NE(-1, udp->GetSocket());
  EXPECT_EQ(1, udp->Connect(L"127.0.0.1", peer.port));
  EXPECT_EQ(1, sink.connects) << "the outcome comes before Connect returns";
  EXPECT_TRUE(peer.Receive(1, 100).empty()) << "connecting sends nothing";

  ASSERT_EQ(1, udp->Send("first", 5));
  ASSERT_EQ(1, udp->Send("second", 6));
  sockaddr_in client = {};
  // The client's port is not known beforehand; the sender address of its datagrams is where both
  // sockets send their answers.
  std::vector<std::string> got = peer.Receive(2, 5000, &client);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("first", got[0]);
  EXPECT_EQ("second", got[1]);

  // Sent ahead of the reply, so if it were let through it would normally stand in front of "reply"
  // in the sink.
  stranger.SendTo(client, "not from the peer");
  peer.SendTo(client, "reply");
  ASSERT_TRUE(WaitBytes(sink, 5, 5000));
  // WaitBytes is content with five bytes; the extra time lets an unwanted datagram show up before
  // the comparison.
  PumpFor(200);
  EXPECT_EQ("reply", sink.data);
  EXPECT_FALSE(sink.offThread);

  EXPECT_EQ(1, udp->Disconnect());
  // Cleared so that the code read below must come from the Send.
  SetLastError(0);
  EXPECT_EQ(0, udp->Send("x", 1));
  // The same code as for a Send before any Connect: after Disconnect there is no stored peer.
  EXPECT_EQ(0x2C000009u, GetLastError());
  // Closing from the own side is not reported to the sink.
  EXPECT_EQ(0, sink.closes);
  udp->Release(0);
  EXPECT_EQ(1, net.host.VorelDllCanUnloadNow());
}

TEST(UDPClient, LargeSendsAreCutIntoDatagramsOfTheSendChunk) {
  NetHost net;
  DatagramPeer peer;
  RecordingSink sink;
  IUDPSocketObject* udp = net.host.Create<IUDPSocketObject>(54);
  ASSERT_NE(nullptr, udp);
  ASSERT_EQ(1, udp->Create(nullptr, &sink));
  ASSERT_EQ(1, udp->Connect(L"127.0.0.1", peer.port));
  int sendBuffer = 0;
  int len = sizeof sendBuffer;
  // The expected cut depends on the socket's own send buffer, so it is read from the socket
  // instead of being assumed.
  getsockopt(static_cast<SOCKET>(udp->GetSocket()), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&sendBuffer), &len);
  ASSERT_GT(sendBuffer, 0);
  // 65,507 is 65,535 less 20 bytes of IP header and 8 of UDP header. With a buffer of 65,536 the
  // send of 131,024 bytes becomes 65,507 + 65,507 + 10; with one of 8,192 it is 8,192 + 8,192 +
  // 10.
  size_t chunk = std::min(sendBuffer, 65507);  // no datagram above the IPv4 limit
  std::string data = Pattern(chunk * 2 + 10);
  ASSERT_EQ(1, udp->Send(data.data(), static_cast<i32>(data.size())));
  std::vector<std::string> got = peer.Receive(3, 5000);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(chunk, got[0].size());
  EXPECT_EQ(10u, got[2].size());
  // Joined in order of arrival, so this checks the order of the cuts as well as their content.
  EXPECT_EQ(data, got[0] + got[1] + got[2]);
  udp->Release(0);
}

TEST(UDPClient, FailuresAndTheirCodes) {
  NetHost net;
  RecordingSink sink;
  IUDPSocketObject* udp = net.host.Create<IUDPSocketObject>(54);
  ASSERT_NE(nullptr, udp);
  ASSERT_EQ(1, udp->Create(nullptr, &sink));
  struct Case {
    const char* what;
    std::function<i32()> call;
    DWORD code;
    // Connect reports a bad argument to the sink as well as to the caller, while ConnectIP, Send
    // and Create report it to the caller alone.
    int fails;  // OnConnectFail events the call fires
  } cases[] = {
      {"Send before Connect", [&] { return udp->Send("x", 1); }, 0x2C000009, 0},
      {"second Create", [&] { return udp->Create(nullptr, &sink); }, 0x2C000009, 0},
      {"Connect without a host", [&] { return udp->Connect(nullptr, 9); }, 87, 1},
      {"Connect to port 0", [&] { return udp->Connect(L"127.0.0.1", 0); }, 87, 1},
      {"ConnectIP to address 0", [&] { return udp->ConnectIP(0, 9); }, 87, 0},
      {"Send without data", [&] { return udp->Send(nullptr, 1); }, 87, 0},
  };
  for (auto& c : cases) {
    // The rows share one sink, so events are counted as a difference.
    int before = sink.fails;
    SetLastError(0);
    EXPECT_EQ(0, c.call()) << c.what;
    EXPECT_EQ(c.code, GetLastError()) << c.what;
    EXPECT_EQ(c.fails, sink.fails - before) << c.what;
    // Looked at just where an event is due; otherwise failCode would still hold the value of an
    // earlier row.
    if (c.fails) EXPECT_EQ(static_cast<i32>(c.code), sink.failCode) << c.what;
  }
  EXPECT_EQ(0, sink.connects);
  // Succeeds after all the failed calls, so none of them spoiled the object. Nothing has to listen
  // on port 9, since connecting a datagram client sends nothing.
  EXPECT_EQ(1, udp->ConnectIP(htonl(INADDR_LOOPBACK), 9));
  EXPECT_EQ(1, sink.connects);
  udp->Release(0);
}

TEST(UDPClient, AnUnresolvableNameFailsOnceWithTheResolverCode) {
  NetHost net;
  RecordingSink sink;
  IUDPSocketObject* udp = net.host.Create<IUDPSocketObject>(54);
  ASSERT_NE(nullptr, udp);
  ASSERT_EQ(1, udp->Create(nullptr, &sink));
  SetLastError(0);
  // The top-level name "invalid" is reserved and never resolves in the public DNS.
  EXPECT_EQ(0, udp->Connect(L"no-such-host.invalid", 9));
  // Read at once, before another call can overwrite the thread's last error.
  DWORD code = GetLastError();
  EXPECT_NE(0u, code);
  EXPECT_EQ(1, sink.fails);
  EXPECT_EQ(static_cast<i32>(code), sink.failCode);
  SetLastError(0);
  EXPECT_EQ(0, udp->Send("x", 1));
  EXPECT_EQ(0x2C000009u, GetLastError()) << "the state stays created";
  udp->Release(0);
}

TEST(UDPClient, TwoClientsShareTheWindowClass) {
  NetHost net;
  DatagramPeer peer;
  RecordingSink a, b;
  IUDPSocketObject* first = net.host.Create<IUDPSocketObject>(54);
  IUDPSocketObject* second = net.host.Create<IUDPSocketObject>(54);
  ASSERT_TRUE(first != nullptr && second != nullptr);
  ASSERT_EQ(1, first->Create(nullptr, &a));
  ASSERT_EQ(1, second->Create(nullptr, &b));
  ASSERT_EQ(1, first->Connect(L"127.0.0.1", peer.port));
  ASSERT_EQ(1, second->Connect(L"127.0.0.1", peer.port));
  ASSERT_EQ(1, first->Send("a", 1));
  sockaddr_in fromFirst = {}, fromSecond = {};
  ASSERT_EQ(1u, peer.Receive(1, 5000, &fromFirst).size());
  // Released while the second client is still in use: the shared window class has to outlive the
  // first one, or the reply below would not arrive.
  first->Release(0);
  ASSERT_EQ(1, second->Send("b", 1));
  ASSERT_EQ(1u, peer.Receive(1, 5000, &fromSecond).size());
  peer.SendTo(fromSecond, "to second");
  ASSERT_TRUE(WaitBytes(b, 9, 5000));
  EXPECT_EQ("to second", b.data);
  // The first sink saw its connect and nothing else, so the reply meant for the second client did
  // not stray into it.
  EXPECT_EQ(0, a.calls - a.connects);
  second->Release(0);
}
