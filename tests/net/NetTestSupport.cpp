/*
 * Gives the networking tests their expected bytes, a sink that records socket events, peer
 * start-up and timed waits. Socket callbacks update the sink's counters and data, and the waits
 * pump messages until those fields change, so a test reads them after a wait returns. A NetHost
 * has to exist before raw socket calls such as those in RefusedPort, because its constructor
 * starts Winsock and its destructor ends that use.
 */
#include "NetTestSupport.h"

#include <gtest/gtest.h>

namespace nettest {

std::string Pattern(size_t n) {
  const size_t period = 65521;
  std::string block(period, '\0');
  // The j / 251 term keeps the bytes from repeating every 256 positions: j = 251 gives 1757 + 1 =
  // 1758, stored as 0xDE.
  for (size_t j = 0; j < period; ++j) block[j] = static_cast<char>((j * 7 + j / 251) & 0xFF);
  std::string out;
  out.reserve(n);
  while (out.size() < n) out.append(block, 0, std::min(period, n - out.size()));
  return out;
}

void RecordingSink::Note(const char* what) {
  ++calls;
  order.push_back(what);
  if (GetCurrentThreadId() != owner_) offThread = true;
}

void RecordingSink::OnConnectSuccess() {
  ++connects;
  Note("connect");
  if (afterCallback) afterCallback(*this);
}

void RecordingSink::OnConnectFail(i32 error) {
  ++fails;
  failCode = error;
  Note("fail");
  if (afterCallback) afterCallback(*this);
}

void RecordingSink::OnReceived(const char* bytes, i32 length) {
  if (firstDataTick == 0) firstDataTick = GetTickCount();
  data.append(bytes, length);
  chunks.push_back(length);
  // A run of data callbacks leaves one "data" entry in order, however the stream was split, while
  // calls and chunks still count each callback.
  if (order.empty() || order.back() != "data") {
    Note("data");
  } else {
    ++calls;
  }
  if (afterCallback) afterCallback(*this);
}

void RecordingSink::OnClosed(i32 error) {
  ++closes;
  closeCode = error;
  Note("close");
  if (afterCallback) afterCallback(*this);
}

bool StartTcpPeer(Peer& peer, const std::string& mode, size_t count) {
  std::vector<std::string> args = {mode};
  if (count != 0) args.push_back(std::to_string(count));
  bool ok = peer.StartScript("tcp_peer.py", args);
  EXPECT_TRUE(ok) << peer.error();
  return ok;
}

// The socket stays bound, never listening, until the process ends: a closed port could be taken
// by a listener of a test running beside this one, and a connection meant to be refused would
// then be accepted.
u16 RefusedPort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool WaitConnected(RecordingSink& sink, unsigned long ms) {
  // Counts are taken on entry, so call this before pumping messages: a connect that was already
  // delivered does not satisfy the wait.
  int connects = sink.connects, fails = sink.fails;
  PumpUntil([&] { return sink.connects > connects || sink.fails > fails; }, ms);
  return sink.connects == connects + 1 && sink.fails == fails;
}

bool WaitClosed(RecordingSink& sink, unsigned long ms) {
  return PumpUntil([&] { return sink.closes > 0; }, ms);
}

bool WaitBytes(RecordingSink& sink, size_t n, unsigned long ms) {
  return PumpUntil([&] { return sink.data.size() >= n; }, ms);
}

NetHost::NetHost() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  loaded = host.Load();
  EXPECT_TRUE(loaded);
}

NetHost::~NetHost() { WSACleanup(); }

ITCPSocketObject* NetHost::NewClient(RecordingSink* sink) {
  ITCPSocketObject* client = host.Create<ITCPSocketObject>(53);
  EXPECT_NE(nullptr, client);
  if (client != nullptr) {
    EXPECT_EQ(1, client->Create(nullptr, sink));
  }
  return client;
}

}  // namespace nettest
