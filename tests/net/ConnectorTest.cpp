// The connector (component 322) through DruBase.dll as a host drives it, against loopback
// servers on threads of this program: framing over real socket chunks, both delivery modes,
// reconnection, sending, broken streams and the host-name path with "localhost".
#include <gtest/gtest.h>

#include "ConnectorServer.h"
#include "ConnectorTestSupport.h"
#include "vorel/Exports.h"

using namespace conntest;

namespace {

// The close code the tests expect both for a bad length field and for too many waiting bytes. Its
// value, 13, is positive, so it prints the same from this u32 as from the i32 the sink receives.
const u32 kBadStream = ERROR_INVALID_DATA;

// Gives each test its own library host and sink. There is no TearDown, so each test releases the
// connectors it made, either at its end or from inside an event.
class Connector : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.Load());
    host.Clear();
  }
  // ASSERT_NE needs a function that returns void, so a failed creation is recorded as a failure
  // and the null is still returned to the test.
  IConnector* Make(u32 socketType = 0) {
    IConnector* c = NewConnector(host, sink, socketType);
    EXPECT_NE(nullptr, c);
    return c;
  }
  // Starts a connection and runs the message loop until an outcome is recorded, for at most ten
  // seconds; running out of time gives an empty outcome and so false. Both checks look at the
  // whole event list, so events of an earlier connection must be cleared first, or the old
  // "success" would be taken for the new one.
  bool Connected(IConnector* c, unsigned short port) {
    ServerInfo s = Server(L"127.0.0.1", port);
    c->Connect(&s);
    PumpUntil([&] { return sink.Ended(); }, 10000);
    return sink.Outcome() == "success";
  }
  HostLibrary host;
  ConnectorSink sink;
};

// TCP keeps no message boundaries. The pause after each chunk gives the receiver time to read it
// before the next one arrives, so that the cuts are likely to survive as separate reads.
std::vector<Step> Chunked(const std::vector<std::string>& chunks) {
  std::vector<Step> script;
  for (const std::string& c : chunks) {
    script.push_back(Send(c));
    script.push_back(Pause(25));
  }
  return script;
}

// The cuts are ascending offsets into s, and n cuts give n + 1 pieces: "abcdef" with {1, 4}
// becomes "a", "bcd", "ef". A cut smaller than the one before it would wrap the unsigned length.
std::vector<std::string> Pieces(const std::string& s, const std::vector<size_t>& cuts) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t cut : cuts) {
    out.push_back(s.substr(at, cut - at));
    at = cut;
  }
  out.push_back(s.substr(at));
  return out;
}

// One framing setup with the chunks the server sends and the packets the sink must get, headers
// included. Rows are filled by position: the fields with defaults come last, and offset stands
// after the addend and both second-length values, so a row that sets it must spell out those too.
struct Chunking {
  const char* name;
  i32 maximum;
  int16_t width;
  std::vector<std::string> chunks;
  std::vector<std::string> packets;
  i32 addend = 0;
  int16_t secondWidth = 0;
  u32 secondOffset = 0;
  u32 offset = 0;
};

std::vector<Chunking> ChunkingTable() {
  std::string body(100, 'b');
  // 13 is odd, so i * 13 modulo 256 gives 100 different byte values, and a lost, repeated or
  // swapped byte changes the comparison. With its header the packet is 102 bytes long.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13);
  std::string p = Packet16(body);
  std::string small = Packet16("xy");
  std::string many;
  std::vector<std::string> manyPackets;
  for (int i = 0; i < 50; ++i) {
    // Body lengths run from 0 to 6, so the single chunk holds packets of 2 to 8 bytes, header-only
    // ones among them.
    manyPackets.push_back(Packet16(std::string(i % 7, static_cast<char>('a' + i % 26))));
    many += manyPackets.back();
  }
  std::vector<std::string> bytes;
  // After the complete 4-byte packet come 9 bytes of one that announces 102. That tail must stay
  // undelivered, which is why the row expects just the small packet.
  for (char ch : small + p.substr(0, 9)) bytes.push_back(std::string(1, ch));
  // 1022 body bytes and 2 header bytes make exactly 1024, the row's maximum, so the limit itself
  // must still be accepted.
  std::string full = Packet16(std::string(1022, 'm'));
  std::string huge = Packet32(std::string(150000, 'h'));
  std::string empty = Packet16("");
  // A 16-bit body length behind a one-byte tag, and a total split over two fields.
  std::string tagged = std::string("\x07\0\x03", 3) + "abc";
  // The first field, 00 04, gives 4 and the one-byte field at offset 2 gives 2; their sum of 6 is
  // the whole packet. In the tagged packet above, the field at offset 1 holds 3, and the addend of
  // 3 covers the tag and the field itself. Both need explicit string lengths because they contain
  // zero bytes.
  std::string split = std::string("\0\x04\x02", 3) + "xyz";
  // The cuts are chosen to fall in awkward places. Cut 1 of the first row splits the length field;
  // 3, 60 and 104 fall inside the first small packet and twice inside the 102-byte one; 2 and 8 in
  // the last row separate the first length field from the second in each packet.
  return {
      {"one packet over many chunks", 1024, 2, Pieces(p, {1, 2, 5, 40, 41, 90}), {p}},
      {"byte by byte", 1024, 2, bytes, {small}},
      {"many packets in one chunk", 1024, 2, {many}, manyPackets},
      {"packets across chunk boundaries", 1024, 2, Pieces(small + p + small, {3, 60, 104}), {small, p, small}},
      {"header-only packets, the last at the end", 1024, 2, {empty, empty + small, empty}, {empty, empty, small, empty}},
      {"packets of the maximum length past the buffer", 1024, 2, {full + full + full}, {full, full, full}},
      {"a large 32-bit packet", 200000, 4, {huge}, {huge}},
      {"body length at offset 1 plus an addend", 64, 2, {tagged + tagged}, {tagged, tagged}, 3, 0, 0, 1},
      {"second length field", 64, 2, Pieces(split + split, {2, 8}), {split, split}, 0, 1, 2},
  };
}

TEST_F(Connector, CutsPacketsForEveryChunkingInBothDeliveryModes) {
  for (int sync = 0; sync <= 1; ++sync) {
    for (const Chunking& c : ChunkingTable()) {
      SCOPED_TRACE(std::string(c.name) + (sync ? " (sync)" : " (posted)"));
      ScriptServer server({Chunked(c.chunks)});
      // A new sink per case drops the earlier packets and events, which would otherwise satisfy
      // the waits below at once.
      sink = ConnectorSink();
      IConnector* con = Make();
      con->SetSyncDispatch(sync);
      // Framing is set before connecting because the server's script begins with a send, and the
      // first bytes must already be cut by these rules.
      con->InitBuffer(c.maximum, c.width, c.offset);
      con->SetLengthAddend(c.addend);
      con->SetSecondLengthField(c.secondWidth, c.secondOffset);
      ASSERT_TRUE(Connected(con, server.port()));
      PumpUntil([&] { return sink.packets.size() >= c.packets.size(); }, 10000);
      // The wait above stops at the expected number of packets; this extra time lets a surplus one
      // show up before the comparison.
      PumpFor(40);
      EXPECT_EQ(c.packets, sink.packets);
      con->Release(0);
    }
  }
  // Asked after every case has released its connector, so an object left over from one of them
  // would keep the library in use and fail here.
  EXPECT_EQ(1, host.VorelDllCanUnloadNow());
}

// The chunks are 10 to 1510 bytes long, 4560 in total. TCP may join or split them, so the test
// compares the joined bytes and asks for at least two deliveries instead of exact chunk sizes.
TEST_F(Connector, RawModeHandsOverEveryChunkAsItCame) {
  std::string all;
  std::vector<std::string> chunks;
  for (int i = 0; i < 6; ++i) chunks.push_back(std::string(10 + i * 300, static_cast<char>('0' + i)));
  for (const std::string& c : chunks) all += c;
  ScriptServer server({Chunked(chunks)});
  IConnector* con = Make();
  con->SetPacketMode(0);
  ASSERT_TRUE(Connected(con, server.port()));
  PumpUntil([&] { return sink.bytes.size() >= all.size(); }, 10000);
  EXPECT_EQ(all, sink.bytes);
  EXPECT_GE(sink.packets.size(), 2u);
  con->Release(0);
}

// All three packets may reach the socket together with the close, so the close event has to queue
// behind packets not yet delivered. Sizes include the 2-byte header: "first" gives 7 and "second"
// gives 8. An orderly close by the server carries error 0.
TEST_F(Connector, CloseFollowsThePacketsBeforeIt) {
  for (int sync = 0; sync <= 1; ++sync) {
    SCOPED_TRACE(sync);
    std::string a = Packet16("first"), b = Packet16("second");
    ScriptServer server({{Send(a + b), Send(Packet16("third")), Close()}});
    sink = ConnectorSink();
    IConnector* con = Make();
    con->SetSyncDispatch(sync);
    con->InitBuffer(64, 2, 0);
    ASSERT_TRUE(Connected(con, server.port()));
    PumpUntil([&] { return sink.Count("close") > 0; }, 10000);
    EXPECT_EQ((std::vector<std::string>{"success", "data 7", "data 8", "data 7", "close 0"}), sink.events);
    EXPECT_EQ(-1, con->GetSocket());
    con->Release(0);
  }
}

TEST_F(Connector, ReconnectStartsAFreshStream) {
  // The first connection ends in the middle of a packet; its bytes must not lead the next stream.
  std::string whole = Packet16("complete");
  // The header announces 11 bytes but 5 are sent. If those 5 were kept, the next stream's first 6
  // bytes would be swallowed to complete the old packet.
  ScriptServer server({{Send(Packet16("half-sent").substr(0, 5)), Pause(30), Close()}, {Send(whole)}});
  IConnector* con = Make();
  con->InitBuffer(64, 2, 0);
  ASSERT_TRUE(Connected(con, server.port()));
  ASSERT_TRUE(PumpUntil([&] { return sink.Count("close") == 1; }, 10000));
  // Clearing the events is enough here, as the partial packet never entered sink.packets. Without
  // it, Connected would see the first success and return at once.
  sink.events.clear();
  ASSERT_TRUE(Connected(con, server.port()));
  PumpUntil([&] { return !sink.packets.empty(); }, 10000);
  EXPECT_EQ(std::vector<std::string>{whole}, sink.packets);
  EXPECT_EQ(2, server.accepted());
  // And once more after a Disconnect of our own, which raises no event.
  con->Disconnect();
  // This time the packets must go too, since the wait below ends as soon as one is present.
  sink = ConnectorSink();
  ASSERT_TRUE(Connected(con, server.port()));
  PumpUntil([&] { return !sink.packets.empty(); }, 10000);
  EXPECT_EQ(std::vector<std::string>{whole}, sink.packets);
  EXPECT_EQ(0, sink.Count("close"));
  con->Release(0);
}

// Walks Send through three states: before any Connect, during the attempt, and connected. It
// returns 0 in the first two and 1 in the last. The server's final text also proves that neither
// "x" nor "early" was kept and sent later.
TEST_F(Connector, SendNeedsAConnection) {
  ScriptServer server({{Receive(11)}});
  IConnector* con = Make();
  EXPECT_EQ(0, con->Send("x", 1));  // no socket object yet
  ServerInfo s = Server(L"127.0.0.1", server.port());
  con->Connect(&s);
  // Cleared so that the code read below must come from this Send. No message loop runs between
  // Connect and Send, so the connector has not yet been able to report success.
  SetLastError(0);
  EXPECT_EQ(0, con->Send("early", 5));  // connecting, not connected
  EXPECT_EQ(0x2C000009u, GetLastError());
  ASSERT_TRUE(PumpUntil([&] { return sink.Ended(); }, 10000));
  ASSERT_EQ("success", sink.Outcome());
  EXPECT_NE(-1, con->GetSocket());
  EXPECT_EQ(1, con->Send("hello", 5));
  EXPECT_EQ(1, con->Send(" world", 6));
  EXPECT_TRUE(PumpUntil([&] { return server.received().size() >= 11; }, 10000));
  // The two sends may arrive as one segment or two, so the joined stream of 5 + 6 = 11 bytes is
  // compared.
  EXPECT_EQ("hello world", server.received());
  EXPECT_TRUE(Contains(host.LogText(), L"Send Data to Server, length(5)"));
  EXPECT_TRUE(Contains(host.LogText(), L"Not Connected, Can't Send Data!"));
  con->Release(0);
}

TEST_F(Connector, BrokenFramingEndsTheConnectionAndSaysSo) {
  struct Case {
    const char* name;
    i32 maximum;
    int16_t width;
    std::string bytes;
  };
  // The first row announces 0x14, or 20 bytes, against a maximum of 16; its packets are complete,
  // so the limit alone makes them invalid. A length counts its own header, so zero cannot be a
  // valid one. The explicit string sizes keep the embedded zero bytes.
  const std::vector<Case> cases = {
      {"length above the maximum", 16, 2, std::string("\0\x14", 2) + std::string(18, 'a') + std::string("\0\x14", 2) + std::string(18, 'b')},
      {"negative 32-bit length", 1024, 4, std::string("\x80\0\0\x08zzzz", 8)},
      {"zero length", 1024, 2, std::string("\0\0abc", 5)},
  };
  for (int sync = 0; sync <= 1; ++sync) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (sync ? " (sync)" : " (posted)"));
      std::string good = Packet16("ok");
      // The pauses separate the bad bytes from what surrounds them. The last good packet checks
      // that the connector does not pick up the stream again after a framing error.
      ScriptServer server({{Send(good), Pause(30), Send(c.bytes), Pause(30), Send(good)}});
      sink = ConnectorSink();
      IConnector* con = Make();
      con->SetSyncDispatch(sync);
      con->InitBuffer(c.maximum, c.width, 0);
      ASSERT_TRUE(Connected(con, server.port()));
      ASSERT_TRUE(PumpUntil([&] { return sink.Count("close") > 0; }, 10000));
      // Leaves time for a second close or a late packet, which the count and the last-event check
      // below would catch.
      PumpFor(100);
      // The good packet before the garbage arrives (as "data 4" with a 16-bit header; with the
      // 32-bit header the same bytes are only a partial packet), then one close.
      EXPECT_EQ(1, sink.Count("close " + std::to_string(kBadStream)));
      EXPECT_EQ("close " + std::to_string(kBadStream), sink.events.back());
      EXPECT_LE(sink.packets.size(), 1u);
      EXPECT_TRUE(Contains(host.LogText(), L"error: not valid package length"));
      EXPECT_EQ(-1, con->GetSocket());
      con->Release(0);
    }
  }
}

// Uses the delivery mode a new connector starts with. The sink disconnects inside the first of
// three data events; the other two packets must then vanish, and a Disconnect by the host itself
// raises no close event.
TEST_F(Connector, DisconnectDropsPacketsStillWaitingInTheWindow) {
  std::string p = Packet16("queued");
  ScriptServer server({{Send(p + p + p)}});
  IConnector* con = Make();
  con->InitBuffer(64, 2, 0);
  sink.then = [&](const std::string& e) {
    if (e.compare(0, 4, "data") == 0) con->Disconnect();
  };
  ASSERT_TRUE(Connected(con, server.port()));
  PumpUntil([&] { return !sink.packets.empty(); }, 10000);
  PumpFor(100);
  EXPECT_EQ((std::vector<std::string>{"success", "data 8"}), sink.events);
  con->Release(0);
  EXPECT_EQ(1, host.VorelDllCanUnloadNow());
}

// The server sends everything after the first packet within about 60 ms, well inside the 400 ms
// loop that the first data event runs. The later packets and the close must each be reported once
// and in stream order, with the close last.
TEST_F(Connector, SyncSinkRunningANestedLoopGetsLaterPacketsAndTheCloseAfterwards) {
  std::string a = Packet16("a"), b = Packet16("bb"), c = Packet16("ccc");
  ScriptServer server({{Send(a), Pause(40), Send(b + c), Pause(20), Close()}});
  IConnector* con = Make();
  con->SetSyncDispatch(1);
  con->InitBuffer(64, 2, 0);
  bool nested = false;
  sink.then = [&](const std::string& e) {
    if (e != "data 3" || nested) return;
    nested = true;
    PumpFor(400);  // the socket's later chunks and its close are dispatched in here
  };
  ASSERT_TRUE(Connected(con, server.port()));
  PumpUntil([&] { return sink.Count("close") > 0; }, 10000);
  PumpFor(50);
  EXPECT_EQ((std::vector<std::string>{"success", "data 3", "data 4", "data 5", "close 0"}), sink.events);
  con->Release(0);
}

TEST_F(Connector, RawSyncSinkRunningANestedLoopStillHearsTheClose) {
  ScriptServer server({{Send("first"), Pause(40), Send("second"), Pause(20), Close()}});
  IConnector* con = Make();
  con->SetPacketMode(0);
  con->SetSyncDispatch(1);
  bool nested = false;
  sink.then = [&](const std::string& e) {
    // Raw deliveries can have any size, so each data event matches; the flag limits the nested
    // loop to the first one.
    if (e.compare(0, 4, "data") != 0 || nested) return;
    nested = true;
    PumpFor(400);
  };
  ASSERT_TRUE(Connected(con, server.port()));
  PumpUntil([&] { return sink.Count("close") > 0; }, 10000);
  // How the bytes were divided is up to TCP, so the test checks the joined text and that a single
  // close comes last.
  EXPECT_EQ("firstsecond", sink.bytes);
  ASSERT_EQ(1, sink.Count("close"));
  EXPECT_EQ("close 0", sink.events.back());
  con->Release(0);
}

TEST_F(Connector, BytesPilingUpBehindABusySinkAreBounded) {
  // While a synchronous sink runs a nested loop, arriving bytes can only wait; past the bound
  // the connection is given up instead of growing without limit.
  ScriptServer server({{Send(Packet16("a")), Pause(50), Send(std::string(34u << 20, 'z'))}});
  IConnector* con = Make();
  con->SetSyncDispatch(1);
  con->InitBuffer(1024, 2, 0);
  bool nested = false;
  sink.then = [&](const std::string& e) {
    if (e != "data 3" || nested) return;
    nested = true;
    // Waits for the log text because the close itself is reported after this callback has
    // returned. The wait outside gets 40 seconds, more than the 30 allowed here.
    PumpUntil([&] { return Contains(host.LogText(), L"Too Much Data Waiting"); }, 30000);
  };
  ASSERT_TRUE(Connected(con, server.port()));
  ASSERT_TRUE(PumpUntil([&] { return sink.Count("close") > 0; }, 40000));
  EXPECT_EQ((std::vector<std::string>{"success", "data 3", "close " + std::to_string(kBadStream)}), sink.events);
  EXPECT_EQ(-1, con->GetSocket());
  con->Release(0);
}

// Two packets are sent so that one may still be waiting when the sink releases the connector. It
// must not be delivered: the callback would then release an object that is already gone. For the
// same reason the loop body has no Release of its own.
TEST_F(Connector, SinkMayReleaseTheConnectorInsideAnEvent) {
  for (int sync = 0; sync <= 1; ++sync) {
    std::string p = Packet16("bye");
    ScriptServer server({{Send(p + p)}});
    sink = ConnectorSink();
    IConnector* con = Make();
    con->SetSyncDispatch(sync);
    con->InitBuffer(64, 2, 0);
    sink.then = [&](const std::string& e) {
      if (e.compare(0, 4, "data") == 0) con->Release(0);
    };
    ASSERT_TRUE(Connected(con, server.port()));
    PumpUntil([&] { return !sink.packets.empty(); }, 10000);
    PumpFor(100);
    EXPECT_EQ(1u, sink.packets.size());
    EXPECT_EQ(1, host.VorelDllCanUnloadNow());
  }
}

TEST_F(Connector, ArgumentsAndStatesThatStartNothing) {
  // Created directly, not through Make, so that it has neither a socket parameter nor a sink yet.
  IConnector* bare = host.Create<IConnector>(322);
  ASSERT_NE(nullptr, bare);
  SetLastError(0);
  EXPECT_EQ(0, bare->SetSocketParam(nullptr));
  // 87 is ERROR_INVALID_PARAMETER, the same code that the connector reports as an event further
  // down when a record has neither address nor host name.
  EXPECT_EQ(87u, GetLastError());
  ConnectorSink quiet;
  bare->AddEventSink(&quiet, 0);
  ServerInfo s = Server(L"127.0.0.1", RefusedPort());
  bare->Connect(&s);  // no transition table: nothing starts
  PumpFor(100);
  EXPECT_TRUE(quiet.events.empty());
  EXPECT_EQ(-1, bare->GetSocket());
  bare->Release(0);

  IConnector* con = Make();
  con->Connect(nullptr);
  EXPECT_TRUE(sink.events.empty());
  ServerInfo none = Server(L"", 80, L"");
  con->Connect(&none);
  EXPECT_EQ(std::vector<std::string>{"fail 87"}, sink.events);  // inside the call
  sink.events.clear();
  // An empty script accepts the connection and sends nothing, so "success" is the one event to
  // expect.
  ScriptServer server({std::vector<Step>()});
  ServerInfo good = Server(L"127.0.0.1", server.port());
  con->Connect(&good);
  con->Connect(&good);  // ignored while the first attempt runs
  PumpUntil([&] { return sink.Ended(); }, 10000);
  PumpFor(100);
  EXPECT_EQ(std::vector<std::string>{"success"}, sink.events);
  // The pump before this gives a second connection time to reach the server, so the count shows
  // that the repeated Connect opened none.
  EXPECT_EQ(1, server.accepted());
  con->Release(0);
}

TEST_F(Connector, SocketTypesWithoutASocketComponentFailAtOnce) {
  for (u32 type : {3u, 5u, 99u}) {
    SCOPED_TRACE(type);
    sink = ConnectorSink();
    host.Clear();
    IConnector* con = Make(type);
    ServerInfo s = Server(L"127.0.0.1", RefusedPort(), L"localhost");
    con->Connect(&s);
    // Nothing pumps messages between Connect and this check, so the failure has to be raised
    // inside the call.
    EXPECT_EQ(std::vector<std::string>{Fail(0x2C000001)}, sink.events);
    // The ids include the host lookup, 66, so the host name in the record must not start one. The
    // newline ends the id, which keeps 53 from matching a longer number such as 530.
    for (const wchar_t* id : {L"CreateComponent 53\n", L"CreateComponent 54\n", L"CreateComponent 55\n",
                              L"CreateComponent 56\n", L"CreateComponent 66\n"}) {
      EXPECT_FALSE(Contains(host.CallLog(), id)) << host.CallLog();
    }
    con->Release(0);
  }
}

TEST_F(Connector, RefusedAddressWithoutHostNameFailsWithoutALookup) {
  IConnector* con = Make();
  ServerInfo s = Server(L"127.0.0.1", RefusedPort());
  con->Connect(&s);
  ASSERT_TRUE(PumpUntil([&] { return sink.Ended(); }, 10000));
  // Leaves time for a second failure event, which the exact comparison below would reject.
  PumpFor(50);
  // A refused connection, not a failed lookup: the TCP client's -1 names no reason of its own.
  EXPECT_EQ(std::vector<std::string>{Fail(0x2C000001)}, sink.events);
  EXPECT_TRUE(Contains(host.LogText(), L"Connect Server Fail, First Time"));
  EXPECT_FALSE(Contains(host.LogText(), L"Start Parse DNS"));
  // The same connector and socket object try again.
  sink.events.clear();
  con->Connect(&s);
  ASSERT_TRUE(PumpUntil([&] { return sink.Ended(); }, 10000));
  EXPECT_EQ(std::vector<std::string>{Fail(0x2C000001)}, sink.events);
  con->Release(0);
}

TEST_F(Connector, HostNameOnlyIsLookedUpFirst) {
  ScriptServer server({{Send(Packet16("hi"))}});
  IConnector* con = Make();
  con->InitBuffer(64, 2, 0);
  ServerInfo s = Server(L"", server.port(), L"localhost");
  con->Connect(&s);
  ASSERT_TRUE(PumpUntil([&] { return sink.Ended(); }, 10000));
  ASSERT_EQ("success", sink.Outcome());
  PumpUntil([&] { return !sink.packets.empty(); }, 10000);
  EXPECT_EQ(std::vector<std::string>{Packet16("hi")}, sink.packets);
  std::wstring log = host.LogText();
  EXPECT_TRUE(Contains(log, L"Start Parse DNS, HostName(localhost)"));
  EXPECT_TRUE(Contains(log, L"Connect to Server(127.0.0.1 : " + std::to_wstring(server.port()) + L")"));
  con->Release(0);
}

TEST_F(Connector, LookupThatGivesTheAddressAlreadyTriedFails) {
  IConnector* con = Make();
  ServerInfo s = Server(L"127.0.0.1", RefusedPort(), L"localhost");
  con->Connect(&s);
  ASSERT_TRUE(PumpUntil([&] { return sink.Ended(); }, 10000));
  PumpFor(50);
  EXPECT_EQ(std::vector<std::string>{Fail(0x2C000012)}, sink.events);
  std::wstring log = host.LogText();
  EXPECT_TRUE(Contains(log, L"Start Parse DNS, HostName(localhost)"));
  EXPECT_TRUE(Contains(log, L"OnHostLookupSuccess"));
  con->Release(0);
}

TEST_F(Connector, SecondConnectionGoesToTheLookedUpAddress) {
  // An address text that is not dotted differs from every looked-up address.
  unsigned short port = RefusedPort();
  IConnector* con = Make();
  ServerInfo s = Server(L"localhost", port, L"localhost");
  con->Connect(&s);
  ASSERT_TRUE(PumpUntil([&] { return sink.Ended(); }, 15000));
  PumpFor(50);
  // Both connections fail, yet the host hears one failure, with the code of a refused connection.
  EXPECT_EQ(std::vector<std::string>{Fail(0x2C000001)}, sink.events);
  std::wstring log = host.LogText();
  EXPECT_TRUE(Contains(log, L"Connect Server Fail, Second Time"));
  EXPECT_TRUE(Contains(log, L"Connect to Server(127.0.0.1 : " + std::to_wstring(port) + L")"));
  con->Release(0);
}

}  // namespace
