/*
 * Answers UDP datagrams on a background thread. The constructor binds the socket and learns its
 * port before the thread starts, so port() is valid at once; the thread then loops until the
 * destructor sets the stop flag.
 */
#include "support/UdpReplier.h"

namespace {
const DWORD kReceivePollMs = 50;  // how soon the thread sees the stop flag
}  // namespace

UdpReplier::UdpReplier(int receiveCapacity, Answer answer) {
  socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one, which getsockname then reports.
  bind(socket_, reinterpret_cast<sockaddr*>(&at), sizeof at);
  int length = sizeof at;
  getsockname(socket_, reinterpret_cast<sockaddr*>(&at), &length);
  port_ = ntohs(at.sin_port);
  DWORD ms = kReceivePollMs;
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  thread_ = std::thread([this, receiveCapacity, answer] {
    std::vector<char> data(receiveCapacity);
    std::vector<char> reply;
    while (!stop_) {
      sockaddr_in from = {};
      int n = sizeof from;
      int got = recvfrom(socket_, data.data(), receiveCapacity, 0, reinterpret_cast<sockaddr*>(&from), &n);
      // A receive timeout lands here too, which leads back to the stop flag.
      if (got <= 0) continue;
      reply.clear();
      answer(data.data(), got, &reply);
      if (!reply.empty()) sendto(socket_, reply.data(), static_cast<int>(reply.size()), 0, reinterpret_cast<sockaddr*>(&from), n);
    }
  });
}

UdpReplier::~UdpReplier() {
  stop_ = true;
  // The thread uses the socket until it ends, so closing comes after the join.
  thread_.join();
  closesocket(socket_);
}
