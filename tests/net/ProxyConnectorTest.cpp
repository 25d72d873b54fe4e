// The proxy sockets and the UDP client as the connector (component 322) reaches them by socket
// type, against microsocks, tinyproxy and a datagram peer on loopback.
#include <gtest/gtest.h>

#include <functional>

#include "ConnectorTestSupport.h"
#include "ProxyTestSupport.h"
#include "net/Connector.h"
#include "vorel/Exports.h"

using namespace proxytest;

namespace {


// A raw-mode connector with the given socket type and proxy record.
struct ConnectorFixture {
  // The destructor body runs before the members are destroyed, so the connector is released while
  // the sink, the proxy record and the loaded libraries still exist.
  NetHost net;
  conntest::ConnectorSink sink;
  IConnector* connector = nullptr;
  ProxyInfo info = {};

  ~ConnectorFixture() {
    if (connector != nullptr) connector->Release(0);
  }
  bool Make(u32 socketType, const ProxyInfo& proxy) {
    // The socket parameter carries a pointer to the proxy record. Keeping the copy in the fixture
    // gives that pointer a target that outlives the caller's temporary from MakeProxy.
    info = proxy;
    connector = net.host.Create<IConnector>(322);
    if (connector == nullptr) return false;
    SocketParam param = {socketType, &info};
    connector->SetSocketParam(&param);
    connector->SetPacketMode(0);
    connector->AddEventSink(&sink, 0);
    return true;
  }
  // Gives the outcome as text, "success" or a failure with its code, so that a failed comparison
  // prints what happened. Make must have returned true before this is called.
  std::string Connect(u16 port) {
    ServerInfo s = conntest::Server(L"127.0.0.1", port);
    connector->Connect(&s);
    PumpUntil([&] { return sink.Ended(); }, 15000);
    return sink.Outcome();
  }
  bool EchoRoundTrip(const std::string& message) {
    if (connector->Send(message.data(), static_cast<i32>(message.size())) != 1) return false;
    // The whole of sink.bytes is compared, not just its tail, so bytes left from an earlier
    // exchange on the same fixture would make this false.
    return PumpUntil([&] { return sink.bytes.size() >= message.size(); }, 10000) && sink.bytes == message;
  }
};

}  // namespace

TEST(ProxyThroughConnector, Socks5WithUserNameToAnEchoServer) {
  Peer echo, proxy;
  ASSERT_TRUE(StartTcpPeer(echo, "echo"));
  ASSERT_TRUE(StartMicrosocks(proxy, "connuser", "conn-pass"));
  ConnectorFixture f;
  ASSERT_TRUE(f.Make(kSocketSocks5, MakeProxy(kProxySocks5, proxy.port(), L"connuser", L"conn-pass")));
  ASSERT_EQ("success", f.Connect(echo.port()));
  EXPECT_TRUE(f.EchoRoundTrip("socks5 via the connector"));
  // The password has travelled to the proxy by now, and the log must not show it.
  EXPECT_FALSE(LogHas(f.net, L"conn-pass"));
}

TEST(ProxyThroughConnector, HttpProxyWithBasicToAnEchoServer) {
  Peer echo, proxy;
  ASSERT_TRUE(StartTcpPeer(echo, "echo"));
  ASSERT_TRUE(StartTinyproxy(proxy, true));
  ConnectorFixture f;
  ASSERT_TRUE(f.Make(kSocketHttpProxy, MakeProxy(kProxyHttp, proxy.port(), L"proxyuser", L"s3cret-pass")));
  ASSERT_EQ("success", f.Connect(echo.port()));
  EXPECT_TRUE(f.EchoRoundTrip("http proxy via the connector"));
  EXPECT_FALSE(LogHas(f.net, L"s3cret-pass"));
}

// A proxy that refuses, for a server given only as an address: no lookup can follow, so the
// host hears the proxy socket's own code rather than a lookup failure.
TEST(ProxyThroughConnector, RefusalOfAnAddressOnlyServerEndsWithTheProxysCode) {
  const std::string ntlmOffer = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";
  const std::string badChallenge =
      "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM TlRMTVNTUAACAAAA\r\nContent-Length: 0\r\n\r\n";
  struct Row {
    const char* name;
    std::function<bool(Peer&)> start;
    u32 socketType, proxyType;
    const wchar_t *user, *password;
    // The code expected from the proxy socket itself; conntest::Fail turns it into the text that
    // Connect returns.
    u32 heard;
  } rows[] = {
      {"tinyproxy, wrong Basic password", [](Peer& p) { return StartTinyproxy(p, true); }, kSocketHttpProxy, kProxyHttp,
       L"proxyuser", L"wrong", 0x2C000010},
      {"microsocks, wrong password", [](Peer& p) { return StartMicrosocks(p, "connuser", "conn-pass"); },
       kSocketSocks5, kProxySocks5, L"connuser", L"wrong", 3},
      {"NTLM challenge the security package refuses",
       [&](Peer& p) {
         // One script for each connection: the first answers with a 407 that offers NTLM, the
         // second with a 407 that carries the challenge, so the failure arises only after the
         // client has come back.
         return StartScripted(p, {"h,s" + Pct(ntlmOffer) + ",w", "h,s" + Pct(badChallenge) + ",w"});
       },
       kSocketHttpProxy, kProxyHttp, L"ntlmuser", L"pw", 0x2C00000F},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Peer proxy;
    ASSERT_TRUE(row.start(proxy));
    ConnectorFixture f;
    ASSERT_TRUE(f.Make(row.socketType, MakeProxy(row.proxyType, proxy.port(), row.user, row.password, L"CORP")));
    // No peer is started on port 9. The proxy refuses during authentication, before the target
    // would matter.
    EXPECT_EQ(conntest::Fail(row.heard), f.Connect(9));
    EXPECT_EQ(1u, f.sink.events.size());
    EXPECT_FALSE(LogHas(f.net, L"Start Parse DNS"));
  }
}

TEST(ProxyThroughConnector, UdpDatagramsBothWays) {
  // Starts Winsock for the raw socket below, which is opened before the connector fixture and its
  // own NetHost exist.
  NetHost net;
  SOCKET peer = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a));
  int len = sizeof a;
  // The bind asked for port 0, which lets the system pick a free one; getsockname puts the chosen
  // port into a for the connect below.
  getsockname(peer, reinterpret_cast<sockaddr*>(&a), &len);
  // A blocking recvfrom inside the pump's condition would stop the message loop that the
  // connector's events depend on. Non-blocking, it returns -1 at once and the condition is tried
  // again.
  u_long nonBlocking = 1;
  ioctlsocket(peer, FIONBIO, &nonBlocking);

  ConnectorFixture f;
  ASSERT_TRUE(f.Make(kSocketUDP, MakeProxy(kProxyNone, 0)));
  ASSERT_EQ("success", f.Connect(ntohs(a.sin_port)));
  ASSERT_EQ(1, f.connector->Send("probe", 5));
  char buffer[64];
  sockaddr_in from = {};
  int n = -1;
  PumpUntil(
      [&] {
        int fromLength = sizeof from;
        // Also stores the sender's address in from, which is where the answer has to go, as the
        // client's own port is not known beforehand.
        n = recvfrom(peer, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        return n >= 0;
      },
      5000);
  ASSERT_EQ(5, n);
  EXPECT_EQ("probe", std::string(buffer, 5));
  sendto(peer, "answer", 6, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  EXPECT_TRUE(PumpUntil([&] { return f.sink.bytes == "answer"; }, 5000)) << f.sink.bytes;
  closesocket(peer);
}

// A proxy that accepts and never answers ends in the connector's time-out (shortened through its
// test hook), on this program's own library objects.
TEST(ProxyThroughConnector, ProxyThatNeverAnswersEndsInTheConnectTimeOut) {
  ForwardFactoryToThisProgram();
  HostLibrary host;
  host.fact = LoadLibraryW(L"DruFact.dll");
  // Set before a connector is created. The connectors below come from this program's
  // ::CreateComponent rather than from host, because the hook changes the connector code linked in
  // here.
  SetConnectTimeoutForTest(500);
  struct Case {
    const char* what;
    u32 socketType;
    u32 proxyType;
  } cases[] = {{"SOCKS5", kSocketSocks5, kProxySocks5}, {"HTTP", kSocketHttpProxy, kProxyHttp}};
  for (auto& c : cases) {
    Peer proxy;
    ASSERT_TRUE(StartScripted(proxy, {"w"}));
    // Declared inside the loop like the sink, and param points at it, so the connector has to be
    // released before the end of the pass.
    ProxyInfo info = MakeProxy(c.proxyType, proxy.port(), L"user", L"pw");
    conntest::ConnectorSink sink;
    IConnector* con = static_cast<IConnector*>(::CreateComponent(322, 0));
    ASSERT_NE(nullptr, con);
    SocketParam param = {c.socketType, &info};
    con->SetSocketParam(&param);
    con->AddEventSink(&sink, 0);
    ServerInfo s = conntest::Server(L"127.0.0.1", 8080);
    con->Connect(&s);
    ASSERT_TRUE(PumpUntil([&] { return sink.Ended(); }, 10000)) << c.what;
    // After the address times out the connector gives up with its own code.
    EXPECT_EQ("fail", sink.Outcome().substr(0, 4)) << c.what;
    // One event and one proxy connection show that the time-out is final: the connector neither
    // reports twice nor tries the silent proxy again.
    EXPECT_EQ(1u, sink.events.size()) << c.what;
    EXPECT_EQ(1, Connections(proxy)) << c.what;
    con->Release(0);
  }
  SetConnectTimeoutForTest(0);
}
