#pragma once
// Shared pieces of the connector tests: a recording sink, server records and packet bytes.
#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/EventImpl.h"
#include "support/HostLibrary.h"
#include "support/Pump.h"
#include "vorel/IConnector.h"

namespace conntest {
using namespace Vorel;

class ConnectorSink : public IEventImpl<IConnectorEvent, 1> {
 public:
  void OnConnectSuccess() override;
  void OnConnectFail(i32 error) override;
  void OnClosed(i32 error) override;
  void OnDataArrive(const char* data, i32 length) override;

  // "success", "fail 87", "close 0", "data 5" in arrival order.
  std::vector<std::string> events;
  std::vector<std::string> packets;
  std::string bytes;  // every delivered byte, in order
  std::function<void(const std::string& event)> then;

  int Count(const std::string& prefix) const;
  bool Ended() const { return Count("fail") + Count("success") > 0; }
  std::string Outcome() const;  // the first "success" or "fail N", "" while none

 private:
  void Note(const std::string& event);
};

ServerInfo Server(const wchar_t* ip, unsigned short port, const wchar_t* host = L"");
// Big-endian 16-bit length that counts the whole packet, then the body.
std::string Packet16(const std::string& body);
std::string Packet32(const std::string& body);
std::string Fail(u32 code);

// A connector of DruBase.dll with TCP sockets and the sink attached.
IConnector* NewConnector(HostLibrary& host, ConnectorSink& sink, u32 socketType = 0);

bool Contains(const std::wstring& text, const std::wstring& part);

}  // namespace conntest
