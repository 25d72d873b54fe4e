#include "engine/MultiThreadTaskManager.h"

#include <string.h>

namespace Vorel {
namespace {

bool g_windowFails = false;

const wchar_t kWindowClass[] = L"TaskManagerWindows";

}  // namespace

void SetTaskWindowFailsForTest(bool fails) { g_windowFails = fails; }

CMultiThreadTaskManager::CMultiThreadTaskManager() { CreateDownloadWindow(); }

CMultiThreadTaskManager::~CMultiThreadTaskManager() {
  LogInfo(L"CMultiThreadTaskManager::~CMultiThreadTaskManager(), this = %d",
          static_cast<int>(reinterpret_cast<UINT_PTR>(this)));
}

void CMultiThreadTaskManager::CreateDownloadWindow() {
  // A second manager finds the class registered by the first: both calls then fail, harmlessly.
  UnregisterClassW(kWindowClass, nullptr);
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = &TaskManagerWindowProc;
  windowClass.lpszClassName = kWindowClass;
  RegisterClassW(&windowClass);
  if (!g_windowFails) {
    window_ = CreateWindowExW(0, kWindowClass, kWindowClass, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  }
  if (window_ != nullptr) SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  LogInfo(L"Result(%d) : CDownloadThreadPool::CreateDownloadWindow()", window_ != nullptr ? 1 : 0);
}

i32 CMultiThreadTaskManager::AddTask(ITaskExecutor* task, u32 flags, u32 priority, ITaskExecutorEvent* sink) {
  VOREL_CALL_GUARD();
  if (task == nullptr || !CTaskTable::ValidFlags(flags) || !CTaskTable::ValidPriority(priority)) return kNoTaskId;
  i32 id = table_.NewTaskId();
  task->SetTaskID(id);
  LogInfo(L"CMultiThreadTaskManager::AddTask, 正在执行的任务 = [ %d ]", BusyCount());
  TaskRecord record = {task, sink, priority};
  if (flags == kAddTaskHeld) {
    table_.Of(CTaskTable::kHeld)[id] = record;
    task->Suspend();
  } else {
    DispatchTask(id, record);
  }
  return id;
}

IExecuteThread* CMultiThreadTaskManager::NewWorker(i32 id) {
  IExecuteThread* worker = nullptr;
  if (!CreateComponent(&worker)) {
    LogError(L"CMultiThreadTaskManager: no worker for task %d", id);
    return nullptr;
  }
  // A worker that is not begun would hold its task for ever without a word.
  if (!worker->BeginThread(window_)) {
    LogError(L"CMultiThreadTaskManager: worker for task %d not begun", id);
    ReleaseComponent(&worker);
    return nullptr;
  }
  return worker;
}

void CMultiThreadTaskManager::RunOn(IExecuteThread* worker, i32 id, const TaskRecord& record) {
  worker->AddTask(record.executor);
  busy_[id] = worker;
  table_.Of(CTaskTable::kRunning)[id] = record;
}

void CMultiThreadTaskManager::DispatchTask(i32 id, const TaskRecord& record) {
  if (id == kNoTaskId || record.executor == nullptr || !CTaskTable::ValidPriority(record.priority)) return;
  if (!idle_.empty()) {
    IExecuteThread* worker = idle_.front();
    idle_.pop_front();
    RunOn(worker, id, record);
    return;
  }
  if (BusyCount() < limit_) {
    IExecuteThread* worker = NewWorker(id);
    if (worker != nullptr) {
      RunOn(worker, id, record);
    } else {
      WaitOrFail(id, record);
    }
    return;
  }
  record.executor->Suspend();
  table_.Queue(id, record);
}

void CMultiThreadTaskManager::WaitOrFail(i32 id, const TaskRecord& record) {
  // A busy worker hands its next waiting task over when it is done, so the task waits for it.
  // With none busy nothing would ever start it: it ends as a failed task, reported through the
  // window as a worker's result is, after AddTask has given its id.
  if (BusyCount() == 0 && window_ != nullptr) {
    table_.Of(CTaskTable::kRunning)[id] = record;
    if (PostMessageW(window_, WM_TASK_FAIL, static_cast<WPARAM>(id), static_cast<LPARAM>(kTaskErrNoWorker))) {
      LogError(L"CMultiThreadTaskManager: task %d fails, no worker can run it", id);
      return;
    }
    table_.Take(id, CTaskTable::kRunning);
  }
  // Without a window nothing can be reported: the task is kept waiting, where the host finds it.
  LogError(L"CMultiThreadTaskManager: task %d waits for a worker", id);
  record.executor->Suspend();
  table_.Queue(id, record);
}

void CMultiThreadTaskManager::StartNextWaitingTask() {
  i32 id = 0;
  TaskRecord record;
  if (!table_.TakeNextWaiting(&id, &record)) return;
  IExecuteThread* worker = nullptr;
  if (!idle_.empty()) {
    worker = idle_.front();
    idle_.pop_front();
  } else {
    worker = NewWorker(id);
  }
  if (worker != nullptr) {
    RunOn(worker, id, record);
  } else {
    WaitOrFail(id, record);
  }
}

void CMultiThreadTaskManager::DoDownloadOver(i32 id) {
  auto it = busy_.find(id);
  i32 found = it != busy_.end() ? 1 : 0;
  i32 next = kNoTaskId;
  if (found) {
    IExecuteThread* worker = it->second;
    busy_.erase(it);
    TaskRecord record;
    if (table_.TakeNextWaiting(&next, &record)) {
      RunOn(worker, next, record);
    } else {
      next = kNoTaskId;
      idle_.push_back(worker);  // its thread keeps running for the next task
    }
  }
  LogInfo(L"Result(%d) : CDownloadThreadPool::DoDownloadOver(%d)", found, next);
}

void CMultiThreadTaskManager::EndWorkerOf(i32 id) {
  auto it = busy_.find(id);
  if (it == busy_.end()) return;
  IExecuteThread* worker = it->second;
  busy_.erase(it);
  worker->Finalize();
  ReleaseComponent(&worker);
}

void CMultiThreadTaskManager::StartAllHeldTasks() {
  VOREL_CALL_GUARD();
  CTaskTable::Records held;
  held.swap(table_.Of(CTaskTable::kHeld));
  for (auto& entry : held) DispatchTask(entry.first, entry.second);
}

void CMultiThreadTaskManager::BeginShutdown() {
  VOREL_CALL_GUARD();
  closing_ = 1;
  for (auto& entry : busy_) entry.second->SetExitFlag();
}

ITaskExecutor* CMultiThreadTaskManager::RemoveTask(i32 taskId) {
  VOREL_CALL_GUARD();
  LogInfo(L"CMultiThreadTaskManager::RemoveTask enter, 正在执行的任务 = [ %d ]", BusyCount());
  CTaskTable::Table table = table_.FindAnywhere(taskId);
  bool endWorker = table == CTaskTable::kRunning && busy_.count(taskId) != 0;
  if (endWorker) EndWorkerOf(taskId);
  TaskRecord record = table_.Take(taskId, table);
  if (endWorker) StartNextWaitingTask();
  LogInfo(L"CMultiThreadTaskManager::RemoveTask Exit, 正在执行的任务 = [ %d ]", BusyCount());
  return record.executor;
}

i32 CMultiThreadTaskManager::StartHeldTask(i32 taskId) {
  VOREL_CALL_GUARD();
  if (table_.Of(CTaskTable::kHeld).count(taskId) == 0) return kNoTaskId;
  DispatchTask(taskId, table_.Take(taskId, CTaskTable::kHeld));
  return taskId;
}

void CMultiThreadTaskManager::StopTask(i32 taskId) {
  VOREL_CALL_GUARD();
  if (table_.Of(CTaskTable::kRunning).count(taskId) == 0 || busy_.count(taskId) == 0) return;
  EndWorkerOf(taskId);
  table_.MoveToStopped(taskId, CTaskTable::kRunning);
  StartNextWaitingTask();
}

i32 CMultiThreadTaskManager::CancelTask(i32 taskId) {
  VOREL_CALL_GUARD();
  CTaskTable::Table table = FindCancellable(table_, taskId);
  if (table == CTaskTable::kTableCount) return kNoTaskId;
  ITaskExecutor* executor = table_.Of(table)[taskId].executor;
  bool endWorker = table == CTaskTable::kRunning && busy_.count(taskId) != 0;
  table_.MoveToStopped(taskId, table);
  if (endWorker) EndWorkerOf(taskId);
  // Cancelled once its worker has ended, so the task is not running anywhere meanwhile.
  i32 result = executor != nullptr ? executor->Cancel() : 0;
  if (table == CTaskTable::kRunning) StartNextWaitingTask();
  return result;
}

void CMultiThreadTaskManager::SetMaxParallelTasks(i32 n) {
  VOREL_CALL_GUARD();
  limit_ = n;
}

i32 CMultiThreadTaskManager::GetMaxParallelTasks() {
  VOREL_CALL_GUARD();
  return limit_;
}

LRESULT CALLBACK CMultiThreadTaskManager::TaskManagerWindowProc(HWND window, UINT message, WPARAM wParam,
                                                                LPARAM lParam) {
  auto* self = reinterpret_cast<CMultiThreadTaskManager*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self != nullptr && message >= WM_TASK_SUCCESS && message <= WM_TASK_PROGRESS) {
    self->OnResult(message, wParam, lParam);
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void CMultiThreadTaskManager::OnResult(UINT message, WPARAM wParam, LPARAM lParam) {
  VOREL_CALL_GUARD();
  i32 id = static_cast<i32>(wParam);
  auto& running = table_.Of(CTaskTable::kRunning);
  if (message == WM_TASK_PROGRESS) {
    ProgressRecord progress = {0, 0};
    if (lParam != 0) {
      memcpy(&progress, reinterpret_cast<void*>(lParam), sizeof progress);
      Free(reinterpret_cast<void*>(lParam));
    }
    if (closing_) return;
    LogInfo(L"GLOAL TASKID 【 %d 】, OnProgressChanged, 已完成:[%u/%u]", id, progress.total, progress.done);
    auto it = running.find(id);
    if (it != running.end() && it->second.sink != nullptr) {
      it->second.sink->OnProgressChanged(id, progress.total, progress.done);
    }
    return;
  }
  u32 code = static_cast<u32>(lParam);
  if (message == WM_TASK_SUCCESS) {
    LogInfo(L"GLOAL TASKID 【 %d 】 success", id);
  } else {
    LogInfo(L"GLOAL TASKID 【 %d 】 Error, ErrorID 【 %d 】", id, code);
  }
  if (closing_) return;
  // A worker whose thread could not take its task is ended, not kept for the next one.
  if (message == WM_TASK_FAIL && code == kTaskErrNoWorker) EndWorkerOf(id);
  DoDownloadOver(id);
  // Tasks left waiting when no worker could be made get another try once none is busy.
  if (busy_.empty()) StartNextWaitingTask();
  // Only a task still running hears of its end: one stopped, removed or cancelled meanwhile, or
  // one reporting a second result, does not.
  auto it = running.find(id);
  if (it == running.end()) return;
  ITaskExecutorEvent* sink = it->second.sink;
  table_.MoveToStopped(id, CTaskTable::kRunning);
  if (sink == nullptr) return;
  if (message == WM_TASK_SUCCESS) {
    sink->OnTaskSuccess(id);
  } else {
    sink->OnTaskFail(id, code);
  }
}

void CMultiThreadTaskManager::ComponentFinalize() {
  LogInfo(L"CMultiThreadTaskManager::ComponentFinalize(), 正在执行的任务 = [ %d ]", BusyCount());
  // Releasing a worker ends its thread and waits for it, however long that takes.
  std::map<i32, IExecuteThread*> busy;
  busy.swap(busy_);
  for (auto& entry : busy) ReleaseComponent(&entry.second);
  std::list<IExecuteThread*> idle;
  idle.swap(idle_);
  for (IExecuteThread*& worker : idle) ReleaseComponent(&worker);
  if (window_ != nullptr) {
    // Results the workers posted before they ended still reach the sinks.
    MSG msg;
    while (PeekMessageW(&msg, window_, WM_TASK_SUCCESS, WM_STOP_TASK, PM_REMOVE)) DispatchMessageW(&msg);
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
    UnregisterClassW(kWindowClass, nullptr);
    window_ = nullptr;
  }
  table_.Clear();
}

VOREL_REGISTER_COMPONENT(CMultiThreadTaskManager);

}  // namespace Vorel
