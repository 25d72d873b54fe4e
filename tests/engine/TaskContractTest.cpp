// The task table both managers keep, through DruBase.dll: ids, add flags, priority classes, priority
// moves, enumeration. Tasks wait because the managers are given no free place.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "TaskTestSupport.h"
#include "support/HostLibrary.h"

using namespace Vorel;
using namespace tasktest;

namespace {

// Checks the task table through the loaded library, once for component 274 and once for 948. SetUp
// gives each test a new manager with a limit of zero, so added tasks stay in the table and their
// place can be read back with Enumerate. The fixture owns the tasks while the manager works on the
// same objects, so TearDown releases the manager before the task list is destroyed. Several tests
// depend on ids being handed out in order from 2.
class TaskContract : public ::testing::TestWithParam<u32> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.Load());
    host.Clear();
    manager = host.Create<ITaskManager>(GetParam());
    ASSERT_NE(nullptr, manager);
    manager->SetMaxParallelTasks(0);
  }
  void TearDown() override {
    // gtest calls TearDown even when an ASSERT in SetUp fails, so the manager may still be null
    // here.
    if (manager != nullptr) manager->Release(0);
    EXPECT_EQ(1, host.VorelDllCanUnloadNow());
  }
  TestTask* NewTask() {
    // Each task has its own heap object, so pointers already given to a manager stay valid when
    // the vector grows.
    tasks.emplace_back(new TestTask());
    return tasks.back().get();
  }
  i32 Add(u32 priority, u32 flags = kAddTaskStart) { return manager->AddTask(NewTask(), flags, priority, nullptr); }
  std::wstring Log() const { return host.LogText(); }
  // On a fresh manager holding one waiting task of each class, a task added with priority
  // `from` and then moved by op stands after the reference task of class `to` (seen through the
  // enumeration, which visits class 2, 4, 8 in turn).
  void ExpectClassAfter(u32 from, u32 to, const std::function<void(i32)>& op) {
    // A new manager restarts the ids: the reference tasks become 2, 3 and 4 and the moved task 5.
    // The member is replaced, so TearDown releases the last one made.
    manager->Release(0);
    manager = host.Create<ITaskManager>(GetParam());
    manager->SetMaxParallelTasks(0);
    i32 c2 = Add(2), c4 = Add(4), c8 = Add(8);
    i32 id = Add(from);
    op(id);
    std::vector<i32> expected;
    // The moved task has the highest id, so it stands last within its class. From class 2 to class
    // 4 the expected order is 2, 3, 5, 4.
    for (u32 cls : {2u, 4u, 8u}) {
      expected.push_back(cls == 2 ? c2 : cls == 4 ? c4 : c8);
      if (cls == to) expected.push_back(id);
    }
    EXPECT_EQ(expected, Enumerate(manager));
  }

  HostLibrary host;
  ITaskManager* manager = nullptr;
  std::vector<std::unique_ptr<TestTask>> tasks;
};

TEST_P(TaskContract, IdsStartAtTwoAndEachManagerCountsItsOwn) {
  EXPECT_EQ(2, manager->NewTaskId());
  EXPECT_EQ(3, manager->NewTaskId());
  ITaskManager* other = host.Create<ITaskManager>(GetParam());
  ASSERT_NE(nullptr, other);
  EXPECT_EQ(2, other->NewTaskId());
  // Both NewTaskId and AddTask draw from one counter: 2 and 3 are used up above, so the first task
  // gets 4.
  EXPECT_EQ(4, Add(4));
  EXPECT_EQ(tasks[0]->id(), 4);
  EXPECT_EQ("SetTaskID", tasks[0]->Calls().front().what);  // before anything else
  other->Release(0);
}

TEST_P(TaskContract, RefusedArgumentsUseNoId) {
  // Each row spoils one argument and keeps the others valid, so a refusal can only come from that
  // one.
  struct Row {
    const char* name;
    bool nullTask;
    u32 flags, priority;
  } rows[] = {
      {"null task", true, kAddTaskStart, 4},  {"flags 3", false, 3, 4},
      {"flags 0", false, 0, 4},               {"flags 0xF0000001", false, 0xF0000001, 4},
      {"priority 1", false, kAddTaskStart, 1}, {"priority 9", false, kAddTaskStart, 9},
      {"priority 0", false, kAddTaskHeld, 0},  {"priority 0x80000002", false, kAddTaskStart, 0x80000002},
  };
  RecordingSink sink;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestTask* task = NewTask();
    EXPECT_EQ(-1, manager->AddTask(row.nullTask ? nullptr : task, row.flags, row.priority, &sink));
    EXPECT_TRUE(task->Calls().empty());
  }
  EXPECT_EQ(nullptr, manager->GetFirstTask());
  // The first id is still unused after eight refusals.
  EXPECT_EQ(2, manager->NewTaskId());
}

TEST_P(TaskContract, PriorityBitsChooseTheClass) {
  // Enumeration visits waiting class 2, then 4, then 8, each by ascending id.
  i32 p8 = Add(8), p5 = Add(5), p3 = Add(3), p6 = Add(6), p7 = Add(7), p4 = Add(4), p2 = Add(2);
  EXPECT_EQ((std::vector<i32>{p3, p6, p7, p2, p5, p4, p8}), Enumerate(manager));
  for (auto& t : tasks) EXPECT_EQ(1, t->Count("Suspend"));
  for (auto& t : tasks) EXPECT_EQ(0, t->Count("Execute"));
}

TEST_P(TaskContract, SetPriorityMovesWaitingAndHeldTasksByTheirBits) {
  // Where a task of each class goes for a given priority, seen through the enumeration order.
  struct Row {
    const char* name;
    u32 from, priority, to;  // classes 2, 4, 8 or 0 for held
  } rows[] = {
      {"2 by 6 goes to 4", 2, 6, 4},   {"2 by 3 stays", 2, 3, 2},     {"2 by 8 goes to 8", 2, 8, 8},
      {"4 by 6 goes to 2", 4, 6, 2},   {"4 by 5 stays", 4, 5, 4},     {"4 by 8 goes to 8", 4, 8, 8},
      {"8 by 6 goes to 2", 8, 6, 2},   {"8 by 5 goes to 4", 8, 5, 4}, {"8 by 8 stays", 8, 8, 8},
      {"4 by 9 is refused", 4, 9, 4},  {"4 by 1 is refused", 4, 1, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectClassAfter(row.from, row.to, [&](i32 id) { manager->SetPriority(id, row.priority); });
  }
  std::wstring log = Log();
  // The moved task is id 5 in every row. The not-found line below is expected although task 5 is
  // in the table each time.
  EXPECT_TRUE(Contains(log, L"SetPriority(5 , 6)\n"));
  EXPECT_TRUE(Contains(log, L"Task[5]找到\n"));
  EXPECT_TRUE(Contains(log, L"SetPriority(5 , 9)\n"));
  EXPECT_TRUE(Contains(log, L"Task[5]没有找到\n"));
}

TEST_P(TaskContract, HeldTaskTakesTheClassOfItsNewPriority) {
  i32 c4 = Add(4);
  i32 held = Add(4, kAddTaskHeld);
  EXPECT_EQ(1, tasks[1]->Count("Suspend"));
  manager->SetPriority(held, 3);  // stored as class 2
  EXPECT_EQ(held, manager->StartHeldTask(held));
  // The started task has id 3 and c4 has id 2, so coming first shows that the class set while it
  // was held was kept.
  EXPECT_EQ((std::vector<i32>{held, c4}), Enumerate(manager));
  EXPECT_EQ(-1, manager->StartHeldTask(held));
}

TEST_P(TaskContract, RaisePriorityByMovesByClassSteps) {
  // A positive delta moves towards class 2 and a negative one towards class 8, stopping at the
  // end: 2 by -1 gives 4, 8 by -1 stays 8. Steps beyond two either way are ignored, not cut down
  // to two.
  struct Row {
    const char* name;
    u32 stored;
    i32 delta;
    u32 to;
  } rows[] = {
      {"2 by -1", 2, -1, 4}, {"2 by -2", 2, -2, 8}, {"2 by 1", 3, 1, 2},  {"2 by 2", 2, 2, 2},
      {"4 by 1", 4, 1, 2},   {"4 by 2", 5, 2, 2},   {"4 by -1", 4, -1, 8}, {"4 by -2", 4, -2, 8},
      {"4 by 0", 4, 0, 4},   {"8 by 1", 8, 1, 4},   {"8 by 2", 8, 2, 2},   {"8 by -1", 8, -1, 8},
      {"4 by 3 changes nothing", 4, 3, 4}, {"4 by -3 changes nothing", 4, -3, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectClassAfter(row.stored, row.to, [&](i32 id) { manager->RaisePriorityBy(id, row.delta); });
  }
  EXPECT_TRUE(Contains(Log(), L"RaisePriorityBy(5 , -1)\n"));
}

TEST_P(TaskContract, UnknownIdsGiveThePartValues) {
  Add(4);
  // Drops the lines written by Add, so the count below covers only the calls with id 77.
  host.Clear();
  EXPECT_EQ(nullptr, manager->RemoveTask(77));
  EXPECT_EQ(nullptr, manager->GetTask(77));
  EXPECT_EQ(-1, manager->StartHeldTask(77));
  EXPECT_EQ(-1, manager->CancelTask(77));
  EXPECT_EQ(0.0f, manager->GetTaskProgressRate(77));
  manager->StopTask(77);
  manager->SetPriority(77, 4);
  manager->RaisePriorityBy(77, 1);
  manager->AdvanceTask(77, 1);
  std::wstring log = Log();
  // Nine calls used the unknown id, yet only three not-found lines are expected in all.
  EXPECT_EQ(3u, CountOf(log, L"Task[77]没有找到\n")) << log;
  EXPECT_TRUE(Contains(log, L"AdvanceTask(77 , 1)\n"));
  EXPECT_EQ(1u, Enumerate(manager).size());
}

TEST_P(TaskContract, EnumerationVisitsRunningWaitingHeldStoppedAndEndsWithZero) {
  i32 waiting8 = Add(8);
  i32 held = Add(4, kAddTaskHeld);
  i32 waiting2 = Add(2);
  i32 cancelled = Add(4);
  EXPECT_EQ(1, manager->CancelTask(cancelled));
  // The ids are 4, 2, 3, 5: the table a task stands in decides before its id does. No running task
  // appears because the limit is zero.
  EXPECT_EQ((std::vector<i32>{waiting2, waiting8, held, cancelled}), Enumerate(manager));
  // Enumerate has already reached the end, and asking again must keep giving null rather than
  // start over.
  EXPECT_EQ(nullptr, manager->GetNextTask());
  EXPECT_EQ(nullptr, manager->GetNextTask());
  EXPECT_EQ(static_cast<ITaskExecutor*>(tasks[3].get()), manager->GetTask(cancelled));  // from the stopped table
  EXPECT_EQ(-1, manager->CancelTask(cancelled));  // the stopped table is not searched
}

// The engine removes tasks between GetFirstTask and GetNextTask while it walks them.
TEST_P(TaskContract, CursorSurvivesRemovalOfTheTaskItReturned) {
  i32 a = Add(4), b = Add(4), c = Add(8), d = Add(4, kAddTaskHeld);
  std::vector<i32> seen;
  // Each removal takes away the entry the cursor stands on. The walk must still go on within class
  // 4, then cross to class 8 and to the held tasks.
  for (ITaskExecutor* t = manager->GetFirstTask(); t != nullptr; t = manager->GetNextTask()) {
    seen.push_back(t->GetTaskID());
    EXPECT_EQ(t, manager->RemoveTask(t->GetTaskID()));
  }
  EXPECT_EQ((std::vector<i32>{a, b, c, d}), seen);
  EXPECT_EQ(nullptr, manager->GetFirstTask());
}

INSTANTIATE_TEST_SUITE_P(BothManagers, TaskContract, ::testing::Values(274u, 948u));

}  // namespace
