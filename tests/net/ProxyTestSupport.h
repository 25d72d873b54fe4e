#pragma once
// Pieces shared by the proxy socket tests: proxy records, the scripted proxy peer and the real
// proxies from Debian, each on a loopback port of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "support/Pump.h"

namespace proxytest {
using namespace nettest;

ProxyInfo MakeProxy(u32 type, u16 port, const wchar_t* user = L"", const wchar_t* password = L"",
                    const wchar_t* domain = L"");

// Percent-encodes bytes for a script step of proxy_script_peer.py.
std::string Pct(const std::string& bytes);

// Starts proxy_script_peer.py with one script per connection.
bool StartScripted(Peer& peer, const std::vector<std::string>& scripts);
int Connections(const Peer& peer);
std::string Received(const Peer& peer, int connection);

// microsocks, with a user name and password when given.
bool StartMicrosocks(Peer& peer, const std::string& user = "", const std::string& password = "");
// tinyproxy, with Basic authentication for kBasicUser / kBasicPassword when basic is set.
bool StartTinyproxy(Peer& peer, bool basic);
const char kBasicUser[] = "proxyuser";
const char kBasicPassword[] = "s3cret-pass";

// A proxy socket of the given component id created through DruBase.dll with the sink.
ISocketObject* NewProxySocket(NetHost& net, u32 id, ProxyInfo* proxy, RecordingSink* sink);

// One proxy socket of the given type and component, its proxy peer and its recording sink.
struct ProxySocketFixture {
  NetHost net;
  Peer proxy;
  RecordingSink sink;
  ProxyInfo info = {};
  ISocketObject* socket = nullptr;
  u32 proxyType;
  u32 componentId;

  ProxySocketFixture(u32 type, u32 id) : proxyType(type), componentId(id) { net.host.Clear(); }
  ~ProxySocketFixture() {
    if (socket != nullptr) socket->Release(0);
  }
  bool Open(const wchar_t* user = L"", const wchar_t* password = L"", const wchar_t* domain = L"") {
    info = MakeProxy(proxyType, proxy.port(), user, password, domain);
    socket = NewProxySocket(net, componentId, &info, &sink);
    return socket != nullptr;
  }
  // Connects to 127.0.0.1:port and waits for the first event.
  bool Outcome(u16 port, unsigned long ms = 10000) {
    EXPECT_EQ(1, socket->Connect(L"127.0.0.1", port));
    return PumpUntil([&] { return sink.calls > 0; }, ms);
  }
};

// Whether the log sink got any line holding the text.
bool LogHas(NetHost& net, const std::wstring& text);

}  // namespace proxytest
