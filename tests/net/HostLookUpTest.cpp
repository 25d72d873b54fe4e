// The host lookup (component 66): through DruBase.dll for real names, and on the statically
// linked objects where a gated resolver stands in for a slow or unusual name service.
#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "net/HostLookUp.h"
#include "vorel/Exports.h"
#include "vorel/IHostLookUp.h"

using namespace nettest;

namespace {

// Counts answers and remembers the thread that created it, so that an answer arriving on another
// thread is noticed. Results are stored before afterAnswer runs, which lets that callback release
// the lookup.
class LookupSink : public IEventImpl<IHostLookUpEvent, 1> {
 public:
  void OnHostLookupSuccess(const u32* list, i32 count) override {
    ++successes;
    addresses.assign(list, list + count);
    Note();
  }
  void OnHostLookupFail(i32 error) override {
    ++fails;
    code = error;
    Note();
  }
  int answers() const { return successes + fails; }
  int successes = 0, fails = 0;
  // A time-out reports 0, so the starting value has to be something else to show that no failure
  // has been heard.
  i32 code = -12345;
  std::vector<u32> addresses;
  bool offThread = false;
  std::function<void()> afterAnswer;

 private:
  void Note() {
    if (GetCurrentThreadId() != owner_) offThread = true;
    if (afterAnswer) afterAnswer();
  }
  DWORD owner_ = GetCurrentThreadId();
};

// A label of 64 characters cannot be put into a DNS query, so no name service is asked.
std::wstring UnresolvableName() { return std::wstring(64, L'a') + L".test"; }

// The resolver the gated tests install: it waits until the gate opens, then gives the addresses.
HANDLE g_gate;
// The resolver returns pointers into these globals: g_list points at the elements of g_answer, and
// g_entry at g_list. A test must therefore change g_answer before a lookup can get past the gate.
std::vector<u32> g_answer;
hostent g_entry;
std::vector<char*> g_list;
hostent* WSAAPI GatedResolver(const char*) {
  WaitForSingleObject(g_gate, INFINITE);
  g_list.clear();
  for (u32& a : g_answer) g_list.push_back(reinterpret_cast<char*>(&a));
  // A null pointer ends the address list of a hostent.
  g_list.push_back(nullptr);
  g_entry.h_addrtype = AF_INET;
  g_entry.h_length = 4;
  g_entry.h_addr_list = g_list.data();
  return &g_entry;
}

DWORD WINAPI OpenGateLater(void*) {
  Sleep(300);
  SetEvent(g_gate);
  return 0;
}

// Statically linked lookup objects with the gated resolver; the gate starts closed.
class GatedLookup : public testing::Test {
 protected:
  void SetUp() override {
    ForwardFactoryToThisProgram();
    // A manual-reset event: once opened, the gate stays open for each later resolver call.
    g_gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_answer = {0x0100007F};
    SetHostResolverForTest(&GatedResolver);
    lookup = static_cast<IHostLookUp*>(::CreateComponent(66, 0));
    ASSERT_NE(nullptr, lookup);
    lookup->AddEventSink(&sink, 0);
  }
  void TearDown() override {
    // The gate must open before Release, which waits for a resolver still running and would
    // otherwise block forever. The handle is closed after that, when no resolver can be waiting on
    // it.
    SetEvent(g_gate);
    if (lookup != nullptr) lookup->Release(0);
    SetHostResolverForTest(nullptr);
    SetHostLookupTimeoutForTest(0);
    CloseHandle(g_gate);
    EXPECT_EQ(0, HostLookupResultsOutstanding());
  }
  IHostLookUp* lookup = nullptr;
  LookupSink sink;
};

}  // namespace

TEST(HostLookUp, ResolvesNamesAndDottedAddresses) {
  NetHost net;
  struct Case {
    const wchar_t* host;
    u32 expected;
  } cases[] = {{L"localhost", 0x0100007F}, {L"10.1.2.3", 0x0302010A}, {L"127.0.0.1", 0x0100007F}};
  for (auto& c : cases) {
    IHostLookUp* lookup = net.host.Create<IHostLookUp>(66);
    ASSERT_NE(nullptr, lookup);
    LookupSink sink;
    lookup->AddEventSink(&sink, 0);
    lookup->Lookup(c.host);
    EXPECT_EQ(0, sink.answers()) << "the answer comes from the message loop, not from Lookup";
    ASSERT_TRUE(PumpUntil([&] { return sink.answers() > 0; }, 5000));
    PumpFor(50);
    EXPECT_EQ(1, sink.successes) << c.host;
    // A name may have several addresses, so the expected one need only be among them.
    EXPECT_NE(sink.addresses.end(), std::find(sink.addresses.begin(), sink.addresses.end(), c.expected)) << c.host;
    EXPECT_FALSE(sink.offThread);
    lookup->Release(0);
  }
  EXPECT_EQ(1, net.host.VorelDllCanUnloadNow());
}

TEST(HostLookUp, NamesThatCannotResolveFailWithACode) {
  NetHost net;
  std::wstring tooLong(300, L'h');
  struct Case {
    const wchar_t* host;
    i32 code;  // 0: any code but 0
  } cases[] = {{L"", WSAHOST_NOT_FOUND}, {nullptr, WSAHOST_NOT_FOUND}, {tooLong.c_str(), WSAHOST_NOT_FOUND}};
  std::wstring unknown = UnresolvableName();
  IHostLookUp* lookup = net.host.Create<IHostLookUp>(66);
  ASSERT_NE(nullptr, lookup);
  LookupSink sink;
  lookup->AddEventSink(&sink, 0);
  for (auto& c : cases) {
    // One lookup object serves all the names and its failures add up, so each round waits for one
    // more than before.
    int before = sink.fails;
    lookup->Lookup(c.host);
    ASSERT_TRUE(PumpUntil([&] { return sink.fails > before; }, 3000));
    EXPECT_EQ(c.code, sink.code);
  }
  lookup->Lookup(unknown.c_str());
  // Three failures from the table and this one make four.
  ASSERT_TRUE(PumpUntil([&] { return sink.fails == 4; }, 4000));
  EXPECT_NE(0, sink.code) << "a resolver failure is not the time-out";
  EXPECT_EQ(0, sink.successes);
  lookup->Release(0);
}

TEST(HostLookUp, EverySinkHearsEachAnswerOnce) {
  NetHost net;
  IHostLookUp* lookup = net.host.Create<IHostLookUp>(66);
  ASSERT_NE(nullptr, lookup);
  LookupSink a, b;
  lookup->AddEventSink(&a, 0);
  // The same sink is added twice on purpose; it must still hear each answer once.
  lookup->AddEventSink(&a, 0);
  lookup->AddEventSink(&b, 7);
  lookup->Lookup(L"localhost");
  ASSERT_TRUE(PumpUntil([&] { return a.answers() > 0 && b.answers() > 0; }, 5000));
  PumpFor(100);
  EXPECT_EQ(1, a.successes);
  EXPECT_EQ(1, b.successes);
  EXPECT_EQ(1, lookup->RemoveEventSink(&b));
  lookup->Lookup(L"127.0.0.1");
  ASSERT_TRUE(PumpUntil([&] { return a.answers() == 2; }, 5000));
  // The removed sink keeps its one answer from the first lookup, while the other has reached two.
  EXPECT_EQ(1, b.answers());
  lookup->Release(0);
}

TEST_F(GatedLookup, SlowResolverTimesOutAndItsLateAnswerIsDropped) {
  SetHostLookupTimeoutForTest(200);
  DWORD start = GetTickCount();
  lookup->Lookup(L"slow.example");
  ASSERT_TRUE(PumpUntil([&] { return sink.answers() > 0; }, 3000));
  DWORD spent = GetTickCount() - start;
  // 20 ms less than the time-out, to allow for coarse timers.
  EXPECT_GE(spent, 180u);
  EXPECT_EQ(1, sink.fails);
  EXPECT_EQ(0, sink.code);
  SetEvent(g_gate);
  // Lets the resolver finish and waits until its late result has been freed; only then does the
  // extra pumping show whether it still caused an answer.
  PumpUntil([] { return HostLookupResultsOutstanding() == 0; }, 2000);
  PumpFor(300);
  EXPECT_EQ(1, sink.answers()) << "nothing more for a lookup that timed out";
  EXPECT_EQ(0, HostLookupResultsOutstanding());
}

TEST_F(GatedLookup, DefaultTimeOutIsFiveSeconds) {
  DWORD start = GetTickCount();
  lookup->Lookup(L"slow.example");
  // Timed from the call, not by the pump: a loaded machine may wake the pump late.
  ASSERT_TRUE(PumpUntil([&] { return sink.answers() > 0; }, 9000));
  // Slightly below 5000 ms, again for the coarse tick count.
  EXPECT_GE(GetTickCount() - start, 4800u);
  EXPECT_EQ(0, sink.code);
}

TEST_F(GatedLookup, AnswerOfAReplacedLookupIsNotTakenForTheNewOne) {
  lookup->Lookup(L"slow.example");
  lookup->Lookup(L"10.9.8.7");  // answered at once: no resolver
  ASSERT_TRUE(PumpUntil([&] { return sink.answers() > 0; }, 3000));
  ASSERT_EQ(1, sink.successes);
  EXPECT_EQ(std::vector<u32>{0x0708090A}, sink.addresses);
  SetEvent(g_gate);
  PumpUntil([] { return HostLookupResultsOutstanding() == 0; }, 2000);
  PumpFor(100);
  EXPECT_EQ(1, sink.answers());
}

TEST_F(GatedLookup, AtMostTwentyAddressesInTheResolversOrder) {
  g_answer.clear();
  for (u32 i = 1; i <= 25; ++i) g_answer.push_back(0x0000000A | (i << 24));
  SetEvent(g_gate);
  lookup->Lookup(L"many.example");
  ASSERT_TRUE(PumpUntil([&] { return sink.answers() > 0; }, 3000));
  ASSERT_EQ(1, sink.successes);
  EXPECT_EQ(std::vector<u32>(g_answer.begin(), g_answer.begin() + 20), sink.addresses);
}

TEST_F(GatedLookup, ReleaseWaitsForTheResolverAndFiresNothing) {
  lookup->Lookup(L"slow.example");
  HANDLE opener = CreateThread(nullptr, 0, &OpenGateLater, nullptr, 0, nullptr);
  DWORD start = GetTickCount();
  lookup->Release(0);
  // Keeps TearDown from releasing the object a second time.
  lookup = nullptr;
  // The gate opens about 300 ms after the thread starts, and Release cannot return before that; 50
  // ms are left as a margin.
  EXPECT_GE(GetTickCount() - start, 250u);
  PumpFor(200);
  EXPECT_EQ(0, sink.answers());
  // The helper thread uses g_gate, so it must have ended before TearDown closes the handle.
  WaitForSingleObject(opener, INFINITE);
  CloseHandle(opener);
}

TEST_F(GatedLookup, SinkMayReleaseTheLookupInsideItsAnswer) {
  // The gate is open from the start, so the answer comes without delay.
  SetEvent(g_gate);
  sink.afterAnswer = [&] {
    lookup->Release(0);
    lookup = nullptr;
  };
  lookup->Lookup(L"any.example");
  ASSERT_TRUE(PumpUntil([&] { return sink.answers() > 0; }, 3000));
  PumpFor(100);
  EXPECT_EQ(1, sink.answers());
  EXPECT_EQ(nullptr, lookup);
}
