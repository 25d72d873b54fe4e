// The HTTP proxy socket (component 55) through DruBase.dll, against tinyproxy and a scripted
// proxy on loopback; NTLM through Wine's SSPI.
#include <gtest/gtest.h>

#include "ProxyTestSupport.h"

using namespace proxytest;

namespace {

const char kOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";

std::string Reply(const std::string& text) { return "s" + Pct(text); }

struct Fixture : ProxySocketFixture {
  Fixture() : ProxySocketFixture(kProxyHttp, 55) {}
};

bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(HttpProxy, TinyproxyWithoutAuthenticationCarriesDataBothWays) {
  Peer echo;
  ASSERT_TRUE(StartTcpPeer(echo, "echo"));
  Fixture f;
  ASSERT_TRUE(StartTinyproxy(f.proxy, false));
  ASSERT_TRUE(f.Open(L"unused-user", L"unused-secret"));
  ASSERT_TRUE(f.Outcome(echo.port()));
  ASSERT_EQ(1, f.sink.connects) << "fail code " << std::hex << f.sink.failCode;
  std::string message = "through the http proxy";
  EXPECT_EQ(1, f.socket->Send(message.data(), static_cast<i32>(message.size())));
  ASSERT_TRUE(WaitBytes(f.sink, message.size()));
  EXPECT_EQ(message, f.sink.data);
  EXPECT_FALSE(f.sink.offThread);
  EXPECT_FALSE(LogHas(f.net, L"AutoBaseSend")) << "no credentials for a proxy that asked for none";
  EXPECT_TRUE(LogHas(f.net, L"CHttpProxy::AutoNoneSend() success, send buffer=[CONNECT 127.0.0.1:" +
                                std::to_wstring(echo.port()) + L" HTTP/1.1"));
}

TEST(HttpProxy, TinyproxyBasicAuthenticationAfterTheFirst407) {
  Peer echo;
  ASSERT_TRUE(StartTcpPeer(echo, "echo"));
  Fixture f;
  ASSERT_TRUE(StartTinyproxy(f.proxy, true));
  ASSERT_TRUE(f.Open(L"proxyuser", L"s3cret-pass"));
  ASSERT_TRUE(f.Outcome(echo.port()));
  ASSERT_EQ(1, f.sink.connects) << "fail code " << std::hex << f.sink.failCode;
  EXPECT_EQ(1, f.socket->Send("basic", 5));
  ASSERT_TRUE(WaitBytes(f.sink, 5));
  EXPECT_EQ("basic", f.sink.data);
  EXPECT_TRUE(LogHas(f.net, L"CHttpProxy::AutoBaseSend() success"));
  EXPECT_FALSE(LogHas(f.net, L"s3cret-pass"));
  EXPECT_FALSE(LogHas(f.net, L"cHJveHl1c2VyOnMzY3JldC1wYXNz")) << "the Base64 credential must not be logged";
}

TEST(HttpProxy, TinyproxyRefusesAWrongPasswordWithTheStatusCode) {
  Fixture f;
  ASSERT_TRUE(StartTinyproxy(f.proxy, true));
  ASSERT_TRUE(f.Open(L"proxyuser", L"wrong"));
  ASSERT_TRUE(f.Outcome(9));
  EXPECT_EQ(1, f.sink.fails);
  EXPECT_EQ(static_cast<i32>(0x2C000010), f.sink.failCode);
  PumpFor(200);
  EXPECT_EQ(1, f.sink.calls);
}

// Scripted proxies: how many connections each answer sequence takes and how it ends.
TEST(HttpProxy, AttemptsFollowTheSchemesTheProxyOffers) {
  const std::string basic407 =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n";
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> scripts;
    const wchar_t* user;
    const char* event;
    i32 code;
    int connections;
  } cases[] = {
      {"403 without a scheme: no credentials, one attempt, the refusal's code", {"h," + Reply(forbidden) + ",w"}, L"u",
       "fail", 0x2C000011, 1},
      {"405 to CONNECT: the refusal's code", {"h," + Reply("HTTP/1.1 405 Method Not Allowed\r\n\r\n") + ",w"}, L"",
       "fail", 0x2C000011, 1},
      {"407 Basic, then 403 once the credential came: the refusal's code",
       {"h," + Reply(basic407) + ",w", "h," + Reply(forbidden) + ",w"}, L"u", "fail", 0x2C000011, 2},
      {"407 Basic each time: none then Basic", {"h," + Reply(basic407) + ",w"}, L"u", "fail", 0x2C000010, 2},
      {"407 Basic without a user name: nothing to send", {"h," + Reply(basic407) + ",w"}, L"", "fail", 0x2C000010,
       1},
      {"HTTP/1.0 200 with any reason", {"h," + Reply("HTTP/1.0 200 Fine by me\r\n\r\n") + ",e"}, L"", "connect", 0,
       1},
      {"200 split over two chunks", {"h,sHTTP/1.1%2020,p150,s0%20OK%0D%0A,p100,s%0D%0A,e"}, L"", "connect", 0, 1},
      {"status line without a number", {"h," + Reply("HTTP/1.1 OK\r\n\r\n") + ",w"}, L"", "fail", 0x2C000010, 1},
      {"close without a reply", {"h,c"}, L"u", "close", 0, 1},
      {"reply head that never ends", {"h," + Reply("HTTP/1.1 200 OK\r\n" + std::string(17000, 'x')) + ",w"}, L"",
       "fail", 0x2C000010, 1},
      {"close after a Basic offer retries with Basic", {"h," + Reply(basic407) + ",c", "h," + Reply(kOk) + ",e"}, L"u",
       "connect", 0, 2},
  };
  for (auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(StartScripted(f.proxy, c.scripts));
    ASSERT_TRUE(f.Open(c.user, L"pw"));
    ASSERT_TRUE(f.Outcome(8080)) << c.what;
    ASSERT_EQ(1u, f.sink.order.size()) << c.what;
    EXPECT_EQ(c.event, f.sink.order[0]) << c.what;
    if (std::string(c.event) == "fail") EXPECT_EQ(c.code, f.sink.failCode) << c.what;
    PumpFor(100);
    EXPECT_EQ(1, f.sink.calls) << c.what;
    EXPECT_EQ(c.connections, Connections(f.proxy)) << c.what;
    std::string first = Received(f.proxy, 0);
    EXPECT_TRUE(Holds(first, "CONNECT 127.0.0.1:8080 HTTP/1.1\r\n")) << c.what << ": " << first;
    EXPECT_FALSE(Holds(first, "Proxy-Authorization")) << c.what;
    for (int i = 0; i < c.connections; ++i) {
      EXPECT_FALSE(Holds(Received(f.proxy, i), ":443 ")) << c.what << ": the asked port only";
    }
  }
}

TEST(HttpProxy, BasicCredentialOnTheWire) {
  Fixture f;
  const std::string basic407 = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n";
  ASSERT_TRUE(StartScripted(f.proxy, {"h," + Reply(basic407) + ",w", "h," + Reply(kOk) + ",e"}));
  ASSERT_TRUE(f.Open(L"Aladdin", L"open sesame"));
  ASSERT_TRUE(f.Outcome(8080));
  ASSERT_EQ(1, f.sink.connects);
  EXPECT_TRUE(Holds(Received(f.proxy, 1), "\r\nProxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"));
}

TEST(HttpProxy, BytesAfterThe200ReplyReachTheOwner) {
  Fixture f;
  ASSERT_TRUE(StartScripted(f.proxy, {"h," + Reply(std::string(kOk) + "early") + ",p100,slate,e"}));
  ASSERT_TRUE(f.Open());
  ASSERT_TRUE(f.Outcome(8080));
  ASSERT_EQ(1, f.sink.connects);
  ASSERT_TRUE(WaitBytes(f.sink, 9));
  EXPECT_EQ("earlylate", f.sink.data);
  EXPECT_EQ("connect", f.sink.order.front());
}

TEST(HttpProxy, TunnelClosedByTheFarSideIsReported) {
  Fixture f;
  ASSERT_TRUE(StartScripted(f.proxy, {"h," + Reply(kOk) + ",p100,c"}));
  ASSERT_TRUE(f.Open());
  ASSERT_TRUE(f.Outcome(8080));
  ASSERT_EQ(1, f.sink.connects);
  ASSERT_TRUE(WaitClosed(f.sink, 10000));
  EXPECT_EQ(1, Connections(f.proxy));
}

TEST(HttpProxy, UnreachableProxyFailsWithFiveAtOnce) {
  NetHost net;
  RecordingSink sink;
  ProxyInfo info = MakeProxy(kProxyHttp, RefusedPort());
  ISocketObject* socket = NewProxySocket(net, 55, &info, &sink);
  ASSERT_NE(nullptr, socket);
  EXPECT_EQ(1, socket->Connect(L"127.0.0.1", 80));
  ASSERT_TRUE(PumpUntil([&] { return sink.calls > 0; }, 10000));
  EXPECT_EQ(5, sink.failCode);
  PumpFor(200);
  EXPECT_EQ(1, sink.calls);
  socket->Release(0);
  EXPECT_EQ(1, net.host.VorelDllCanUnloadNow());
}

TEST(HttpProxy, BadArguments) {
  NetHost net;
  RecordingSink sink;
  ProxyInfo info = MakeProxy(kProxyHttp, 3128);
  ISocketObject* socket = net.host.Create<ISocketObject>(55);
  ASSERT_NE(nullptr, socket);
  EXPECT_EQ(-1, socket->GetSocket());
  struct Case {
    const char* what;
    std::function<i32()> call;
    bool ok;
  } cases[] = {
      {"Create without a proxy", [&] { return socket->Create(nullptr, &sink); }, false},
      {"Create without a handler", [&] { return socket->Create(&info, nullptr); }, false},
      {"Create", [&] { return socket->Create(&info, &sink); }, true},
      {"host of 32 characters", [&] { return socket->Connect(L"abcdefghijabcdefghijabcdefghij12", 80); }, false},
      {"host that adds a header", [&] { return socket->Connect(L"a\r\nX-Evil: 1", 80); }, false},
      {"host with a space", [&] { return socket->Connect(L"a b", 80); }, false},
      {"port 0", [&] { return socket->Connect(L"127.0.0.1", 0); }, false},
      {"address 0", [&] { return socket->ConnectIP(0, 80); }, false},
      {"Send without data", [&] { return socket->Send(nullptr, 4); }, false},
      {"Send of nothing", [&] { return socket->Send("x", 0); }, false},
  };
  for (auto& c : cases) {
    SetLastError(0);
    i32 result = c.call();
    EXPECT_EQ(c.ok ? 1 : 0, result) << c.what;
    if (!c.ok) EXPECT_EQ(87u, GetLastError()) << c.what;
  }
  socket->Release(0);
  EXPECT_EQ(0, sink.calls);
}

// The NTLM exchange on one connection: negotiate, 407 with a challenge, authenticate, 200.
TEST(HttpProxy, NtlmHandshakeThroughTheSystemSecurityPackage) {
  Fixture f;
  const std::string ntlm407 = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(StartScripted(f.proxy, {"h," + Reply(ntlm407) + ",w", "h,n,h," + Reply(kOk) + ",e"}));
  ASSERT_TRUE(f.Open(L"ntlmuser", L"ntlm-secret", L"CORP"));
  ASSERT_TRUE(f.Outcome(8080));
  ASSERT_EQ(1, f.sink.connects) << "fail code " << std::hex << f.sink.failCode << "\n" << f.proxy.Output();
  EXPECT_EQ(2, Connections(f.proxy)) << "no Basic attempt for a proxy that offers only NTLM";
  std::string second = Received(f.proxy, 1);
  EXPECT_TRUE(Holds(second, "CONNECT 127.0.0.1:8080 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nProxy-Authorization: NTLM "));
  EXPECT_EQ("ntlmuser CORP", f.proxy.ReadFile("ntlm-1.txt").substr(0, 13));
  EXPECT_GT(atoi(f.proxy.ReadFile("ntlm-1.txt").substr(14).c_str()), 0) << "an NT response was sent";
  EXPECT_FALSE(Holds(second, "Basic"));
  EXPECT_TRUE(LogHas(f.net, L"CHttpProxy::AutoNtlmSend2() success"));
  EXPECT_FALSE(LogHas(f.net, L"ntlm-secret"));
  EXPECT_EQ(1, f.socket->Send("ntlm", 4));
  ASSERT_TRUE(WaitBytes(f.sink, 4));
}

TEST(HttpProxy, NtlmReplyWithoutAChallengeEndsWithTheStatusCode) {
  Fixture f;
  const std::string ntlm407 = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(StartScripted(f.proxy, {"h," + Reply(ntlm407) + ",w"}));
  ASSERT_TRUE(f.Open(L"ntlmuser", L"pw", L"CORP"));
  ASSERT_TRUE(f.Outcome(8080));
  EXPECT_EQ(1, f.sink.fails);
  EXPECT_EQ(static_cast<i32>(0x2C000010), f.sink.failCode);
  EXPECT_EQ(2, Connections(f.proxy));
}

// A challenge the security package cannot take fails the authenticate step with its own code.
TEST(HttpProxy, NtlmChallengeTheSecurityPackageRefusesEndsWithTheStepCode) {
  Fixture f;
  const std::string offer = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";
  const std::string broken = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM TlRMTVNTUAACAAAA\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(StartScripted(f.proxy, {"h," + Reply(offer) + ",w", "h," + Reply(broken) + ",w"}));
  ASSERT_TRUE(f.Open(L"ntlmuser", L"pw", L"CORP"));
  ASSERT_TRUE(f.Outcome(8080));
  EXPECT_EQ(1, f.sink.fails);
  EXPECT_EQ(static_cast<i32>(0x2C00000F), f.sink.failCode);
  EXPECT_EQ(2, Connections(f.proxy)) << "nothing is sent for a refused challenge";
  EXPECT_TRUE(LogHas(f.net, L"CHttpProxy::AutoNtlmSend2() failed"));
}
