#pragma once
#include <winsock2.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

// A UDP socket on a free port of 127.0.0.1 whose thread hands each datagram to answer(); the
// bytes answer() leaves in reply go back to the sender (none when it leaves the reply empty).
class UdpReplier {
 public:
  using Answer = std::function<void(const char* data, int length, std::vector<char>* reply)>;
  UdpReplier(int receiveCapacity, Answer answer);
  ~UdpReplier();
  unsigned short port() const { return port_; }

 private:
  SOCKET socket_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
