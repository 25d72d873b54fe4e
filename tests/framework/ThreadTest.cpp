// The worker thread component 132 through DruBase.dll, with runnables of the test program.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/HostLibrary.h"
#include "support/Pump.h"
#include "vorel/IThread.h"

using namespace Vorel;

namespace {

// Records every callback with the thread it ran on; run decides what each Run does.
class Runnable : public IThreadEvent {
 public:
  // The value 0 from a callback and the value 1 mean different things in this class: only Run's
  // result steers the thread, and this version number is constant.
  i32 GetEventVersion() override { return 1; }
  void OnThreadEntry() override { Note("entry"); }
  i32 Run() override {
    // Counted before run is called, so a function stored there sees runs == 1 during its first
    // pass. The self-stop test relies on that to act only once.
    ++runs;
    Note("run");
    // 0 ends the thread after this pass, while a nonzero result makes the component call Run
    // again. A Runnable without a run function therefore gives exactly one pass.
    return run ? run() : 0;
  }
  void OnThreadExit() override {
    Note("exit");
    if (atExit) atExit();
    // Set last, after the note and atExit. A test that has seen exited as true can read what
    // atExit stored, and this callback touches no further member of a Runnable living on the
    // test's stack.
    exited = true;
  }
  // Returns a copy made under the lock, because the worker may still be appending. Don't call it
  // while the worker is suspended in the middle of a callback: the worker could be holding the
  // mutex.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::function<i32()> run;
  std::function<void()> atExit;
  std::atomic<int> runs{0};
  std::atomic<bool> exited{false};
  std::atomic<DWORD> thread{0};

 private:
  // Runs on whichever thread made the callback. The thread id is overwritten each time, so after
  // the exit callback it names the thread that ran that one.
  void Note(const char* what) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(what);
    thread = GetCurrentThreadId();
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

class WorkerThread : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Load());
    host_.Clear();
    thread_ = host_.Create<IThreadObject>(132);
    ASSERT_NE(nullptr, thread_);
  }
  // Tests that release the component themselves set thread_ to nullptr first, which prevents a
  // second Release here. The unload check then applies to every test: nothing of the library may
  // still be alive.
  void TearDown() override {
    if (thread_ != nullptr) thread_->Release(0);
    EXPECT_EQ(1, host_.VorelDllCanUnloadNow());
  }
  bool Logged(const std::wstring& text) { return host_.LogText().find(text) != std::wstring::npos; }
  static std::wstring Hex(const wchar_t* format, u32 value) {
    wchar_t line[128];
    swprintf(line, 128, format, value);
    return line;
  }
  HostLibrary host_;
  IThreadObject* thread_ = nullptr;
};

TEST_F(WorkerThread, RunEndingAtOnceGivesEntryRunExitOnTheWorker) {
  Runnable r;
  EXPECT_EQ(0u, thread_->GetThreadId());
  ASSERT_EQ(1, thread_->Start(&r, 0));
  // Read right after Start, before the worker is known to have run, so the id has to be available
  // as soon as Start returns.
  u32 id = thread_->GetThreadId();
  EXPECT_NE(0u, id);
  ASSERT_TRUE(PumpUntil([&] { return r.exited.load(); }, 2000));
  EXPECT_EQ((std::vector<std::string>{"entry", "run", "exit"}), r.Calls());
  EXPECT_EQ(id, r.thread.load());
  EXPECT_EQ(1, thread_->Stop(1000));
  EXPECT_EQ(id, thread_->GetThreadId());  // kept after the stop
  EXPECT_EQ(0, thread_->Stop(1000));      // nothing left to stop
  std::wstring log = host_.LogText();
  EXPECT_NE(std::wstring::npos, log.find(Hex(L"Thread:0x%X Create Successs...\n", id))) << log;
  EXPECT_NE(std::wstring::npos, log.find(Hex(L"Thread 0x%X Entry....\n", id)));
  EXPECT_NE(std::wstring::npos, log.find(Hex(L"Thread 0x%X Exit ...\n", id)));
  EXPECT_NE(std::wstring::npos, log.find(Hex(L"Try Stop Thread:0x%X ...\n", id)));
  EXPECT_FALSE(Logged(L"TIME OUT"));
  EXPECT_NE(std::wstring::npos, log.find(L"0 800 [P"));
}

TEST_F(WorkerThread, StartedAgainAfterAStop) {
  Runnable first, second;
  ASSERT_EQ(1, thread_->Start(&first, 0));
  ASSERT_TRUE(PumpUntil([&] { return first.exited.load(); }, 2000));
  EXPECT_EQ(1, thread_->Stop(1000));
  ASSERT_EQ(1, thread_->Start(&second, 0));
  ASSERT_TRUE(PumpUntil([&] { return second.exited.load(); }, 2000));
  EXPECT_EQ(1, first.runs.load());
  EXPECT_EQ(1, second.runs.load());
}

// WaitForStop gives 1 when its time runs out and 0 when a stop was requested. Run returns 1 in
// both cases here, so the thread's end is owed to the stop request and not to Run's result.
TEST_F(WorkerThread, StopWakesARunnableWaitingForIt) {
  Runnable r;
  std::vector<i32> waits;
  r.run = [&] {
    i32 w = thread_->WaitForStop(100);
    waits.push_back(w);
    return 1;
  };
  ASSERT_EQ(1, thread_->Start(&r, 0));
  ASSERT_TRUE(PumpUntil([&] { return r.runs.load() >= 2; }, 2000));
  // A stop that waited out its time-out instead of waking the runnable would take kStopWaitMs.
  enum : DWORD { kStopWaitMs = 60000 };
  DWORD start = GetTickCount();
  EXPECT_EQ(1, thread_->Stop(kStopWaitMs));
  // Unsigned subtraction stays correct when the tick count wraps. The bound is 30000 ms, far above
  // the 100 ms wait inside Run, yet clearly below a stop that used up its full 60000 ms.
  EXPECT_LT(GetTickCount() - start, kStopWaitMs / 2);
  EXPECT_TRUE(r.exited.load());
  EXPECT_EQ(0, waits.back());  // woken by the stop
  for (size_t i = 0; i + 1 < waits.size(); ++i) EXPECT_EQ(1, waits[i]);
  EXPECT_FALSE(Logged(L"TIME OUT"));
}

// Stop still reports 1 after terminating the thread, but the exit callback is skipped, so exited
// stays false. Code that depends on OnThreadExit for cleanup can't count on it after a time-out.
TEST_F(WorkerThread, RunnableThatNeverReturnsIsTerminatedAtTheTimeOut) {
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Runnable r;
  r.run = [&] {
    WaitForSingleObject(never, INFINITE);
    return 1;
  };
  ASSERT_EQ(1, thread_->Start(&r, 0));
  ASSERT_TRUE(PumpUntil([&] { return r.runs.load() == 1; }, 2000));
  DWORD start = GetTickCount();
  EXPECT_EQ(1, thread_->Stop(500));
  DWORD spent = GetTickCount() - start;
  // The lower bound leaves 50 ms for the coarse steps of GetTickCount; the upper one shows that
  // the wait ended soon after the requested 500 ms.
  EXPECT_GE(spent, 450u);
  EXPECT_LT(spent, 3000u);
  EXPECT_FALSE(r.exited.load());
  EXPECT_TRUE(Logged(L"ERROR: TIME OUT, TerminateThread 0x"));
  CloseHandle(never);
}

TEST_F(WorkerThread, SecondStartIsRefusedAndTheRunningThreadKeepsItsClient) {
  Runnable r, other;
  // Passing on WaitForStop's result is the usual loop in these tests: 1 after 20 ms without a stop
  // keeps the thread running, 0 on a stop ends it.
  r.run = [&] { return thread_->WaitForStop(20); };
  ASSERT_EQ(1, thread_->Start(&r, 0));
  host_.Clear();
  EXPECT_EQ(0, thread_->Start(&other, 0));
  std::wstring log = host_.LogText();
  size_t already = log.find(L"The Thread Start Already.....\n");
  ASSERT_NE(std::wstring::npos, already) << log;
  // The search starts at the position of the first message, so this also checks the order: the
  // reason is logged before the general failure.
  EXPECT_NE(std::wstring::npos, log.find(L"*** Thread Create Failed \n", already));
  ASSERT_TRUE(PumpUntil([&] { return r.runs.load() >= 3; }, 2000));
  EXPECT_EQ(1, thread_->Stop(1000));
  EXPECT_TRUE(other.Calls().empty());
  EXPECT_TRUE(r.exited.load());
}

TEST_F(WorkerThread, StopFromInsideRunIsRefusedAndTheThreadGoesOn) {
  Runnable r;
  // Starts at -1 so that a stop call that was never made can't be mistaken for the refusal, which
  // is 0.
  std::atomic<int> selfStop{-1};
  r.run = [&] {
    if (r.runs.load() == 1) selfStop = thread_->Stop(1000);
    return thread_->WaitForStop(10);
  };
  ASSERT_EQ(1, thread_->Start(&r, 0));
  ASSERT_TRUE(PumpUntil([&] { return r.runs.load() >= 3; }, 2000));
  EXPECT_EQ(0, selfStop.load());
  EXPECT_TRUE(Logged(L"*** ERROR  *** Termianl Thread By MySelf ****\n"));
  EXPECT_EQ(1, thread_->Stop(1000));
  EXPECT_TRUE(r.exited.load());
}

TEST_F(WorkerThread, OperationsWithoutAThread) {
  Runnable r;
  EXPECT_EQ(0, thread_->SetPriority(THREAD_PRIORITY_BELOW_NORMAL));
  EXPECT_EQ(THREAD_PRIORITY_ERROR_RETURN, thread_->GetPriority());
  EXPECT_EQ(0, thread_->Suspend());
  EXPECT_EQ(0, thread_->Resume());
  EXPECT_EQ(0, thread_->Stop(100));
  // Without a thread the answer is 0, the same value a running thread gets for a requested stop,
  // so a loop built on it would end at once.
  EXPECT_EQ(0, thread_->WaitForStop(0));
  EXPECT_EQ(0, thread_->Start(nullptr, 0));
  EXPECT_TRUE(Logged(L"*** Thread Create Failed \n"));
}

TEST_F(WorkerThread, PriorityOfARunningThread) {
  Runnable r;
  r.run = [&] { return thread_->WaitForStop(20); };
  ASSERT_EQ(1, thread_->Start(&r, 0));
  EXPECT_EQ(THREAD_PRIORITY_NORMAL, thread_->GetPriority());
  for (i32 priority : {THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_NORMAL}) {
    EXPECT_EQ(1, thread_->SetPriority(priority));
    EXPECT_EQ(priority, thread_->GetPriority());
  }
  EXPECT_EQ(1, thread_->Stop(1000));
}

// A nonzero second argument to Start creates the thread suspended. Not even the entry callback may
// run before Resume.
TEST_F(WorkerThread, SuspendedStartRunsNothingUntilResumed) {
  Runnable r;
  r.run = [&] { return thread_->WaitForStop(5); };
  ASSERT_EQ(1, thread_->Start(&r, 1));
  PumpFor(100);
  EXPECT_TRUE(r.Calls().empty());
  EXPECT_EQ(1, thread_->Resume());
  ASSERT_TRUE(PumpUntil([&] { return r.runs.load() >= 2; }, 2000));
  EXPECT_EQ(1, thread_->Suspend());
  // Gives the suspension time to take hold before the count is sampled. From here to the stop only
  // the atomic counter is read, because taking the mutex could block on a worker frozen while
  // holding it.
  PumpFor(30);
  int frozen = r.runs.load();
  PumpFor(80);
  EXPECT_EQ(frozen, r.runs.load());
  // Stop resumes a suspended thread, which then ends by itself.
  EXPECT_EQ(1, thread_->Stop(1000));
  EXPECT_TRUE(r.exited.load());
  EXPECT_FALSE(Logged(L"TIME OUT"));
}

TEST_F(WorkerThread, ReleaseWhileRunningStopsTheThreadFirst) {
  Runnable r;
  r.run = [&] { return thread_->WaitForStop(50); };
  ASSERT_EQ(1, thread_->Start(&r, 0));
  ASSERT_TRUE(PumpUntil([&] { return r.runs.load() >= 1; }, 2000));
  thread_->Release(0);
  thread_ = nullptr;
  // Checked without pumping or waiting, so Release itself must have blocked until the worker was
  // through its exit callback.
  EXPECT_TRUE(r.exited.load());  // finalisation waited for the exit callback
}

TEST_F(WorkerThread, ReleasedFromItsOwnRunEndsAfterTheCallback) {
  Runnable r;
  IThreadObject* self = thread_;
  // Cleared before the start, since the worker releases the component on its own and TearDown must
  // not touch it afterwards.
  thread_ = nullptr;
  r.run = [&] {
    self->Release(0);
    return 1;  // ignored: the stop was requested by the finalisation
  };
  // The thread still has library code to run after the callback: a host must not unload yet.
  std::atomic<int> unloadableAtExit{-1};
  r.atExit = [&] { unloadableAtExit = host_.VorelDllCanUnloadNow(); };
  ASSERT_EQ(1, self->Start(&r, 0));
  ASSERT_TRUE(PumpUntil([&] { return r.exited.load(); }, 2000));
  EXPECT_EQ(0, unloadableAtExit.load());
  // Unloading becomes possible only some time after the exit callback, once the worker has left
  // the library, hence a second wait instead of a direct check.
  EXPECT_TRUE(PumpUntil([&] { return host_.VorelDllCanUnloadNow() == 1; }, 2000));
  EXPECT_EQ((std::vector<std::string>{"entry", "run", "exit"}), r.Calls());
  EXPECT_TRUE(Logged(L"*** ERROR  *** Release Thread By MySelf ****\n"));
}

}  // namespace
