#pragma once
#include "engine/TaskManagerBase.h"
#include "framework/ComponentImpl.h"
#include "framework/LogClient.h"
#include "vorel/ITaskManager.h"

namespace Vorel {

// Starts each task on the caller's own thread, inside AddTask; the task then works on that
// thread's message loop. Owners subscribe to their tasks' events themselves and remove a finished
// task, which frees its place.
class CActiveTaskManager : public TTaskManagerBase<TComponentImpl<IActiveTaskManager, CActiveTaskManager, 274, 1, 0>>,
                           public TLogHelp<CActiveTaskManager, 274> {
 public:
  enum : i32 { kDefaultParallelTasks = 100000 };

  CActiveTaskManager() = default;
  // Its slots follow the registry-path operation; hosts never call them.
  ~CActiveTaskManager() override;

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
  i32 StartTask(i32 id, const TaskRecord& record);
  void StartNextWaitingTask();
  static void StopExecutor(ITaskExecutor* executor);

  // Free places minus the tasks waiting for one.
  i32 m_nNumOfParallelTask = kDefaultParallelTasks;
};

}  // namespace Vorel
