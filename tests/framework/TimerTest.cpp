// Thread timers: the mixin on its own, components 50 and 51 through DruBase.dll as a host uses
// them, and the helper mixin; all on real Wine thread timers served by the test's own pump.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <vector>

#include "framework/TimerHelper.h"
#include "framework/Timerable.h"
#include "support/HostLibrary.h"
#include "support/MessageThread.h"
#include "support/Pump.h"
#include "vorel/Exports.h"
#include "vorel/ITimer.h"

using namespace Vorel;

namespace {

struct Fired {
  u32 param;
  DWORD tick;
};

class TimeoutSink : public ITimeoutEvent {
 public:
  i32 GetEventVersion() override { return 1; }
  void OnTimeout(u32 param) override {
    // Stored before then is called, so a function that looks at fired.size() already counts the
    // current event, and one that releases the timer leaves a complete record.
    fired.push_back({param, GetTickCount()});
    if (then) then(param);
  }
  std::vector<Fired> fired;
  std::function<void(u32)> then;
};

class IntervalSink : public IIntervalEvent {
 public:
  i32 GetEventVersion() override { return 1; }
  void OnInterval(u32 param) override {
    fired.push_back({param, GetTickCount()});
    if (then) then(param);
  }
  std::vector<Fired> fired;
  std::function<void(u32)> then;
};

class ThreadTimers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.Load()); }
  ITimeout* NewTimeout() { return host_.Create<ITimeout>(51); }
  IInterval* NewInterval() { return host_.Create<IInterval>(50); }
  // Asks the library whether it could be unloaded, which is true only when no component is left.
  // It serves as the leak check at the end of the tests.
  bool NothingAlive() { return host_.VorelDllCanUnloadNow() == 1; }
  HostLibrary host_;
};

TEST_F(ThreadTimers, TimeoutFiresOnceWithItsParameter) {
  ITimeout* timeout = NewTimeout();
  ASSERT_NE(nullptr, timeout);
  EXPECT_EQ(51u, timeout->GetComponentID());
  TimeoutSink sink;
  DWORD start = GetTickCount();
  EXPECT_EQ(0, timeout->SetTimeout(100, &sink, 7, nullptr));
  ASSERT_TRUE(PumpUntil([&] { return !sink.fired.empty(); }, 2000));
  EXPECT_EQ(7u, sink.fired[0].param);
  // Ten milliseconds below the requested 100 allow for the coarse steps of GetTickCount, which may
  // make the measured time look shorter.
  EXPECT_GE(sink.fired[0].tick - start, 90u);
  // Two and a half further periods: a timer that was left repeating would have fired again by
  // then.
  PumpFor(250);
  EXPECT_EQ(1u, sink.fired.size());
  timeout->ClearTimeout();  // idle: nothing to clear
  timeout->Release(0);
  EXPECT_TRUE(NothingAlive());
}

// Thread timers arrive as messages, so a due timer waits until its thread dispatches. Callers
// can't rely on a timeout interrupting long work on the same thread.
TEST_F(ThreadTimers, NothingFiresWhileTheArmingThreadDoesNotDispatch) {
  ITimeout* timeout = NewTimeout();
  TimeoutSink sink;
  timeout->SetTimeout(10, &sink, 1, nullptr);
  // Deliberately busy without reading messages: the timer is due but cannot be delivered.
  DWORD start = GetTickCount();
  while (GetTickCount() - start < 80) {
  }
  EXPECT_TRUE(sink.fired.empty());
  EXPECT_TRUE(PumpUntil([&] { return !sink.fired.empty(); }, 1000));
  timeout->Release(0);
}

// The first delay is the shorter one on purpose. If the first timer had survived, it would have
// fired at about 30 ms, before the second at 60 ms ended the wait.
TEST_F(ThreadTimers, SecondSetTimeoutReplacesTheFirst) {
  ITimeout* timeout = NewTimeout();
  TimeoutSink first, second;
  timeout->SetTimeout(30, &first, 1, nullptr);
  timeout->SetTimeout(60, &second, 2, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return !second.fired.empty(); }, 2000));
  PumpFor(100);
  EXPECT_TRUE(first.fired.empty());
  ASSERT_EQ(1u, second.fired.size());
  EXPECT_EQ(2u, second.fired[0].param);
  timeout->Release(0);
}

TEST_F(ThreadTimers, TimersFireInOrderOfTheirDeadlines) {
  std::vector<u32> order;
  TimeoutSink sink;
  sink.then = [&](u32 p) { order.push_back(p); };
  std::vector<ITimeout*> timeouts;
  const u32 delays[] = {350, 50, 200};
  for (u32 d : delays) {
    timeouts.push_back(NewTimeout());
    // The delay doubles as the parameter, so the recorded order can be compared directly with the
    // sorted delays. They are armed as 350, 50, 200 and must arrive as 50, 200, 350.
    timeouts.back()->SetTimeout(d, &sink, d, nullptr);
  }
  ASSERT_TRUE(PumpUntil([&] { return order.size() == 3; }, 2000));
  EXPECT_EQ((std::vector<u32>{50, 200, 350}), order);
  for (ITimeout* t : timeouts) t->Release(0);
  EXPECT_TRUE(NothingAlive());
}

TEST_F(ThreadTimers, SinkArmsTheTimeoutAgainFromInsideOnTimeout) {
  ITimeout* timeout = NewTimeout();
  TimeoutSink sink;
  sink.then = [&](u32 p) {
    // Parameter 1 arms 2, 2 arms 3, and 3 arms nothing, which makes three events. The component
    // must have finished with the old timer before it calls the sink, or the new arming would be
    // lost.
    if (p < 3) timeout->SetTimeout(20, &sink, p + 1, nullptr);
  };
  timeout->SetTimeout(20, &sink, 1, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return sink.fired.size() == 3; }, 2000));
  PumpFor(100);
  ASSERT_EQ(3u, sink.fired.size());
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(i + 1, sink.fired[i].param);
  timeout->Release(0);
}

TEST_F(ThreadTimers, TimeoutReleasedInsideItsOwnEventIsDeletedAfterTheCallback) {
  ITimeout* timeout = NewTimeout();
  TimeoutSink sink;
  int aliveAfterRelease = -1;
  sink.then = [&](u32) {
    timeout->Release(0);
    // Becomes 1 if the component still exists right after its own Release, and 0 if it was deleted
    // under the running callback. The initial -1 shows that the callback never came.
    aliveAfterRelease = host_.VorelDllCanUnloadNow() == 0;
  };
  timeout->SetTimeout(10, &sink, 5, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return !sink.fired.empty(); }, 2000));
  EXPECT_EQ(1, aliveAfterRelease);  // the call guard deferred the deletion
  EXPECT_TRUE(NothingAlive());
}

// Clearing happens within the third event, and the 120 ms pumped afterwards would cover six more
// periods of 20 ms.
TEST_F(ThreadTimers, IntervalRepeatsUntilClearedFromItsOwnEvent) {
  IInterval* interval = NewInterval();
  ASSERT_NE(nullptr, interval);
  IntervalSink sink;
  sink.then = [&](u32) {
    if (sink.fired.size() == 3) interval->ClearInterval();
  };
  EXPECT_EQ(0, interval->SetInterval(20, &sink, 9, 0, nullptr));
  ASSERT_TRUE(PumpUntil([&] { return sink.fired.size() == 3; }, 2000));
  PumpFor(120);
  EXPECT_EQ(3u, sink.fired.size());
  for (const Fired& f : sink.fired) EXPECT_EQ(9u, f.param);
  interval->Release(0);
}

TEST_F(ThreadTimers, IntervalReleasedInsideItsOwnEventStopsFiring) {
  IInterval* interval = NewInterval();
  IntervalSink sink;
  sink.then = [&](u32) { interval->Release(0); };
  interval->SetInterval(10, &sink, 1, 0, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return !sink.fired.empty(); }, 2000));
  // Eight periods of the released timer. A tick still under way for the deleted component would
  // show up here as a second event or a crash.
  PumpFor(80);
  EXPECT_EQ(1u, sink.fired.size());
  EXPECT_TRUE(NothingAlive());
}

// Ways to leave a component idle or gone while its timer was due: no sink call may follow.
TEST_F(ThreadTimers, NoCallAfterClearNullSinkOrRelease) {
  struct Case {
    const char* name;
    // True when stop already gives the component back; the loop must then not release it again.
    bool releases;
    // A plain function pointer is enough because the lambdas in the table capture nothing and get
    // the component as their argument.
    void (*stop)(IInterval*);
  };
  const Case cases[] = {
      {"clear", false, [](IInterval* i) { i->ClearInterval(); }},
      {"clear twice", false, [](IInterval* i) { i->ClearInterval(); i->ClearInterval(); }},
      {"null sink", false, [](IInterval* i) { i->SetInterval(10, nullptr, 2, 0, nullptr); }},
      {"release", true, [](IInterval* i) { i->Release(0); }},
      {"forced release", true, [](IInterval* i) { i->Release(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IInterval* interval = NewInterval();
    IntervalSink sink;
    interval->SetInterval(10, &sink, 1, 0, nullptr);
    // No message is dispatched between arming and this call, so the sink can't have been called
    // beforehand and any event seen later comes from a timer that outlived its stop.
    c.stop(interval);
    PumpFor(80);
    EXPECT_TRUE(sink.fired.empty());
    if (!c.releases) interval->Release(0);
    EXPECT_TRUE(NothingAlive());
  }
}

// Both components are created on the test thread and only the arming differs. The thread that
// calls SetTimeout, not the one that created the component, must receive the event.
TEST_F(ThreadTimers, TimerFiresOnTheThreadThatArmedIt) {
  MessageThread worker;
  ITimeout* theirs = NewTimeout();
  ITimeout* mine = NewTimeout();
  std::atomic<DWORD> theirsFiredOn{0}, mineFiredOn{0};
  TimeoutSink theirSink, mySink;
  // 0 means not fired yet, and 1 marks a wrong parameter. The latter ends the wait and then fails
  // the comparison with the thread id, so no check has to run on the worker.
  theirSink.then = [&](u32 p) { theirsFiredOn = p == 3 ? GetCurrentThreadId() : 1; };
  mySink.then = [&](u32 p) { mineFiredOn = p == 4 ? GetCurrentThreadId() : 1; };
  ASSERT_TRUE(worker.Run([&] { theirs->SetTimeout(20, &theirSink, 3, nullptr); }));
  mine->SetTimeout(20, &mySink, 4, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return theirsFiredOn.load() != 0 && mineFiredOn.load() != 0; }, 3000));
  EXPECT_EQ(worker.id(), theirsFiredOn.load());
  EXPECT_EQ(GetCurrentThreadId(), mineFiredOn.load());
  // Released on the thread that armed it, because a thread timer can only be killed from there.
  worker.Run([&] { theirs->Release(0); });
  mine->Release(0);
  EXPECT_TRUE(NothingAlive());
}

// The mixin on a plain object of the test program.
int g_timerableDeleted = 0;

// Offers the two callback signatures the mixin accepts, one without arguments and one with id and
// time. The destructor counts deletions, so tests can tell when an object went and that it went
// once.
class Ticker : public TTimerable<Ticker, 0> {
 public:
  ~Ticker() override { ++g_timerableDeleted; }
  void Plain() {
    ++plain;
    // Must stay the last statement: onPlain may delete this object, and touching a member
    // afterwards would use freed memory.
    if (onPlain) onPlain();
  }
  void WithId(u32 id, u32 time) {
    ids.push_back(id);
    lastTime = time;
  }
  int plain = 0;
  std::vector<u32> ids;
  u32 lastTime = 0;
  std::function<void()> onPlain;
};

TEST(Timerable, BothCallbackFormsAndAnEmptyCallback) {
  Ticker t;
  // The cast picks one of the two ArmTimer overloads, since a bare nullptr fits both. An empty
  // callback is refused with 0, while successful arming gives 1.
  EXPECT_EQ(0, t.ArmTimer(1, 10, static_cast<Ticker::TimerCallback>(nullptr)));
  EXPECT_EQ(1, t.ArmTimer(1, 15, &Ticker::Plain));
  EXPECT_EQ(1, t.ArmTimer(2, 15, &Ticker::WithId));
  ASSERT_TRUE(PumpUntil([&] { return t.plain >= 2 && t.ids.size() >= 2; }, 2000));
  for (u32 id : t.ids) EXPECT_EQ(2u, id);
  EXPECT_NE(0u, t.lastTime);
  t.DisarmTimer(1);
  t.DisarmTimer(2);
  t.DisarmTimer(99);  // unknown id: nothing to stop
  int plain = t.plain;
  size_t ids = t.ids.size();
  PumpFor(60);
  EXPECT_EQ(plain, t.plain);
  EXPECT_EQ(ids, t.ids.size());
}

// One id has one timer, whatever the callback form. If the old record had stayed, Plain would have
// been counted during the three ticks of WithId.
TEST(Timerable, RearmingAnIdReplacesItsTimerAndCallback) {
  Ticker t;
  t.ArmTimer(5, 10, &Ticker::Plain);
  t.ArmTimer(5, 10, &Ticker::WithId);
  ASSERT_TRUE(PumpUntil([&] { return t.ids.size() >= 3; }, 2000));
  EXPECT_EQ(0, t.plain);
  for (u32 id : t.ids) EXPECT_EQ(5u, id);
}

TEST(Timerable, DisarmInsideItsOwnCallbackStopsIt) {
  Ticker t;
  t.onPlain = [&] { t.DisarmTimer(3); };
  t.ArmTimer(3, 10, &Ticker::Plain);
  ASSERT_TRUE(PumpUntil([&] { return t.plain == 1; }, 2000));
  PumpFor(80);
  EXPECT_EQ(1, t.plain);
}

// Arms and disarms 500 different ids, which would leave 500 records if disarming only marked them.
// Afterwards id 7 armed twice and id 8 once must count as two records.
TEST(Timerable, DisarmedRecordsDoNotAccumulate) {
  Ticker t;
  for (u32 id = 1; id <= 500; ++id) {
    t.ArmTimer(id, 1000, &Ticker::Plain);
    t.DisarmTimer(id);
  }
  EXPECT_EQ(0u, t.TimerRecordCount());
  t.ArmTimer(7, 1000, &Ticker::Plain);
  t.ArmTimer(7, 1000, &Ticker::WithId);
  t.ArmTimer(8, 1000, &Ticker::Plain);
  EXPECT_EQ(2u, t.TimerRecordCount());
}

TEST(Timerable, DestroyedObjectGetsNoCallback) {
  // The counter is global and shared by the tests that look at deletions, so each of them resets
  // it first.
  g_timerableDeleted = 0;
  Ticker* doomed = new Ticker;
  doomed->ArmTimer(1, 10, &Ticker::Plain);
  Ticker survivor;
  survivor.ArmTimer(1, 10, &Ticker::Plain);
  PumpUntil([&] { return survivor.plain >= 1; }, 2000);
  delete doomed;
  EXPECT_EQ(1, g_timerableDeleted);
  int before = survivor.plain;
  // The survivor serves as a clock with the same 10 ms period: during its three further ticks, a
  // leftover timer of the deleted object would have come due as well.
  ASSERT_TRUE(PumpUntil([&] { return survivor.plain >= before + 3; }, 2000));
}

TEST(Timerable, ObjectDeletingItselfInsideItsCallback) {
  g_timerableDeleted = 0;
  Ticker* t = new Ticker;
  // Captures the pointer by value. The second timer is armed so that deletion inside the first
  // one's callback also has to cancel a timer that is not being served at that moment.
  t->onPlain = [t] { delete t; };
  t->ArmTimer(1, 10, &Ticker::Plain);
  t->ArmTimer(2, 10, &Ticker::WithId);
  ASSERT_TRUE(PumpUntil([] { return g_timerableDeleted == 1; }, 2000));
  PumpFor(60);
  EXPECT_EQ(1, g_timerableDeleted);
}

// The helper mixin on an owner of the test program; its components come from DruBase.dll.
class HelperOwner : public TVorel<HelperOwner>, public TTimerHelper<HelperOwner, 0> {
 public:
  // Plain member functions, with no sink interface to implement: the helper turns the component's
  // event into a call on the owner and hands the parameter through.
  void Timed(u32 param) { timeouts.push_back(param); }
  void Ticked(u32 param) { intervals.push_back(param); }
  std::vector<u32> timeouts, intervals;
};

class TimerHelperTest : public ::testing::Test {
 protected:
  // The helper code is part of the test program, so the program itself must be given the host's
  // factory before an owner can create its timer components.
  void SetUp() override {
    ASSERT_TRUE(host_.Load());
    ::SetFactoryHandle(host_.fact);
    host_.Clear();
  }
  HostLibrary host_;
};

// The inner block ends the owner's life before the last check. There is no explicit release, so
// the helper's destructor has to give the components back.
TEST_F(TimerHelperTest, CallbacksReachTheOwnerWithTheirParameters) {
  {
    HelperOwner owner;
    EXPECT_EQ(1, owner.SetTimeout(20, 11, &HelperOwner::Timed));
    EXPECT_EQ(1, owner.SetInterval(15, 22, &HelperOwner::Ticked));
    ASSERT_TRUE(PumpUntil([&] { return owner.timeouts.size() == 1 && owner.intervals.size() >= 3; }, 2000));
    EXPECT_EQ(11u, owner.timeouts[0]);
    for (u32 p : owner.intervals) EXPECT_EQ(22u, p);
    owner.ClearInterval();
    size_t n = owner.intervals.size();
    PumpFor(60);
    EXPECT_EQ(n, owner.intervals.size());
    // The timeout has fired and the interval is cleared, yet the owner still holds a component.
    // Clearing stops the calls and does not by itself make the library unloadable.
    EXPECT_EQ(0, host_.VorelDllCanUnloadNow());
  }
  EXPECT_EQ(1, host_.VorelDllCanUnloadNow());  // both components given back
}

TEST_F(TimerHelperTest, RearmingGivesThePreviousComponentBack) {
  {
    HelperOwner owner;
    // Each call creates a new component instead of reusing the old one, which the creation count
    // of five confirms. Only the last one may fire, so the owner sees just the parameter 5.
    for (u32 i = 1; i <= 5; ++i) owner.SetTimeout(30, i, &HelperOwner::Timed);
    ASSERT_TRUE(PumpUntil([&] { return !owner.timeouts.empty(); }, 2000));
    PumpFor(80);
    EXPECT_EQ((std::vector<u32>{5}), owner.timeouts);
    std::wstring log = host_.CallLog();
    size_t creates = 0;
    for (size_t at = log.find(L"CreateComponent 51"); at != std::wstring::npos;
         at = log.find(L"CreateComponent 51", at + 1))
      ++creates;
    EXPECT_EQ(5u, creates);
  }
  EXPECT_EQ(1, host_.VorelDllCanUnloadNow());  // none of the four replaced components is left
}

TEST_F(TimerHelperTest, RearmingFromInsideTheCallbackAndReleasingAfterwards) {
  struct Chain : TVorel<Chain>, TTimerHelper<Chain, 0> {
    void Next(u32 param) {
      got.push_back(param);
      // Replaces the component whose event is running at this moment, so giving it back must not
      // delete it until the callback has returned. Parameters 1 to 3 arm a successor and 4 ends
      // the chain.
      if (param < 4) SetTimeout(10, param + 1, &Chain::Next);
    }
    std::vector<u32> got;
  };
  {
    Chain chain;
    chain.SetTimeout(10, 1, &Chain::Next);
    ASSERT_TRUE(PumpUntil([&] { return chain.got.size() == 4; }, 2000));
  }
  EXPECT_EQ(1, host_.VorelDllCanUnloadNow());
}

}  // namespace
