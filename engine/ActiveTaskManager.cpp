/*
 * Runs tasks up to a limit, queues the rest by priority and starts a waiting one whenever a
 * running one gives up its place. The tables in table_ hold each kept task's state, and one signed
 * counter, m_nNumOfParallelTask, covers both running and waiting tasks; held and stopped tasks are
 * not counted. Starting with 2 places, four added tasks take it through 1, 0, -1 and -2: two run
 * and two wait. Executors can call back into the manager while they start or stop, so tables are
 * updated with that in mind.
 */
#include "engine/ActiveTaskManager.h"

#include <windows.h>

namespace Vorel {

CActiveTaskManager::~CActiveTaskManager() {
  LogInfo(L"CActiveTaskManager::~CActiveTaskManager(), this = %d", static_cast<int>(reinterpret_cast<UINT_PTR>(this)));
}

i32 CActiveTaskManager::AddTask(ITaskExecutor* task, u32 flags, u32 priority, ITaskExecutorEvent* sink) {
  VOREL_CALL_GUARD();
  LogInfo(L"CActiveTaskManager::AddTask, m_nNumOfParallelTask = [ %d ]", m_nNumOfParallelTask);
  if (task == nullptr || !CTaskTable::ValidFlags(flags) || !CTaskTable::ValidPriority(priority)) return kNoTaskId;
  i32 id = table_.NewTaskId();
  // The id is set before the task can execute, so events it raises while starting already carry
  // it.
  task->SetTaskID(id);
  TaskRecord record = {task, sink, priority};
  // A held task takes no place and leaves the counter alone until it is started.
  if (flags == kAddTaskHeld) {
    table_.Of(CTaskTable::kHeld)[id] = record;
    task->Suspend();
    return id;
  }
  return StartTask(id, record);
}

i32 CActiveTaskManager::StartTask(i32 id, const TaskRecord& record) {
  if (id == kNoTaskId || record.executor == nullptr || !CTaskTable::ValidPriority(record.priority)) return id;
  if (m_nNumOfParallelTask >= 1) {
    // On an immediate end the caller gets 0 or -1 instead of an id, and the counter is untouched
    // because the task was not yet counted.
    i32 result = record.executor->Execute();
    // Ended at once (0) or failed (-1, the code in the thread's last error): not kept.
    if (result == kExecuteDone || result == kExecuteFailed) return result;
    table_.Of(CTaskTable::kRunning)[id] = record;
    --m_nNumOfParallelTask;
    return id;
  }
  // No place is free: the task waits, and the counter drops to zero minus the number waiting, for
  // example from 0 to -1.
  record.executor->Suspend();
  table_.Queue(id, record);
  --m_nNumOfParallelTask;
  return id;
}

// Called after a place was given back. The counter is then 1 minus the number waiting, so a value
// of 0 or less means that a task is waiting.
void CActiveTaskManager::StartNextWaitingTask() {
  i32 id = 0;
  TaskRecord record;
  // A waiting task that ends as soon as it starts gives its place on to the next one, and its
  // owner hears of the end through the sink given with it: nobody else would.
  while (m_nNumOfParallelTask <= 0 && table_.TakeNextWaiting(&id, &record)) {
    // One task fewer waits and one place more is taken, so the counter ends up unchanged. The
    // record enters the running table before Execute so that a callback can find and remove it.
    ++m_nNumOfParallelTask;
    table_.Of(CTaskTable::kRunning)[id] = record;
    --m_nNumOfParallelTask;
    i32 result = record.executor->Execute();
    // Read straight after Execute, before another call can overwrite the thread's last error.
    DWORD code = GetLastError();
    if (result != kExecuteDone && result != kExecuteFailed) return;
    if (table_.Of(CTaskTable::kRunning).count(id) == 0) continue;  // a callback removed it already
    table_.MoveToStopped(id, CTaskTable::kRunning);
    // The task ended at once, so its place is free again and the loop can offer it to the next
    // one.
    ++m_nNumOfParallelTask;
    if (record.sink == nullptr) continue;
    if (result == kExecuteDone) {
      record.sink->OnTaskSuccess(id);
    } else {
      record.sink->OnTaskFail(id, code);
    }
  }
}

void CActiveTaskManager::StopExecutor(ITaskExecutor* executor) {
  if (executor != nullptr && !executor->IsFinished()) executor->Stop();
}

void CActiveTaskManager::StartAllHeldTasks() {
  VOREL_CALL_GUARD();
  CTaskTable::Records held;
  // The table is emptied by the swap first, so a callback that adds a held task during the loop
  // does not disturb it; that task stays held.
  held.swap(table_.Of(CTaskTable::kHeld));
  for (auto& entry : held) StartTask(entry.first, entry.second);
}

void CActiveTaskManager::BeginShutdown() {}

ITaskExecutor* CActiveTaskManager::RemoveTask(i32 taskId) {
  VOREL_CALL_GUARD();
  LogInfo(L"CActiveTaskManager::RemoveTask enter, m_nNumOfParallelTask = [ %d ]", m_nNumOfParallelTask);
  CTaskTable::Table table = table_.FindAnywhere(taskId);
  TaskRecord record = table_.Take(taskId, table);
  if (table == CTaskTable::kRunning) {
    StopExecutor(record.executor);
    ++m_nNumOfParallelTask;
    StartNextWaitingTask();
  } else if (table >= CTaskTable::kWaitingHigh && table <= CTaskTable::kWaitingLow) {
    // A waiting task was counted but did not run, so the counter is corrected without starting
    // another. Held and stopped tasks need no correction.
    ++m_nNumOfParallelTask;
  }
  LogInfo(L"CActiveTaskManager::RemoveTask Exit, m_nNumOfParallelTask = [ %d ]", m_nNumOfParallelTask);
  return record.executor;
}

i32 CActiveTaskManager::StartHeldTask(i32 taskId) {
  VOREL_CALL_GUARD();
  if (table_.Of(CTaskTable::kHeld).count(taskId) == 0) return kNoTaskId;
  TaskRecord record = table_.Take(taskId, CTaskTable::kHeld);
  return StartTask(taskId, record);
}

// Acts on running tasks only; a waiting or held one is left as it is. The record moves to the
// stopped table, where RemoveTask can still fetch it.
void CActiveTaskManager::StopTask(i32 taskId) {
  VOREL_CALL_GUARD();
  auto& running = table_.Of(CTaskTable::kRunning);
  auto it = running.find(taskId);
  if (it == running.end()) return;
  StopExecutor(it->second.executor);
  table_.MoveToStopped(taskId, CTaskTable::kRunning);
  ++m_nNumOfParallelTask;
  StartNextWaitingTask();
}

i32 CActiveTaskManager::CancelTask(i32 taskId) {
  VOREL_CALL_GUARD();
  CTaskTable::Table table = FindCancellable(table_, taskId);
  if (table == CTaskTable::kTableCount) return kNoTaskId;
  ITaskExecutor* executor = table_.Of(table)[taskId].executor;
  // Moved before Cancel runs, so a callback from it already finds the task among the stopped ones.
  table_.MoveToStopped(taskId, table);
  i32 result = executor != nullptr ? executor->Cancel() : 0;
  if (table != CTaskTable::kHeld) ++m_nNumOfParallelTask;
  // Cancelling a waiting task frees no running place, so only a running one lets the next start.
  if (table == CTaskTable::kRunning) StartNextWaitingTask();
  return result;
}

void CActiveTaskManager::SetMaxParallelTasks(i32 n) {
  VOREL_CALL_GUARD();
  m_nNumOfParallelTask = n;
}

i32 CActiveTaskManager::GetMaxParallelTasks() {
  VOREL_CALL_GUARD();
  return m_nNumOfParallelTask;
}

void CActiveTaskManager::ComponentFinalize() {
  LogInfo(L"CActiveTaskManager::ComponentFinalize(), m_nNumOfParallelTask = [ %d ]", m_nNumOfParallelTask);
  static const CTaskTable::Table kStopped[] = {CTaskTable::kRunning, CTaskTable::kWaitingHigh,
                                               CTaskTable::kWaitingNormal, CTaskTable::kWaitingLow, CTaskTable::kHeld};
  for (CTaskTable::Table table : kStopped) {
    // Works on a copy, because stopping an executor may call back and change the table under the
    // loop.
    CTaskTable::Records records(table_.Of(table));
    for (auto& entry : records) StopExecutor(entry.second.executor);
    while (!table_.Of(table).empty()) table_.Take(table_.Of(table).begin()->first, table);
  }
}

VOREL_REGISTER_COMPONENT(CActiveTaskManager);

}  // namespace Vorel
