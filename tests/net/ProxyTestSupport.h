#pragma once
// Pieces shared by the proxy socket tests: proxy records, the scripted proxy peer and the real
// proxies from Debian, each on a loopback port of its own.
#include <string>
#include <vector>

#include "NetTestSupport.h"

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

// Whether the log sink got any line holding the text.
bool LogHas(NetHost& net, const std::wstring& text);

}  // namespace proxytest
