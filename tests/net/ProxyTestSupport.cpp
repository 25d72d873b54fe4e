/*
 * Builds proxy records and starts the scripted and real proxies that the proxy tests connect
 * through. The starters record a test failure with the peer's error text and also return the
 * result, so a caller can stop early. What a scripted proxy saw is read back from files the peer
 * keeps, by connection number counted from 0.
 */
#include "ProxyTestSupport.h"

#include <gtest/gtest.h>
#include <wchar.h>

namespace proxytest {

ProxyInfo MakeProxy(u32 type, u16 port, const wchar_t* user, const wchar_t* password, const wchar_t* domain) {
  ProxyInfo p = {};
  p.ProxyType = type;
  wcscpy(p.ProxyIP, L"127.0.0.1");
  p.ProxyPort = port;
  // Longer text is cut at 259 characters. wcsncpy adds no terminator when it cuts, so the end of
  // the string relies on the record having been zeroed above.
  wcsncpy(p.UserName, user, 259);
  wcsncpy(p.Password, password, 259);
  wcsncpy(p.Domain, domain, 259);
  return p;
}

std::string Pct(const std::string& bytes) { return PeerPct(bytes); }

bool StartScripted(Peer& peer, const std::vector<std::string>& scripts) {
  bool ok = peer.StartScript("proxy_script_peer.py", scripts);
  EXPECT_TRUE(ok) << peer.error();
  return ok;
}

// Text that is not a number, the empty string included, counts as 0.
int Connections(const Peer& peer) { return atoi(peer.ReadFile("count").c_str()); }

std::string Received(const Peer& peer, int connection) {
  return peer.ReadFile("conn-" + std::to_string(connection) + ".bin");
}

bool StartMicrosocks(Peer& peer, const std::string& user, const std::string& password) {
  std::vector<std::string> command = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "{port}"};
  // Without a user name neither option is passed, so a password given alone has no effect.
  if (!user.empty()) {
    command.insert(command.end(), {"-u", user, "-P", password});
  }
  bool ok = peer.StartProgram("microsocks", command);
  EXPECT_TRUE(ok) << peer.error();
  return ok;
}

bool StartTinyproxy(Peer& peer, bool basic) {
  std::vector<std::string> command = {"/usr/bin/tinyproxy", "-d", "-c", "{dir}/tinyproxy.conf"};
  bool ok = peer.StartProgram("tinyproxy", command, basic ? "tinyproxy-basic/tinyproxy.conf.in" : "tinyproxy.conf.in");
  EXPECT_TRUE(ok) << peer.error();
  return ok;
}

ISocketObject* NewProxySocket(NetHost& net, u32 id, ProxyInfo* proxy, RecordingSink* sink) {
  ISocketObject* s = net.host.Create<ISocketObject>(id);
  EXPECT_NE(nullptr, s);
  if (s != nullptr) EXPECT_EQ(1, s->Create(proxy, sink));
  return s;
}

bool LogHas(NetHost& net, const std::wstring& text) { return net.host.LogText().find(text) != std::wstring::npos; }

}  // namespace proxytest
