// The connect time-out, shortened through its test hook, on this program's own library objects
// against a loopback listener whose accept queue is full: connections to it neither succeed nor
// fail, as with an address that does not answer.
#include <gtest/gtest.h>

#include "ConnectorServer.h"
#include "ConnectorTestSupport.h"
#include "net/Connector.h"
#include "vorel/Exports.h"

using namespace conntest;

namespace {

// Creates connectors from the objects linked into this program, because the time-out hook has to
// change the same copy of the code that runs the attempt. The stalled server is a member and so is
// ready before SetUp checks it. TearDown passes 0 so that no shortened time-out is left for later
// tests.
class ConnectorTimeout : public ::testing::Test {
 protected:
  void SetUp() override {
    ForwardFactoryToThisProgram();
    host.fact = LoadLibraryW(L"DruFact.dll");
    host.Clear();
    ASSERT_TRUE(stalled.ok()) << "the listener's accept queue could not be filled";
  }
  void TearDown() override { SetConnectTimeoutForTest(0); }
  IConnector* Make(u32 timeoutMs) {
    // Set before the connector exists, so that its first attempt already runs with the short
    // time-out.
    SetConnectTimeoutForTest(timeoutMs);
    IConnector* c = static_cast<IConnector*>(::CreateComponent(322, 0));
    EXPECT_NE(nullptr, c);
    SocketParam param = {0, nullptr};
    c->SetSocketParam(&param);
    c->AddEventSink(&sink, 0);
    return c;
  }
  std::wstring Log() const { return host.LogText(); }
  HostLibrary host;
  StalledServer stalled;
  ConnectorSink sink;
};

TEST_F(ConnectorTimeout, AddressThatNeverAnswersFallsBackToTheLookupWhichHasATimeOutToo) {
  IConnector* con = Make(500);
  ServerInfo s = Server(L"localhost", stalled.port(), L"localhost");
  DWORD start = GetTickCount();
  con->Connect(&s);
  ASSERT_TRUE(PumpUntil([&] { return sink.Ended(); }, 10000));
  DWORD spent = GetTickCount() - start;
  EXPECT_EQ(std::vector<std::string>{Fail(0x2C000001)}, sink.events);
  // Two periods of 500 ms make 1000; the margin of 100 allows for the coarse steps of the tick
  // count.
  EXPECT_GE(spent, 900u);  // two time-outs: the address, then the looked-up address
  std::wstring log = Log();
  EXPECT_TRUE(Contains(log, L"Connect ip Timeout"));
  EXPECT_TRUE(Contains(log, L"Start Parse DNS, HostName(localhost)"));
  EXPECT_TRUE(Contains(log, L"Connect to Server(127.0.0.1 : " + std::to_wstring(stalled.port()) + L")"));
  EXPECT_TRUE(Contains(log, L"Connect Timeout"));
  // The abandoned connection must not report success once the server answers.
  stalled.Release();
  PumpFor(1500);
  EXPECT_EQ(std::vector<std::string>{Fail(0x2C000001)}, sink.events);
  con->Release(0);
}

TEST_F(ConnectorTimeout, SecondConnectionSucceedsWhenTheServerAnswersAgain) {
  IConnector* con = Make(1500);
  ServerInfo s = Server(L"localhost", stalled.port(), L"localhost");
  con->Connect(&s);
  bool released = false;
  // The condition runs many times, so the flag makes it release the server once, right after the
  // first attempt has timed out. The second attempt then has 1500 ms to get through.
  PumpUntil([&] {
    if (!released && Contains(Log(), L"Connect ip Timeout")) {
      stalled.Release();
      released = true;
    }
    return sink.Ended();
  }, 10000);
  // Proves that the first attempt did time out, so the success belongs to the second.
  EXPECT_TRUE(released);
  EXPECT_EQ(std::vector<std::string>{"success"}, sink.events);
  con->Release(0);
}

// Without a host name there is nothing to look up, so the first time-out is final.
TEST_F(ConnectorTimeout, AddressWithoutHostNameEndsAfterOneTimeOut) {
  IConnector* con = Make(300);
  ServerInfo s = Server(L"127.0.0.1", stalled.port());
  con->Connect(&s);
  ASSERT_TRUE(PumpUntil([&] { return sink.Ended(); }, 10000));
  EXPECT_EQ(std::vector<std::string>{Fail(0x2C000001)}, sink.events) << "the time-out's code, no lookup's";
  EXPECT_FALSE(Contains(Log(), L"Start Parse DNS"));
  con->Release(0);
}

// With no address in the record, the looked-up one is the first and last to be tried. Its time-out
// is not logged as "Connect ip Timeout", and a late answer from the server must not add a second
// event.
TEST_F(ConnectorTimeout, LookedUpAddressThatNeverAnswersEndsWithTheFirstTimeOut) {
  IConnector* con = Make(400);
  ServerInfo s = Server(L"", stalled.port(), L"localhost");
  con->Connect(&s);
  ASSERT_TRUE(PumpUntil([&] { return sink.Ended(); }, 10000));
  EXPECT_EQ(std::vector<std::string>{Fail(0x2C000001)}, sink.events);
  EXPECT_FALSE(Contains(Log(), L"Connect ip Timeout"));
  stalled.Release();
  PumpFor(1500);
  EXPECT_EQ(1u, sink.events.size());
  con->Release(0);
}

TEST_F(ConnectorTimeout, DisconnectDuringAnAttemptRaisesNothingAndTheConnectorStaysUsable) {
  // Long enough for the later connection on a loaded machine: the time-out holds for it too.
  enum : u32 { kAttemptMs = 3000 };
  IConnector* con = Make(kAttemptMs);
  ServerInfo s = Server(L"127.0.0.1", stalled.port(), L"localhost");
  con->Connect(&s);
  PumpFor(100);
  con->Disconnect();
  // A timer left running by Disconnect would fire within this span and report a failure.
  PumpFor(kAttemptMs + 400);  // past the old time-out
  EXPECT_TRUE(sink.events.empty());
  ScriptServer server({{Send(Packet16("again"))}});
  con->InitBuffer(64, 2, 0);
  ServerInfo good = Server(L"127.0.0.1", server.port());
  con->Connect(&good);
  ASSERT_TRUE(PumpUntil([&] { return !sink.packets.empty(); }, 10000));
  EXPECT_EQ((std::vector<std::string>{"success", "data 7"}), sink.events);
  con->Release(0);
}

TEST_F(ConnectorTimeout, AConnectionThatSucceedsInTimeClearsTheTimeOut) {
  IConnector* con = Make(300);
  ScriptServer server({std::vector<Step>()});
  ServerInfo s = Server(L"127.0.0.1", server.port());
  con->Connect(&s);
  ASSERT_TRUE(PumpUntil([&] { return sink.Ended(); }, 10000));
  // More than twice the 300 ms time-out, so a timer not stopped on success would have fired by
  // now.
  PumpFor(700);
  EXPECT_EQ(std::vector<std::string>{"success"}, sink.events);
  EXPECT_FALSE(Contains(Log(), L"Connect Timeout"));
  EXPECT_FALSE(Contains(Log(), L"Connect ip Timeout"));
  con->Release(0);
}

}  // namespace
