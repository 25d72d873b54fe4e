#pragma once
#include <windows.h>

#include <list>
#include <map>

#include "engine/TaskManagerBase.h"
#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/LogClient.h"
#include "vorel/IExecuteThread.h"
#include "vorel/ITaskManager.h"

namespace Vorel {

// Internal test hook: the manager's window cannot be made.
void SetTaskWindowFailsForTest(bool fails);

// Runs each task on a worker of its own pool, at most the limit at once, and queues the rest by
// priority. Workers post every result to the hidden window "TaskManagerWindows", so results reach
// the sinks on the thread that created the manager, which must pump messages.
class CMultiThreadTaskManager
    : public TTaskManagerBase<IEventProducerImpl<
          ITaskExecutorEvent, TComponentImpl<IMultiThreadTaskManager, CMultiThreadTaskManager, 948, 1, 0>>>,
      public TLogHelp<CMultiThreadTaskManager, 948> {
 public:
  CMultiThreadTaskManager();
  // Its slots follow the registry-path operation; hosts never call them.
  ~CMultiThreadTaskManager() override;

  i32 AddTask(ITaskExecutor* task, u32 flags, u32 priority, ITaskExecutorEvent* sink) override;
  void StartAllHeldTasks() override;
  void BeginShutdown() override;
  ITaskExecutor* RemoveTask(i32 taskId) override;
  i32 StartHeldTask(i32 taskId) override;
  void StopTask(i32 taskId) override;
  i32 CancelTask(i32 taskId) override;
  void SetMaxParallelTasks(i32 n) override;
  i32 GetMaxParallelTasks() override;
  void ComponentFinalize() override;

 private:
  enum : i32 { kInitialWorkerLimit = 1 };

  void CreateDownloadWindow();
  void DispatchTask(i32 id, const TaskRecord& record);
  void StartNextWaitingTask();
  // A task for which no worker could be made or begun.
  void WaitOrFail(i32 id, const TaskRecord& record);
  void DoDownloadOver(i32 id);
  // A new worker, begun on the manager's window; null when it cannot be made or begun.
  IExecuteThread* NewWorker(i32 id);
  void RunOn(IExecuteThread* worker, i32 id, const TaskRecord& record);
  // Ends the busy worker of a running task (waiting at most the worker's stop time) and releases it.
  void EndWorkerOf(i32 id);
  i32 BusyCount() const { return static_cast<i32>(busy_.size()); }
  void OnResult(UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK TaskManagerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  std::map<i32, IExecuteThread*> busy_;
  std::list<IExecuteThread*> idle_;
  i32 limit_ = kInitialWorkerLimit;
  HWND window_ = nullptr;
  i32 closing_ = 0;
};

}  // namespace Vorel
