// The SOCKS5 proxy socket (component 56) through DruBase.dll, against microsocks and a scripted
// proxy on loopback.
#include <gtest/gtest.h>

#include "ProxyTestSupport.h"

using namespace proxytest;

namespace {

// Takes numbers so that zero bytes and values above 127 can be listed directly; appending one
// character at a time keeps the zeros, which a C string would stop at.
std::string Bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

// The CONNECT request the socket must send for 127.0.0.1:port.
std::string ConnectRequest(u16 port) {
  // Version 5, command 1 (CONNECT), a reserved 0, address type 1 (IPv4), four address bytes and
  // the port with its high byte first: 8080 is 0x1F90 and goes out as 1F 90.
  return Bytes({5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xFF});
}

const std::string kReplyV4 = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});

struct Fixture : ProxySocketFixture {
  Fixture() : ProxySocketFixture(kProxySocks5, 56) {}
};

}  // namespace

TEST(Sock5Proxy, MicrosocksWithoutAuthenticationCarriesDataBothWays) {
  Peer echo;
  ASSERT_TRUE(StartTcpPeer(echo, "echo"));
  Fixture f;
  ASSERT_TRUE(StartMicrosocks(f.proxy));
  ASSERT_TRUE(f.Open());
  ASSERT_TRUE(f.Outcome(echo.port()));
  ASSERT_EQ(1, f.sink.connects) << "fail code " << f.sink.failCode;
  std::string message = "through the socks proxy";
  EXPECT_EQ(1, f.socket->Send(message.data(), static_cast<i32>(message.size())));
  ASSERT_TRUE(WaitBytes(f.sink, message.size()));
  EXPECT_EQ(message, f.sink.data);
  EXPECT_FALSE(f.sink.offThread);
  EXPECT_NE(-1, f.socket->GetSocket());
  EXPECT_TRUE(LogHas(f.net, L"CSock5Proxy::SendCProxyConferInfo() success"));
  // No retry was logged, so the greeting of the first attempt was enough.
  EXPECT_FALSE(LogHas(f.net, L"ContinueTry"));
}

TEST(Sock5Proxy, MicrosocksWithUserNameAndPassword) {
  Peer echo;
  ASSERT_TRUE(StartTcpPeer(echo, "echo"));
  Fixture f;
  ASSERT_TRUE(StartMicrosocks(f.proxy, "sockuser", "sock-pass-42"));
  ASSERT_TRUE(f.Open(L"sockuser", L"sock-pass-42"));
  ASSERT_TRUE(f.Outcome(echo.port()));
  ASSERT_EQ(1, f.sink.connects) << "fail code " << f.sink.failCode;
  EXPECT_EQ(1, f.socket->Send("ping", 4));
  ASSERT_TRUE(WaitBytes(f.sink, 4));
  EXPECT_EQ("ping", f.sink.data);
  EXPECT_FALSE(LogHas(f.net, L"sock-pass-42"));
}

TEST(Sock5Proxy, MicrosocksRefusesAWrongPasswordOnBothAttempts) {
  Peer echo;
  ASSERT_TRUE(StartTcpPeer(echo, "echo"));
  Fixture f;
  ASSERT_TRUE(StartMicrosocks(f.proxy, "sockuser", "sock-pass-42"));
  ASSERT_TRUE(f.Open(L"sockuser", L"wrong-secret"));
  ASSERT_TRUE(f.Outcome(echo.port()));
  EXPECT_EQ(0, f.sink.connects);
  EXPECT_EQ(1, f.sink.fails);
  EXPECT_EQ(3, f.sink.failCode) << "authentication refused in the two-method attempt";
  // This line belongs to the second, two-method attempt; with it the test knows that code 3 was
  // reported after the retry and not straight after the first refusal.
  EXPECT_TRUE(LogHas(f.net, L"CSock5Proxy::SendSuperProxyConferInfo() success"));
  EXPECT_FALSE(LogHas(f.net, L"wrong-secret"));
}

TEST(Sock5Proxy, GreetingsAndAuthenticationBytesOnTheWire) {
  Fixture f;
  const u16 target = 8080;
  // First attempt: 05 FF refuses the one method; the second gets user name and password.
  ASSERT_TRUE(StartScripted(f.proxy, {"r3,s" + Pct(Bytes({5, 0xFF})) + ",w",
                                      "r4,s" + Pct(Bytes({5, 2})) + ",r13,s" + Pct(Bytes({1, 0})) + ",r10,s" +
                                          Pct(kReplyV4) + ",e"}));
  ASSERT_TRUE(f.Open(L"alice", L"pw123"));
  ASSERT_TRUE(f.Outcome(target));
  ASSERT_EQ(1, f.sink.connects) << "fail code " << f.sink.failCode;
  EXPECT_EQ(2, Connections(f.proxy));
  // With a user name set, the first greeting offers a single method, 2 (user name and password).
  // The second offers both 0 and 2.
  EXPECT_EQ(Bytes({5, 1, 2}), Received(f.proxy, 0));
  std::string second = Received(f.proxy, 1);
  // 27 bytes in all: 4 of greeting, 13 of authentication (1, 5, "alice", 5, "pw123") and 10 of
  // CONNECT request. The script reads the same amounts with r4, r13 and r10, so a change to the
  // credentials changes r13 too.
  EXPECT_EQ(Bytes({5, 2, 0, 2}) + Bytes({1, 5}) + "alice" + Bytes({5}) + "pw123" + ConnectRequest(target), second);
  EXPECT_EQ(1, f.socket->Send("tunnel", 6));
  ASSERT_TRUE(WaitBytes(f.sink, 6));
  EXPECT_EQ("tunnel", f.sink.data);
}

// Replies that arrive split, joined with tunnel data, or with other address types.
TEST(Sock5Proxy, RepliesAreFramedByTheirOwnLength) {
  // Four header bytes, 16 of address and 2 of port make 22, against 10 for IPv4. A socket that
  // took 10 bytes for granted would pass the other 12 on as tunnel data.
  const std::string v6 = Bytes({5, 0, 0, 4}) + std::string(16, '\x01') + Bytes({0, 80});
  // Here the byte after the address type is the length of the name, 9 for "localhost", so the
  // reply takes 4 + 1 + 9 + 2 = 16 bytes.
  const std::string name = Bytes({5, 0, 0, 3, 9}) + "localhost" + Bytes({0, 80});
  struct Case {
    const char* what;
    std::string script;
    // What must come out as received data: bytes behind the end of the CONNECT reply already
    // belong to the tunnel.
    std::string expectData;
  } cases[] = {
      {"split method and CONNECT replies",
       "r3,s%05,p150,s%00,r10,s" + Pct(kReplyV4.substr(0, 3)) + ",p150,s" + Pct(kReplyV4.substr(3)) + ",e", ""},
      {"CONNECT reply joined with the target's first bytes", "r3,s%05%00,r10,s" + Pct(kReplyV4 + "hi") + ",e", "hi"},
      {"IPv6 bound address (22 bytes)", "r3,s%05%00,r10,s" + Pct(v6) + ",e", ""},
      {"host name bound address", "r3,s%05%00,r10,s" + Pct(name + "xyz") + ",e", "xyz"},
  };
  for (auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(StartScripted(f.proxy, {c.script}));
    ASSERT_TRUE(f.Open());
    ASSERT_TRUE(f.Outcome(4000)) << c.what;
    ASSERT_EQ(1, f.sink.connects) << c.what << ": fail code " << f.sink.failCode;
    // A second connection would mean that the socket took a split or longer reply for a failure
    // and retried.
    EXPECT_EQ(1, Connections(f.proxy)) << c.what;
    if (!c.expectData.empty()) {
      ASSERT_TRUE(WaitBytes(f.sink, c.expectData.size())) << c.what;
      EXPECT_EQ(c.expectData, f.sink.data) << c.what;
      // Even when reply and data arrive together, the host has to hear of the connection before
      // the first data.
      EXPECT_EQ("connect", f.sink.order.front()) << c.what;
    }
    EXPECT_EQ(1, f.socket->Send("ok", 2)) << c.what;
    // The echo adds 2 bytes to those already received; for the "hi" case the wait is for 4.
    ASSERT_TRUE(WaitBytes(f.sink, c.expectData.size() + 2)) << c.what;
  }
}

// Each failure of the first attempt reconnects once; the second attempt's failure is reported.
TEST(Sock5Proxy, SecondAttemptFailuresCarryTheirCodes) {
  // Reads the three-byte greeting and refuses it with 05 FF. As a first script it uses up the
  // first attempt, so that the case is decided by the second.
  const std::string ff = "r3,s%05%FF,w";
  struct Case {
    const char* what;
    std::vector<std::string> scripts;
    const wchar_t* user;
    const char* event;
    i32 code;
  } cases[] = {
      {"05 FF twice (no acceptable method)", {ff, "r4,s%05%FF,w"}, L"", "fail", 4},
      {"garbage method reply", {ff, "r4,sHTTP/1.0,w"}, L"", "fail", 4},
      {"CONNECT refused (REP 5) twice",
       {"r3,s%05%00,r10,s%05%05%00%01%00%00%00%00%00%00,w", "r4,s%05%00,r10,s%05%05%00%01%00%00%00%00%00%00,w"},
       L"",
       "fail",
       4},
      {"method 2 asked without a user name", {ff, "r4,s%05%02,w"}, L"", "fail", 0},
      {"user name refused", {"r3,s%05%02,r8,s%01%01,w", "r4,s%05%02,r8,s%01%01,w"}, L"bob", "fail", 3},
      {"proxy closes during both handshakes", {"r3,c"}, L"", "close", 0},
  };
  for (auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(StartScripted(f.proxy, c.scripts));
    ASSERT_TRUE(f.Open(c.user, L"pw"));
    ASSERT_TRUE(f.Outcome(4000)) << c.what;
    ASSERT_EQ(1u, f.sink.order.size()) << c.what;
    EXPECT_EQ(c.event, f.sink.order[0]) << c.what;
    // The code is compared for fail events only; for a close the row's 0 is just a filler.
    if (std::string(c.event) == "fail") EXPECT_EQ(c.code, f.sink.failCode) << c.what;
    EXPECT_EQ(2, Connections(f.proxy)) << c.what;
    // Gives a late second event time to arrive, since the host must hear of the failed connect
    // exactly once.
    PumpFor(100);
    EXPECT_EQ(1, f.sink.calls) << c.what;
  }
}

TEST(Sock5Proxy, UnreachableProxyFailsWithFiveAndNoRetry) {
  NetHost net;
  net.host.Clear();
  RecordingSink sink;
  ProxyInfo info = MakeProxy(kProxySocks5, RefusedPort());
  ISocketObject* socket = NewProxySocket(net, 56, &info, &sink);
  ASSERT_NE(nullptr, socket);
  EXPECT_EQ(1, socket->Connect(L"127.0.0.1", 80));
  ASSERT_TRUE(PumpUntil([&] { return sink.calls > 0; }, 10000));
  EXPECT_EQ(1, sink.fails);
  EXPECT_EQ(5, sink.failCode);
  // A retry or a repeated event would show up in this time; unlike a failed handshake, an
  // unreachable proxy is not tried again.
  PumpFor(200);
  EXPECT_EQ(1, sink.calls);
  EXPECT_FALSE(LogHas(net, L"ContinueTry"));
  socket->Release(0);
  // Asked after the release: 1 is expected once the socket no longer keeps the library in use.
  EXPECT_EQ(1, net.host.VorelDllCanUnloadNow());
}

TEST(Sock5Proxy, ClosingAfterTheTunnelOpenedIsReported) {
  Fixture f;
  // The 100 ms pause separates the success reply from the close, so the tunnel is open before the
  // proxy hangs up.
  ASSERT_TRUE(StartScripted(f.proxy, {"r3,s%05%00,r10,s" + Pct(kReplyV4) + ",p100,c"}));
  ASSERT_TRUE(f.Open());
  ASSERT_TRUE(f.Outcome(4000));
  ASSERT_EQ(1, f.sink.connects);
  ASSERT_TRUE(WaitClosed(f.sink, 10000));
  // A close after the tunnel has opened goes to the host as it is and does not start a second
  // attempt.
  EXPECT_EQ(1, Connections(f.proxy));
}

TEST(Sock5Proxy, BadArgumentsAndCredentialsThatCannotBeSent) {
  NetHost net;
  RecordingSink sink;
  ProxyInfo info = MakeProxy(kProxySocks5, 1080);
  ISocketObject* socket = net.host.Create<ISocketObject>(56);
  ASSERT_NE(nullptr, socket);
  EXPECT_EQ(-1, socket->GetSocket());
  // Cleared before the call, so that the 87 (ERROR_INVALID_PARAMETER) read afterwards must come
  // from this call and not from an earlier one.
  SetLastError(0);
  EXPECT_EQ(0, socket->Create(nullptr, &sink));
  EXPECT_EQ(87u, GetLastError());
  SetLastError(0);
  EXPECT_EQ(0, socket->Create(&info, nullptr));
  EXPECT_EQ(87u, GetLastError());
  ASSERT_EQ(1, socket->Create(&info, &sink));
  SetLastError(0);
  // The name has exactly 20 characters and is turned down at the call itself, without a lookup.
  EXPECT_EQ(0, socket->Connect(L"a-name-of-twenty-chr", 80));
  EXPECT_EQ(87u, GetLastError());
  EXPECT_EQ(0, socket->Connect(L"127.0.0.1", 0));
  EXPECT_EQ(0, socket->ConnectIP(0, 80));
  EXPECT_EQ(0, socket->Send(nullptr, 3));
  socket->Release(0);
  // Bad arguments are reported through return values alone; none of these calls may raise an
  // event.
  EXPECT_EQ(0, sink.calls);

  // A user name whose length does not fit RFC 1929's one byte is never sent.
  Fixture f;
  std::wstring longName(300, L'u');
  // 259 is the most that MakeProxy copies, and it is still above 255, the largest length one byte
  // can hold.
  longName.resize(259);
  ASSERT_TRUE(StartScripted(f.proxy, {"r3,s%05%02,w", "r4,s%05%02,w"}));
  ASSERT_TRUE(f.Open(longName.c_str(), L"pw"));
  ASSERT_TRUE(f.Outcome(4000));
  EXPECT_EQ(1, f.sink.fails);
  EXPECT_EQ(0, f.sink.failCode);
  EXPECT_EQ(Bytes({5, 1, 2}), Received(f.proxy, 0));
  // Nothing follows the greeting, although the proxy asked for method 2: the socket gave up before
  // it sent any part of the name.
  EXPECT_EQ(Bytes({5, 2, 0, 2}), Received(f.proxy, 1));
}

TEST(Sock5Proxy, ReleasedFromItsOwnConnectEventLeavesNothingBehind) {
  Fixture f;
  ASSERT_TRUE(StartScripted(f.proxy, {"r3,s%05%00,r10,s" + Pct(kReplyV4 + "late") + ",w"}));
  ASSERT_TRUE(f.Open());
  f.sink.afterCallback = [&](RecordingSink&) {
    if (f.socket != nullptr) {
      ISocketObject* s = f.socket;
      // Cleared before Release, so that neither another callback nor the fixture's destructor
      // releases the socket a second time.
      f.socket = nullptr;
      s->Release(0);
    }
  };
  EXPECT_EQ(1, f.socket->Connect(L"127.0.0.1", 4000));
  ASSERT_TRUE(PumpUntil([&] { return f.socket == nullptr; }, 10000));
  PumpFor(200);
  // The script sent "late" joined to the CONNECT reply, so data was at hand when the connect event
  // ran. A count of 1 shows that the socket did not deliver it after its release.
  EXPECT_EQ(1, f.sink.calls) << "no data after the socket was released";
  EXPECT_EQ(1, f.net.host.VorelDllCanUnloadNow());
}

TEST(Sock5Proxy, TargetNameIsResolvedLocallyBeforeTheRequest) {
  Fixture f;
  ASSERT_TRUE(StartScripted(f.proxy, {"r3,s%05%00,r10,s" + Pct(kReplyV4) + ",e"}));
  ASSERT_TRUE(f.Open());
  EXPECT_EQ(1, f.socket->Connect(L"localhost", 4321));
  ASSERT_TRUE(PumpUntil([&] { return f.sink.calls > 0; }, 10000));
  ASSERT_EQ(1, f.sink.connects) << "fail code " << f.sink.failCode;
  EXPECT_EQ(Bytes({5, 1, 0}) + ConnectRequest(4321), Received(f.proxy, 0));
  EXPECT_TRUE(LogHas(f.net, L"OnHostLookupSuccess ulhostIP=[16777343]"));
}
