#include "ConnectorServer.h"

#include <ws2tcpip.h>

namespace conntest {
namespace {

struct WinsockUser {
  WinsockUser() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockUser() { WSACleanup(); }
};

sockaddr_in Loopback(unsigned short port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

SOCKET Listen(int backlog, unsigned short* port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = Loopback(0);
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0) {
    if (s != INVALID_SOCKET) closesocket(s);
    return INVALID_SOCKET;
  }
  int len = sizeof a;
  // Binding to port 0 makes the system choose, so the real number is known only now; it comes back
  // in network byte order.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

// Whether s becomes readable within ms.
bool Readable(SOCKET s, unsigned ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  timeval tv = {static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  // Winsock ignores the first argument. A timeout (0) and an error (-1) both give false.
  return select(0, &set, nullptr, nullptr, &tv) == 1;
}

// For a non-blocking socket that is connecting, becoming writable means the connection was made.
bool Writable(SOCKET s, unsigned ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv = {static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  return select(0, nullptr, &set, nullptr, &tv) == 1;
}

// The static starts Winsock on the first call and cleans it up at program exit, however many
// servers are made in between.
WinsockUser& Winsock() {
  static WinsockUser user;
  return user;
}

}  // namespace

Step Send(const std::string& bytes) { return Step{Step::kSend, bytes, 0}; }
Step Pause(unsigned ms) { return Step{Step::kPause, "", ms}; }
Step Receive(unsigned bytes) { return Step{Step::kReceive, "", bytes}; }
Step Close() { return Step{Step::kClose, "", 0}; }

ScriptServer::ScriptServer(std::vector<std::vector<Step>> scripts) : scripts_(std::move(scripts)) {
  Winsock();
  listener_ = Listen(8, &port_);
  // Started last, because Main uses the listener at once. If listening failed, no thread runs and
  // port() stays 0.
  if (listener_ != INVALID_SOCKET) thread_ = CreateThread(nullptr, 0, &Main, this, 0, nullptr);
}

ScriptServer::~ScriptServer() {
  stop_ = true;
  if (thread_ != nullptr) {
    // The thread looks at stop_ about every 20 ms while it polls, but a Pause step sleeps to its
    // end first.
    WaitForSingleObject(thread_, 10000);
    CloseHandle(thread_);
  }
  if (listener_ != INVALID_SOCKET) closesocket(listener_);
}

std::string ScriptServer::received() {
  std::lock_guard<std::mutex> hold(lock_);
  return received_;
}

DWORD WINAPI ScriptServer::Main(void* p) {
  ScriptServer* self = static_cast<ScriptServer*>(p);
  std::vector<SOCKET> open;
  while (!self->stop_) {
    // A short poll instead of a blocking accept, so that stop_ is noticed when nobody connects.
    if (!Readable(self->listener_, 20)) continue;
    SOCKET s = accept(self->listener_, nullptr, nullptr);
    if (s == INVALID_SOCKET) continue;
    BOOL on = TRUE;
    // Without this, a small Send step could be held back until earlier data is acknowledged and
    // then merged with the next one.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    // With two scripts, connections 0, 1, 2 and 3 play scripts 0, 1, 1 and 1. The count rises
    // before the script runs, so a test can see a connection that is still being served.
    size_t index = static_cast<size_t>(self->accepted_);
    ++self->accepted_;
    // The conditional yields a temporary copy, which the reference keeps alive until the end of
    // this round.
    const std::vector<Step>& script = self->scripts_.empty() ? std::vector<Step>() :
        self->scripts_[index < self->scripts_.size() ? index : self->scripts_.size() - 1];
    self->Serve(s, script);
    open.push_back(s);
  }
  for (SOCKET s : open) closesocket(s);
  return 0;
}

// Runs on the accepting thread, so a further connection waits in the listen queue until this
// script ends.
void ScriptServer::Serve(SOCKET s, const std::vector<Step>& script) {
  for (const Step& step : script) {
    if (stop_) return;
    switch (step.kind) {
      case Step::kSend:
        send(s, step.bytes.data(), static_cast<int>(step.bytes.size()), 0);
        break;
      case Step::kPause:
        Sleep(step.count);  // the server thread has no windows to serve
        break;
      case Step::kReceive: {
        unsigned got = 0;
        char chunk[4096];
        // Waits for at least count bytes: Receive(10) fed 6 bytes at a time ends with 12, and the
        // surplus does not count towards a later Receive. A peer's close or an error ends this
        // step but not the script.
        while (got < step.count && !stop_) {
          if (!Readable(s, 20)) continue;
          int n = recv(s, chunk, sizeof chunk, 0);
          if (n <= 0) break;
          got += static_cast<unsigned>(n);
          std::lock_guard<std::mutex> hold(lock_);
          received_.append(chunk, n);
        }
        break;
      }
      case Step::kClose:
        // The peer reads the end of the stream after the data already sent; the handle itself
        // stays open until Main finishes.
        shutdown(s, SD_SEND);
        return;
    }
  }
}

StalledServer::StalledServer() {
  Winsock();
  // The smallest backlog, so that few fillers are needed.
  listener_ = Listen(0, &port_);
  if (listener_ == INVALID_SOCKET) return;
  // Connect until one connection is left hanging: the queue is full from then on.
  for (int i = 0; i < 16 && !ok_; ++i) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long nonBlocking = 1;
    // Non-blocking, so connect returns at once and the 300 ms wait below decides whether it hangs.
    ioctlsocket(s, FIONBIO, &nonBlocking);
    sockaddr_in a = Loopback(port_);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers_.push_back(s);
    ok_ = !Writable(s, 300);
  }
}

StalledServer::~StalledServer() {
  for (SOCKET s : fillers_) closesocket(s);
  for (SOCKET s : accepted_) closesocket(s);
  if (listener_ != INVALID_SOCKET) closesocket(listener_);
}

void StalledServer::Release() {
  // The fillers go first, the hanging one included, to make room; the loop below then accepts
  // until nothing arrives for 50 ms.
  for (SOCKET s : fillers_) closesocket(s);
  fillers_.clear();
  // Serve what is queued; later connections are taken by the now empty queue's room.
  while (Readable(listener_, 50)) {
    SOCKET s = accept(listener_, nullptr, nullptr);
    if (s == INVALID_SOCKET) break;
    accepted_.push_back(s);
  }
}

// The socket stays bound, never listening, until the process ends: a closed port could be taken
// by a listener of a test running beside this one, and a connection meant to be refused would
// then be accepted.
unsigned short RefusedPort() {
  Winsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = Loopback(0);
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace conntest
