// Hosts and the other libraries call the task interfaces by slot number.
#include <gtest/gtest.h>

#include "TaskTestSupport.h"
#include "engine/ActiveTaskManager.h"
#include "engine/ExecuteThread.h"
#include "engine/MultiThreadTaskManager.h"
#include "support/HostLibrary.h"
#include "support/Slots.h"
#include "vorel/IExecuteThread.h"
#include "vorel/ITaskManager.h"

using namespace Vorel;
using namespace tasktest;

namespace {

// Fixes the slot numbers of the task interfaces from two sides. The first test works out the slot
// of each listed member function and compares it with a written number; the second calls a live
// manager by bare number and checks that the right operation answers. Its steps share one manager
// and three tasks, so each relies on what the earlier ones left behind.
TEST(TaskInterfaces, OperationsStandInTheirSlots) {
  // The numbers are written out so that adding, removing or moving a virtual function shows up
  // here: everything below it in the table shifts. The classes carry on where their interface
  // ends. NewTaskId is 24, so the two functions of either manager class stand at 25 and 26, and a
  // new operation at the end of ITaskManager would push both on. In the same way IExecuteThread
  // ends at 11 and CExecuteThread goes on with 12 and 13.
  ExpectSlotOf({
      {"ITaskExecutor::GetTaskID", SlotOf(&ITaskExecutor::GetTaskID), 8},
      {"ITaskExecutor::SetTaskID", SlotOf(&ITaskExecutor::SetTaskID), 9},
      {"ITaskExecutor::Execute", SlotOf(&ITaskExecutor::Execute), 10},
      {"ITaskExecutor::Cancel", SlotOf(&ITaskExecutor::Cancel), 11},
      {"ITaskExecutor::Stop", SlotOf(&ITaskExecutor::Stop), 12},
      {"ITaskExecutor::Suspend", SlotOf(&ITaskExecutor::Suspend), 13},
      {"ITaskExecutor::Resume", SlotOf(&ITaskExecutor::Resume), 14},
      {"ITaskExecutor::IsFinished", SlotOf(&ITaskExecutor::IsFinished), 15},
      {"ITaskExecutor::GetProgressRate", SlotOf(&ITaskExecutor::GetProgressRate), 16},
      {"ITaskExecutor::Finalize", SlotOf(&ITaskExecutor::Finalize), 17},
      {"ITaskExecutorEvent::OnTaskSuccess", SlotOf(&ITaskExecutorEvent::OnTaskSuccess), 1},
      {"ITaskExecutorEvent::OnTaskFail", SlotOf(&ITaskExecutorEvent::OnTaskFail), 2},
      {"ITaskExecutorEvent::OnProgressChanged", SlotOf(&ITaskExecutorEvent::OnProgressChanged), 3},
      {"ITaskManager::AddTask", SlotOf(&ITaskManager::AddTask), 8},
      {"ITaskManager::StartAllHeldTasks", SlotOf(&ITaskManager::StartAllHeldTasks), 9},
      {"ITaskManager::BeginShutdown", SlotOf(&ITaskManager::BeginShutdown), 10},
      {"ITaskManager::RemoveTask", SlotOf(&ITaskManager::RemoveTask), 11},
      {"ITaskManager::GetTaskProgressRate", SlotOf(&ITaskManager::GetTaskProgressRate), 12},
      {"ITaskManager::StartHeldTask", SlotOf(&ITaskManager::StartHeldTask), 13},
      {"ITaskManager::StopTask", SlotOf(&ITaskManager::StopTask), 14},
      {"ITaskManager::CancelTask", SlotOf(&ITaskManager::CancelTask), 15},
      {"ITaskManager::SetPriority", SlotOf(&ITaskManager::SetPriority), 16},
      {"ITaskManager::RaisePriorityBy", SlotOf(&ITaskManager::RaisePriorityBy), 17},
      {"ITaskManager::AdvanceTask", SlotOf(&ITaskManager::AdvanceTask), 18},
      {"ITaskManager::GetTask", SlotOf(&ITaskManager::GetTask), 19},
      {"ITaskManager::GetFirstTask", SlotOf(&ITaskManager::GetFirstTask), 20},
      {"ITaskManager::GetNextTask", SlotOf(&ITaskManager::GetNextTask), 21},
      {"ITaskManager::SetMaxParallelTasks", SlotOf(&ITaskManager::SetMaxParallelTasks), 22},
      {"ITaskManager::GetMaxParallelTasks", SlotOf(&ITaskManager::GetMaxParallelTasks), 23},
      {"ITaskManager::NewTaskId", SlotOf(&ITaskManager::NewTaskId), 24},
      {"CActiveTaskManager::ComponentFinalize", SlotOf(&CActiveTaskManager::ComponentFinalize), 25},
      {"CActiveTaskManager::GetRegistryPath", SlotOf(&CActiveTaskManager::GetRegistryPath), 26},
      {"CMultiThreadTaskManager::ComponentFinalize", SlotOf(&CMultiThreadTaskManager::ComponentFinalize), 25},
      {"CMultiThreadTaskManager::GetRegistryPath", SlotOf(&CMultiThreadTaskManager::GetRegistryPath), 26},
      {"IEventProducer::AddEventSink", SlotOf(&IEventProducer::AddEventSink), 0},
      {"IEventProducer::RemoveEventSink", SlotOf(&IEventProducer::RemoveEventSink), 1},
      {"IExecuteThread::AddTask", SlotOf(&IExecuteThread::AddTask), 8},
      {"IExecuteThread::BeginThread", SlotOf(&IExecuteThread::BeginThread), 9},
      {"IExecuteThread::SetExitFlag", SlotOf(&IExecuteThread::SetExitFlag), 10},
      {"IExecuteThread::Finalize", SlotOf(&IExecuteThread::Finalize), 11},
      {"CExecuteThread::ComponentFinalize", SlotOf(&CExecuteThread::ComponentFinalize), 12},
      {"CExecuteThread::GetRegistryPath", SlotOf(&CExecuteThread::GetRegistryPath), 13},
  });
}

class TaskSlots : public ::testing::TestWithParam<u32> {
 protected:
  void SetUp() override { ASSERT_TRUE(host.Load()); }
  // Asked after the test body has released its manager, so a component still alive would show
  // here.
  void TearDown() override { EXPECT_EQ(1, host.VorelDllCanUnloadNow()); }
  HostLibrary host;
};

// Both managers answer every operation in its slot, called as a host compiled elsewhere does.
TEST_P(TaskSlots, ManagerAnswersInItsSlots) {
  IComponent* m = host.CreateComponent(GetParam(), 0);
  ASSERT_NE(nullptr, m);
  // Slot 22 is used before its own row is checked, because the rows below need a limit of zero
  // from the start.
  CallSlot<void>(m, 22, 0);  // nothing starts: every started task waits
  // The tasks are locals that outlive the manager, which is released in the last line of the test.
  TestTask a, b, held;
  i32 ia = 0, ib = 0, ih = 0;
  // The rows are ordered by what they need and not by slot. NewTaskId goes first and takes id 2,
  // which makes the three tasks 3, 4 and 5; BeginShutdown goes last.
  ExpectSlots(
      "ITaskManager",
      {
          {24, SLOT_OF(ITaskManager, NewTaskId), [&](unsigned s) { return CallSlot<i32>(m, s) == 2; }},
          {8, SLOT_OF(ITaskManager, AddTask),
           [&](unsigned s) {
             // A call by slot has no declared parameters to convert to, so each argument must
             // already have the exact type: the task as its interface pointer, the flags unsigned,
             // the empty sink as a typed null.
             ia = CallSlot<i32>(m, s, static_cast<ITaskExecutor*>(&a), 1u, 4u, (ITaskExecutorEvent*)nullptr);
             ib = CallSlot<i32>(m, s, static_cast<ITaskExecutor*>(&b), 1u, 4u, (ITaskExecutorEvent*)nullptr);
             // This flag value adds the task as held. It keeps its place after the waiting ones in
             // the enumerations below until the StartHeldTask row.
             ih = CallSlot<i32>(m, s, static_cast<ITaskExecutor*>(&held), 0xF0000000u, 8u, (ITaskExecutorEvent*)nullptr);
             // One Suspend on the first task shows that it was put to wait and not started.
             return ia == 3 && ib == 4 && ih == 5 && a.Count("Suspend") == 1;
           }},
          {19, SLOT_OF(ITaskManager, GetTask),
           [&](unsigned s) { return CallSlot<ITaskExecutor*>(m, s, ib) == static_cast<ITaskExecutor*>(&b); }},
          {20, SLOT_OF(ITaskManager, GetFirstTask),
           [&](unsigned s) { return CallSlot<ITaskExecutor*>(m, s) == static_cast<ITaskExecutor*>(&a); }},
          {21, SLOT_OF(ITaskManager, GetNextTask),
           [&](unsigned s) { return CallSlot<ITaskExecutor*>(m, s) == static_cast<ITaskExecutor*>(&b); }},
          {18, SLOT_OF(ITaskManager, AdvanceTask), [&](unsigned s) {
             // Nothing is read back; the row only shows that the slot takes an id and a number and
             // returns.
             CallSlot<void>(m, s, ib, 1);
             return true;
           }},
          {16, SLOT_OF(ITaskManager, SetPriority),
           [&](unsigned s) {
             CallSlot<void>(m, s, ia, 8u);  // class 4 -> 8: now enumerated after b
             // The cast keeps the address as it is, so Enumerate reaches the same table of
             // functions that the slot calls use. Order 4, 3, 5: class 4, class 8, then held.
             return Enumerate(reinterpret_cast<ITaskManager*>(m)) == std::vector<i32>({ib, ia, ih});
           }},
          {17, SLOT_OF(ITaskManager, RaisePriorityBy),
           [&](unsigned s) {
             CallSlot<void>(m, s, ia, 2);  // class 8 -> 2
             // Two steps up from class 8 end in class 2, ahead of the other task in class 4, so
             // the order is 3, 4, 5 again.
             return Enumerate(reinterpret_cast<ITaskManager*>(m)) == std::vector<i32>({ia, ib, ih});
           }},
          {12, SLOT_OF(ITaskManager, GetTaskProgressRate), [&](unsigned s) { return CallSlot<float>(m, s, ia) == 0.0f; }},
          {14, SLOT_OF(ITaskManager, StopTask), [&](unsigned s) {
             CallSlot<void>(m, s, ia);  // waiting: not affected
             // StopTask returns nothing, so the task's own call count is the evidence that a
             // waiting task is left alone.
             return a.Count("Stop") == 0;
           }},
          {15, SLOT_OF(ITaskManager, CancelTask),
           [&](unsigned s) { return CallSlot<i32>(m, s, ib) == 1 && b.Count("Cancel") == 1; }},
          {13, SLOT_OF(ITaskManager, StartHeldTask),
           [&](unsigned s) { return CallSlot<i32>(m, s, ih) == ih && CallSlot<i32>(m, s, ih) == -1; }},
          {9, SLOT_OF(ITaskManager, StartAllHeldTasks), [&](unsigned s) {
             // The row before has already started the one held task, so this call finds none and
             // only has to return.
             CallSlot<void>(m, s);
             return true;
           }},
          {11, SLOT_OF(ITaskManager, RemoveTask),
           [&](unsigned s) {
             // The task was cancelled two rows up, and RemoveTask still finds it. The second call
             // gives null because the first took it out of the table.
             return CallSlot<ITaskExecutor*>(m, s, ib) == static_cast<ITaskExecutor*>(&b) &&
                    CallSlot<ITaskExecutor*>(m, s, ib) == nullptr;
           }},
          {23, SLOT_OF(ITaskManager, GetMaxParallelTasks), [&](unsigned s) {
             // Writes through slot 22 and reads through 23. Seven differs from the zero set at the
             // start, so an unchanged limit cannot pass.
             CallSlot<void>(m, 22, 7);
             return CallSlot<i32>(m, s) == 7;
           }},
          {22, SLOT_OF(ITaskManager, SetMaxParallelTasks), [&](unsigned s) {
             // The same pair the other way round, which also puts the limit back to zero.
             CallSlot<void>(m, s, 0);
             return CallSlot<i32>(m, 23) == 0;
           }},
          {10, SLOT_OF(ITaskManager, BeginShutdown), [&](unsigned s) {
             // Kept for last, since the rows above need a manager that still takes tasks and
             // starts them.
             CallSlot<void>(m, s);
             return true;
           }},
      });
  // The second task went in the RemoveTask row. Taking out the other two leaves the manager with
  // none of the local tasks when it is released.
  CallSlot<ITaskExecutor*>(m, 11, ia);
  CallSlot<ITaskExecutor*>(m, 11, ih);
  // Slot 2 releases the manager, as Release(0) does in the other tests, and must come before
  // TearDown asks whether the library can be unloaded.
  CallSlot<void>(m, 2, 0);
}

INSTANTIATE_TEST_SUITE_P(BothManagers, TaskSlots, ::testing::Values(274u, 948u));

}  // namespace
