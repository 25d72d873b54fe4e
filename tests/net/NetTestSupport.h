#pragma once
// Shared pieces of the networking tests: a recording socket handler and the peers' byte pattern.
#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/EventImpl.h"
#include "support/HostLibrary.h"
#include "support/Peer.h"
#include "support/Pump.h"
#include "vorel/ISocketObject.h"

namespace nettest {
using namespace Vorel;

// The bytes tcp_peer.py sends: b(i % 65521), b(j) = (j * 7 + j / 251) & 0xFF.
std::string Pattern(size_t n);

class RecordingSink : public IEventImpl<ISocketEvent, 1> {
 public:
  void OnConnectSuccess() override;
  void OnConnectFail(i32 error) override;
  void OnReceived(const char* data, i32 length) override;
  void OnClosed(i32 error) override;

  int connects = 0, fails = 0, closes = 0, calls = 0;
  i32 failCode = 0, closeCode = 0;
  std::string data;
  std::vector<int> chunks;
  std::vector<std::string> order;  // "connect", "fail", "data", "close"
  bool offThread = false;          // a callback came on another thread than the creator's
  DWORD firstDataTick = 0;
  std::function<void(RecordingSink&)> afterCallback;

 private:
  void Note(const char* what);
  DWORD owner_ = GetCurrentThreadId();
};

// Starts tcp_peer.py in the given mode; fails the test with the peer's output when it cannot.
bool StartTcpPeer(Peer& peer, const std::string& mode, size_t count = 0);

// A loopback port on which nothing listens.
u16 RefusedPort();

// Event-driven waits with the default time-outs of these tests.
bool WaitConnected(RecordingSink& sink, unsigned long ms = 10000);
bool WaitClosed(RecordingSink& sink, unsigned long ms = 30000);
bool WaitBytes(RecordingSink& sink, size_t n, unsigned long ms = 30000);

// Loads both libraries and starts Winsock for the test's own sockets.
class NetHost {
 public:
  NetHost();
  ~NetHost();
  HostLibrary host;
  bool loaded = false;
  ITCPSocketObject* NewClient(RecordingSink* sink);
};

}  // namespace nettest
