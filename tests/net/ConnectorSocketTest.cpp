// The connector of DruBase.dll with scripted socket objects of this program in place of the
// socket components, for what a real socket will not produce on cue: a close during an attempt,
// a failing Create, and the records handed to the socket.
#include <gtest/gtest.h>

#include <algorithm>

#include "ConnectorTestSupport.h"
#include "vorel/ISocketObject.h"

using namespace conntest;

namespace {

class FakeSocket;
std::vector<FakeSocket*> g_sockets;  // live ones, in creation order
std::vector<u32> g_requested;        // socket component ids the connector asked for
bool g_failCreate = false;
// The library's own factory, to which Create passes the ids it does not replace.
PFN_CreateComponent g_library = nullptr;

// Records what the connector hands over and does no networking. Connect's 1 only says that an
// attempt has begun; the test then supplies the outcome by calling handler itself.
class FakeSocket final : public ISocketObject {
 public:
  explicit FakeSocket(u32 id) : id_(id) { g_sockets.push_back(this); }
  ~FakeSocket() { g_sockets.erase(std::find(g_sockets.begin(), g_sockets.end(), this)); }
  u32 GetComponentID() override { return id_; }
  u32 GetImplFlag() override { return 1; }
  // Deletes at once whatever the argument, and the destructor takes the object off g_sockets. An
  // empty list therefore proves the release, and pointers fetched earlier are dead.
  void Release(i32) override { delete this; }
  i32 IsAutoRelease() override { return 0; }
  void SetAutoRelease(i32) override {}
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}
  i32 Create(ProxyInfo* p, ISocketEvent* h) override {
    proxy = p;
    // Contents are copied during the call, so a test can compare them later without following the
    // connector's pointer.
    if (p != nullptr) proxyCopy = *p;
    handler = h;
    return g_failCreate ? 0 : 1;
  }
  i32 ConnectIP(u32, u16) override { return 1; }
  i32 Connect(const wchar_t* host, u16 port) override {
    targets.push_back(std::wstring(host) + L":" + std::to_wstring(port));
    return 1;
  }
  i32 Disconnect() override {
    ++disconnects;
    return 1;
  }
  i32 Send(const char*, i32) override { return 1; }
  void SetOptionValue(u32 v) override { optionValues.push_back(v); }
  void SetOptionByte(u8 b) override { optionBytes.push_back(b); }
  void SetOptions(const SocketOptions* o) override { options.push_back(*o); }
  i32 GetSocket() override { return 1234; }
  void SetKeepSocket() override { ++keeps; }

  ProxyInfo* proxy = nullptr;
  ProxyInfo proxyCopy = {};
  ISocketEvent* handler = nullptr;
  std::vector<std::wstring> targets;
  std::vector<SocketOptions> options;
  std::vector<u32> optionValues;
  std::vector<u8> optionBytes;
  int disconnects = 0, keeps = 0;

 private:
  u32 id_;
};

// Ids 53 to 56 get a fake and are logged; any other id, the connector's 322 included, goes to the
// library.
IComponent* Create(u32 id, u32 creator) {
  if (id == 53 || id == 54 || id == 55 || id == 56) {
    g_requested.push_back(id);
    return new FakeSocket(id);
  }
  return g_library(id, creator);
}

class ConnectorSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.Load());
    host.Clear();
    // Must be set before Create is installed below, since Create calls through it.
    g_library = host.CreateComponent;
    void (*setForward)(PFN_CreateComponent) = reinterpret_cast<void (*)(PFN_CreateComponent)>(
        reinterpret_cast<void*>(GetProcAddress(host.fact, "DruFactSetForward")));
    ASSERT_NE(nullptr, setForward);
    setForward(&Create);
    g_requested.clear();
    // The globals outlive a test, so a failure switched on by an earlier one has to be undone
    // here.
    g_failCreate = false;
  }
  // Gives null instead of reading past the end, which is why the tests assert on it before use.
  FakeSocket* Socket(size_t i = 0) { return i < g_sockets.size() ? g_sockets[i] : nullptr; }
  HostLibrary host;
  ConnectorSink sink;
};

TEST_F(ConnectorSocket, SocketTypeChoosesTheComponent) {
  // Pairs of socket type and component id. They do not run in parallel: type 2 takes 56 and type 4
  // takes 55.
  const std::vector<std::pair<u32, u32>> table = {{0, 53}, {1, 54}, {2, 56}, {4, 55}};
  for (auto row : table) {
    SCOPED_TRACE(row.first);
    g_requested.clear();
    IConnector* con = NewConnector(host, sink, row.first);
    ServerInfo s = Server(L"10.1.2.3", 4000);
    con->Connect(&s);
    // Comparing the whole list also shows that one Connect asks for exactly one component.
    EXPECT_EQ(std::vector<u32>{row.second}, g_requested);
    ASSERT_NE(nullptr, Socket());
    EXPECT_EQ(std::vector<std::wstring>{L"10.1.2.3:4000"}, Socket()->targets);
    con->Release(0);
    // Also needed by the next row, whose Socket() must find its own fake at index 0.
    EXPECT_TRUE(g_sockets.empty());
  }
}

TEST_F(ConnectorSocket, SocketGetsACopyOfTheProxyTheOptionsAndKeepSocket) {
  ProxyInfo proxy = {};
  proxy.ProxyType = kProxySocks5;
  wcscpy(proxy.ProxyIP, L"127.0.0.1");
  proxy.ProxyPort = 1080;
  wcscpy(proxy.UserName, L"user");
  wcscpy(proxy.Password, L"secret-word");
  proxy.Spc = -7;
  proxy.Spa = 0x12345678;
  IConnector* con = host.Create<IConnector>(322);
  SocketParam param = {kSocketSocks5, &proxy};
  ASSERT_EQ(1, con->SetSocketParam(&param));
  con->AddEventSink(&sink, 0);
  // Set before a socket exists, so the value has to be kept and delivered in the SetOptions record
  // at Connect, marked by kOptionValueValid.
  con->SetOptionValue(300);
  con->SetKeepSocket();
  ServerInfo s = Server(L"10.1.2.3", 4000);
  con->Connect(&s);
  FakeSocket* socket = Socket();
  ASSERT_NE(nullptr, socket);
  EXPECT_NE(&proxy, socket->proxy);  // the connector's own copy
  EXPECT_EQ(0, memcmp(&proxy, &socket->proxyCopy, sizeof proxy));
  ASSERT_EQ(1u, socket->options.size());
  EXPECT_EQ(static_cast<u32>(kOptionValueValid), socket->options[0].Flags);
  EXPECT_EQ(300u, socket->options[0].OptionValue);
  EXPECT_EQ(1, socket->keeps);
  // With the socket already there, the byte is passed on directly through SetOptionByte.
  con->SetOptionByte(4);
  EXPECT_EQ(std::vector<u8>{4}, socket->optionBytes);
  EXPECT_NE(nullptr, socket->handler);
  EXPECT_EQ(1234, con->GetSocket());
  // The password must reach the socket but not the log.
  EXPECT_FALSE(Contains(host.LogText(), L"secret-word"));
  con->Release(0);
}

TEST_F(ConnectorSocket, OptionsWithNeitherValueStillReachTheSocket) {
  IConnector* con = NewConnector(host, sink);
  ServerInfo s = Server(L"10.1.2.3", 4000);
  con->Connect(&s);
  ASSERT_NE(nullptr, Socket());
  ASSERT_EQ(1u, Socket()->options.size());
  EXPECT_EQ(0u, Socket()->options[0].Flags);
  EXPECT_EQ(0, Socket()->keeps);
  con->Release(0);
}

TEST_F(ConnectorSocket, FailingCreateReleasesTheSocketAndFailsAtOnce) {
  g_failCreate = true;
  IConnector* con = NewConnector(host, sink);
  ServerInfo s = Server(L"10.1.2.3", 4000, L"localhost");
  con->Connect(&s);
  // Already there when Connect returns, with no messages pumped: although the server has a name, a
  // failed Create starts no lookup.
  EXPECT_EQ(std::vector<std::string>{Fail(0x2C000001)}, sink.events);
  EXPECT_TRUE(g_sockets.empty());
  con->Release(0);
}

TEST_F(ConnectorSocket, CloseDuringAnAttemptIsAFailedConnectionNotAClose) {
  // Address text that is no dotted address, so the looked-up 127.0.0.1 is a new address.
  IConnector* con = NewConnector(host, sink);
  ServerInfo s = Server(L"localhost", 4000, L"localhost");
  con->Connect(&s);
  ASSERT_NE(nullptr, Socket());
  // The connector releases the fake inside this call, so neither it nor its handler may be used
  // afterwards.
  Socket()->handler->OnClosed(5);  // a proxy that gives up during its handshake
  // No event yet, because the name still offers another address to try.
  EXPECT_TRUE(sink.events.empty());
  EXPECT_TRUE(g_sockets.empty());
  // The lookup answers and a fresh socket object connects to the looked-up address.
  ASSERT_TRUE(PumpUntil([&] { return !g_sockets.empty() || sink.Ended(); }, 10000));
  ASSERT_NE(nullptr, Socket());
  EXPECT_EQ(std::vector<std::wstring>{L"127.0.0.1:4000"}, Socket()->targets);
  Socket()->handler->OnClosed(6);
  // One failure for the whole attempt; the close codes 5 and 6 are not passed on.
  EXPECT_EQ(std::vector<std::string>{Fail(0x2C000001)}, sink.events);
  // Gives a surplus second event time to show up.
  PumpFor(100);
  EXPECT_EQ(1u, sink.events.size());
  con->Release(0);
}

// A server given only as an address has no name to look up: the attempt ends at once with what
// the socket object reported (a proxy's refusal code, say), not with a lookup failure.
TEST_F(ConnectorSocket, AddressOnlyServerEndsWithTheSocketsOwnCode) {
  // A specific code is reported unchanged, so 3 stays 3, while 0 and -1 name no reason and become
  // the general 0x2C000001.
  struct Row {
    const char* name;
    bool close;  // the socket gives up with OnClosed instead of OnConnectFail
    i32 code;
    u32 heard;
  } rows[] = {
      {"proxy status", false, static_cast<i32>(0x2C000010), 0x2C000010},
      {"NTLM step", false, static_cast<i32>(0x2C00000F), 0x2C00000F},
      {"SOCKS5 authentication refused", false, 3, 3},
      {"proxy unreachable", false, 5, 5},
      {"no reason given", false, 0, 0x2C000001},
      {"TCP client's unspecific -1", false, -1, 0x2C000001},
      {"close during the handshake", true, 0, 0x2C000001},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sink.events.clear();
    host.Clear();
    IConnector* con = NewConnector(host, sink, kSocketHttpProxy);
    ServerInfo s = Server(L"10.1.2.3", 4000);
    con->Connect(&s);
    ASSERT_NE(nullptr, Socket());
    if (row.close) {
      Socket()->handler->OnClosed(row.code);
    } else {
      Socket()->handler->OnConnectFail(row.code);
    }
    EXPECT_EQ(std::vector<std::string>{Fail(row.heard)}, sink.events);
    // The log is the evidence that no lookup was begun.
    EXPECT_FALSE(Contains(host.LogText(), L"Start Parse DNS"));
    con->Release(0);
  }
}

TEST_F(ConnectorSocket, FailedAttemptKeepsTheSocketForTheNextConnect) {
  IConnector* con = NewConnector(host, sink);
  ServerInfo s = Server(L"10.1.2.3", 4000);
  con->Connect(&s);
  ASSERT_NE(nullptr, Socket());
  FakeSocket* first = Socket();
  // Unlike OnClosed during an attempt, this leaves the socket object alive, so first stays valid
  // for the second Connect.
  first->handler->OnConnectFail(-1);
  EXPECT_EQ(std::vector<std::string>{Fail(0x2C000001)}, sink.events) << "no lookup follows";
  con->Connect(&s);
  ASSERT_EQ(1u, g_sockets.size());
  EXPECT_EQ(first, Socket());
  // Both attempts were made on the same object, one target each.
  EXPECT_EQ(2u, first->targets.size());
  first->handler->OnConnectSuccess();
  EXPECT_EQ(2u, sink.events.size());
  EXPECT_EQ("success", sink.events.back());
  con->Disconnect();
  EXPECT_TRUE(g_sockets.empty());  // disconnected and released, without an event
  // Still the failure and the success only; a Disconnect asked for by the caller is not reported
  // as a close.
  EXPECT_EQ(2u, sink.events.size());
  con->Release(0);
}

TEST_F(ConnectorSocket, LateLookupAnswerDoesNotSteerTheNextAttempt) {
  IConnector* con = NewConnector(host, sink);
  ServerInfo s = Server(L"10.1.2.3", 4000, L"localhost");
  con->Connect(&s);
  ASSERT_NE(nullptr, Socket());
  Socket()->handler->OnConnectFail(-1);  // the lookup of "localhost" starts
  // Abandons the attempt while its lookup is still running; the next Connect gets a socket object
  // of its own.
  con->Disconnect();
  con->Connect(&s);
  ASSERT_EQ(1u, g_sockets.size());
  PumpFor(500);  // the first lookup's answer arrives meanwhile
  EXPECT_EQ(std::vector<std::wstring>{L"10.1.2.3:4000"}, Socket()->targets);
  EXPECT_TRUE(sink.events.empty());
  Socket()->handler->OnConnectSuccess();
  EXPECT_EQ(std::vector<std::string>{"success"}, sink.events);
  con->Release(0);
}

TEST_F(ConnectorSocket, ProxyRecordFollowsTheLatestSocketParam) {
  ProxyInfo proxy = {};
  wcscpy(proxy.ProxyIP, L"127.0.0.1");
  IConnector* con = host.Create<IConnector>(322);
  SocketParam withProxy = {kSocketHttpProxy, &proxy};
  SocketParam without = {kSocketTCP, nullptr};
  ASSERT_EQ(1, con->SetSocketParam(&withProxy));
  // Set twice so that a stored proxy copy is replaced by another before the last call drops it.
  ASSERT_EQ(1, con->SetSocketParam(&withProxy));
  ASSERT_EQ(1, con->SetSocketParam(&without));
  ServerInfo s = Server(L"10.1.2.3", 4000);
  con->Connect(&s);
  ASSERT_NE(nullptr, Socket());
  // The last param alone counts: no proxy record is left over, and the component is the plain TCP
  // one, 53.
  EXPECT_EQ(nullptr, Socket()->proxy);
  EXPECT_EQ(53u, Socket()->GetComponentID());
  con->Release(0);
  EXPECT_EQ(1, host.VorelDllCanUnloadNow());
}

}  // namespace
