// The inter-process channel (component 1068): within one process and with a second process.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/EventImpl.h"
#include "framework/IPCChannel.h"
#include "support/HostLibrary.h"
#include "support/Pump.h"
#include "vorel/Exports.h"
#include "vorel/IIPCChannel.h"

using namespace Vorel;

namespace {
// Sends blocks between channels that find each other by window title, and checks what arrives and
// when. A non-zero tag delivers inside Send, while tag 0 queues the block until the receiving
// thread pumps messages, so tests of queued blocks pump before they look. The fixture opens
// channels from the host library and releases them at the end. Peer starts ipc_peer.exe for the
// tests that need a second process. Sinks copy each block as it arrives, so the recorded data does
// not depend on the channel's buffer.
class Sink : public IEventImpl<IIPCChannelEvent, 1> {
 public:
  void OnReceiveData(const void* data, u32 size) override {
    blocks.emplace_back(static_cast<const char*>(data), size);
    if (onReceive) onReceive();
  }
  std::vector<std::string> blocks;
  std::function<void()> onReceive;
};

// Channel names unique to this test process: tests run side by side under one wineserver.
std::wstring Name(const wchar_t* suffix) {
  return L"drubase-ipc-" + std::to_wstring(GetCurrentProcessId()) + L"-" + suffix;
}

IPCChannelNames Names(const std::wstring& own, const std::wstring& peer) {
  // Starts zeroed and copies at most one character less than the field holds, so both names stay
  // terminated; longer ones are cut.
  IPCChannelNames names = {};
  wcsncpy(names.ownName, own.c_str(), kIPCNameChars - 1);
  wcsncpy(names.peerName, peer.c_str(), kIPCNameChars - 1);
  return names;
}

std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  // A xorshift generator: the same size and seed give the same bytes. Its state must not be zero,
  // or every byte would be zero.
  u32 x = 2463534242u + seed;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

std::string Narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) s.push_back(c < 128 ? static_cast<char>(c) : '?');
  return s;
}

// A channel's window carries its own name as title, so this tells whether a channel of that name
// is open.
HWND WindowTitled(const std::wstring& title) { return FindWindowExW(nullptr, nullptr, L"static", title.c_str()); }

// Owns the channels listed in it: TearDown releases each one and then expects the library to be
// free to unload, so a leaked component fails the test.
class IPCChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.Load()); }
  void TearDown() override {
    for (IIPCChannel* c : channels) c->Release(0);
    EXPECT_EQ(1, host.VorelDllCanUnloadNow());
  }
  IIPCChannel* Open(const std::wstring& own, const std::wstring& peer, Sink* sink = nullptr) {
    IIPCChannel* c = host.Create<IIPCChannel>(1068);
    EXPECT_NE(nullptr, c);
    if (c == nullptr) return nullptr;
    channels.push_back(c);
    // The sink goes in before Open, as blocks can arrive as soon as the window exists.
    if (sink) c->AddEventSink(sink, 7);
    IPCChannelNames names = Names(own, peer);
    EXPECT_EQ(1, c->Open(&names));
    return c;
  }
  // For channels the test releases itself, which TearDown would otherwise release a second time.
  // The channel must be in the list, since erasing the end position is undefined.
  void Forget(IIPCChannel* c) { channels.erase(std::find(channels.begin(), channels.end(), c)); }
  HostLibrary host;
  std::vector<IIPCChannel*> channels;
};
}  // namespace

TEST_F(IPCChannelTest, NonZeroTagArrivesInsideSendZeroTagFromTheLoop) {
  Sink sinkB;
  IIPCChannel* a = Open(Name(L"a"), Name(L"b"));
  Open(Name(L"b"), Name(L"a"), &sinkB);
  a->Send("hello", 5, 1);
  ASSERT_EQ(1u, sinkB.blocks.size());
  EXPECT_EQ("hello", sinkB.blocks[0]);
  a->Send("world", 5, 0);
  // Still one block: the queued message waits until this thread runs its message loop.
  EXPECT_EQ(1u, sinkB.blocks.size());
  ASSERT_TRUE(PumpUntil([&] { return sinkB.blocks.size() == 2; }, 5000));
  EXPECT_EQ("world", sinkB.blocks[1]);
  std::wstring log = host.LogText();
  EXPECT_NE(std::wstring::npos, log.find(L"0 800 [P"));
  EXPECT_NE(std::wstring::npos, log.find(L"Result(1) : CIPCChannel::CreateReceiverWindow()\n"));
}

TEST_F(IPCChannelTest, SenderSkipsItsOwnWindowButNotTwinsOfItsName) {
  Sink self, twin;
  // Own and peer name are the same, so the sender's window matches its own search and has to be
  // left out by handle, not by title.
  IIPCChannel* c = Open(Name(L"x"), Name(L"x"), &self);
  Open(Name(L"x"), Name(L"other"), &twin);
  c->Send("abc", 3, 1);
  EXPECT_TRUE(self.blocks.empty());
  ASSERT_EQ(1u, twin.blocks.size());
  EXPECT_EQ("abc", twin.blocks[0]);
}

TEST_F(IPCChannelTest, EveryWindowOfThePeerNameGetsOneCopy) {
  Sink sinks[3];
  IIPCChannel* sender = Open(Name(L"s"), Name(L"r"));
  for (Sink& s : sinks) Open(Name(L"r"), Name(L"s"), &s);
  sender->Send("12345678", 8, 2);
  sender->Send("x", 1, 0);
  // Three receivers with two blocks each make 6. The direct block comes first in each sink because
  // the other waits for the pump.
  ASSERT_TRUE(PumpUntil([&] { return sinks[0].blocks.size() + sinks[1].blocks.size() + sinks[2].blocks.size() == 6; },
                        5000));
  for (Sink& s : sinks) EXPECT_EQ((std::vector<std::string>{"12345678", "x"}), s.blocks);
}

TEST_F(IPCChannelTest, OpenTakesOnlyNamesThatFit) {
  IIPCChannel* c = host.Create<IIPCChannel>(1068);
  ASSERT_NE(nullptr, c);
  channels.push_back(c);
  EXPECT_EQ(0, c->Open(nullptr));
  IPCChannelNames names = {};
  EXPECT_EQ(0, c->Open(&names));  // empty own name: no window
  std::wstring longName(kIPCNameChars, L'n');
  memcpy(names.ownName, longName.data(), sizeof(names.ownName));  // no terminator inside
  EXPECT_EQ(0, c->Open(&names));
  // A name cut to fit would show up under this title; finding none shows that it was refused and
  // not shortened.
  EXPECT_EQ(nullptr, WindowTitled(longName.substr(0, 259)));
  names = Names(std::wstring(259, L'm'), L"p");
  EXPECT_EQ(1, c->Open(&names));
  EXPECT_EQ(1, c->Open(nullptr));  // stays open
  // A second open keeps the first window and its title.
  IPCChannelNames again = Names(Name(L"renamed"), L"p");
  EXPECT_EQ(1, c->Open(&again));
  EXPECT_NE(nullptr, WindowTitled(std::wstring(259, L'm')));
  EXPECT_EQ(nullptr, WindowTitled(Name(L"renamed")));
}

TEST_F(IPCChannelTest, ClosedOrEmptySendsDoNothing) {
  Sink sink;
  Open(Name(L"quiet"), Name(L"q"), &sink);
  IIPCChannel* closed = host.Create<IIPCChannel>(1068);
  channels.push_back(closed);
  closed->Send("abc", 3, 1);  // never opened
  IPCChannelNames empty = Names(L"", Name(L"quiet"));
  // The peer name is valid and that peer exists, yet without an own window the following Send must
  // still deliver nothing.
  EXPECT_EQ(0, closed->Open(&empty));
  closed->Send("abc", 3, 1);
  IIPCChannel* open = Open(Name(L"q"), Name(L"quiet"));
  open->Send(nullptr, 3, 1);
  open->Send("abc", 0, 1);
  // The one valid send, which proves that the path works and that the calls before it were really
  // ignored.
  open->Send("abc", 3, 0);
  PumpFor(50);
  EXPECT_EQ((std::vector<std::string>{"abc"}), sink.blocks);
}

TEST_F(IPCChannelTest, APeerNameNoWindowHasIsNoError) {
  IIPCChannel* c = Open(Name(L"lonely"), Name(L"nobody"));
  DWORD start = GetTickCount();
  c->Send("abc", 3, 1);
  c->Send("abc", 3, 0);
  // Half the timeout is a wide margin: a single send that waited for an answer would exceed it.
  EXPECT_LT(GetTickCount() - start, kIPCSendTimeoutMs / 2) << "no send waited for an answer";
}

TEST_F(IPCChannelTest, ReleaseDeliversWhatIsStillQueued) {
  Sink sink;
  IIPCChannel* a = Open(Name(L"qa"), Name(L"qb"));
  IIPCChannel* b = Open(Name(L"qb"), Name(L"qa"), &sink);
  a->Send("one", 3, 0);
  a->Send("two", 3, 0);
  EXPECT_TRUE(sink.blocks.empty());
  // Nothing has pumped so far, so both blocks are still in the queue; Release must hand them over,
  // in order, before the window goes.
  Forget(b);
  b->Release(0);
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), sink.blocks);
  EXPECT_EQ(nullptr, WindowTitled(Name(L"qb")));
}

TEST_F(IPCChannelTest, SinkMayReleaseTheChannelDuringDelivery) {
  Sink sink;
  IIPCChannel* a = Open(Name(L"ra"), Name(L"rb"));
  IIPCChannel* b = Open(Name(L"rb"), Name(L"ra"), &sink);
  Forget(b);
  // The channel is released from its own delivery, while its window procedure is still running
  // further up the stack. It must not touch its members afterwards as if it were still alive.
  sink.onReceive = [&] { b->Release(0); };
  a->Send("bye", 3, 1);
  EXPECT_EQ(1u, sink.blocks.size());
  EXPECT_EQ(nullptr, WindowTitled(Name(L"rb")));
  a->Send("gone", 4, 1);
  EXPECT_EQ(1u, sink.blocks.size());
}

TEST_F(IPCChannelTest, ForgedQueuedMessagesAreIgnored) {
  Sink sink;
  Open(Name(L"forge"), Name(L"f"), &sink);
  HWND window = WindowTitled(Name(L"forge"));
  ASSERT_NE(nullptr, window);
  // Readable memory that no channel allocated, followed below by an arbitrary address. Neither may
  // be taken for a queued block, read as one or freed.
  static char notOurs[16] = "not a buffer";
  PostMessageW(window, IPCChannelQueuedMessage, reinterpret_cast<WPARAM>(notOurs), 16);
  PostMessageW(window, IPCChannelQueuedMessage, 0x12345678, 100);
  PumpFor(50);
  EXPECT_TRUE(sink.blocks.empty());
}

TEST_F(IPCChannelTest, OddCopyDataRecordsFireNothing) {
  Sink sink;
  Open(Name(L"odd"), Name(L"o"), &sink);
  HWND window = WindowTitled(Name(L"odd"));
  ASSERT_NE(nullptr, window);
  // Covers no data with either tag, a pointer with size 0, and a size of 8 with a null pointer.
  // The call after the loop passes no record at all.
  COPYDATASTRUCT records[] = {{1, 0, nullptr}, {0, 0, nullptr}, {1, 0, const_cast<char*>("x")}, {1, 8, nullptr}};
  for (COPYDATASTRUCT& r : records) {
    EXPECT_EQ(0, SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&r)));
  }
  EXPECT_EQ(0, SendMessageW(window, WM_COPYDATA, 0, 0));
  PumpFor(50);
  EXPECT_TRUE(sink.blocks.empty());
}

TEST_F(IPCChannelTest, NoMemoryDropsTheBlock) {
  Sink sink;
  IIPCChannel* a = Open(Name(L"ma"), Name(L"mb"));
  Open(Name(L"mb"), Name(L"ma"), &sink);
  // Until the reset below, a direct and a queued block both have to vanish without reaching the
  // sink; the send after it shows that the channel recovers.
  host.Control(L"nomemory 1068");
  a->Send("abc", 3, 1);
  a->Send("abc", 3, 0);
  PumpFor(50);
  EXPECT_TRUE(sink.blocks.empty());
  host.Control(L"reset");
  a->Send("abc", 3, 1);
  EXPECT_EQ(1u, sink.blocks.size());
  EXPECT_NE(std::wstring::npos, host.CallLog().find(L"Alloc 1068 3"));
}

TEST_F(IPCChannelTest, ReceivedBytesComeFromAZeroFilledCopy) {
  Sink sink;
  IIPCChannel* a = Open(Name(L"za"), Name(L"zb"));
  Open(Name(L"zb"), Name(L"za"), &sink);
  std::string big = Pattern(1 << 20, 3);
  a->Send(big.data(), static_cast<u32>(big.size()), 1);
  ASSERT_EQ(1u, sink.blocks.size());
  // Compared as a bool, so a mismatch does not print a megabyte of bytes.
  EXPECT_TRUE(sink.blocks[0] == big);
}

// ---- with a second process ----

namespace {
// Runs ipc_peer.exe for the length of a scope. Two named events link the processes: the child sets
// one when it is ready, and this side sets the other to ask it to stop.
class Peer {
 public:
  Peer(const wchar_t* mode, const std::wstring& own, const std::wstring& peer) {
    std::wstring id = own + L"-events";
    // Both events are made before the process starts, so the child finds them by name. They are
    // manual-reset and stay set, so repeated waits see the same answer.
    ready_ = CreateEventW(nullptr, TRUE, FALSE, (id + L"-ready").c_str());
    stop_ = CreateEventW(nullptr, TRUE, FALSE, (id + L"-stop").c_str());
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring dir(exe);
    dir = dir.substr(0, dir.find_last_of(L'\\') + 1);
    // Only the program path is quoted, so mode and names must not contain blanks.
    std::wstring line = L"\"" + dir + L"ipc_peer.exe\" " + mode + L" " + own + L" " + peer + L" " + id + L"-ready " +
                        id + L"-stop";
    STARTUPINFOW si = {sizeof(si)};
    // CreateProcessW may write to the command line, hence the pointer into the string's own
    // buffer.
    started_ = CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_) != 0;
  }
  ~Peer() {
    SetEvent(stop_);
    if (started_) {
      // Gives the child up to 10 seconds to stop by itself before it is killed, so no process
      // outlives the test.
      if (!Ended()) TerminateProcess(pi_.hProcess, 9);
      CloseHandle(pi_.hThread);
      CloseHandle(pi_.hProcess);
    }
    CloseHandle(ready_);
    CloseHandle(stop_);
  }
  bool WaitReady() {
    // Pumps while it waits: a child sending to a window of this thread would be stuck if the
    // thread simply blocked.
    return started_ && PumpUntil([&] { return WaitForSingleObject(ready_, 0) == WAIT_OBJECT_0; }, 15000);
  }
  DWORD ExitCode() {
    SetEvent(stop_);
    // Stays 0xFFFF if the process does not end in time, which no caller takes for success.
    DWORD code = 0xFFFF;
    if (Ended()) GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }

 private:
  bool Ended() {
    return PumpUntil([&] { return WaitForSingleObject(pi_.hProcess, 0) == WAIT_OBJECT_0; }, 10000);
  }

  HANDLE ready_, stop_;
  PROCESS_INFORMATION pi_ = {};
  bool started_ = false;
};
}  // namespace

TEST_F(IPCChannelTest, BlocksTravelBothWaysBetweenProcesses) {
  Sink sink;
  IIPCChannel* mine = Open(Name(L"host"), Name(L"peer"), &sink);
  for (const wchar_t* mode : {L"echo1", L"echo0"}) {
    sink.blocks.clear();
    Peer peer(mode, Name(L"peer"), Name(L"host"));
    ASSERT_TRUE(peer.WaitReady()) << "ipc_peer.exe did not start";
    std::vector<std::string> sent;
    // Wine carries about 1.5 MiB in one message between processes; in one process any size goes.
    size_t sizes[] = {1, 5, 65536, 1536 * 1024 - 3};
    for (size_t i = 0; i < 4; ++i) {
      sent.push_back(Pattern(sizes[i], static_cast<int>(i)));
      // The tags alternate 0, 1, 0, 1, so the blocks of 1 and 65536 bytes are queued and those of
      // 5 and 1572861 bytes are sent directly.
      mine->Send(sent.back().data(), static_cast<u32>(sent.back().size()), i % 2);
    }
    ASSERT_TRUE(PumpUntil([&] { return sink.blocks.size() == sent.size(); }, 20000)) << sink.blocks.size() << "\n" << Narrow(host.LogText());
    // Blocks sent with tag 0 reach the peer after those with a tag, so order is not kept.
    std::sort(sent.begin(), sent.end());
    std::sort(sink.blocks.begin(), sink.blocks.end());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(sent[i] == sink.blocks[i]) << i;
    EXPECT_EQ(0u, peer.ExitCode());
  }
}

TEST(IPCChannelHungPeer, SendGivesUpOnAPeerThatDoesNotAnswer) {
  HostLibrary host;
  ASSERT_TRUE(host.Load());
  ForwardFactoryToThisProgram();
  SetIPCSendTimeoutForTest(300);
  Sink sink;
  // Made by this program's own CreateComponent and not through the host library, so the timeout
  // shortened above applies to these channels.
  IIPCChannel* sender = static_cast<IIPCChannel*>(::CreateComponent(1068, 0));
  IIPCChannel* healthy = static_cast<IIPCChannel*>(::CreateComponent(1068, 0));
  ASSERT_TRUE(sender && healthy);
  healthy->AddEventSink(&sink, 1);
  IPCChannelNames names = Names(Name(L"sender"), Name(L"stuck"));
  sender->Open(&names);
  Peer peer(L"hang", Name(L"stuck"), Name(L"sender"));
  ASSERT_TRUE(peer.WaitReady());
  // The second channel takes the same name as the hung peer, so one Send meets two windows: one
  // uses up the 300 ms, the other must still get the block.
  names = Names(Name(L"stuck"), Name(L"sender"));
  healthy->Open(&names);
  DWORD start = GetTickCount();
  sender->Send("ping", 4, 1);
  DWORD spent = GetTickCount() - start;
  EXPECT_LT(spent, 5000u);
  EXPECT_EQ((std::vector<std::string>{"ping"}), sink.blocks);  // the other window still got it
  EXPECT_NE(std::wstring::npos, host.LogText().find(L"did not answer"));
  sender->Release(0);
  healthy->Release(0);
  // The timeout is shared by the whole process, so it is put back for later tests.
  SetIPCSendTimeoutForTest(kIPCSendTimeoutMs);
}


TEST_F(IPCChannelTest, PeerNameThatDoesNotFitKeepsThePreviousPeer) {
  Sink sink;
  IIPCChannel* c = Open(Name(L"keep"), Name(L"old-peer"));
  Open(Name(L"old-peer"), Name(L"keep"), &sink);
  IPCChannelNames names = Names(Name(L"keep2"), L"");
  std::wstring tooLong(kIPCNameChars, L'p');
  // Fills the whole field and leaves no terminator. Open still returns 1 because the channel is
  // already open, and the block sent next reaches old-peer, so the bad name was not taken over.
  memcpy(names.peerName, tooLong.data(), sizeof(names.peerName));
  EXPECT_EQ(1, c->Open(&names));
  c->Send("still", 5, 1);
  EXPECT_EQ((std::vector<std::string>{"still"}), sink.blocks);
}
