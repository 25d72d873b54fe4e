/*
 * Keeps tasks in one map per state and hands waiting ones out by class. Queue puts a record in its
 * class's map and its id at the tail of that class's order list; Take and TakeNextWaiting remove
 * it from both, because the map holds the record while the list alone decides its turn. A waiting
 * task that changes class goes through Take and Queue, so it joins the tail of the new class.
 * Running, held and stopped tasks have no order list. Nothing here locks, so the calls must not
 * overlap.
 */
#include "engine/TaskTable.h"

#include <algorithm>

#include "framework/LogClient.h"

namespace Vorel {
namespace {

const wchar_t kFoundLine[] = L"Task[%d]找到";
const wchar_t kNotFoundLine[] = L"Task[%d]没有找到";

// The class whose bit is set first among the candidates, or 0 when none is.
u32 FirstClassBit(u32 priority, u32 first, u32 second) {
  if (priority & first) return first;
  if (priority & second) return second;
  return 0;
}

// The class a stored priority moves to when raised by delta (-2..2); lower is served earlier.
u32 RaisedClass(u32 priority, i32 delta) {
  if (priority & kTaskClassHigh) {
    if (delta == -1) return kTaskClassNormal;
    if (delta == -2) return kTaskClassLow;
    return kTaskClassHigh;
  }
  // Normal is one step from either end, so a delta of 2 gives the same class as a delta of 1.
  if (priority & kTaskClassNormal) {
    if (delta > 0) return kTaskClassHigh;
    if (delta < 0) return kTaskClassLow;
    return kTaskClassNormal;
  }
  if (delta == 1) return kTaskClassNormal;
  if (delta == 2) return kTaskClassHigh;
  return kTaskClassLow;
}

const CTaskTable::Table kWaitingTables[] = {CTaskTable::kWaitingHigh, CTaskTable::kWaitingNormal,
                                            CTaskTable::kWaitingLow};
const CTaskTable::Table kWaitingAndHeld[] = {CTaskTable::kWaitingHigh, CTaskTable::kWaitingNormal,
                                             CTaskTable::kWaitingLow, CTaskTable::kHeld};
enum : i32 { kMaxPriorityDelta = 2 };

}  // namespace

// The lowest class bit wins: 6 goes to the high table, 5 to the normal one, and 8, with neither of
// those bits, to the low one.
CTaskTable::Table CTaskTable::WaitingTableOf(u32 priority) {
  if (!ValidPriority(priority)) return kTableCount;
  if (priority & kTaskClassHigh) return kWaitingHigh;
  if (priority & kTaskClassNormal) return kWaitingNormal;
  return kWaitingLow;
}

// The counter holds the last id given and starts at 1, so the first call returns 2; 1 is given out
// only after a wrap.
i32 CTaskTable::NewTaskId() {
  // Wrapping past the largest id starts again at 1.
  if (counter_ <= 0 || counter_ == 0x7FFFFFFF) {
    counter_ = 1;
    return counter_;
  }
  return ++counter_;
}

// A priority outside the valid range drops the record silently. The id must not be waiting in this
// class already, or the list would hold it twice.
void CTaskTable::Queue(i32 id, const TaskRecord& record) {
  Table waiting = WaitingTableOf(record.priority);
  if (waiting == kTableCount) return;
  tables_[waiting][id] = record;
  OrderOf(waiting).push_back(id);
}

// The outputs are written only when the result is true. An empty class falls through to the next
// one, so a low task is taken only when no higher class has any waiting.
bool CTaskTable::TakeNextWaiting(i32* id, TaskRecord* record) {
  for (Table waiting : kWaitingTables) {
    std::list<i32>& order = OrderOf(waiting);
    Records& records = tables_[waiting];
    if (order.empty() || records.empty()) continue;
    i32 next = order.front();
    order.pop_front();
    auto it = records.find(next);
    if (it == records.end()) return false;
    *id = next;
    *record = it->second;
    records.erase(it);
    return true;
  }
  return false;
}

CTaskTable::Table CTaskTable::Find(i32 id, const Table* order, int count) const {
  for (int i = 0; i < count; ++i) {
    if (tables_[order[i]].count(id)) return order[i];
  }
  return kTableCount;
}

CTaskTable::Table CTaskTable::FindAnywhere(i32 id) const {
  for (int t = 0; t < kTableCount; ++t) {
    if (tables_[t].count(id)) return static_cast<Table>(t);
  }
  return kTableCount;
}

// An id that is not in the table gives a record of null pointers and priority 0, so callers look
// it up first.
TaskRecord CTaskTable::Take(i32 id, Table table) {
  TaskRecord record = {nullptr, nullptr, 0};
  if (table == kTableCount) return record;
  auto it = tables_[table].find(id);
  if (it != tables_[table].end()) {
    record = it->second;
    tables_[table].erase(it);
  }
  if (table >= kWaitingHigh && table <= kWaitingLow) OrderOf(table).remove(id);
  return record;
}

void CTaskTable::MoveToStopped(i32 id, Table from) {
  // Without the lookup, a missing id would leave an empty record among the stopped tasks.
  if (from == kTableCount || from == kStopped || !tables_[from].count(id)) return;
  tables_[kStopped][id] = Take(id, from);
}

ITaskExecutor* CTaskTable::GetTask(i32 id) const {
  Table table = FindAnywhere(id);
  return table == kTableCount ? nullptr : tables_[table].at(id).executor;
}

void CTaskTable::SetPriority(i32 id, u32 priority) {
  LogInfo(L"SetPriority(%d , %d)", id, priority);
  // Running and stopped tasks are not searched, so for them this ends in the not-found log line.
  Table table = ValidPriority(priority) ? Find(id, kWaitingAndHeld, 4) : kTableCount;
  if (table == kTableCount) {
    LogInfo(kNotFoundLine, id);
    return;
  }
  if (table == kHeld) {
    u32 first = FirstClassBit(priority, kTaskClassHigh, kTaskClassNormal);
    // Held tasks have no order list, so the class is changed in place.
    tables_[kHeld][id].priority = first != 0 ? first : kTaskClassLow;
  } else {
    // Only the other two classes are tested, in ascending order.
    u32 target = 0;
    if (table == kWaitingHigh) target = FirstClassBit(priority, kTaskClassNormal, kTaskClassLow);
    if (table == kWaitingNormal) target = FirstClassBit(priority, kTaskClassHigh, kTaskClassLow);
    if (table == kWaitingLow) target = FirstClassBit(priority, kTaskClassHigh, kTaskClassNormal);
    // Zero means that no other class was asked for, as when priority 2 is set on a high task; it
    // then keeps its turn instead of going to the tail.
    if (target != 0) {
      TaskRecord record = Take(id, table);
      record.priority = target;
      Queue(id, record);
    }
  }
  LogInfo(kFoundLine, id);
}

void CTaskTable::RaisePriorityBy(i32 id, i32 delta) {
  LogInfo(L"RaisePriorityBy(%d , %d)", id, delta);
  Table table = FindAnywhere(id);
  LogInfo(table != kTableCount ? kFoundLine : kNotFoundLine, id);
  if (table == kTableCount || delta < -kMaxPriorityDelta || delta > kMaxPriorityDelta) return;
  // A raise that ends in the same class keeps the task's place, because SetPriority finds no other
  // class to move it to.
  SetPriority(id, RaisedClass(tables_[table][id].priority, delta));
}

void CTaskTable::AdvanceTask(i32 id, i32 places) {
  LogInfo(L"AdvanceTask(%d , %d)", id, places);
  Table table = Find(id, kWaitingTables, 3);
  if (table == kTableCount) {
    LogInfo(kNotFoundLine, id);
    return;
  }
  LogInfo(kFoundLine, id);
  std::list<i32>& order = OrderOf(table);
  // Compared unsigned, so a negative count never passes.
  if (places < 1 || order.size() <= static_cast<u32>(places)) return;
  auto at = std::find(order.begin(), order.end(), id);
  // A task with fewer than that many others ahead of it stays put; it is not moved to the front
  // instead.
  if (at == order.end() || std::distance(order.begin(), at) < places) return;
  auto before = at;
  // With the order 5, 6, 7, 8, advancing 8 by 2 stops at 6 and gives 5, 8, 6, 7. Erasing from a
  // list leaves the other iterators valid, so this position still holds for the insert.
  std::advance(before, -places);
  order.erase(at);
  order.insert(before, id);
}

// Walks the tables in enumeration order and each by ascending id. The search resumes above the
// last id, which need not exist any more.
ITaskExecutor* CTaskTable::VisitFrom(int table, bool after, i32 id) {
  for (int t = table; t < kTableCount; ++t) {
    Records& records = tables_[t];
    auto it = (t == table && after) ? records.upper_bound(id) : records.begin();
    if (it == records.end()) continue;
    cursorTable_ = t;
    cursorId_ = it->first;
    return it->second.executor;
  }
  cursorTable_ = kTableCount;
  return nullptr;
}

ITaskExecutor* CTaskTable::GetFirstTask() { return VisitFrom(kRunning, false, 0); }

ITaskExecutor* CTaskTable::GetNextTask() {
  if (cursorTable_ >= kTableCount) return nullptr;
  return VisitFrom(cursorTable_, true, cursorId_);
}

// The id counter is kept, so new tasks do not start over with ids already given out.
void CTaskTable::Clear() {
  for (Records& records : tables_) records.clear();
  for (std::list<i32>& order : order_) order.clear();
  cursorTable_ = kTableCount;
}

}  // namespace Vorel
