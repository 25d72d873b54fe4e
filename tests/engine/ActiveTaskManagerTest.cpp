// The active task manager 274 through DruBase.dll: tasks start inside AddTask on the caller's
// thread, and the free-place counter decides which wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "TaskTestSupport.h"
#include "support/HostLibrary.h"

using namespace Vorel;
using namespace tasktest;

namespace {

// Drives the manager with scripted tasks and judges it by its return values, its counter, the call
// counts each task keeps and the library's log. NewTask fixes beforehand what a task's Execute
// will return and Add passes it on, so tasks[n] is the n-th one made, counted from zero. Tests
// then remove, stop, cancel or re-rank tasks and look at which waiting one starts. The manager
// must be released before the tasks are destroyed, because its end still calls Stop on tasks it
// holds.
class ActiveManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.Load());
    host.Clear();
    manager = host.Create<ITaskManager>(274);
    ASSERT_NE(nullptr, manager);
  }
  void TearDown() override {
    if (manager != nullptr) manager->Release(0);
    EXPECT_EQ(1, host.VorelDllCanUnloadNow());
  }
  TestTask* NewTask(i32 result = kExecuteStarted) {
    tasks.emplace_back(new TestTask(result));
    tasks.back()->fireOnSyncEnd = false;  // this manager reads the returned value
    return tasks.back().get();
  }
  // Returns the id when the task keeps running or has to wait. A task that ends inside Execute,
  // while a place is free, gives back its Execute result instead.
  i32 Add(u32 priority = 4, i32 result = kExecuteStarted, ITaskExecutorEvent* sink = nullptr) {
    return manager->AddTask(NewTask(result), kAddTaskStart, priority, sink);
  }
  // The order in which waiting tasks start: the running one is removed again and again.
  std::vector<i32> StartOrder(i32 running) {
    std::vector<i32> order;
    std::vector<bool> seen(tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) seen[i] = tasks[i]->executes != 0;
    for (;;) {
      // With one place and tasks that keep running, a removal starts at most one waiting task,
      // which is the next to be removed. A pass in which nothing starts leaves running at -1 and
      // ends the loop.
      manager->RemoveTask(running);
      running = -1;
      for (size_t i = 0; i < tasks.size(); ++i) {
        if (!seen[i] && tasks[i]->executes != 0) {
          seen[i] = true;
          running = tasks[i]->id();
          order.push_back(running);
        }
      }
      if (running == -1) return order;
    }
  }
  std::wstring Log() const { return host.LogText(); }

  HostLibrary host;
  ITaskManager* manager = nullptr;
  std::vector<std::unique_ptr<TestTask>> tasks;
};

// Each start takes one from 100000 and each removal gives one back: two tasks make 99998, and
// removing the first makes 99999.
TEST_F(ActiveManager, CounterCountsFreePlacesMinusWaitingTasks) {
  EXPECT_EQ(100000, manager->GetMaxParallelTasks());
  i32 a = Add(), b = Add();
  EXPECT_EQ(99998, manager->GetMaxParallelTasks());
  tasks[1]->progress = 0.5f;
  EXPECT_EQ(0.5f, manager->GetTaskProgressRate(b));
  EXPECT_EQ(static_cast<ITaskExecutor*>(tasks[0].get()), manager->RemoveTask(a));
  EXPECT_EQ(99999, manager->GetMaxParallelTasks());
  for (auto& t : tasks) {
    EXPECT_EQ(1, t->Count("Execute"));
    EXPECT_EQ(GetCurrentThreadId(), t->ThreadOf("Execute"));  // inside AddTask, on this thread
    EXPECT_EQ(0, t->Count("Finalize"));                     // never called by this manager
  }
  EXPECT_TRUE(Contains(Log(), L"CActiveTaskManager::AddTask, m_nNumOfParallelTask = [ 99999 ]\n"));
  EXPECT_TRUE(Contains(Log(), L"CActiveTaskManager::RemoveTask enter, m_nNumOfParallelTask = [ 99998 ]\n"));
  EXPECT_TRUE(Contains(Log(), L"CActiveTaskManager::RemoveTask Exit, m_nNumOfParallelTask = [ 99999 ]\n"));
  manager->RemoveTask(b);
}

// The value set is the counter itself, so three adds take it from 1 to 0, -1 and -2: one task runs
// and the two waiting ones make it negative. Removing the first brings it to -1 and starts just
// the next in line.
TEST_F(ActiveManager, LoweredCounterQueuesAndARemovalStartsTheNext) {
  manager->SetMaxParallelTasks(1);
  i32 a = Add(), b = Add(), c = Add();
  EXPECT_EQ(1, tasks[0]->Count("Execute"));
  for (int i : {1, 2}) {
    EXPECT_EQ(0, tasks[i]->Count("Execute"));
    EXPECT_EQ(1, tasks[i]->Count("Suspend"));
  }
  EXPECT_EQ(-2, manager->GetMaxParallelTasks());
  manager->RemoveTask(a);
  EXPECT_EQ(1, tasks[1]->Count("Execute"));
  EXPECT_EQ(0, tasks[2]->Count("Execute"));
  EXPECT_EQ(-1, manager->GetMaxParallelTasks());
  EXPECT_EQ((std::vector<i32>{b, c}), Enumerate(manager));
}

// The id must be read from the task, as AddTask returns the Execute result here. The place is
// handed back at once, which the unchanged 100000 shows.
TEST_F(ActiveManager, TaskEndingInsideExecuteIsNotKept) {
  struct Row {
    const char* name;
    i32 result;
  } rows[] = {{"done", kExecuteDone}, {"failed", kExecuteFailed}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestTask* task = NewTask(row.result);
    task->syncFailCode = 0x2C000167;
    // Cleared so that a code left by an earlier call can't pass for the one the failed task set.
    SetLastError(0);
    EXPECT_EQ(row.result, manager->AddTask(task, kAddTaskStart, 4, nullptr));
    if (row.result == kExecuteFailed) {
      EXPECT_EQ(0x2C000167u, GetLastError());
    }
    EXPECT_EQ(nullptr, manager->GetTask(task->id()));
    EXPECT_EQ(100000, manager->GetMaxParallelTasks());
  }
  // A fresh manager numbers from 2, so the two tasks took 2 and 3 although neither was kept.
  EXPECT_EQ(4, manager->NewTaskId());  // both ids were used up
}

// Counter by step: 0 is set with two tasks running, the third add makes -1, the first stop 0 and
// the second 1. Stopping a finished task skips its Stop method yet still frees the place.
TEST_F(ActiveManager, StopAsksOnlyUnfinishedTasksButAlwaysFreesThePlace) {
  i32 finished = Add(), busy = Add();
  manager->SetMaxParallelTasks(0);
  i32 waiting = Add();
  tasks[0]->isFinished = 1;
  manager->StopTask(finished);  // its place goes to the waiting task
  EXPECT_EQ(1, tasks[2]->Count("Execute"));
  manager->StopTask(busy);
  EXPECT_EQ(0, tasks[0]->Count("Stop"));
  EXPECT_EQ(1, tasks[1]->Count("Stop"));
  EXPECT_EQ(1, manager->GetMaxParallelTasks());
  EXPECT_EQ((std::vector<i32>{waiting, finished, busy}), Enumerate(manager));  // stopped last
  manager->StopTask(finished);  // only running tasks are affected
  EXPECT_EQ(1, tasks[1]->Count("Stop"));
}

// A held task is suspended and left out of the counter, on adding and on removal alike. Once
// started it is counted like the others. h2 ends inside its Execute, so it is dropped and its
// place returned, and h1 alone makes 99999.
TEST_F(ActiveManager, HeldTasksTakeNoPlace) {
  i32 held = manager->AddTask(NewTask(), kAddTaskHeld, 4, nullptr);
  EXPECT_EQ(100000, manager->GetMaxParallelTasks());
  EXPECT_EQ(1, tasks[0]->Count("Suspend"));
  EXPECT_EQ(static_cast<ITaskExecutor*>(tasks[0].get()), manager->RemoveTask(held));
  EXPECT_EQ(100000, manager->GetMaxParallelTasks());
  i32 h1 = manager->AddTask(NewTask(), kAddTaskHeld, 4, nullptr);
  i32 h2 = manager->AddTask(NewTask(kExecuteDone), kAddTaskHeld, 4, nullptr);
  EXPECT_EQ(0, manager->StartHeldTask(h2));  // StartTask's result
  manager->StartAllHeldTasks();
  EXPECT_EQ(1, tasks[1]->Count("Execute"));
  EXPECT_EQ((std::vector<i32>{h1}), Enumerate(manager));
  manager->BeginShutdown();  // changes nothing
  EXPECT_EQ((std::vector<i32>{h1}), Enumerate(manager));
  EXPECT_EQ(99999, manager->GetMaxParallelTasks());
}

TEST_F(ActiveManager, EnumerationGoesRunningThenWaitingThenHeld) {
  manager->SetMaxParallelTasks(1);
  i32 held = manager->AddTask(NewTask(), kAddTaskHeld, 2, nullptr);
  i32 running = Add();
  i32 waiting = Add(8);
  EXPECT_EQ((std::vector<i32>{running, waiting, held}), Enumerate(manager));
  EXPECT_EQ(nullptr, manager->GetNextTask());  // stays at the end until restarted
  EXPECT_EQ(static_cast<ITaskExecutor*>(tasks[1].get()), manager->GetFirstTask());
}

// Three adds take the counter from 1 to -2. Cancelling a waiting task gives back the place it was
// counted for, making -1 without a start; cancelling the running one makes 0 and starts second.
// Cancelled tasks can still be found by id.
TEST_F(ActiveManager, CancelGivesThePlaceToTheNextWaitingTask) {
  manager->SetMaxParallelTasks(1);
  i32 running = Add(), first = Add(), second = Add();
  EXPECT_EQ(1, manager->CancelTask(first));
  EXPECT_EQ(-1, manager->GetMaxParallelTasks());
  EXPECT_EQ(1, manager->CancelTask(running));
  EXPECT_EQ(1, tasks[2]->Count("Execute"));  // the place went past the cancelled one
  EXPECT_EQ(0, tasks[1]->Count("Execute"));
  EXPECT_EQ(0, manager->GetMaxParallelTasks());
  EXPECT_EQ((std::vector<i32>{second, running, first}), Enumerate(manager));
  EXPECT_EQ(static_cast<ITaskExecutor*>(tasks[1].get()), manager->GetTask(first));
}

// The lowest set bit among 2, 4 and 8 gives the class, and lower classes start first: 5 is 4+1 and
// falls in class 4, 6 is 4+2 and falls in class 2.
TEST_F(ActiveManager, WaitingTasksStartByClassThenFirstInFirstOut) {
  manager->SetMaxParallelTasks(1);
  i32 blocker = Add();
  i32 a8 = Add(8), b4 = Add(4), c2 = Add(2), d4 = Add(5), e2 = Add(6), f8 = Add(8);
  manager->SetPriority(c2, 4);  // to the end of class 4, before every class-8 task
  EXPECT_EQ((std::vector<i32>{e2, b4, d4, c2, a8, f8}), StartOrder(blocker));
}

// A move counts places towards the head of the class. One that would pass the head, or a count of
// zero or below, leaves the order alone: C, with two tasks before it, can move by 2 but not by 3.
TEST_F(ActiveManager, AdvanceTaskMovesWithinItsClass) {
  struct Row {
    const char* name;
    int who;  // 0 = A, 1 = B, 2 = C
    i32 places;
    std::vector<int> order;
  } rows[] = {
      {"C by 2", 2, 2, {2, 0, 1}}, {"C by 3", 2, 3, {0, 1, 2}},  {"B by 2", 1, 2, {0, 1, 2}},
      {"B by -1", 1, -1, {0, 1, 2}}, {"B by 1", 1, 1, {1, 0, 2}}, {"C by 1", 2, 1, {0, 2, 1}},
      {"A by 0", 0, 0, {0, 1, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs an empty queue. The old manager goes before its tasks, since it may still
    // hold pointers to them.
    manager->Release(0);
    tasks.clear();
    manager = host.Create<ITaskManager>(274);
    manager->SetMaxParallelTasks(1);
    i32 blocker = Add();
    i32 ids[3] = {Add(4), Add(4), Add(4)};
    manager->AdvanceTask(ids[row.who], row.places);
    std::vector<i32> expected;
    for (int i : row.order) expected.push_back(ids[i]);
    EXPECT_EQ(expected, StartOrder(blocker));
  }
}

TEST_F(ActiveManager, RaisingARunningTaskChangesNothingAndLogsBothLookUps) {
  i32 running = Add();
  host.Clear();
  manager->RaisePriorityBy(running, 1);
  std::wstring log = Log();
  wchar_t expected[160];
  swprintf(expected, 160, L"RaisePriorityBy(%d , 1)\n", running);
  size_t at = log.find(expected);
  ASSERT_NE(std::wstring::npos, at) << log;
  std::wstring rest = log.substr(at);
  swprintf(expected, 160, L"Task[%d]找到\n", running);
  size_t found = rest.find(expected);
  swprintf(expected, 160, L"SetPriority(%d , 2)\n", running);
  size_t set = rest.find(expected);
  swprintf(expected, 160, L"Task[%d]没有找到\n", running);
  size_t notFound = rest.find(expected);
  // The first look-up finds the task and works out class 2, one step above 4; the second, made for
  // SetPriority, misses it, as the task is running and not waiting. Since npos is the largest
  // value, this test also proves that the two earlier lines were present.
  EXPECT_TRUE(found < set && set < notFound && notFound != std::wstring::npos) << log;
  EXPECT_EQ((std::vector<i32>{running}), Enumerate(manager));
}

// A queued task that ends as soon as it is started gives its place on, and its owner hears of
// the end through the sink it gave.
TEST_F(ActiveManager, QueuedTaskEndingAtStartPassesThePlaceOnAndTellsItsSink) {
  RecordingSink sink;
  manager->SetMaxParallelTasks(1);
  i32 blocker = Add();
  i32 done = Add(4, kExecuteDone, &sink);
  // Setting the code after Add is in time, because the blocker holds the place and Execute hasn't
  // run yet.
  tasks.back()->syncFailCode = 0;
  i32 failed = Add(4, kExecuteFailed, &sink);
  tasks.back()->syncFailCode = 0x2C000190;
  i32 next = Add(4, kExecuteStarted, &sink);
  EXPECT_EQ(-3, manager->GetMaxParallelTasks());
  // One removal sets off a chain: the counter goes from -3 to -2, done starts and ends for -1,
  // failed starts and ends for 0, and next keeps the place.
  manager->RemoveTask(blocker);
  EXPECT_EQ((std::vector<std::string>{SuccessText(done), FailText(failed, 0x2C000190)}), sink.events);
  EXPECT_EQ(1, tasks[3]->Count("Execute"));
  EXPECT_EQ(0, manager->GetMaxParallelTasks());
  EXPECT_EQ((std::vector<i32>{next, done, failed}), Enumerate(manager));
  manager->RemoveTask(done);
  manager->RemoveTask(failed);
  EXPECT_EQ(0, manager->GetMaxParallelTasks());
}

// Running, waiting and held tasks each get one Stop. The cancelled one is left out, and its place
// was given back, so the log shows 1 - 3 + 1 = -1.
TEST_F(ActiveManager, FinalizeStopsEveryTaskButTheStoppedOnes) {
  manager->SetMaxParallelTasks(1);
  Add();                                                  // running
  Add(8);                                                 // waiting
  manager->AddTask(NewTask(), kAddTaskHeld, 4, nullptr);  // held
  i32 stopped = Add(2);
  manager->CancelTask(stopped);
  manager->Release(0);
  manager = nullptr;
  EXPECT_EQ(1, tasks[0]->Count("Stop"));
  EXPECT_EQ(1, tasks[1]->Count("Stop"));
  EXPECT_EQ(1, tasks[2]->Count("Stop"));
  EXPECT_EQ(0, tasks[3]->Count("Stop"));
  std::wstring log = Log();
  EXPECT_TRUE(Contains(log, L"CActiveTaskManager::ComponentFinalize(), m_nNumOfParallelTask = [ -1 ]\n")) << log;
  EXPECT_TRUE(Contains(log, L"CActiveTaskManager::~CActiveTaskManager(), this = "));
}

TEST_F(ActiveManager, ThousandQueuedTasksStartInClassAndArrivalOrder) {
  manager->SetMaxParallelTasks(1);
  i32 blocker = Add();
  // The fixed seed makes each run the same. Priorities go from 2 to 8, so 2, 3, 6 and 7 fall in
  // class 2, 4 and 5 in class 4, and 8 alone in class 8.
  std::mt19937 random(18);
  std::vector<std::pair<u32, i32>> expected;  // (class, id)
  for (int i = 0; i < 1000; ++i) {
    u32 priority = 2 + random() % 7;
    i32 id = Add(priority);
    expected.push_back({(priority & 2) ? 2u : (priority & 4) ? 4u : 8u, id});
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const std::pair<u32, i32>& a, const std::pair<u32, i32>& b) { return a.first < b.first; });
  std::vector<i32> ids;
  for (auto& e : expected) ids.push_back(e.second);
  EXPECT_EQ(ids, StartOrder(blocker));
  EXPECT_EQ(1, manager->GetMaxParallelTasks());
}

}  // namespace
