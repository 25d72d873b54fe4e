// The connector manager (1131) against loopback servers: through DruBase.dll for the server
// document cases, on this program's own objects where a long time-out is shortened by its hook.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ConnectorServer.h"
#include "NetTestSupport.h"
#include "net/ConnectorManager.h"
#include "support/TempDir.h"
#include "support/UdpReplier.h"
#include "vorel/Exports.h"
#include "vorel/IConnectorManager.h"

using namespace Vorel;
using nettest::NetHost;

namespace {

// Records the manager's events for the tests to poll. One sink serves all managers of a test and
// successes is never reset, so the second manager's success shows as successes == 2. Ended is true
// from the first success or recorded failure on.
class ManagerSink : public IEventImpl<IConnectorManagerEvent, 1> {
 public:
  void OnConnectSuccess() override { ++successes; }
  void OnConnectFail(u32 error) override { fails.push_back(error); }
  void OnClosed(i32 error) override { closes.push_back(error); }
  void OnDataArrive(const char* data, i32 length) override { received.append(data, length); }
  bool Ended() const { return successes > 0 || !fails.empty(); }
  int successes = 0;
  std::vector<u32> fails;
  std::vector<i32> closes;
  std::string received;
};

struct DocServer {
  std::string host;
  int catalog;  // -1: no attribute
};

// Element names keep their place in the list, so a host marked as missing leaves a hole: five
// servers without the third give server1, server2, server4 and server5 under count 5. A catalog or
// port of -1 leaves its attribute out while the place still counts; ports {p1, -1, p3} become
// count 3 with port1 and port3. A count of 0 or more replaces the real number of servers.
std::string Document(const std::vector<DocServer>& servers, const std::vector<int>& ports, const std::string& extra,
                     int count = -1) {
  std::string doc = "<?xml version=\"1.0\"?>\n<Server>\n  <Login count=\"" +
                    std::to_string(count >= 0 ? count : static_cast<int>(servers.size())) + "\" " + extra + ">\n";
  for (size_t i = 0; i < servers.size(); ++i) {
    if (servers[i].host == "<missing>") continue;
    doc += "    <server" + std::to_string(i + 1) + " host=\"" + servers[i].host + "\"";
    if (servers[i].catalog >= 0) doc += " catalog=\"" + std::to_string(servers[i].catalog) + "\"";
    doc += "/>\n";
  }
  if (!ports.empty()) {
    doc += "    <portlist count=\"" + std::to_string(ports.size()) + "\"";
    for (size_t k = 0; k < ports.size(); ++k) {
      if (ports[k] >= 0) doc += " port" + std::to_string(k + 1) + "=\"" + std::to_string(ports[k]) + "\"";
    }
    doc += "/>\n";
  }
  return doc + "  </Login>\n</Server>\n";
}

std::vector<DocServer> Loopback(int n) { return std::vector<DocServer>(n, DocServer{"127.0.0.1", -1}); }

int Count(const std::wstring& text, const std::wstring& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The ports of the attempts, in order, from the "Connect Server -> host : port" lines.
std::vector<int> AttemptPorts(const std::wstring& log) {
  // The colon is searched from the mark on, past the host, and 3 skips the blank, colon and blank
  // before the digits; _wtoi stops at the first character that is no digit.
  std::vector<int> ports;
  const std::wstring mark = L"Connect Server -> ";
  for (size_t at = log.find(mark); at != std::wstring::npos; at = log.find(mark, at + 1)) {
    size_t colon = log.find(L" : ", at);
    ports.push_back(_wtoi(log.c_str() + colon + 3));
  }
  return ports;
}

// The server ids in the order of the last dump.
std::vector<int> DumpedIds(const std::wstring& log) {
  std::vector<int> ids;
  // Without a dump in the log, rfind gives npos, the search from there finds nothing and the list
  // stays empty. Otherwise only ids after the last dump heading count, so earlier table orders do
  // not mix in.
  size_t last = log.rfind(L"Dump of CConnectManager");
  const std::wstring mark = L"ServerID:";
  for (size_t at = log.find(mark, last); at != std::wstring::npos; at = log.find(mark, at + 1)) {
    ids.push_back(_wtoi(log.c_str() + at + mark.size()));
  }
  return ids;
}

// Sends every datagram on 127.0.0.1 back as it came: a speed probe's answer.
class UdpEcho {
 public:
  UdpEcho() : replier_(kEchoCapacity, [](const char* data, int length, std::vector<char>* reply) {
    reply->assign(data, data + length);
  }) {}
  u16 port() const { return replier_.port(); }

 private:
  enum { kEchoCapacity = 64 };
  UdpReplier replier_;
};

// All managers of a test share the sink and one directory, where serverdynamic.ini appears beside
// server.xml; a server remembered by one manager can therefore be seen by the next unless the file
// is deleted. The managers live until TearDown, which releases them before the sink and the
// directory are destroyed.
class ConnectorManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net.loaded);
    net.host.Clear();
  }
  IConnectorManager* Make() {
    IConnectorManager* m = net.host.Create<IConnectorManager>(1131);
    EXPECT_NE(nullptr, m);
    m->AddEventSink(&sink, 0);
    made.push_back(m);
    return m;
  }
  void TearDown() override {
    for (IConnectorManager* m : made) m->Release(0);
  }
  std::wstring Load(IConnectorManager* m, const std::string& document, i32* result = nullptr) {
    std::wstring path = dir.Write(L"server.xml", document);
    i32 r = m->LoadServers(path.c_str(), L"Login");
    if (result != nullptr) *result = r;
    return path;
  }
  std::wstring Log() { return net.host.LogText(); }

  NetHost net;
  TempDir dir;
  ManagerSink sink;
  std::vector<IConnectorManager*> made;
};

TEST_F(ConnectorManagerTest, PortsInOrderThenTheLastSuccessfulServerFirstInANewInstance) {
  Peer echo;
  ASSERT_TRUE(nettest::StartTcpPeer(echo, "echo"));
  int refused = conntest::RefusedPort();
  IConnectorManager* m = Make();
  i32 loaded = 0;
  // The refused port comes first, so the attempts must go on to the second port of server 1; the
  // second server is never needed.
  std::wstring path = Load(m, Document({{"127.0.0.1", -1}, {"localhost", -1}}, {refused, echo.port()},
                                       "SectionTimeOut=\"5000\" TotalTimeOut=\"20000\""), &loaded);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(m->Connect());
  ASSERT_TRUE(PumpUntil([&] { return sink.Ended(); }, 20000));
  ASSERT_EQ(1, sink.successes);
  EXPECT_EQ((std::vector<int>{refused, echo.port()}), AttemptPorts(Log()));
  u32 value = 0;
  EXPECT_EQ(&value, m->GetCurrentPort(&value));
  EXPECT_EQ(echo.port(), value);
  EXPECT_NE(0u, *m->GetLastErrorCode(&value)) << "the refused attempt's error";
  wchar_t text[64] = L"unchanged";
  ASSERT_TRUE(m->GetCurrentIP(text, 64));
  EXPECT_STREQ(L"127.0.0.1", text);
  // GetServerHost answers for the position before the current one, and nothing comes before 0,
  // while GetCurrentIP above names the server in use.
  EXPECT_FALSE(m->GetServerHost(text, 64)) << "the current position is 0";
  EXPECT_TRUE(m->Send("ping", 4)) << "the connector took the data";
  EXPECT_FALSE(m->Send(nullptr, 4));
  ASSERT_TRUE(PumpUntil([&] { return sink.received == "ping"; }, 10000));
  EXPECT_NE(-1, m->GetSocket());

  std::string ini = TempDir::Read(dir / L"serverdynamic.ini");
  std::string plain;
  for (char c : ini) {
    if (c != '\0') plain += c;  // the file may be UTF-16
  }
  EXPECT_NE(std::string::npos, plain.find("successfulserverid=1")) << plain;
  EXPECT_NE(std::string::npos, plain.find("successfulport=" + std::to_string(echo.port()))) << plain;

  m->Disconnect();
  EXPECT_EQ(-1, m->GetSocket());
  // Clears the first manager's attempt lines, so that AttemptPorts below sees the new manager
  // alone. Its single attempt on the echo port proves that the remembered port is taken before the
  // refused one that leads the document.
  net.host.Clear();
  IConnectorManager* again = Make();
  ASSERT_TRUE(again->LoadServers(path.c_str(), L"Login"));
  EXPECT_NE(std::wstring::npos, Log().find(L"Read LastSuccessServer :1, " + std::to_wstring(echo.port())));
  ASSERT_TRUE(again->Connect());
  ASSERT_TRUE(PumpUntil([&] { return sink.successes == 2; }, 20000));
  EXPECT_EQ(std::vector<int>{echo.port()}, AttemptPorts(Log()));
}

TEST_F(ConnectorManagerTest, AttemptTimeOutMovesOnAndALateAcceptStillCounts) {
  Peer echo;
  ASSERT_TRUE(nettest::StartTcpPeer(echo, "echo"));
  conntest::StalledServer stalled;
  ASSERT_TRUE(stalled.ok());
  IConnectorManager* m = Make();
  i32 loaded = 0;
  // The stalled port stands first and uses up the 1500 ms of one attempt; the 20000 ms for the
  // whole pass leave time for the echo port.
  Load(m, Document(Loopback(1), {stalled.port(), echo.port()}, "SectionTimeOut=\"1500\" TotalTimeOut=\"20000\""),
       &loaded);
  ASSERT_TRUE(loaded);
  DWORD start = GetTickCount();
  ASSERT_TRUE(m->Connect());
  ASSERT_TRUE(PumpUntil([&] { return sink.Ended(); }, 20000));
  EXPECT_EQ(1, sink.successes);
  // The bound is a little under 1500, since GetTickCount advances in coarse steps. The unsigned
  // difference stays right even when the counter wraps to 0.
  EXPECT_GE(GetTickCount() - start, 1400u);
  EXPECT_NE(std::wstring::npos, Log().find(L"单次连接尝试超时"));
  EXPECT_EQ((std::vector<int>{stalled.port(), echo.port()}), AttemptPorts(Log()));

  // An attempt time-out of 0 (a text that is no number): the next interval tick moves on.
  conntest::StalledServer again;
  ASSERT_TRUE(again.ok());
  net.host.Clear();
  DeleteFileW((dir / L"serverdynamic.ini").c_str());  // else the echo port is remembered first
  IConnectorManager* zero = Make();
  Load(zero, Document(Loopback(1), {again.port(), echo.port()}, "SectionTimeOut=\"later\""));
  start = GetTickCount();
  ASSERT_TRUE(zero->Connect());
  ASSERT_TRUE(PumpUntil([&] { return sink.successes == 2 || !sink.fails.empty(); }, 10000));
  EXPECT_EQ(2, sink.successes);
  EXPECT_LT(GetTickCount() - start, 2500u);
  std::wstring zeroLog = Log();
  EXPECT_NE(std::wstring::npos, zeroLog.find(L"单次连接尝试超时"));
  EXPECT_EQ((std::vector<int>{again.port(), echo.port()}), AttemptPorts(zeroLog));

  // A server that accepts late, within the attempt time-out.
  conntest::StalledServer late;
  ASSERT_TRUE(late.ok());
  net.host.Clear();
  IConnectorManager* second = Make();
  // If the late accept were missed, the second, refused port would be tried and AttemptPorts would
  // return two entries instead of one.
  Load(second, Document(Loopback(1), {late.port(), conntest::RefusedPort()}, "SectionTimeOut=\"10000\""));
  ASSERT_TRUE(second->Connect());
  // Messages are pumped while the attempt is pending, so that the accept comes well after Connect
  // has returned but far within the 10000 ms.
  PumpFor(300);
  late.Release();
  ASSERT_TRUE(PumpUntil([&] { return sink.successes == 3 || !sink.fails.empty(); }, 20000));
  EXPECT_EQ(3, sink.successes);
  EXPECT_EQ(std::vector<int>{late.port()}, AttemptPorts(Log()));
}

TEST_F(ConnectorManagerTest, ServerDocumentReading) {
  std::vector<DocServer> forty;
  for (int i = 0; i < 40; ++i) forty.push_back({"10.0.0." + std::to_string(i + 1), -1});
  std::vector<DocServer> gap = Loopback(5);
  gap[2].host = "<missing>";
  std::vector<DocServer> emptyHost = Loopback(3);
  emptyHost[1].host = "";
  // The ids are the servers expected in the table. An empty list on a row that loads stands for
  // the full table of 32, checked by its size and last id; on a row that does not load it is not
  // looked at. In the row with the hole, servers 4 and 5 exist and count says 5, yet reading must
  // stop after 2.
  struct Case {
    const char* name;
    std::string document;
    bool loads;
    std::vector<int> ids;
  } cases[] = {
      {"40 servers are cut to 32", Document(forty, {80}, ""), true, {}},
      {"a missing server element ends the reading", Document(gap, {80}, ""), true, {1, 2}},
      {"an empty host ends the reading", Document(emptyHost, {80}, ""), true, {1}},
      {"count 0", Document(Loopback(1), {80}, "", 0), false, {}},
      {"another section", "<Server><Other count=\"1\"><server1 host=\"a\"/></Other></Server>", false, {}},
      {"no Server element", "<Servers><Login count=\"1\"/></Servers>", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net.host.Clear();
    IConnectorManager* m = Make();
    i32 loaded = 0;
    Load(m, c.document, &loaded);
    EXPECT_EQ(c.loads, loaded != 0);
    std::wstring log = Log();
    if (!c.loads) {
      EXPECT_NE(std::wstring::npos, log.find(L"CConnectorManager::LoadServers Fail!"));
      continue;
    }
    std::vector<int> ids = DumpedIds(log);
    if (c.ids.empty()) {
      ASSERT_EQ(32u, ids.size());
      EXPECT_EQ(32, ids.back());
    } else {
      EXPECT_EQ(c.ids, ids);
    }
  }
}

TEST_F(ConnectorManagerTest, DamagedDocumentIsRecoveredFromItsBackup) {
  std::string good = Document(Loopback(2), {80}, "");
  std::string damaged = good.substr(0, good.size() / 2);
  dir.Write(L"server.xml.backup", good);
  IConnectorManager* m = Make();
  i32 loaded = 0;
  std::wstring path = Load(m, damaged, &loaded);
  EXPECT_TRUE(loaded);
  // The backup's content must also replace the damaged file on disk, not just fill the table.
  EXPECT_EQ(good, TempDir::Read(path));
  EXPECT_NE(std::wstring::npos, Log().find(L"Load File " + path + L" fail!"));
  EXPECT_EQ((std::vector<int>{1, 2}), DumpedIds(Log()));

  // Read-only and damaged with no backup: the load fails and the table stays as it was.
  DeleteFileW((dir / L"server.xml.backup").c_str());
  dir.Write(L"server.xml", damaged);
  // Set after the write, because a read-only file could not be overwritten here. The load is
  // expected to clear the attribute even though it then fails.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
  net.host.Clear();
  EXPECT_FALSE(m->LoadServers(path.c_str(), L"Login"));
  EXPECT_NE(std::wstring::npos, Log().find(L"CConnectorManager::LoadServers Fail!"));
  EXPECT_FALSE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY);
  // The log was cleared, so a new dump is needed to read the table. An empty priority list
  // produces one and leaves the order alone: 1 and 2 from the earlier load are still there.
  m->SetPriorityServers(0, nullptr);
  EXPECT_EQ((std::vector<int>{1, 2}), DumpedIds(Log()));
}

// A 0-byte document loads as an empty document, but the server table treats it as lost.
TEST_F(ConnectorManagerTest, EmptyDocumentIsRecoveredFromItsBackup) {
  std::string good = Document(Loopback(3), {80}, "");
  dir.Write(L"server.xml.backup", good);
  IConnectorManager* m = Make();
  i32 loaded = 0;
  std::wstring path = Load(m, "", &loaded);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(good, TempDir::Read(path));
  EXPECT_NE(std::wstring::npos, Log().find(L"Load File " + path + L" fail!"));
  EXPECT_EQ((std::vector<int>{1, 2, 3}), DumpedIds(Log()));

  DeleteFileW((dir / L"server.xml.backup").c_str());
  dir.Write(L"server.xml", "");
  net.host.Clear();
  // Without a backup the load has to fail instead of accepting a table of no servers, and the file
  // stays empty.
  EXPECT_FALSE(m->LoadServers(path.c_str(), L"Login")) << "empty and no backup";
  EXPECT_EQ("", TempDir::Read(path));
}

// Priority servers first, the remembered one next with its port first; empty port places are 443.
TEST_F(ConnectorManagerTest, PriorityServersThenTheRememberedServerOnItsPort) {
  Peer echo;
  ASSERT_TRUE(nettest::StartTcpPeer(echo, "echo"));
  int p1 = conntest::RefusedPort(), p3 = conntest::RefusedPort();
  // Stands for an earlier success of server 5 on the echo port. That port is not in the document's
  // port list below, so it can only be reached through this file.
  std::string ini = "[Login]\r\nsuccessfulserverid=5\r\nsuccessfulport=" + std::to_string(echo.port()) + "\r\n";
  dir.Write(L"serverdynamic.ini", ini);
  IConnectorManager* m = Make();
  i32 loaded = 0;
  Load(m, Document(Loopback(8), {p1, -1, p3}, "SectionTimeOut=\"5000\" TotalTimeOut=\"30000\""), &loaded);
  ASSERT_TRUE(loaded);
  // Server 5 changes places with server 1, so 1 lands in fifth place instead of moving to second.
  EXPECT_EQ((std::vector<int>{5, 2, 3, 4, 1, 6, 7, 8}), DumpedIds(Log()));
  const u32 priority[] = {7, 3};
  ASSERT_TRUE(m->SetPriorityServers(2, priority));
  std::vector<int> ids = DumpedIds(Log());
  ASSERT_EQ(8u, ids.size());
  EXPECT_EQ((std::vector<int>{7, 3, 5}), std::vector<int>(ids.begin(), ids.begin() + 3));
  // Shuffling must leave the priority servers and the remembered one in place; the order behind
  // them is not fixed, so just the first three are compared.
  EXPECT_TRUE(m->ShuffleServers());
  ids = DumpedIds(Log());
  EXPECT_EQ((std::vector<int>{7, 3, 5}), std::vector<int>(ids.begin(), ids.begin() + 3));

  ASSERT_TRUE(m->Connect());
  ASSERT_TRUE(PumpUntil([&] { return sink.Ended(); }, 30000));
  ASSERT_EQ(1, sink.successes);
  // Servers 7 and 3 each go through the whole port list, with 443 for the empty second place,
  // before server 5 is reached on the remembered port. Nothing on the machine may accept on
  // loopback port 443, or the pass would end there.
  EXPECT_EQ((std::vector<int>{p1, 443, p3, p1, 443, p3, echo.port()}), AttemptPorts(Log()));
  wchar_t host[64] = L"";
  ASSERT_TRUE(m->GetServerHost(host, 64)) << "the host of the position before the current one";
  EXPECT_STREQ(L"127.0.0.1", host);
  wchar_t small[4] = L"old";
  EXPECT_TRUE(m->GetServerHost(small, 4));
  EXPECT_STREQ(L"old", small) << "a host that does not fit is not copied";
  EXPECT_EQ(static_cast<u32>(p1), m->GetServerPort()) << "place 0 of the entry before the current one";
}

TEST_F(ConnectorManagerTest, CatalogAndExcludedServersAreSkipped) {
  Peer echo;
  ASSERT_TRUE(nettest::StartTcpPeer(echo, "echo"));
  // Server 1 has no catalog and drops out once catalog 2 is chosen, so server 2 comes next and
  // excluding it leaves 3. In the second case only three exclusions are taken for three servers;
  // the 2 stands in fourth place and is ignored.
  struct Case {
    const char* name;
    std::vector<u32> excluded;
    std::string chosen;
  } cases[] = {
      {"server 2 excluded", {2}, "successfulserverid=3"},
      {"an exclusion beyond the server count is not honoured", {9, 9, 9, 2}, "successfulserverid=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise the server remembered from the previous case could be put first and decide this
    // one.
    DeleteFileW((dir / L"serverdynamic.ini").c_str());
    IConnectorManager* m = Make();
    i32 loaded = 0;
    Load(m, Document({{"127.0.0.1", -1}, {"127.0.0.1", 2}, {"127.0.0.1", 2}}, {echo.port()}, ""), &loaded);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(m->SetCatalogID(2));
    ASSERT_TRUE(m->SetExcludeServers(static_cast<i32>(c.excluded.size()), c.excluded.data()));
    int before = sink.successes;
    ASSERT_TRUE(m->Connect());
    ASSERT_TRUE(PumpUntil([&] { return sink.successes == before + 1; }, 15000));
    std::string ini = TempDir::Read(dir / L"serverdynamic.ini");
    std::string plain;
    for (char ch : ini) {
      if (ch != '\0') plain += ch;
    }
    EXPECT_NE(std::string::npos, plain.find(c.chosen)) << plain;
    m->Disconnect();
  }
  EXPECT_TRUE(sink.fails.empty());
}

// With speed detection the first attempt waits for the probe's time-out when no server answers
// it; a priority server at the front leaves nothing to probe and the servers are tried in order.
TEST_F(ConnectorManagerTest, SpeedDetectionStartsTheFirstAttempt) {
  Peer echo;
  ASSERT_TRUE(nettest::StartTcpPeer(echo, "echo"));
  int quietUdpPort = conntest::RefusedPort();
  UdpEcho answering;
  // Mode 0 probes a port where no reply is expected, mode 1 uses the same port but puts server 2
  // in front as a priority server, and mode 2 probes the echoing port. The start of speed
  // detection must be logged in all three.
  for (int mode = 0; mode < 3; ++mode) {
    bool withPriority = mode == 1;
    bool answered = mode == 2;
    SCOPED_TRACE(mode == 0 ? "no answer" : withPriority ? "priority server first" : "answered probe");
    net.host.Clear();
    IConnectorManager* m = Make();
    i32 loaded = 0;
    int detectPort = answered ? answering.port() : quietUdpPort;
    Load(m, Document(Loopback(2), {echo.port()}, "DetectPort=\"" + std::to_string(detectPort) + "\""), &loaded);
    ASSERT_TRUE(loaded);
    m->SetDetectSpeed(1);
    const u32 priority[] = {2};
    if (withPriority) m->SetPriorityServers(1, priority);
    int before = sink.successes;
    ASSERT_TRUE(m->Connect());
    ASSERT_TRUE(PumpUntil([&] { return sink.successes == before + 1 || !sink.fails.empty(); }, 15000));
    EXPECT_TRUE(sink.fails.empty());
    std::wstring log = Log();
    EXPECT_NE(std::wstring::npos, log.find(L"启动测速!"));
    size_t attempt = log.find(L"Connect Server -> ");
    ASSERT_NE(std::wstring::npos, attempt);
    // A text that is not in the log gives npos, larger than any position, so the comparison is
    // true just when the line exists and stands before the first attempt. In mode 1 neither a
    // time-out nor a reply may stand there.
    EXPECT_EQ(mode == 0, log.find(L"Detect timeout!") < attempt);
    EXPECT_EQ(answered, log.find(L"OnDetectReply( 127.0.0.1 )") < attempt);
  }
}

// "127.0.0.01" is probed at 127.0.0.1 too, but the answer names "127.0.0.1": that server is ranked
// first and tried first although the table lists it second.
TEST_F(ConnectorManagerTest, SpeedRankingPutsTheAnsweringServerFirst) {
  Peer echo;
  ASSERT_TRUE(nettest::StartTcpPeer(echo, "echo"));
  UdpEcho answering;
  IConnectorManager* m = Make();
  i32 loaded = 0;
  // Both entries lead to the same echo server, so either could connect; the ranking decides which
  // id is remembered.
  Load(m, Document({{"127.0.0.01", -1}, {"127.0.0.1", -1}}, {echo.port()},
                   "DetectPort=\"" + std::to_string(answering.port()) + "\""), &loaded);
  ASSERT_TRUE(loaded);
  m->SetDetectSpeed(1);
  ASSERT_TRUE(m->Connect());
  ASSERT_TRUE(PumpUntil([&] { return sink.Ended(); }, 15000));
  ASSERT_EQ(1, sink.successes);
  std::string ini = TempDir::Read(dir / L"serverdynamic.ini");
  std::string plain;
  for (char ch : ini) {
    if (ch != '\0') plain += ch;
  }
  EXPECT_NE(std::string::npos, plain.find("successfulserverid=2")) << plain;
  std::wstring log = Log();
  EXPECT_NE(std::wstring::npos, log.find(L"Connect Server -> 127.0.0.1 : "));
  EXPECT_EQ(std::wstring::npos, log.find(L"Connect Server -> 127.0.0.01 : "));
}

// A host name goes to the connector as a name; settings from texts that are not numbers read as 0.
TEST_F(ConnectorManagerTest, HostNamesNumbersAndProxyTypes) {
  Peer echo;
  ASSERT_TRUE(nettest::StartTcpPeer(echo, "echo"));
  IConnectorManager* m = Make();
  i32 loaded = 0;
  Load(m, Document({{"localhost", -1}}, {echo.port()}, "SectionTimeOut=\"soon\" TotalTimeOut=\"\""), &loaded);
  ASSERT_TRUE(loaded);
  ProxyInfo proxy = {};
  // An unknown type must be reported in the log. It is replaced by kProxyNone before Connect, so
  // the connection below does not depend on it.
  proxy.ProxyType = 7;
  m->SetProxy(&proxy);
  EXPECT_NE(std::wstring::npos, Log().find(L"0 300 [P"));
  EXPECT_NE(std::wstring::npos, Log().find(L"nProxyType=[7] error,not support"));
  proxy.ProxyType = kProxyNone;
  m->SetProxy(&proxy);
  ASSERT_TRUE(m->Connect());
  ASSERT_TRUE(PumpUntil([&] { return sink.Ended(); }, 15000));
  EXPECT_EQ(1, sink.successes);
  wchar_t ip[16] = L"x";
  ASSERT_TRUE(m->GetCurrentIP(ip, 16));
  EXPECT_STREQ(L"", ip) << "the attempt used the host name";
  EXPECT_NE(std::wstring::npos, Log().find(L"Connect Server -> localhost : " + std::to_wstring(echo.port())));
}

// Bad tables on this program's objects, with the total time-out shortened by its hook.
class ConnectorManagerBadInput : public ::testing::Test {
 protected:
  // The manager is made by this program's own CreateComponent, because the hook acts on objects of
  // this program. The setting outlives the fixture, so TearDown puts it back to 0 for the tests
  // that follow.
  void SetUp() override {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    ForwardFactoryToThisProgram();
    host.fact = LoadLibraryW(L"DruFact.dll");
    host.Clear();
    SetTotalTimeoutForTest(2500);
    m = static_cast<IConnectorManager*>(::CreateComponent(1131, 0));
    ASSERT_NE(nullptr, m);
    m->AddEventSink(&sink, 0);
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp fails, and the pointer is null then. The
    // release comes before WSACleanup, while Winsock is still available for closing sockets.
    if (m != nullptr) m->Release(0);
    SetTotalTimeoutForTest(0);
    WSACleanup();
  }
  HostLibrary host;
  IConnectorManager* m = nullptr;
  ManagerSink sink;
};

TEST_F(ConnectorManagerBadInput, EmptyTableFailsAfterTheTotalTimeOutOrAtOnceOnConnectNext) {
  DWORD start = GetTickCount();
  // Connect returns false for the empty table but reports no failure yet; the total time-out,
  // shortened to 2500 ms, brings 0x2C000001 later while messages are pumped.
  EXPECT_FALSE(m->Connect());
  EXPECT_TRUE(sink.fails.empty());
  ASSERT_TRUE(PumpUntil([&] { return !sink.fails.empty(); }, 10000));
  EXPECT_EQ(std::vector<u32>{0x2C000001}, sink.fails);
  EXPECT_GE(GetTickCount() - start, 2400u);
  EXPECT_NE(std::wstring::npos, host.LogText().find(L"连接总体超时"));
  PumpFor(1200);
  EXPECT_EQ(1u, sink.fails.size()) << "once";

  sink.fails.clear();
  // No pumping stands between the call and the check, so the event must come from inside
  // ConnectNext, with a code different from the time-out's.
  EXPECT_FALSE(m->ConnectNext());
  EXPECT_EQ(std::vector<u32>{0x2C00016A}, sink.fails) << "fired before ConnectNext returned";
  EXPECT_FALSE(m->AddServers(nullptr));
  EXPECT_FALSE(m->SetPriorityServers(1, nullptr));
  EXPECT_FALSE(m->SetExcludeServers(1, nullptr));
}

TEST_F(ConnectorManagerBadInput, MoreThan32ServersThatAllFailEndWithOneFailure) {
  // The fixture's short total time-out can end the pass before its 32 attempts on a busy machine.
  m->Release(0);
  SetTotalTimeoutForTest(0);
  m = static_cast<IConnectorManager*>(::CreateComponent(1131, 0));
  ASSERT_NE(nullptr, m);
  m->AddEventSink(&sink, 0);
  IPPortPacketList list = {};
  // Twice the table size: AddServers takes 32 entries and still returns true, and only the second
  // call, which finds no free place, is refused.
  list.count = 64;
  for (int i = 0; i < 64; ++i) {
    wcscpy(list.packets[i].host, L"127.0.0.1");
    list.packets[i].port = conntest::RefusedPort();
  }
  ASSERT_TRUE(m->AddServers(&list));
  EXPECT_FALSE(m->AddServers(&list)) << "the table is full";
  DWORD start = GetTickCount();
  ASSERT_TRUE(m->Connect());
  ASSERT_TRUE(PumpUntil([&] { return !sink.fails.empty(); }, 60000));
  EXPECT_LT(GetTickCount() - start, 60000u);
  // The same code as ConnectNext gives on an empty table, since no server is left to try. One
  // event stands for the whole pass, not one for each of the 32 attempts.
  EXPECT_EQ(std::vector<u32>{0x2C00016A}, sink.fails);
  std::wstring log = host.LogText();
  EXPECT_EQ(32u, AttemptPorts(log).size());
  EXPECT_NE(std::wstring::npos, log.find(L"没有空闲IP去建立连接"));
  PumpFor(1200);
  EXPECT_EQ(1u, sink.fails.size());
}

}  // namespace
