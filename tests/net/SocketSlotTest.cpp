// Hosts reach the socket objects by slot number: each of the four socket components made by
// DruBase.dll is called here through its vtable, and the named operation must answer as its own.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <vector>

#include "support/HostLibrary.h"
#include "support/Slots.h"
#include "vorel/ISocketObject.h"

using namespace Vorel;

namespace {

// Receives the events of the sockets under test. Successes are counted and failure codes kept,
// because the slot cases use them to tell an event from a plain return value; data and close
// events do not matter here and are dropped.
struct Recorder : ISocketEvent {
  i32 GetEventVersion() override { return 1; }
  void OnConnectSuccess() override { ++successes; }
  void OnConnectFail(i32 error) override { fails.push_back(error); }
  void OnReceived(const char*, i32) override {}
  void OnClosed(i32) override {}
  int successes = 0;
  std::vector<i32> fails;
};

// Result 0 with the given last error, read right after the call.
bool Refused(i32 result, DWORD code) { return result == 0 && GetLastError() == code; }

// Gives each test its own loaded library and event recorder. A test makes its component with Make,
// runs the slot cases on it and must hand it to Drop before it ends, since TearDown expects that
// the library can be unloaded.
class SocketSlotOrder : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a library.
  void SetUp() override { ASSERT_TRUE(host.Load()); }
  void TearDown() override { EXPECT_EQ(1, host.VorelDllCanUnloadNow()); }
  // ASSERT cannot be used in a function that returns a value, so a null result is only recorded
  // here and the callers assert on it again before using the pointer.
  IComponent* Make(u32 id) {
    IComponent* c = host.CreateComponent(id, 0);
    EXPECT_NE(nullptr, c) << id;
    return c;
  }
  // Releases through slot 2 with argument 0, so even the release goes by number. The pointer must
  // not be used afterwards.
  static void Drop(IComponent* c) { CallSlot<void>(c, 2, 0); }
  // The option setters answer nothing: a call that returns with the stack intact is their answer.
  std::vector<SlotCase> Setters(IComponent* s) {
    // Static because the returned lambdas use its address after Setters has returned; a local
    // would be gone by then.
    static const SocketOptions options = {kOptionByteValid | kOptionValueValid, 20, 100};
    return {
        {13, SLOT_OF(ISocketObject, SetOptionValue), [=](unsigned n) { return CallSlot<void>(s, n, 50u), true; }},
        {14, SLOT_OF(ISocketObject, SetOptionByte), [=](unsigned n) { return CallSlot<void>(s, n, u8(11)), true; }},
        {15, SLOT_OF(ISocketObject, SetOptions), [=](unsigned n) { return CallSlot<void>(s, n, &options), true; }},
        {17, SLOT_OF(ISocketObject, SetKeepSocket), [=](unsigned n) { return CallSlot<void>(s, n), true; }},
    };
  }
  HostLibrary host;
  Recorder events;
};

// Appends b behind a and keeps both orders. The order matters because the cases share one object
// and later ones rely on the state left by earlier ones, such as Send after Create.
std::vector<SlotCase> operator+(std::vector<SlotCase> a, const std::vector<SlotCase>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Fills in only address and port and leaves the other fields zero. It serves to get Create
// accepted; the Connect and ConnectIP cases that follow are expected to be refused.
ProxyInfo LoopbackProxy() {
  ProxyInfo p = {};
  wcscpy(p.ProxyIP, L"127.0.0.1");
  p.ProxyPort = 1;
  return p;
}

// Takes 39 characters, 40 with the terminator. Both proxy sockets are expected to refuse it with
// ERROR_INVALID_PARAMETER.
const wchar_t kLongHost[] = L"a-host-name-of-forty-characters.example";

}  // namespace

TEST_F(SocketSlotOrder, TCPClientAnswersInItsSlots) {
  IComponent* s = Make(53);
  ASSERT_NE(nullptr, s);
  // The cases stay off the network: after Create, each operation is called in a state or with an
  // argument it must refuse, and the error code identifies it. Send without a socket and
  // Disconnect while idle give different codes, for instance.
  ExpectSlots("ITCPSocketObject",
              std::vector<SlotCase>{
                  {16, SLOT_OF(ISocketObject, GetSocket), [=](unsigned n) { return CallSlot<i32>(s, n) == -1; }},
                  {8, SLOT_OF(ISocketObject, Create),
                   [&](unsigned n) { return CallSlot<i32>(s, n, (ProxyInfo*)nullptr, (ISocketEvent*)&events) == 1; }},
                  {12, SLOT_OF(ISocketObject, Send),
                   [=](unsigned n) { return Refused(CallSlot<i32>(s, n, "x", 1), kNetErrNoSocket); }},
                  {10, SLOT_OF(ISocketObject, Connect),
                   [=](unsigned n) {
                     // The typed null and u16(80) give CallSlot the parameter types of the
                     // operation, which a slot number alone cannot supply.
                     return Refused(CallSlot<i32>(s, n, (const wchar_t*)nullptr, u16(80)), ERROR_INVALID_PARAMETER);
                   }},
              } + Setters(s) +
                  std::vector<SlotCase>{
                      {11, SLOT_OF(ISocketObject, Disconnect),
                       [=](unsigned n) { return Refused(CallSlot<i32>(s, n), kNetErrBadState); }},
                      {9, SLOT_OF(ISocketObject, ConnectIP),
                       [=](unsigned n) { return Refused(CallSlot<i32>(s, n, 0u, u16(80)), ERROR_INVALID_PARAMETER); }},
                  });
  Drop(s);
}

TEST_F(SocketSlotOrder, UDPClientAnswersInItsSlots) {
  IComponent* s = Make(54);
  ASSERT_NE(nullptr, s);
  ExpectSlots("IUDPSocketObject",
              std::vector<SlotCase>{
                  {16, SLOT_OF(ISocketObject, GetSocket), [=](unsigned n) { return CallSlot<i32>(s, n) == -1; }},
                  {8, SLOT_OF(ISocketObject, Create),
                   [&](unsigned n) {
                     // Unlike the TCP client, the UDP client has its socket as soon as Create
                     // returns, so slot 16 is asked again inside this case.
                     return CallSlot<i32>(s, n, (ProxyInfo*)nullptr, (ISocketEvent*)&events) == 1 &&
                            CallSlot<i32>(s, 16) != -1;
                   }},
                  {12, SLOT_OF(ISocketObject, Send),
                   [=](unsigned n) { return Refused(CallSlot<i32>(s, n, "x", 1), kNetErrBadState); }},
                  {10, SLOT_OF(ISocketObject, Connect),
                   [&](unsigned n) {
                     // Connecting a UDP socket exchanges no packets, so no peer is needed on port
                     // 8000. The success event must already have arrived when the call returns, as
                     // no messages are pumped in between.
                     return CallSlot<i32>(s, n, L"127.0.0.1", u16(8000)) == 1 && events.successes == 1;
                   }},
                  {11, SLOT_OF(ISocketObject, Disconnect), [=](unsigned n) { return CallSlot<i32>(s, n) == 1; }},
                  {9, SLOT_OF(ISocketObject, ConnectIP),
                   [&](unsigned n) {
                     // The refusal must come through the return value and last error alone,
                     // without an OnConnectFail.
                     return Refused(CallSlot<i32>(s, n, 0u, u16(80)), ERROR_INVALID_PARAMETER) && events.fails.empty();
                   }},
              } + Setters(s));
  Drop(s);
}

TEST_F(SocketSlotOrder, ProxySocketsAnswerInTheirSlots) {
  struct {
    u32 id;
    const char* family;
    bool connectIPSetsError;  // the SOCKS5 socket refuses ConnectIP without a last error of its own
  } proxies[] = {{55, "IHttpProxyObject", true}, {56, "ISock5TCPProxyObject", false}};
  // Both rounds share one recorder, so the check for no failures at the end of a round covers the
  // earlier round too.
  for (auto& p : proxies) {
    IComponent* s = Make(p.id);
    ASSERT_NE(nullptr, s);
    // The lambdas hold this by reference, so it has to outlive the ExpectSlots call.
    ProxyInfo proxy = LoopbackProxy();
    ExpectSlots(
        p.family,
        std::vector<SlotCase>{
            {16, SLOT_OF(ISocketObject, GetSocket), [=](unsigned n) { return CallSlot<i32>(s, n) == -1; }},
            {8, SLOT_OF(ISocketObject, Create),
             [&](unsigned n) {
               // The two refused calls come first, which also shows that a refused Create leaves
               // the object ready for a valid one. A proxy socket needs both the proxy data and a
               // handler, while the TCP client accepts a null for either.
               return Refused(CallSlot<i32>(s, n, (ProxyInfo*)nullptr, (ISocketEvent*)&events), ERROR_INVALID_PARAMETER) &&
                      Refused(CallSlot<i32>(s, n, &proxy, (ISocketEvent*)nullptr), ERROR_INVALID_PARAMETER) &&
                      CallSlot<i32>(s, n, &proxy, (ISocketEvent*)&events) == 1;
             }},
            {10, SLOT_OF(ISocketObject, Connect),
             [=](unsigned n) { return Refused(CallSlot<i32>(s, n, kLongHost, u16(80)), ERROR_INVALID_PARAMETER); }},
            {9, SLOT_OF(ISocketObject, ConnectIP),
             [&](unsigned n) {
               // The result is stored first so that the last error is then read with no other call
               // in between.
               i32 result = CallSlot<i32>(s, n, 0u, u16(80));
               return p.connectIPSetsError ? Refused(result, ERROR_INVALID_PARAMETER) : result == 0;
             }},
            {12, SLOT_OF(ISocketObject, Send),
             [=](unsigned n) { return CallSlot<i32>(s, n, (const char*)nullptr, 0) == 0; }},
            {11, SLOT_OF(ISocketObject, Disconnect), [=](unsigned n) { return CallSlot<i32>(s, n) == 0; }},
            {16, SLOT_OF(ISocketObject, GetSocket), [=](unsigned n) { return CallSlot<i32>(s, n) == -1; }},
        } + Setters(s));
    // The refusals above are reported to the caller directly and must not also raise
    // OnConnectFail.
    EXPECT_TRUE(events.fails.empty()) << p.family;
    Drop(s);
  }
}
