// Volume, concurrency, batching and the receive-rate limit of the TCP client, through DruBase.dll.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "NetTestSupport.h"

using namespace nettest;

namespace {
const u32 kLoopback = 0x0100007F;

// A created client with the given options, connected to 127.0.0.1:port.
ITCPSocketObject* ConnectWith(NetHost& net, RecordingSink& sink, u16 port, const SocketOptions& options) {
  ITCPSocketObject* client = net.NewClient(&sink);
  if (client == nullptr) return nullptr;
  // The options go in before the connect, so the connection starts with them; a limit set later
  // would miss the first receives.
  client->SetOptions(&options);
  // A function that returns a value cannot use ASSERT, so a failed connect is recorded here and
  // the client still goes back to the caller, who tests the pointer.
  EXPECT_EQ(1, client->ConnectIP(kLoopback, port));
  EXPECT_TRUE(WaitConnected(sink));
  return client;
}

// max_element of an empty range gives end(), which must not be dereferenced, hence the 0. With no
// chunks at all an upper bound therefore passes, and the data comparisons have to catch that case.
int Largest(const std::vector<int>& chunks) { return chunks.empty() ? 0 : *std::max_element(chunks.begin(), chunks.end()); }
}  // namespace

TEST(TCPTransfer, TensOfMegabytesThroughAnEchoArriveIntact) {
  NetHost net;
  Peer peer;
  ASSERT_TRUE(StartTcpPeer(peer, "echo"));
  RecordingSink sink;
  ITCPSocketObject* client = ConnectWith(net, sink, peer.port(), SocketOptions{});
  ASSERT_NE(nullptr, client);
  // 33,554,432 bytes, well inside the i32 length that Send takes.
  const size_t n = 32 * 1024 * 1024;
  std::string sent = Pattern(n);
  EXPECT_EQ(1, client->Send(sent.data(), static_cast<i32>(sent.size())));
  ASSERT_TRUE(WaitBytes(sink, n, 60000)) << sink.data.size();
  EXPECT_EQ(n, sink.data.size());
  // Compared as a bool: EXPECT_EQ would print both 32 MiB strings on a failure.
  EXPECT_TRUE(sink.data == sent);
  EXPECT_LE(Largest(sink.chunks), 256 * 1024) << "without batching every chunk is one receive";
  client->Release(0);
}

TEST(TCPTransfer, FloodFromThePeerArrivesIntactBeforeTheClose) {
  NetHost net;
  Peer peer;
  const size_t n = 40 * 1024 * 1024;
  ASSERT_TRUE(StartTcpPeer(peer, "send", n));
  RecordingSink sink;
  ITCPSocketObject* client = ConnectWith(net, sink, peer.port(), SocketOptions{});
  ASSERT_NE(nullptr, client);
  // The wait is for the close and not for a byte count, so the checks below show that the data was
  // already complete when the close came.
  ASSERT_TRUE(WaitClosed(sink, 60000));
  EXPECT_EQ(n, sink.data.size());
  EXPECT_TRUE(sink.data == Pattern(n));
  // 40 MiB in chunks of at most 256 KiB means at least 160 deliveries, yet "data" stands here
  // once: a run of data events counts as one entry. A chunk after the close would make the lists
  // differ.
  EXPECT_EQ(std::vector<std::string>({"connect", "data", "close"}), sink.order);
  // A flood fills the socket's buffer: a receive takes more than the 10,240 bytes of old.
  EXPECT_GT(Largest(sink.chunks), 10240);
  EXPECT_LE(Largest(sink.chunks), 256 * 1024);
  client->Release(0);
}

TEST(TCPTransfer, ManyConnectionsAtOnceKeepTheirOwnStreams) {
  NetHost net;
  Peer peer;
  ASSERT_TRUE(StartTcpPeer(peer, "echo"));
  const int count = 40;
  std::vector<std::unique_ptr<RecordingSink>> sinks;
  std::vector<ITCPSocketObject*> clients;
  for (int i = 0; i < count; ++i) {
    // Each client is given the address of its sink. The vector may move its unique_ptrs as it
    // grows, but the sinks themselves stay where they are.
    sinks.emplace_back(new RecordingSink);
    clients.push_back(net.NewClient(sinks.back().get()));
    ASSERT_NE(nullptr, clients.back());
    ASSERT_EQ(1, clients.back()->ConnectIP(kLoopback, peer.port()));
  }
  ASSERT_TRUE(PumpUntil([&] {
    // Exactly one connect per client: a second event would keep this false until the time runs
    // out.
    return std::all_of(sinks.begin(), sinks.end(), [](const std::unique_ptr<RecordingSink>& s) { return s->connects == 1; });
  }, 20000));
  std::vector<std::string> messages;
  for (int i = 0; i < count; ++i) {
    // Length, letter and suffix tell the streams apart. Client 0 sends 20,000 times A and "0",
    // 20,001 bytes; client 39 sends 58,883 times N and "39", 58,885 bytes. Clients 0 and 26 share
    // the letter A but differ in the other two.
    messages.push_back(std::string(20000 + i * 997, static_cast<char>('A' + i % 26)) + std::to_string(i));
    EXPECT_EQ(1, clients[i]->Send(messages[i].data(), static_cast<i32>(messages[i].size())));
  }
  ASSERT_TRUE(PumpUntil([&] {
    for (int i = 0; i < count; ++i) {
      // The wait ends at "enough bytes"; the exact comparison below then also catches bytes that
      // belong to another stream.
      if (sinks[i]->data.size() < messages[i].size()) return false;
    }
    return true;
  }, 30000));
  for (int i = 0; i < count; ++i) EXPECT_EQ(messages[i], sinks[i]->data) << "client " << i;
  for (auto* c : clients) c->Release(0);
  // Asked after the last Release, when no client of this test should still hold the DLL.
  EXPECT_EQ(1, net.host.VorelDllCanUnloadNow());
}

TEST(TCPTransfer, BatchesHoldAtMostTheBatchSize) {
  NetHost net;
  struct Case {
    u8 optionByte;
    // With batching the bound is the option byte times 1,000: 64 gives 64,000. A byte of 10 asks
    // for no more than a plain receive brings, so that row has the unbatched bound of 256 KiB.
    int largestAtMost;
    // Whether one chunk above 10,240 bytes is demanded too. The row with 11 has room for just
    // 11,000 and is not held to it.
    bool mustMerge;
  } cases[] = {{10, 256 * 1024, false}, {11, 11000, false}, {64, 64000, true}, {255, 255000, true}};
  for (auto& c : cases) {
    Peer peer;
    // More than twice the largest batch of 255,000, so even that one can fill repeatedly.
    const size_t n = 600000;
    ASSERT_TRUE(StartTcpPeer(peer, "send", n));
    RecordingSink sink;
    ITCPSocketObject* client = ConnectWith(net, sink, peer.port(), SocketOptions{kOptionByteValid, c.optionByte, 0});
    ASSERT_NE(nullptr, client);
    ASSERT_TRUE(WaitClosed(sink));
    EXPECT_TRUE(sink.data == Pattern(n)) << int(c.optionByte);
    EXPECT_LE(Largest(sink.chunks), c.largestAtMost) << int(c.optionByte);
    if (c.mustMerge) {
      EXPECT_GT(Largest(sink.chunks), 10240) << int(c.optionByte);
    }
    client->Release(0);
  }
}

TEST(TCPTransfer, PendingBatchIsDeliveredWholeBeforeTheRemoteClose) {
  NetHost net;
  Peer peer;
  ASSERT_TRUE(StartTcpPeer(peer, "send", 5000));
  RecordingSink sink;
  // A batch of 50,000 cannot fill from 5,000 bytes, so what is pending has to be handed over
  // before the close is reported.
  ITCPSocketObject* client = ConnectWith(net, sink, peer.port(), SocketOptions{kOptionByteValid, 50, 0});
  ASSERT_NE(nullptr, client);
  ASSERT_TRUE(WaitClosed(sink));
  EXPECT_EQ(std::vector<int>{5000}, sink.chunks);
  EXPECT_EQ(std::vector<std::string>({"connect", "data", "close"}), sink.order);
  EXPECT_EQ(0, sink.closeCode);
  client->Release(0);
}

// A batch is handed over once the peer has nothing more for now: an answer smaller than the batch
// on a connection kept open must not wait for the batch's age limit.
TEST(TCPTransfer, PartlyFilledBatchIsDeliveredOnceThePeerIsQuiet) {
  NetHost net;
  struct Case {
    u32 flags;
    u8 initial;
    // When not 0, it is set after SetOptions and before the connect, so it replaces the initial
    // byte from the start.
    u8 setLater;  // 0: SetOptionByte not called
    DWORD earliest, latest;
  } cases[] = {
      {kOptionByteValid, 50, 0, 0, 800},
      {kOptionByteValid, 11, 0, 0, 800},
      {kOptionByteValid, 10, 0, 0, 800},  // 10,000 is not above one receive: no batching
      {0, 0, 50, 0, 800},                 // ignored while bit 0 is clear
      {kOptionByteValid, 0, 50, 0, 800},
  };
  for (auto& c : cases) {
    Peer peer;
    // This peer keeps the connection open after its 3,000 bytes, so no close can push the batch
    // out.
    ASSERT_TRUE(StartTcpPeer(peer, "send-keep", 3000));
    RecordingSink sink;
    ITCPSocketObject* client = net.NewClient(&sink);
    ASSERT_NE(nullptr, client);
    SocketOptions options = {c.flags, c.initial, 0};
    client->SetOptions(&options);
    if (c.setLater != 0) client->SetOptionByte(c.setLater);
    DWORD start = GetTickCount();
    ASSERT_EQ(1, client->ConnectIP(kLoopback, peer.port()));
    ASSERT_TRUE(WaitBytes(sink, 3000, 5000));
    // Taken from the tick of the first data, so the time WaitBytes needs to notice it is not
    // counted. The connect is included, because the start was read before it.
    DWORD spent = sink.firstDataTick - start;
    EXPECT_GE(spent, c.earliest) << int(c.initial) << "/" << int(c.setLater);
    EXPECT_LE(spent, c.latest) << int(c.initial) << "/" << int(c.setLater);
    EXPECT_EQ(std::vector<int>{3000}, sink.chunks);
    client->Release(0);
  }
}

TEST(TCPTransfer, RateLimitHoldsTheAverageSinceTheConnect) {
  NetHost net;
  Peer peer;
  const size_t n = 2048000;  // two seconds at 1,000 KB/s
  ASSERT_TRUE(StartTcpPeer(peer, "send", n));
  RecordingSink sink;
  DWORD start = GetTickCount();
  ITCPSocketObject* client = ConnectWith(net, sink, peer.port(), SocketOptions{kOptionValueValid, 0, 1000});
  ASSERT_NE(nullptr, client);
  ASSERT_TRUE(WaitClosed(sink, 20000));
  DWORD spent = GetTickCount() - start;
  // 2,048,000 bytes at 1,000 * 1,024 a second take 2,000 ms. The bound lies 100 ms lower, about
  // one receive at this limit; the upper bound is wide to allow for a busy machine.
  EXPECT_GE(spent, 1900u);
  EXPECT_LE(spent, 6000u);
  EXPECT_TRUE(sink.data == Pattern(n));
  // A receive takes about a tenth of a second at the limit, so the rate is kept smoothly.
  EXPECT_LE(Largest(sink.chunks), 102400);
  client->Release(0);
}

TEST(TCPTransfer, RaisedRateLimitTakesEffectDuringTheConnection) {
  NetHost net;
  Peer peer;
  const size_t n = 2048000;  // twenty seconds at the first limit
  ASSERT_TRUE(StartTcpPeer(peer, "send", n));
  RecordingSink sink;
  ITCPSocketObject* client = ConnectWith(net, sink, peer.port(), SocketOptions{kOptionValueValid, 0, 100});
  ASSERT_NE(nullptr, client);
  // About a fifth of a second at 100 KB/s: the limited transfer is under way, with nearly all of
  // it still to come.
  ASSERT_TRUE(WaitBytes(sink, 20000, 5000));
  DWORD start = GetTickCount();
  // The old limit would need almost twenty seconds more, so a close within five shows that the
  // running connection took the new value.
  client->SetOptionValue(100000);
  ASSERT_TRUE(WaitClosed(sink, 10000));
  EXPECT_LT(GetTickCount() - start, 5000u);
  EXPECT_EQ(n, sink.data.size());
  client->Release(0);
}

TEST(TCPTransfer, ReleaseDuringARateLimitSleepDoesNotWaitItOut) {
  NetHost net;
  Peer peer;
  // At 10 KB/s this much would take over six minutes, so the transfer cannot end before the
  // Release.
  ASSERT_TRUE(StartTcpPeer(peer, "send-keep", 4000000));
  RecordingSink sink;
  ITCPSocketObject* client = ConnectWith(net, sink, peer.port(), SocketOptions{kOptionValueValid, 0, 10});
  ASSERT_NE(nullptr, client);
  ASSERT_TRUE(WaitBytes(sink, 10240, 5000));
  PumpFor(100);  // the thread is now sleeping for about a second per chunk
  DWORD start = GetTickCount();
  client->Release(0);
  // Well below the sleep of about a second: waiting for it to end would normally break this bound.
  EXPECT_LT(GetTickCount() - start, 500u);
}
