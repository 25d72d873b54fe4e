#pragma once
#include "engine/TaskTable.h"
#include "vorel/ITaskManager.h"

namespace Vorel {

// The task-manager operations that read or reorder the task table alone, the same in both
// managers. Base is the manager's component template (with its event producer, if any).
template <class Base>
class TTaskManagerBase : public Base {
 public:
  float GetTaskProgressRate(i32 taskId) override {
    Guard guard(this);
    auto& running = table_.Of(CTaskTable::kRunning);
    auto it = running.find(taskId);
    return it != running.end() && it->second.executor != nullptr ? it->second.executor->GetProgressRate() : 0.0f;
  }
  void SetPriority(i32 taskId, u32 priority) override {
    Guard guard(this);
    table_.SetPriority(taskId, priority);
  }
  void RaisePriorityBy(i32 taskId, i32 delta) override {
    Guard guard(this);
    table_.RaisePriorityBy(taskId, delta);
  }
  void AdvanceTask(i32 taskId, i32 places) override {
    Guard guard(this);
    table_.AdvanceTask(taskId, places);
  }
  ITaskExecutor* GetTask(i32 taskId) override {
    Guard guard(this);
    return table_.GetTask(taskId);
  }
  ITaskExecutor* GetFirstTask() override {
    Guard guard(this);
    return table_.GetFirstTask();
  }
  ITaskExecutor* GetNextTask() override {
    Guard guard(this);
    return table_.GetNextTask();
  }
  i32 NewTaskId() override {
    Guard guard(this);
    return table_.NewTaskId();
  }

 protected:
  typedef typename Base::_CallStackCounter Guard;
  // The lookup order of CancelTask: running, waiting class 2, 4, 8, held (not stopped).
  static CTaskTable::Table FindCancellable(const CTaskTable& table, i32 taskId) {
    static const CTaskTable::Table kOrder[] = {CTaskTable::kRunning, CTaskTable::kWaitingHigh,
                                               CTaskTable::kWaitingNormal, CTaskTable::kWaitingLow, CTaskTable::kHeld};
    return table.Find(taskId, kOrder, 5);
  }

  CTaskTable table_;
};

}  // namespace Vorel
