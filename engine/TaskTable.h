#pragma once
#include <list>
#include <map>

#include "vorel/ITaskManager.h"

namespace Vorel {

// One task as a manager keeps it; the manager neither owns nor releases the executor.
struct TaskRecord {
  ITaskExecutor* executor;
  ITaskExecutorEvent* sink;
  u32 priority;
};

// The task table both task managers keep: running, three waiting classes each with its
// first-in-first-out order list, held and stopped, every table by ascending id. No lock: it lives
// on the manager's thread.
class CTaskTable {
 public:
  enum Table : int { kRunning, kWaitingHigh, kWaitingNormal, kWaitingLow, kHeld, kStopped, kTableCount };
  enum : int { kClassCount = 3 };
  typedef std::map<i32, TaskRecord> Records;

  CTaskTable() = default;
  CTaskTable(const CTaskTable&) = delete;
  CTaskTable& operator=(const CTaskTable&) = delete;

  static bool ValidFlags(u32 flags) { return flags == kAddTaskStart || flags == kAddTaskHeld; }
  static bool ValidPriority(u32 priority) { return priority >= kTaskPriorityMin && priority <= kTaskPriorityMax; }
  // The waiting table of the priority's class; kTableCount for a priority outside 2..8.
  static Table WaitingTableOf(u32 priority);

  i32 NewTaskId();
  Records& Of(Table table) { return tables_[table]; }

  // Appends the record to its class's waiting table and order list.
  void Queue(i32 id, const TaskRecord& record);
  // Takes the next waiting task, class 2 first, first in first out.
  bool TakeNextWaiting(i32* id, TaskRecord* record);
  // Where the id stands, looked for in the given tables in the order listed; kTableCount if none.
  Table Find(i32 id, const Table* order, int count) const;
  Table FindAnywhere(i32 id) const;
  // Takes the record out of the table (and out of the order list of a waiting class).
  TaskRecord Take(i32 id, Table table);
  void MoveToStopped(i32 id, Table from);
  ITaskExecutor* GetTask(i32 id) const;

  void SetPriority(i32 id, u32 priority);
  void RaisePriorityBy(i32 id, i32 delta);
  void AdvanceTask(i32 id, i32 places);

  ITaskExecutor* GetFirstTask();
  ITaskExecutor* GetNextTask();

  void Clear();

 private:
  std::list<i32>& OrderOf(Table waiting) { return order_[waiting - kWaitingHigh]; }
  ITaskExecutor* VisitFrom(int table, bool after, i32 id);

  Records tables_[kTableCount];
  std::list<i32> order_[kClassCount];
  i32 counter_ = 1;
  // The enumeration cursor keeps the table and the last id returned, not an iterator, so that
  // removing the task it returned leaves it valid.
  int cursorTable_ = kTableCount;
  i32 cursorId_ = 0;
};

}  // namespace Vorel
