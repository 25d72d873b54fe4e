// The HTTP protocol handler (142) through squid, as a host drives it through DruBase.dll: the
// receive-rate limit behind Basic authentication, and squid's stock rule that refuses CONNECT to
// any port but 443, after which the file is asked of the proxy itself.
#include <gtest/gtest.h>

#include "HttpTestSupport.h"

using namespace httptest;

namespace {

const u32 kVersion = 5;

ProxyInfo SquidProxy(const Peer& squid, const wchar_t* password = kSquidPassword) {
  ProxyInfo p = MakeProxy(kProxyHttp, squid.port());
  wcscpy(p.UserName, kSquidUser);
  wcscpy(p.Password, password);
  return p;
}

// The lines of squid's access log that name the method.
int AccessLines(const Peer& squid, const std::string& text) {
  std::string log = squid.ReadFile("access.log");
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// The least time in ms that bytes take at the limit (a kilobyte of 1,024 bytes, as the socket
// counts), less the last piece, which the socket reads at once: at these limits 10,240 bytes.
DWORD LeastMs(size_t bytes, u32 kbps) { return static_cast<DWORD>((bytes - 10240) * 1000.0 / (kbps * 1024.0)); }

}  // namespace

// After squid's 407 the proxy socket connects anew; the limit set before the download, and one
// lowered while it runs, hold for that connection.
TEST(HttpSquid, RateLimitHoldsBehindBasicAuthentication) {
  Peer nginx, squid;
  ASSERT_TRUE(StartNginx(nginx));
  ASSERT_TRUE(StartSquid(squid, "basic"));
  const std::string file = Pattern(0, 100000);
  ServeFile(nginx, "r.bin", file);
  struct Row {
    const char* name;
    u32 kbps;
    u32 lowered;  // set at the first progress event, 0 for none
  } rows[] = {
      {"a limit set before the download", 30, 0},
      {"a limit lowered under way", 50, 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunDir dir;
    std::wstring target = dir / L"r.bin";
    Handler handler;
    ProxyInfo proxy = SquidProxy(squid);
    ASSERT_EQ(1, handler.h->SetProxy(&proxy));
    ASSERT_EQ(1, handler.h->SetBandWidth(static_cast<i32>(row.kbps)));
    bool lowered = false;
    handler.sink.onProgress = [&](u32, u32) {
      if (row.lowered != 0 && !lowered) lowered = handler.h->SetBandWidth(static_cast<i32>(row.lowered)) == 1;
    };
    DWORD start = GetTickCount();
    EXPECT_EQ("success", handler.Run(Url(nginx.port(), L"/r.bin"), target, kVersion));
    DWORD elapsed = GetTickCount() - start;
    EXPECT_TRUE(ReadBytes(target) == file);
    EXPECT_EQ(row.lowered != 0, lowered);
    EXPECT_GE(elapsed, LeastMs(file.size(), row.lowered != 0 ? row.lowered : row.kbps));
  }
  // Every download went through a tunnel after the credential.
  EXPECT_EQ(2, AccessLines(squid, "TCP_TUNNEL/200"));
  EXPECT_EQ(0, AccessLines(squid, "GET http://"));
}

// Debian's "http_access deny CONNECT !SSL_ports": the tunnel to the server's port is refused
// with 403, and the file is asked of squid in absolute form, with the credential where one is
// set; what is on disk is resumed as through a tunnel.
TEST(HttpSquid, RefusedTunnelAsksTheProxyItself) {
  Peer nginx, stock, stockBasic;
  ASSERT_TRUE(StartNginx(nginx));
  ASSERT_TRUE(StartSquid(stock, "stock"));
  ASSERT_TRUE(StartSquid(stockBasic, "stock-basic"));
  const std::string file = Pattern(3, 150000);
  ServeFile(nginx, "s.bin", file);
  struct Row {
    const char* name;
    const Peer* squid;
    bool credential;
    size_t onDisk;
    const wchar_t* host;  // a name is looked up before the tunnel is asked for
  } rows[] = {
      {"stock rules, whole", &stock, false, 0, L"127.0.0.1"},
      {"stock rules, resumed", &stock, false, 60000, L"127.0.0.1"},
      {"stock rules, a server by name", &stock, false, 0, L"localhost"},
      {"stock rules before Basic, whole", &stockBasic, true, 0, L"127.0.0.1"},
      {"stock rules before Basic, resumed", &stockBasic, true, 100000, L"127.0.0.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunDir dir;
    std::wstring target = dir / L"s.bin";
    Handler handler;
    if (row.onDisk != 0) {
      WriteBytes(target, file.substr(0, row.onDisk));
      ASSERT_TRUE(StoreRecord(handler.host, target, kVersion, static_cast<u32>(file.size())));
    }
    ProxyInfo proxy = row.credential ? SquidProxy(*row.squid) : MakeProxy(kProxyHttp, row.squid->port());
    ASSERT_EQ(1, handler.h->SetProxy(&proxy));
    std::wstring at = std::wstring(row.host) + L":" + std::to_wstring(nginx.port());
    EXPECT_EQ("success", handler.Run(L"http://" + at + L"/s.bin", target, kVersion));
    EXPECT_TRUE(ReadBytes(target) == file);
    EXPECT_EQ(1u, handler.sink.events.size());
    std::wstring line = L"GET http://" + at + L"/s.bin HTTP/1.0";
    EXPECT_TRUE(handler.LogHas(line));
    if (row.onDisk != 0) {
      EXPECT_TRUE(handler.LogHas(L"Range: bytes=" + std::to_wstring(row.onDisk) + L"-"));
    }
    EXPECT_EQ(row.credential, handler.LogHas(L"Proxy-Authorization: Basic \r\n"));
    EXPECT_FALSE(handler.LogHas(L"cHJveHl1c2VyOnMzY3JldC1wYXNz")) << "the credential is never logged";
    EXPECT_FALSE(handler.LogHas(kSquidPassword));
  }
  std::string asked = "GET http://127.0.0.1:" + std::to_string(nginx.port()) + "/s.bin";
  EXPECT_EQ(3, AccessLines(stock, "TCP_DENIED/403")) << stock.ReadFile("access.log");
  EXPECT_EQ(2, AccessLines(stock, asked));
  EXPECT_EQ(1, AccessLines(stock, "GET http://localhost:" + std::to_string(nginx.port()) + "/s.bin"));
  EXPECT_EQ(2, AccessLines(stockBasic, "TCP_DENIED/403")) << stockBasic.ReadFile("access.log");
  EXPECT_EQ(2, AccessLines(stockBasic, asked));
  EXPECT_EQ(2, AccessLines(stockBasic, "/s.bin proxyuser "));
}

// A wrong password, given to squid itself after the refused tunnel, fails as a refused tunnel
// does: 0x2C000153, the part on disk kept for a later resume.
TEST(HttpSquid, WrongPasswordToTheProxyItselfKeepsThePart) {
  Peer nginx, squid;
  ASSERT_TRUE(StartNginx(nginx));
  ASSERT_TRUE(StartSquid(squid, "stock-basic"));
  const std::string file = Pattern(0, 50000);
  ServeFile(nginx, "w.bin", file);
  RunDir dir;
  std::wstring target = dir / L"w.bin";
  Handler handler;
  WriteBytes(target, file.substr(0, 20000));
  ASSERT_TRUE(StoreRecord(handler.host, target, kVersion, static_cast<u32>(file.size())));
  ProxyInfo proxy = SquidProxy(squid, L"wrong-pass");
  ASSERT_EQ(1, handler.h->SetProxy(&proxy));
  EXPECT_EQ(Fail(kHttpErrConnectFailed), handler.Run(Url(nginx.port(), L"/w.bin"), target, kVersion));
  EXPECT_TRUE(ReadBytes(target) == file.substr(0, 20000));
  EXPECT_FALSE(handler.LogHas(L"wrong-pass"));
  EXPECT_EQ(1, AccessLines(squid, "TCP_DENIED/407"));
}
