// The multi-thread task manager on this program's own library objects, where the test hooks reach:
// a worker that never lets go is cut off after the stop wait, windows that cannot be made, and
// worker threads the system refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "TaskTestSupport.h"
#include "engine/ExecuteThread.h"
#include "engine/MultiThreadTaskManager.h"
#include "support/HostLibrary.h"
#include "support/Pump.h"
#include "vorel/Exports.h"

using namespace Vorel;
using namespace tasktest;

namespace {

// Drives the multi-thread manager into failures that a normal run does not produce, by switching
// test hooks on around a manager built in this program. Tests add scripted tasks, pump messages
// until the sink has recorded the expected ends, then compare the recorded texts and the task's
// own call counts. The hooks are shared by the whole process, so their order against Make and
// AddTask decides which step fails, and TearDown switches them back.
class TaskHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    ForwardFactoryToThisProgram();
    host.fact = LoadLibraryW(L"DruFact.dll");
    host.Clear();
  }
  void TearDown() override {
    // Runs also after an ASSERT has left a test early, so a refusal set there does not reach the
    // next test.
    SetWorkerStopWaitForTest(0);
    SetWorkerWindowFailsForTest(false);
    SetTaskWindowFailsForTest(false);
    SetWorkerThreadRefusedForTest(false);
  }
  ITaskManager* Make() {
    auto* m = static_cast<IMultiThreadTaskManager*>(::CreateComponent(948, 0));
    // An ASSERT macro returns without a value and cannot be used in a function that returns a
    // pointer, so this only records the failure.
    EXPECT_NE(nullptr, m);
    return m;
  }
  // By default a task succeeds in its first step. An empty list gives one that does not end by
  // itself.
  TestTask* NewTask(std::vector<Step> steps = {Success()}) {
    tasks.emplace_back(new TestTask());
    tasks.back()->steps = steps;
    return tasks.back().get();
  }
  HostLibrary host;
  std::vector<std::unique_ptr<TestTask>> tasks;
};

TEST_F(TaskHooks, TaskThatNeverLetsItsWorkerGoIsCutOffAndTheManagerGoesOn) {
  enum { kWaitMs = 400 };
  SetWorkerStopWaitForTest(kWaitMs);
  struct Row {
    const char* name;
    bool remove;
  } rows[] = {{"StopTask", false}, {"RemoveTask", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host.Clear();
    ITaskManager* manager = Make();
    RecordingSink sink;
    TestTask* stuck = NewTask({});
    stuck->blockInExecute = true;
    i32 id = manager->AddTask(stuck, kAddTaskStart, 4, &sink);
    // The task has to be inside Execute on its worker before it is stopped, or there would be no
    // stuck thread to cut off.
    ASSERT_TRUE(PumpUntil([&] { return stuck->executes == 1; }, 5000));
    // The stopping call itself waits for the worker, so the time it takes on this thread is the
    // stop wait.
    DWORD start = GetTickCount();
    if (row.remove) {
      EXPECT_EQ(static_cast<ITaskExecutor*>(stuck), manager->RemoveTask(id));
    } else {
      manager->StopTask(id);
    }
    DWORD spent = GetTickCount() - start;
    // GetTickCount moves in steps of some 10 to 16 ms, so 350 ms already passes for a wait of 400.
    // The upper bound catches a call that hangs on the stuck task.
    EXPECT_GE(spent, kWaitMs - 50u);
    EXPECT_LT(spent, 5000u);
    std::wstring log = host.LogText();
    EXPECT_TRUE(Contains(log, L"ERROR: TIME OUT, TerminateThread 0x")) << log;
    EXPECT_EQ(0, stuck->Count("Finalize"));  // cut off with its thread: neither stopped nor finalised
    // Still usable: the next task runs on a new worker and reports.
    TestTask* next = NewTask();
    i32 nextId = manager->AddTask(next, kAddTaskStart, 4, &sink);
    ASSERT_TRUE(PumpUntil([&] { return sink.Ends() == 1; }, 5000));
    // The sink is new in each row and also served the stuck task, so this single entry shows that
    // the cut-off task reported nothing.
    EXPECT_EQ(std::vector<std::string>{SuccessText(nextId)}, sink.events);
    manager->Release(0);
  }
}

TEST_F(TaskHooks, ManagerWithoutAWindowRunsNothingAndDoesNotCrash) {
  // Must come before Make: the window is tried while the manager is being created, as the log
  // check right after it shows.
  SetTaskWindowFailsForTest(true);
  ITaskManager* manager = Make();
  EXPECT_TRUE(Contains(host.LogText(), L"Result(0) : CDownloadThreadPool::CreateDownloadWindow()\n"));
  RecordingSink sink;
  TestTask* task = NewTask();
  EXPECT_EQ(2, manager->AddTask(task, kAddTaskStart, 4, &sink));
  // There is no event to wait for, so the test gives the manager a fixed time in which a wrong
  // start would show.
  PumpFor(300);
  EXPECT_EQ(0, task->executes.load());
  EXPECT_TRUE(sink.events.empty());
  EXPECT_EQ(static_cast<ITaskExecutor*>(task), manager->RemoveTask(2));  // kept waiting: nothing could report it
  EXPECT_EQ(3, manager->AddTask(NewTask(), kAddTaskHeld, 4, &sink));  // held tasks are kept
  manager->Release(0);
}

// Each task fails with the code, whether it reached the worker before its thread gave up on the
// window or after; the worker is ended, not kept, and the manager goes on with new workers.
TEST_F(TaskHooks, WorkerWithoutAWindowFailsItsTasksAndIsNotKept) {
  SetWorkerWindowFailsForTest(true);
  ITaskManager* manager = Make();
  // Two places for four tasks: the last two get their turn only if a failed worker gives its place
  // back.
  manager->SetMaxParallelTasks(2);
  RecordingSink sink;
  std::vector<i32> ids;
  std::vector<TestTask*> added;
  for (int i = 0; i < 4; ++i) {
    added.push_back(NewTask());
    ids.push_back(manager->AddTask(added.back(), kAddTaskStart, 4, &sink));
  }
  ASSERT_TRUE(PumpUntil([&] { return sink.Ends() == ids.size(); }, 5000));
  std::vector<std::string> expected;
  for (i32 id : ids) expected.push_back(FailText(id, kTaskErrNoWorker));
  // Two workers may fail in either order, so both lists are sorted as text before they are
  // compared.
  std::sort(sink.events.begin(), sink.events.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, sink.events);
  EXPECT_TRUE(Contains(host.LogText(), L"Result(0) : CExecuteThread::CreateExecuteThreadWindow()\n"));
  for (TestTask* task : added) EXPECT_EQ(0, task->executes.load());
  // The hook is lifted on the same manager, so the next success proves that it makes a new worker.
  SetWorkerWindowFailsForTest(false);
  i32 later = manager->AddTask(NewTask(), kAddTaskStart, 4, &sink);
  ASSERT_TRUE(PumpUntil([&] { return sink.Ends() == ids.size() + 1; }, 5000));
  EXPECT_EQ(SuccessText(later), sink.events.back());
  DWORD start = GetTickCount();
  manager->Release(0);
  // A worker left over without a window could hold up the release; the bound shows that none does.
  EXPECT_LT(GetTickCount() - start, 2000u);
}

TEST_F(TaskHooks, TaskWithNoWorkerAndNoneBusyFailsWithItsCode) {
  SetWorkerThreadRefusedForTest(true);
  // The three ways a task can be started. AddTask with the start flag needs no further call, so
  // its row does nothing.
  struct Row {
    const char* name;
    u32 flags;
    void (*start)(ITaskManager*, i32);
  } rows[] = {
      {"AddTask", kAddTaskStart, [](ITaskManager*, i32) {}},
      {"StartHeldTask", kAddTaskHeld, [](ITaskManager* m, i32 id) { EXPECT_EQ(id, m->StartHeldTask(id)); }},
      {"StartAllHeldTasks", kAddTaskHeld, [](ITaskManager* m, i32) { m->StartAllHeldTasks(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ITaskManager* manager = Make();
    // Leaves free places, so only the refused thread can keep the task from running.
    manager->SetMaxParallelTasks(4);
    RecordingSink sink;
    TestTask* task = NewTask();
    i32 id = manager->AddTask(task, row.flags, 4, &sink);
    ASSERT_NE(kNoTaskId, id);
    row.start(manager, id);
    // No messages have been pumped since the start, so a failure already recorded here would have
    // been sent from inside the starting call.
    EXPECT_TRUE(sink.events.empty());  // reported after the id is the host's
    ASSERT_TRUE(PumpUntil([&] { return sink.Ends() == 1; }, 5000));
    EXPECT_EQ(std::vector<std::string>{FailText(id, kTaskErrNoWorker)}, sink.events);
    EXPECT_EQ(0, task->executes.load());
    manager->Release(0);
  }
}

TEST_F(TaskHooks, TaskWithNoWorkerWaitsForABusyOneToComeFree) {
  ITaskManager* manager = Make();
  // With two places and one task running, the second task is held back by the refused thread and
  // not by the limit.
  manager->SetMaxParallelTasks(2);
  RecordingSink sink;
  TestTask* first = NewTask();
  first->blockInExecute = true;
  i32 firstId = manager->AddTask(first, kAddTaskStart, 4, &sink);
  ASSERT_TRUE(PumpUntil([&] { return first->executes == 1; }, 5000));
  // Set only once the first task has its worker. It stays on to the end, so the second task can
  // run only on that same worker.
  SetWorkerThreadRefusedForTest(true);
  TestTask* second = NewTask();
  i32 secondId = manager->AddTask(second, kAddTaskStart, 4, &sink);
  EXPECT_EQ(static_cast<ITaskExecutor*>(second), manager->GetTask(secondId));
  EXPECT_EQ(1, second->Count("Suspend"));  // waiting, as a task over the limit would
  first->Unblock();
  ASSERT_TRUE(PumpUntil([&] { return sink.Ends() == 2; }, 5000));
  EXPECT_EQ((std::vector<std::string>{SuccessText(firstId), SuccessText(secondId)}), sink.events);
  EXPECT_EQ(1, second->executes.load());
  manager->Release(0);
}

TEST_F(TaskHooks, WaitingTasksLeftWithNoWorkerEachFailOnceNoneIsBusy) {
  ITaskManager* manager = Make();
  RecordingSink sink;
  TestTask* running = NewTask({});  // runs until stopped
  i32 runningId = manager->AddTask(running, kAddTaskStart, 4, &sink);
  ASSERT_TRUE(PumpUntil([&] { return running->executes == 1; }, 5000));
  // Threads can still be had here and both tasks would succeed if started, so the failures below
  // show that they were waiting behind the running one.
  i32 second = manager->AddTask(NewTask(), kAddTaskStart, 4, &sink);
  i32 third = manager->AddTask(NewTask(), kAddTaskStart, 8, &sink);
  SetWorkerThreadRefusedForTest(true);
  manager->StopTask(runningId);
  ASSERT_TRUE(PumpUntil([&] { return sink.Ends() == 2; }, 5000));
  // The stopped task adds no event of its own. The waiting ones fail in class order, 4 before 8.
  EXPECT_EQ((std::vector<std::string>{FailText(second, kTaskErrNoWorker), FailText(third, kTaskErrNoWorker)}),
            sink.events);
  // Once threads can be had again, the manager runs tasks as before.
  SetWorkerThreadRefusedForTest(false);
  i32 later = manager->AddTask(NewTask(), kAddTaskStart, 4, &sink);
  ASSERT_TRUE(PumpUntil([&] { return sink.Ends() == 3; }, 5000));
  EXPECT_EQ(SuccessText(later), sink.events.back());
  manager->Release(0);
}

}  // namespace
