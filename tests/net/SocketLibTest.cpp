// Winsock start-up reference and the rate arithmetic of the connection thread.
#include <gtest/gtest.h>

#include <string.h>

#include "NetTestSupport.h"
#include "net/HostLookUp.h"
#include "net/TCPClient.h"
#include "net/TCPSocketThread.h"
#include "support/Scenario.h"
#include "support/Slots.h"

using namespace nettest;

// Each row expects bytes * 1000 / (limit * 1024) milliseconds minus the elapsed milliseconds,
// never below zero: 1,024,000 bytes at limit 100 are due at 10,000 ms, so 4,000 ms elapsed leaves
// 6,000. A limit of 0 has to be handled before the division. The last row needs a product wider
// than 32 bits, though its result still fits in a u32.
TEST(RateDelay, KeepsTheAverageAtTheLimit) {
  struct Case {
    u32 bytes, elapsed, limit, delay;
  } cases[] = {
      {1024000, 0, 100, 10000},    // 1,024,000 bytes at 100 KB/s are due at 10 s
      {1024000, 10000, 100, 0},    // on time
      {1024000, 12000, 100, 0},    // late: no catching up by waiting
      {1024000, 4000, 100, 6000},  //
      {5000, 0, 0, 0},             // no limit
      {1023, 0, 1, 999},           // truncated, not rounded
      {0xFFFFFFFFu, 0, 1, 4194303999u},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.delay, ComputeRateDelay(c.bytes, c.elapsed, c.limit)) << c.bytes << " " << c.elapsed << " " << c.limit;
  }
}

// Winsock in this fresh process is started by the first socket object and cleaned up after the last.
TEST_SCENARIO(winsock_follows_socket_objects) {
  HostLibrary host;
  // Each failing step returns its own code, 10 to 16, so the child's exit code tells where the
  // sequence broke.
  if (!host.Load()) return 10;
  // Tells three states apart: 1 when a socket can be opened, 0 when Winsock is not started, -1 for
  // another failure, which matches neither expectation below.
  auto winsockUp = [] {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return WSAGetLastError() == WSANOTINITIALISED ? 0 : -1;
    closesocket(s);
    return 1;
  };
  // Loading the library alone must leave Winsock down; otherwise the later checks could not credit
  // the start to the components.
  if (winsockUp() != 0) return 11;
  IComponent* a = host.CreateComponent(53, 0);
  IComponent* b = host.CreateComponent(53, 0);
  IComponent* c = host.CreateComponent(66, 0);
  if (!a || !b || !c || winsockUp() != 1) return 12;
  // Components of both kinds count as users: with one 53 and the 66 gone, the remaining 53 still
  // has to keep Winsock up.
  a->Release(0);
  c->Release(0);
  if (winsockUp() != 1) return 13;
  b->Release(0);
  if (winsockUp() != 0) return 14;
  // A second round shows that Winsock can be started again after the count has dropped to zero.
  IComponent* again = host.CreateComponent(53, 0);
  if (winsockUp() != 1) return 15;
  again->Release(0);
  return winsockUp() == 0 ? 0 : 16;
}

TEST(SocketLib, WinsockStartsWithTheFirstUserAndEndsAfterTheLast) {
  // Winsock start-up is counted per process, so a separate process keeps other tests' use of it
  // out of the result.
  ChildRun run = RunScenarioAsDebugger("winsock_follows_socket_objects");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(0u, run.exitCode);
}

// Hosts and other libraries call these operations by slot number.
TEST(SocketInterfaces, OperationsStandInTheirSlots) {
  // The interface's operations end at slot 17 and the client class's own virtuals follow at 18 and
  // 19, so a virtual inserted into ISocketObject would move those as well.
  struct Case {
    const char* name;
    unsigned slot, expected;
  } cases[] = {
      {"Create", SlotOf(&ISocketObject::Create), 8},
      {"ConnectIP", SlotOf(&ISocketObject::ConnectIP), 9},
      {"Connect", SlotOf(&ISocketObject::Connect), 10},
      {"Disconnect", SlotOf(&ISocketObject::Disconnect), 11},
      {"Send", SlotOf(&ISocketObject::Send), 12},
      {"SetOptionValue", SlotOf(&ISocketObject::SetOptionValue), 13},
      {"SetOptionByte", SlotOf(&ISocketObject::SetOptionByte), 14},
      {"SetOptions", SlotOf(&ISocketObject::SetOptions), 15},
      {"GetSocket", SlotOf(&ISocketObject::GetSocket), 16},
      {"SetKeepSocket", SlotOf(&ISocketObject::SetKeepSocket), 17},
      {"CTCPClient::ComponentFinalize", SlotOf(&CTCPClient::ComponentFinalize), 18},
      {"CTCPClient::GetRegistryPath", SlotOf(&CTCPClient::GetRegistryPath), 19},
      {"OnConnectSuccess", SlotOf(&ISocketEvent::OnConnectSuccess), 1},
      {"OnConnectFail", SlotOf(&ISocketEvent::OnConnectFail), 2},
      {"OnReceived", SlotOf(&ISocketEvent::OnReceived), 3},
      {"OnClosed", SlotOf(&ISocketEvent::OnClosed), 4},
      {"Lookup", SlotOf(&IHostLookUp::Lookup), 8},
      {"CHostLookUp::ComponentFinalize", SlotOf(&CHostLookUp::ComponentFinalize), 9},
      {"CHostLookUp::GetRegistryPath", SlotOf(&CHostLookUp::GetRegistryPath), 10},
      {"OnHostLookupSuccess", SlotOf(&IHostLookUpEvent::OnHostLookupSuccess), 1},
      {"OnHostLookupFail", SlotOf(&IHostLookUpEvent::OnHostLookupFail), 2},
  };
  // EXPECT keeps the loop going, so one run names every operation that has moved.
  for (auto& c : cases) EXPECT_EQ(c.expected, c.slot) << c.name;
}
