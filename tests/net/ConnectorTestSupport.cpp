/*
 * Records connector events for the tests and builds the server records and packets they use. A
 * data event stores its bytes before its text is added, and the test's own callback runs last, so
 * it sees a complete record. Count and Outcome search that same event list from its start, so it
 * must be cleared before another connection is judged.
 */
#include "ConnectorTestSupport.h"

#include <wchar.h>

namespace conntest {

void ConnectorSink::Note(const std::string& event) {
  events.push_back(event);
  if (then) then(event);
}

void ConnectorSink::OnConnectSuccess() { Note("success"); }
void ConnectorSink::OnConnectFail(i32 error) { Note("fail " + std::to_string(error)); }
void ConnectorSink::OnClosed(i32 error) { Note("close " + std::to_string(error)); }
void ConnectorSink::OnDataArrive(const char* data, i32 length) {
  packets.emplace_back(data, length);
  bytes.append(data, length);
  Note("data " + std::to_string(length));
}

int ConnectorSink::Count(const std::string& prefix) const {
  int n = 0;
  for (const std::string& e : events) n += e.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
  return n;
}

std::string ConnectorSink::Outcome() const {
  for (const std::string& e : events) {
    if (e == "success" || e.compare(0, 4, "fail") == 0) return e;
  }
  return "";
}

ServerInfo Server(const wchar_t* ip, unsigned short port, const wchar_t* host) {
  ServerInfo s = {};
  s.id = 77;
  // Fifteen characters hold the longest dotted address, 255.255.255.255.
  wcsncpy(s.ip, ip, 15);
  s.port = port;
  wcsncpy(s.host, host, 32);
  return s;
}

std::string Packet16(const std::string& body) {
  // The length includes its own two bytes: a body of 100 gives 102, sent as 00 66. Bodies above
  // 65533 bytes do not fit.
  size_t n = body.size() + 2;
  return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} + body;
}

std::string Packet32(const std::string& body) {
  size_t n = body.size() + 4;
  return std::string{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                     static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)} + body;
}

// Signed like the event's argument: 0x2C000001 becomes "fail 738197505".
std::string Fail(u32 code) { return "fail " + std::to_string(static_cast<i32>(code)); }

IConnector* NewConnector(HostLibrary& host, ConnectorSink& sink, u32 socketType) {
  IConnector* c = host.Create<IConnector>(322);
  if (c == nullptr) return nullptr;
  SocketParam param = {socketType, nullptr};
  c->SetSocketParam(&param);
  c->AddEventSink(&sink, 0);
  return c;
}

bool Contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

}  // namespace conntest
