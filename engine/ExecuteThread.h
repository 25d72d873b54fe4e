#pragma once
#include <windows.h>

#include "framework/CSWrapper.h"
#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/LogClient.h"
#include "vorel/IExecuteThread.h"
#include "vorel/IMemoryAllocator.h"
#include "vorel/IThread.h"

namespace Vorel {

enum : u32 { kWorkerStopWaitMs = 10000 };

// Internal test hooks: the wait of Finalize before the thread is cut off (0 restores 10,000 ms),
// a worker window that cannot be made, and a worker thread that the system refuses to start.
void SetWorkerStopWaitForTest(u32 ms);
void SetWorkerWindowFailsForTest(bool fails);
void SetWorkerThreadRefusedForTest(bool refused);

// One worker of the multi-thread task manager: a thread with its own message loop and hidden
// window, running one task at a time. The manager's thread calls the interface; the worker
// thread runs the entry, the loop, the window procedure, the task and its events. They share only
// the pending task (under lock_), the flags and the window handle.
class CExecuteThread : public TComponentImpl<IExecuteThread, CExecuteThread, 1048, 1, 0>,
                       public TLogHelp<CExecuteThread, 1048>,
                       public IEventImpl<IThreadEvent, 1>,
                       public IEventImpl<ITaskExecutorEvent, 1> {
 public:
  CExecuteThread();
  ~CExecuteThread() override;

  i32 AddTask(ITaskExecutor* task) override;
  i32 BeginThread(HWND ownerWindow) override;
  void SetExitFlag() override;
  i32 Finalize() override;
  void ComponentFinalize() override;

  // IThreadEvent, on the worker thread.
  void OnThreadEntry() override;
  i32 Run() override;
  void OnThreadExit() override;
  // ITaskExecutorEvent, called by the task on the worker thread.
  void OnTaskSuccess(i32 taskId) override;
  void OnTaskFail(i32 taskId, u32 errorCode) override;
  void OnProgressChanged(i32 taskId, u32 total, u32 done) override;

 private:
  void CreateExecuteThreadWindow();
  void ReportUnserved(ITaskExecutor* task);
  void RunTask(ITaskExecutor* task);
  void StopRunningTask();
  void DoDownloadOver();
  void Cleanup();
  void Forward(UINT message, WPARAM wParam, LPARAM lParam);
  void KeepEnd(UINT message, WPARAM wParam, LPARAM lParam);
  IEvent* TaskSink() { return static_cast<ITaskExecutorEvent*>(this); }
  bool ExitRequested() const { return exitFlag_ != 0; }
  static LRESULT CALLBACK ExecuteThreadWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  HWND volatile window_ = nullptr;
  HWND ownerWindow_ = nullptr;
  IThreadObject* thread_ = nullptr;
  IMemoryAllocator* memory_ = nullptr;
  LONG volatile busy_ = 0;
  ITaskExecutor* task_ = nullptr;
  bool windowless_ = false;  // the thread's window could not be made (under lock_)
  u32 volatile threadId_ = 0;
  LONG volatile exitFlag_ = 0;
  WNDPROC savedProc_ = nullptr;
  // The end of a task reported within the loop's dispatch, handed on when that returns (worker
  // thread only).
  struct End {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  } ended_ = {};
  bool dispatching_ = false;
  CCSWrapper lock_;
};

}  // namespace Vorel
