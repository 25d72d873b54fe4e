// The TCP client (component 53) through DruBase.dll, against peers on loopback.
#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "net/HostLookUp.h"
#include "net/TCPSocketThread.h"
#include "vorel/Exports.h"

using namespace nettest;

namespace {
// In little-endian memory the bytes are 7F 00 00 01. In decimal it is 16777343, the form the
// lookup's log line shows.
const u32 kLoopback = 0x0100007F;  // 127.0.0.1 in network byte order

// Connects a new client to 127.0.0.1:port and waits for the outcome.
ITCPSocketObject* Connected(NetHost& net, RecordingSink& sink, u16 port) {
  // Returns the client even if the connection failed. The failure is recorded here, so the
  // caller's null check covers creation only.
  ITCPSocketObject* client = net.NewClient(&sink);
  if (client == nullptr) return nullptr;
  // A result of 1 means only that the attempt has started; its outcome reaches the sink later.
  EXPECT_EQ(1, client->Connect(L"127.0.0.1", port));
  EXPECT_TRUE(WaitConnected(sink)) << "fails=" << sink.fails;
  return client;
}

// A connection's idle wake-up moved far out, on this program's own components where the hook
// reaches: a stop that only the wake-up noticed would take most of kFarIdleMs, while one that
// wakes the thread ends within kPromptMs however loaded the machine is.
struct FarIdleWake {
  // The limit is 30 s against a wake-up after 120 s, which leaves a wide gap between a woken
  // thread and one that slept on.
  enum : DWORD { kFarIdleMs = 120000, kPromptMs = kFarIdleMs / 4 };
  FarIdleWake() {
    ForwardFactoryToThisProgram();
    SetSocketIdleWaitForTest(kFarIdleMs);
  }
  // Runs on an early return from a failed ASSERT as well, so later tests do not inherit the
  // two-minute wait.
  ~FarIdleWake() { SetSocketIdleWaitForTest(0); }
  ITCPSocketObject* NewClient(RecordingSink* sink) {
    // The global function makes the component in this program; the host's CreateComponent would
    // use the DLL, where the idle setting does not apply.
    auto* client = static_cast<ITCPSocketObject*>(::CreateComponent(53, 0));
    EXPECT_NE(nullptr, client);
    if (client != nullptr) EXPECT_EQ(1, client->Create(nullptr, sink));
    return client;
  }
};
}  // namespace

TEST(TCPClient, OperationsOutOfOrderSetTheirCodes) {
  NetHost net;
  ASSERT_TRUE(net.loaded);
  RecordingSink first, second;
  ITCPSocketObject* client = net.host.Create<ITCPSocketObject>(53);
  ASSERT_NE(nullptr, client);
  // The rows run in order on one client: the first needs it before Create, the others after. A
  // code of 0 marks the row that must succeed.
  struct Case {
    const char* what;
    std::function<i32()> call;
    DWORD code;
  } cases[] = {
      {"Connect before Create", [&] { return client->Connect(L"127.0.0.1", 80); }, 0x2C000009},
      {"Create", [&] { return client->Create(nullptr, &first); }, 0},
      {"Create again", [&] { return client->Create(nullptr, &second); }, 0x2C000008},
      {"Connect null host", [&] { return client->Connect(nullptr, 80); }, ERROR_INVALID_PARAMETER},
      {"Connect empty host", [&] { return client->Connect(L"", 80); }, ERROR_INVALID_PARAMETER},
      {"Send before connect", [&] { return client->Send("x", 1); }, 0x2C00000B},
      {"Disconnect while idle", [&] { return client->Disconnect(); }, 0x2C000009},
      {"ConnectIP to address 0", [&] { return client->ConnectIP(0, 80); }, ERROR_INVALID_PARAMETER},
  };
  for (auto& c : cases) {
    // Clears what an earlier call left behind, so the code read below belongs to this call.
    SetLastError(0);
    i32 result = c.call();
    if (c.code == 0) {
      EXPECT_EQ(1, result) << c.what;
    } else {
      EXPECT_EQ(0, result) << c.what;
      EXPECT_EQ(c.code, GetLastError()) << c.what;
    }
  }
  EXPECT_EQ(-1, client->GetSocket());
  client->Release(0);
  // Refused calls raise no events, and neither the accepted handler nor the one from the second
  // Create may have been called.
  EXPECT_EQ(0, first.calls + second.calls);
  EXPECT_EQ(1, net.host.VorelDllCanUnloadNow());
}

TEST(TCPClient, EchoRoundTripOnTheOwnerThread) {
  NetHost net;
  Peer peer;
  ASSERT_TRUE(StartTcpPeer(peer, "echo"));
  RecordingSink sink;
  ITCPSocketObject* client = Connected(net, sink, peer.port());
  ASSERT_NE(nullptr, client);
  EXPECT_NE(-1, client->GetSocket());
  std::string message = "hello over loopback";
  EXPECT_EQ(1, client->Send(message.data(), static_cast<i32>(message.size())));
  // The bytes may come back in several pieces, so the wait is for the total length and not for one
  // event.
  ASSERT_TRUE(WaitBytes(sink, message.size()));
  EXPECT_EQ(message, sink.data);
  EXPECT_FALSE(sink.offThread);
  EXPECT_EQ(1, client->Disconnect());
  // Keeps delivering messages for a while so that a late OnClosed would be counted.
  PumpFor(200);
  EXPECT_EQ(0, sink.closes) << "no OnClosed after the owner's own Disconnect";
  client->Release(0);
  EXPECT_EQ(1, net.host.VorelDllCanUnloadNow());
  EXPECT_NE(std::wstring::npos, net.host.LogText().find(L"CTCPClient::OnConnect, Connect 127.0.0.1 Success"));
}

TEST(TCPClient, RefusedPortFailsAndTheClientMayTryAgain) {
  NetHost net;
  Peer peer;
  ASSERT_TRUE(StartTcpPeer(peer, "echo"));
  RecordingSink sink;
  ITCPSocketObject* client = net.NewClient(&sink);
  ASSERT_NE(nullptr, client);
  for (u16 port : {RefusedPort(), u16(0), u16(65535)}) {
    // The sink's count grows over the three attempts on the same client, so each round waits for
    // one more failure than before.
    int fails = sink.fails;
    // The call is accepted even for port 0; the failure arrives as an event with code -1.
    EXPECT_EQ(1, client->ConnectIP(kLoopback, port));
    ASSERT_TRUE(PumpUntil([&] { return sink.fails > fails; }, 10000)) << port;
    EXPECT_EQ(-1, sink.failCode);
  }
  // Has to be checked before the good connection below raises the count.
  EXPECT_EQ(0, sink.connects);
  EXPECT_NE(std::wstring::npos, net.host.LogText().find(L"CTCPSocketThread::ConnAndRecvThread, Connect 127.0.0.1:"));
  EXPECT_EQ(1, client->Connect(L"127.0.0.1", peer.port())) << "a failed attempt leaves the client idle";
  ASSERT_TRUE(WaitConnected(sink));
  EXPECT_EQ(1, client->Send("again", 5));
  ASSERT_TRUE(WaitBytes(sink, 5));
  EXPECT_EQ("again", sink.data);
  client->Release(0);
}

TEST(TCPClient, PeerThatEndsMidStreamDeliversEveryByteThenOneClose) {
  NetHost net;
  Peer peer;
  // That is 3,145,745 bytes. The extra 17 leave a short last piece when reading in buffers of a
  // power of two.
  const size_t n = 3 * 1024 * 1024 + 17;
  ASSERT_TRUE(StartTcpPeer(peer, "send", n));
  RecordingSink sink;
  ITCPSocketObject* client = Connected(net, sink, peer.port());
  ASSERT_NE(nullptr, client);
  ASSERT_TRUE(WaitClosed(sink));
  // Goes on pumping after the first close so that a second one, or data arriving behind it, would
  // show.
  PumpFor(100);
  EXPECT_EQ(n, sink.data.size());
  // Compared as a bool so that a mismatch does not print two strings of 3 MB.
  EXPECT_TRUE(sink.data == Pattern(n)) << "bytes out of order or changed";
  EXPECT_EQ(1, sink.closes);
  EXPECT_EQ(0, sink.closeCode);
  EXPECT_EQ("close", sink.order.back());
  EXPECT_EQ(-1, client->GetSocket());
  SetLastError(0);
  EXPECT_EQ(0, client->Connect(L"127.0.0.1", peer.port())) << "a closed client takes no second connection";
  EXPECT_EQ(0x2C000009u, GetLastError());
  client->Release(0);
  EXPECT_EQ(1, net.host.VorelDllCanUnloadNow());
}

TEST(TCPClient, DisconnectClosesTheSocketWithoutOnClosed) {
  NetHost net;
  Peer peer;
  ASSERT_TRUE(StartTcpPeer(peer, "silent"));
  RecordingSink sink;
  // Declared before the client is made, because the client has to come from this program for the
  // long idle wait to apply.
  FarIdleWake own;
  ITCPSocketObject* client = own.NewClient(&sink);
  ASSERT_NE(nullptr, client);
  EXPECT_EQ(1, client->Connect(L"127.0.0.1", peer.port()));
  ASSERT_TRUE(WaitConnected(sink)) << "fails=" << sink.fails;
  EXPECT_EQ(1, client->Send("12345", 5));
  // The peer's file holds the bytes received and whether the end was seen. Waiting for "5 0" makes
  // sure the data has gone through and the connection is idle before the stop is timed.
  ASSERT_TRUE(PumpUntil([&] { return peer.ReadFile("conn-0.txt") == "5 0\n"; }, 5000)) << peer.ReadFile("conn-0.txt");
  // The idle connection's thread is woken for the stop, not left to notice it at its next wake-up.
  DWORD start = GetTickCount();
  EXPECT_EQ(1, client->Disconnect());
  // Unsigned subtraction gives the right span even if the tick count wraps around in between.
  EXPECT_LT(GetTickCount() - start, static_cast<DWORD>(FarIdleWake::kPromptMs));
  ASSERT_TRUE(PumpUntil([&] { return peer.ReadFile("conn-0.txt") == "5 1\n"; }, 5000)) << "the peer sees the end";
  PumpFor(100);
  EXPECT_EQ(0, sink.closes);
  SetLastError(0);
  EXPECT_EQ(0, client->Send("x", 1));
  EXPECT_EQ(0x2C00000Bu, GetLastError());
  client->Release(0);
}

TEST(TCPClient, ConnectIPOnALiveConnectionReplacesIt) {
  NetHost net;
  Peer first, second;
  ASSERT_TRUE(StartTcpPeer(first, "silent"));
  ASSERT_TRUE(StartTcpPeer(second, "echo"));
  RecordingSink sink;
  ITCPSocketObject* client = net.NewClient(&sink);
  ASSERT_NE(nullptr, client);
  ASSERT_EQ(1, client->ConnectIP(kLoopback, first.port()));
  ASSERT_TRUE(WaitConnected(sink));
  ASSERT_EQ(1, client->ConnectIP(kLoopback, second.port()));
  ASSERT_TRUE(WaitConnected(sink));
  // "0 1" means that the first peer got no data and saw its connection end, so replacing a
  // connection closes the old socket.
  EXPECT_TRUE(PumpUntil([&] { return first.ReadFile("conn-0.txt") == "0 1\n"; }, 5000)) << "the first one ends";
  EXPECT_EQ(1, client->Send("two", 3));
  ASSERT_TRUE(WaitBytes(sink, 3));
  PumpFor(100);
  // The first peer is silent, so the echo also proves that Send used the second connection.
  EXPECT_EQ("two", sink.data);
  EXPECT_EQ(0, sink.closes) << "the end of the first connection is not the second's";
  client->Release(0);
}

TEST(TCPClient, KeptSocketStaysOpenAfterTheConnectionEnds) {
  NetHost net;
  Peer peer;
  ASSERT_TRUE(StartTcpPeer(peer, "silent"));
  RecordingSink sink;
  ITCPSocketObject* client = net.NewClient(&sink);
  ASSERT_NE(nullptr, client);
  client->SetKeepSocket();
  ASSERT_EQ(1, client->ConnectIP(kLoopback, peer.port()));
  ASSERT_TRUE(WaitConnected(sink));
  // The handle must be fetched while connected, since GetSocket answers -1 after Disconnect.
  SOCKET kept = static_cast<SOCKET>(client->GetSocket());
  ASSERT_NE(INVALID_SOCKET, kept);
  EXPECT_EQ(1, client->Disconnect());
  EXPECT_EQ(-1, client->GetSocket());
  EXPECT_EQ(3, send(kept, "abc", 3, 0)) << "the socket is still open";
  ASSERT_TRUE(PumpUntil([&] { return peer.ReadFile("conn-0.txt") == "3 0\n"; }, 5000)) << peer.ReadFile("conn-0.txt");
  client->Release(0);
  // With SetKeepSocket the open socket is left to the caller, who has to close it; the peer is
  // expected to see the end after this call.
  closesocket(kept);
  EXPECT_TRUE(PumpUntil([&] { return peer.ReadFile("conn-0.txt") == "3 1\n"; }, 5000));
}

TEST(TCPClient, NullHandlerIsAcceptedAndEventsAreDropped) {
  NetHost net;
  Peer peer;
  ASSERT_TRUE(StartTcpPeer(peer, "send", 50000));
  ITCPSocketObject* client = net.host.Create<ITCPSocketObject>(53);
  ASSERT_NE(nullptr, client);
  EXPECT_EQ(1, client->Create(nullptr, nullptr));
  EXPECT_EQ(1, client->ConnectIP(kLoopback, peer.port()));
  // With no sink to watch, the client's log line about the close is the sign that the transfer is
  // over.
  PumpUntil([&] { return net.host.LogText().find(L"CTCPClient::OnClose") != std::wstring::npos; }, 5000);
  EXPECT_NE(std::wstring::npos, net.host.LogText().find(L"CTCPClient::Create, create with null eventhandler"));
  client->Release(0);
}

TEST(TCPClient, ReleaseWhileDataFlowsStopsTheThreadAndDeliversNothingMore) {
  NetHost net;
  Peer peer;
  // Far more data than the 100,000 bytes waited for, so the transfer is still running when the
  // client is released.
  ASSERT_TRUE(StartTcpPeer(peer, "send-keep", 64 * 1024 * 1024));
  RecordingSink sink;
  ITCPSocketObject* client = Connected(net, sink, peer.port());
  ASSERT_NE(nullptr, client);
  ASSERT_TRUE(WaitBytes(sink, 100000));
  // No messages are pumped between this count and Release, so any increase later would be an event
  // delivered after the release.
  int calls = sink.calls;
  DWORD start = GetTickCount();
  client->Release(0);
  // Release has to return within 3 s although data is still arriving.
  EXPECT_LT(GetTickCount() - start, 3000u);
  PumpFor(300);
  EXPECT_EQ(calls, sink.calls);
  EXPECT_EQ(0, sink.closes);
  EXPECT_NE(std::wstring::npos, net.host.LogText().find(L"CTCPClient::CleanUp, connection is alive when clan up!"));
  EXPECT_EQ(1, net.host.VorelDllCanUnloadNow());
}

TEST(TCPClient, PendingConnectEndsAtOnceOnDisconnectOrRelease) {
  NetHost net;
  Peer peer;
  ASSERT_TRUE(StartTcpPeer(peer, "backlog"));
  FarIdleWake own;
  // Each round uses a new client and sink: the first ends the pending attempt with Disconnect, the
  // second with Release.
  for (bool release : {false, true}) {
    RecordingSink sink;
    ITCPSocketObject* client = own.NewClient(&sink);
    ASSERT_NE(nullptr, client);
    ASSERT_EQ(1, client->ConnectIP(kLoopback, peer.port()));
    EXPECT_FALSE(PumpUntil([&] { return sink.calls > 0; }, 500)) << "the connect should still be pending";
    DWORD start = GetTickCount();
    if (release) {
      client->Release(0);
    } else {
      EXPECT_EQ(1, client->Disconnect());
    }
    EXPECT_LT(GetTickCount() - start, static_cast<DWORD>(FarIdleWake::kPromptMs)) << release;
    PumpFor(200);
    // A cancelled attempt reports neither success nor failure.
    EXPECT_EQ(0, sink.calls) << release;
    // After Disconnect the client still has to be released; in the other round it is already gone.
    if (!release) client->Release(0);
  }
  // Asks this program and not net.host, because that is where these clients were made.
  EXPECT_EQ(1, VorelDllCanUnloadNow());
}

TEST(TCPClient, HandlerMayReleaseTheClientInsideACallback) {
  NetHost net;
  Peer peer;
  ASSERT_TRUE(StartTcpPeer(peer, "send", 2 * 1024 * 1024));
  RecordingSink sink;
  ITCPSocketObject* client = Connected(net, sink, peer.port());
  ASSERT_NE(nullptr, client);
  // Set only once the connection is up, so the release happens in a callback after the first data
  // has come in. Setting the captured pointer to null keeps later callbacks from releasing twice
  // and ends the wait below.
  sink.afterCallback = [&](RecordingSink& s) {
    if (client != nullptr && !s.chunks.empty()) {
      client->Release(0);
      client = nullptr;
    }
  };
  ASSERT_TRUE(PumpUntil([&] { return client == nullptr; }, 10000));
  int calls = sink.calls;
  PumpFor(300);
  // Most of the 2 MB may still be on its way at this point; none of it may reach the handler of a
  // released client.
  EXPECT_EQ(calls, sink.calls);
  EXPECT_EQ(1, net.host.VorelDllCanUnloadNow());
}

TEST(TCPClient, HostNamesGoThroughTheHostLookup) {
  NetHost net;
  Peer peer;
  ASSERT_TRUE(StartTcpPeer(peer, "echo"));
  RecordingSink dotted, named, unknown;
  ITCPSocketObject* a = net.NewClient(&dotted);
  net.host.Clear();
  ASSERT_TRUE(a->Connect(L"127.0.0.1", peer.port()));
  ASSERT_TRUE(WaitConnected(dotted));
  EXPECT_EQ(std::wstring::npos, net.host.CallLog().find(L"CreateComponent 66")) << "a dotted address needs no lookup";

  ITCPSocketObject* b = net.NewClient(&named);
  ASSERT_TRUE(b->Connect(L"localhost", peer.port()));
  // Connect with a name returns before the lookup has an outcome, so no event may have arrived
  // inside the call.
  EXPECT_EQ(0, named.calls);
  ASSERT_TRUE(WaitConnected(named));
  EXPECT_NE(std::wstring::npos, net.host.CallLog().find(L"CreateComponent 66"));
  EXPECT_NE(std::wstring::npos, net.host.LogText().find(L"CTCPClient::OnHostLookupSuccess ulIP=16777343"));

  ITCPSocketObject* c = net.NewClient(&unknown);
  // A DNS label may have at most 63 characters, so this one of 64 cannot resolve whatever network
  // the machine is on.
  std::wstring name = std::wstring(64, L'a') + L".test";
  ASSERT_TRUE(c->Connect(name.c_str(), peer.port()));
  ASSERT_TRUE(PumpUntil([&] { return unknown.fails > 0; }, 5000));
  EXPECT_NE(0, unknown.failCode);
  // A failed connection reports -1, so another value shows that the failure came from the lookup
  // stage.
  EXPECT_NE(-1, unknown.failCode) << "the lookup's own code";
  EXPECT_EQ(1, c->Connect(L"127.0.0.1", peer.port())) << "a failed lookup leaves the client idle";
  ASSERT_TRUE(WaitConnected(unknown));
  for (ITCPSocketObject* x : {a, b, c}) x->Release(0);
  EXPECT_EQ(1, net.host.VorelDllCanUnloadNow());
}

TEST(TCPClient, NoHostLookupComponentFailsTheConnect) {
  NetHost net;
  RecordingSink sink;
  ITCPSocketObject* client = net.NewClient(&sink);
  // With component 66 refused there is no lookup to wait for, so Connect itself must return 0 with
  // the code as last error and not promise an event.
  net.host.Control(L"refuse 66");
  SetLastError(0);
  EXPECT_EQ(0, client->Connect(L"localhost", 80));
  EXPECT_EQ(0x2C000012u, GetLastError());
  net.host.Control(L"reset");
  client->Release(0);
}

// A lookup that resolves to no address at all ends the attempt with a failure.
namespace {
// Answers every name with a well-formed IPv4 entry whose address list holds only the terminating
// null: the lookup succeeds but yields nothing to connect to. The entry is static because the
// caller reads it after the return.
hostent* WSAAPI EmptyResolver(const char*) {
  static char* none[] = {nullptr};
  static hostent entry = {};
  entry.h_addrtype = AF_INET;
  entry.h_length = 4;
  entry.h_addr_list = none;
  return &entry;
}
}  // namespace

TEST(TCPClient, LookupWithoutAddressesFailsTheAttempt) {
  ForwardFactoryToThisProgram();
  WSADATA data;
  // The test holds its own Winsock reference, given back by WSACleanup at the end.
  WSAStartup(MAKEWORD(2, 2), &data);
  SetHostResolverForTest(&EmptyResolver);
  RecordingSink sink;
  auto* client = static_cast<ITCPSocketObject*>(::CreateComponent(53, 0));
  ASSERT_NE(nullptr, client);
  ASSERT_EQ(1, client->Create(nullptr, &sink));
  // The call succeeds because the lookup is still to run; the lack of addresses is then reported
  // once, as an event with code 0x2C000012.
  ASSERT_EQ(1, client->Connect(L"nowhere.example", 80));
  ASSERT_TRUE(PumpUntil([&] { return sink.calls > 0; }, 3000));
  EXPECT_EQ(1, sink.fails);
  EXPECT_EQ(0x2C000012, sink.failCode);
  client->Release(0);
  // Reset only after the client is released; a hook left in place would feed the empty answer to
  // later lookups.
  SetHostResolverForTest(nullptr);
  WSACleanup();
}

// An attempt whose thread cannot start is a failure, never a silent wait.
TEST(TCPClient, ThreadThatCannotStartFailsTheAttempt) {
  ForwardFactoryToThisProgram();
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  RecordingSink sink;
  auto* client = static_cast<ITCPSocketObject*>(::CreateComponent(53, 0));
  ASSERT_NE(nullptr, client);
  ASSERT_EQ(1, client->Create(nullptr, &sink));
  SetSocketThreadStartFailsForTest(true);
  SetLastError(0);
  // With an address given, the thread is started within the call, so the failure comes back as
  // result 0 and a last error.
  EXPECT_EQ(0, client->ConnectIP(kLoopback, 80));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
  client->Disconnect();
  client->Release(0);

  client = static_cast<ITCPSocketObject*>(::CreateComponent(53, 0));
  ASSERT_EQ(1, client->Create(nullptr, &sink));
  // With a name, the lookup comes first and Connect has already returned 1 when the thread fails
  // to start, so the failure has to arrive as an event.
  ASSERT_EQ(1, client->Connect(L"localhost", 80));
  ASSERT_TRUE(PumpUntil([&] { return sink.calls > 0; }, 5000));
  // Both clients share the sink, so a count of exactly one also shows that the first attempt
  // raised no failure event besides its return value.
  EXPECT_EQ(1, sink.fails);
  EXPECT_EQ(-1, sink.failCode);
  // Must be switched off before the retry, which needs a working thread.
  SetSocketThreadStartFailsForTest(false);
  Peer peer;
  ASSERT_TRUE(StartTcpPeer(peer, "echo"));
  EXPECT_EQ(1, client->Connect(L"127.0.0.1", peer.port())) << "the client is idle again";
  EXPECT_TRUE(WaitConnected(sink));
  client->Release(0);
  WSACleanup();
}
