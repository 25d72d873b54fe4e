#pragma once
// Loopback peers of the connector tests, run on threads of the test program with plain Winsock.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace conntest {

// One step of what the server does on an accepted connection.
struct Step {
  enum Kind { kSend, kPause, kReceive, kClose };
  Kind kind;
  std::string bytes;  // kSend
  unsigned count;     // kPause: milliseconds; kReceive: bytes to wait for
};
Step Send(const std::string& bytes);
Step Pause(unsigned ms);
Step Receive(unsigned bytes);
Step Close();

// Accepts connections on 127.0.0.1 one after another and plays the script of each (the last
// script again for any later connection); a connection whose script ends without kClose stays
// open until the server stops.
class ScriptServer {
 public:
  explicit ScriptServer(std::vector<std::vector<Step>> scripts);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  unsigned short port() const { return port_; }
  int accepted() const { return accepted_; }
  std::string received();

 private:
  static DWORD WINAPI Main(void* self);
  void Serve(SOCKET s, const std::vector<Step>& script);

  std::vector<std::vector<Step>> scripts_;
  SOCKET listener_ = INVALID_SOCKET;
  unsigned short port_ = 0;
  HANDLE thread_ = nullptr;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::string received_;
};

// A listening socket whose accept queue is kept full and never served: a connection attempt to
// it neither succeeds nor fails, as with an unreachable address. Release() serves the queue.
class StalledServer {
 public:
  StalledServer();
  ~StalledServer();
  StalledServer(const StalledServer&) = delete;
  StalledServer& operator=(const StalledServer&) = delete;

  bool ok() const { return ok_; }
  unsigned short port() const { return port_; }
  // From now on connections are accepted (and kept open).
  void Release();

 private:
  SOCKET listener_ = INVALID_SOCKET;
  std::vector<SOCKET> fillers_;
  std::vector<SOCKET> accepted_;
  unsigned short port_ = 0;
  bool ok_ = false;
};

// A loopback port on which nothing listens.
unsigned short RefusedPort();

}  // namespace conntest
