// Window timers 795 through DruBase.dll: numbered timers on the library's shared hidden window.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <vector>

#include "support/HostLibrary.h"
#include "support/Pump.h"
#include "support/Windows.h"
#include "vorel/IWinTimer.h"

using namespace Vorel;

namespace {

struct Tick {
  u32 id;
  u32 param;
};

class Sink : public IWinTimerEvent {
 public:
  i32 GetEventVersion() override { return 1; }
  void OnWinTimer(u32 id, u32 param) override {
    // Recorded before then runs, so a function that kills the timer or releases its object still
    // leaves this tick counted.
    ticks.push_back({id, param});
    if (then) then(id);
  }
  size_t Count(u32 id) const {
    size_t n = 0;
    // The comparison yields 0 or 1, which adds up to the number of ticks with this id.
    for (const Tick& t : ticks) n += t.id == id;
    return n;
  }
  std::vector<Tick> ticks;
  std::function<void(u32)> then;
};

class WinTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Load());
    host_.Clear();
  }
  // Releases what the test did not release itself. The library must then be unloadable, which
  // includes the shared window's dispatcher and not only the timer objects.
  void TearDown() override {
    for (IWinTimer* t : made_) t->Release(0);
    EXPECT_EQ(1, host_.VorelDllCanUnloadNow());
  }
  IWinTimer* Make() {
    IWinTimer* t = host_.Create<IWinTimer>(795);
    // Only created objects are noted, so TearDown never calls Release on a null pointer.
    if (t != nullptr) made_.push_back(t);
    return t;
  }
  // To be called before a test releases an object itself; otherwise TearDown would release it a
  // second time. An unknown pointer changes nothing.
  void Forget(IWinTimer* t) {
    for (auto it = made_.begin(); it != made_.end(); ++it) {
      if (*it == t) {
        made_.erase(it);
        return;
      }
    }
  }
  // Counts only windows of the calling thread with this class name, so it has to be called on the
  // thread that armed the timers.
  size_t SharedWindows() { return ThreadWindows(GetCurrentThreadId(), L"ClassName").size(); }
  HostLibrary host_;
  std::vector<IWinTimer*> made_;
};

TEST_F(WinTimer, EachObjectGetsItsOwnIdsAndOnlyItsOwnCalls) {
  IWinTimer* a = Make();
  IWinTimer* b = Make();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(795u, a->GetComponentID());
  Sink sa, sb;
  // Creating the objects makes no window; the first arming does.
  EXPECT_EQ(0u, SharedWindows());
  u32 ida = a->SetWinTimer(20, 100, &sa);
  u32 idb = b->SetWinTimer(20, 200, &sb);
  EXPECT_NE(0u, ida);
  // Ids come from one sequence shared by all objects, so two timers armed one after the other get
  // neighbouring ids even on different objects.
  EXPECT_EQ(ida + 1, idb);
  EXPECT_EQ(1u, SharedWindows());  // one window for both
  ASSERT_TRUE(PumpUntil([&] { return sa.ticks.size() >= 2 && sb.ticks.size() >= 2; }, 2000));
  for (const Tick& t : sa.ticks) EXPECT_TRUE(t.id == ida && t.param == 100);
  for (const Tick& t : sb.ticks) EXPECT_TRUE(t.id == idb && t.param == 200);
}

// An id is valid only for the object that armed it. Refused calls return 0 and must leave the
// owner's timer running, which the ticks counted afterwards show.
TEST_F(WinTimer, OtherObjectsAndUnknownIdsAreRefused) {
  IWinTimer* a = Make();
  IWinTimer* b = Make();
  Sink sa;
  u32 ida = a->SetWinTimer(15, 1, &sa);
  EXPECT_EQ(0, b->KillWinTimer(ida));
  EXPECT_EQ(0, b->ResetWinTimer(ida, 10));
  EXPECT_EQ(0, a->ResetWinTimer(ida + 1000, 10));
  EXPECT_EQ(0, a->KillWinTimer(ida + 1000));
  b->KillAllWinTimers();  // b has none
  ASSERT_TRUE(PumpUntil([&] { return sa.ticks.size() >= 3; }, 2000));  // still firing
  EXPECT_NE(0, a->KillWinTimer(ida));
  EXPECT_EQ(0, a->KillWinTimer(ida));  // already gone
  size_t n = sa.ticks.size();
  PumpFor(60);
  EXPECT_EQ(n, sa.ticks.size());
}

TEST_F(WinTimer, ResetChangesThePeriod) {
  IWinTimer* a = Make();
  Sink s;
  u32 id = a->SetWinTimer(10, 1, &s);
  // No message is dispatched since arming, so the 10 ms timer has had no chance to tick. The 200
  // ms pumped next stay below the new period of 400.
  EXPECT_EQ(1, a->ResetWinTimer(id, 400));
  PumpFor(200);
  EXPECT_EQ(0u, s.ticks.size());
  EXPECT_EQ(1, a->ResetWinTimer(id, 10));
  EXPECT_TRUE(PumpUntil([&] { return s.ticks.size() >= 2; }, 2000));
}

TEST_F(WinTimer, KillingFromInsideTheCallbackStopsFurtherCalls) {
  IWinTimer* a = Make();
  Sink once, all;
  once.then = [&](u32 id) { a->KillWinTimer(id); };
  u32 first = a->SetWinTimer(10, 1, &once);
  IWinTimer* b = Make();
  u32 second = b->SetWinTimer(10, 2, &all);
  u32 third = b->SetWinTimer(10, 3, &all);
  // Set after arming but before anything is pumped, so it is in place for the first tick.
  // Whichever of b's two timers ticks first kills both, and exactly one tick remains.
  all.then = [&](u32) { b->KillAllWinTimers(); };
  ASSERT_TRUE(PumpUntil([&] { return !once.ticks.empty() && !all.ticks.empty(); }, 2000));
  PumpFor(80);
  EXPECT_EQ(1u, once.Count(first));
  EXPECT_EQ(1u, all.ticks.size());
  EXPECT_TRUE(second != 0 && third != 0);
}

TEST_F(WinTimer, WindowGoesWithTheLastObjectAndComesBackOnTheNextArming) {
  IWinTimer* a = Make();
  IWinTimer* b = Make();
  Sink s;
  u32 ida = a->SetWinTimer(10, 1, &s);
  b->SetWinTimer(10, 2, &s);
  Forget(a);
  a->Release(0);
  EXPECT_EQ(1u, SharedWindows());  // b still holds timers
  Forget(b);
  b->Release(0);
  EXPECT_EQ(0u, SharedWindows());
  EXPECT_EQ(1, host_.VorelDllCanUnloadNow());  // the dispatcher went too
  s.ticks.clear();
  PumpFor(50);
  EXPECT_TRUE(s.ticks.empty());
  IWinTimer* c = Make();
  u32 idc = c->SetWinTimer(10, 3, &s);
  // The id right after ida went to b. Numbering goes on even though window and dispatcher were
  // gone in between, so an old id can't come to mean a new timer.
  EXPECT_GT(idc, ida + 1);
  EXPECT_EQ(1u, SharedWindows());
  ASSERT_TRUE(PumpUntil([&] { return s.Count(idc) >= 1; }, 2000));
  EXPECT_EQ(s.ticks.size(), s.Count(idc));
}

TEST_F(WinTimer, ObjectReleasedInsideItsOwnCallback) {
  IWinTimer* a = Make();
  IWinTimer* b = Make();
  Sink sa, sb;
  sa.then = [&](u32) {
    // Taken off the list first, because the object must not be released again in TearDown. The
    // other object's timer has to keep ticking on the shared window.
    Forget(a);
    a->Release(0);
  };
  u32 ida = a->SetWinTimer(10, 1, &sa);
  u32 idb = b->SetWinTimer(10, 2, &sb);
  ASSERT_TRUE(PumpUntil([&] { return sa.ticks.size() == 1 && sb.ticks.size() >= 3; }, 2000));
  EXPECT_EQ(1u, sa.Count(ida));
  EXPECT_EQ(sb.ticks.size(), sb.Count(idb));
  // The last one, taking the shared window with it from inside that window's own message.
  sb.then = [&](u32) {
    Forget(b);
    b->Release(0);
  };
  size_t n = sb.ticks.size();
  ASSERT_TRUE(PumpUntil([&] { return sb.ticks.size() == n + 1; }, 2000));
  PumpFor(50);
  EXPECT_EQ(n + 1, sb.ticks.size());
  EXPECT_EQ(0u, SharedWindows());
}

TEST_F(WinTimer, ArmingFailsWhileNoDispatcherCanBeMadeAndWorksAfterwards) {
  IWinTimer* a = Make();
  Sink s;
  host_.Control(L"refuse 33");
  // Failure is reported as id 0 and leaves the object usable: the same call on the same object
  // succeeds after the reset.
  EXPECT_EQ(0u, a->SetWinTimer(10, 1, &s));
  host_.Control(L"reset");
  u32 id = a->SetWinTimer(10, 1, &s);
  EXPECT_NE(0u, id);
  EXPECT_TRUE(PumpUntil([&] { return s.Count(id) >= 1; }, 2000));
}

// A timer without a sink is still a real timer with an id that can be killed. Its ticks are
// dropped and must not reach the sink of the object's other timer.
TEST_F(WinTimer, NullSinkTimerRunsWithoutCalls) {
  IWinTimer* a = Make();
  Sink s;
  u32 quiet = a->SetWinTimer(10, 1, nullptr);
  u32 loud = a->SetWinTimer(10, 2, &s);
  EXPECT_NE(0u, quiet);
  ASSERT_TRUE(PumpUntil([&] { return s.ticks.size() >= 2; }, 2000));
  EXPECT_EQ(s.ticks.size(), s.Count(loud));
  EXPECT_NE(0, a->KillWinTimer(quiet));
}

}  // namespace
