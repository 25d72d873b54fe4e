#include "engine/ExecuteThread.h"

#include <objbase.h>

#include "framework/HiddenWindowPool.h"
#include "framework/KeptConnections.h"
#include "framework/Locker.h"
#include "vorel/ITaskManager.h"

namespace Vorel {
namespace {

u32 g_stopWaitMs = kWorkerStopWaitMs;
bool g_windowFails = false;
bool g_threadRefused = false;

const wchar_t kWindowName[] = L"ExecuteThreadWindows";

u32 Now() { return static_cast<u32>(GetTickCount()); }

}  // namespace

void SetWorkerStopWaitForTest(u32 ms) { g_stopWaitMs = ms != 0 ? ms : kWorkerStopWaitMs; }
void SetWorkerWindowFailsForTest(bool fails) { g_windowFails = fails; }
void SetWorkerThreadRefusedForTest(bool refused) { g_threadRefused = refused; }

CExecuteThread::CExecuteThread() {
  CreateComponent(&thread_);
  // Taken here, on the manager's thread, so that the worker only reads the collaborator cache.
  GetSharedComponent(&memory_);
}

CExecuteThread::~CExecuteThread() = default;

i32 CExecuteThread::BeginThread(HWND ownerWindow) {
  VOREL_CALL_GUARD();
  LogInfo(L"CExecuteThread::BeginThread() : enter time 【 %d 】", Now());
  InterlockedExchange(&exitFlag_, 0);
  i32 result = 0;
  if (ownerWindow != nullptr) {
    ownerWindow_ = ownerWindow;
    if (thread_ != nullptr && !g_threadRefused) result = thread_->Start(static_cast<IThreadEvent*>(this), 0);
    if (result) threadId_ = thread_->GetThreadId();
  }
  LogInfo(L"CExecuteThread::BeginThread() : exit time 【 %d 】", Now());
  LogInfo(L"Result(%d) : CExecuteThread::BeginThread()", result);
  return result;
}

i32 CExecuteThread::AddTask(ITaskExecutor* task) {
  VOREL_CALL_GUARD();
  if (task != nullptr) LogInfo(L"GLOBAL TASKID 【 %d 】Added for Thread 【 0x%x 】", task->GetTaskID(), threadId_);
  if (task == nullptr || busy_) return 0;
  // One step with the thread's entry: a task handed over while the window is being made is
  // posted exactly once, by one side or the other.
  CLocker<CCSWrapper> lock(lock_);
  if (window_ != nullptr) {
    PostMessageW(window_, WM_RUN_TASK, reinterpret_cast<WPARAM>(task), 0);
  } else if (windowless_) {
    ReportUnserved(task);
  } else {
    task_ = task;
  }
  return 1;
}

void CExecuteThread::SetExitFlag() {
  VOREL_CALL_GUARD();
  InterlockedExchange(&exitFlag_, 1);
}

i32 CExecuteThread::Finalize() {
  VOREL_CALL_GUARD();
  InterlockedExchange(&exitFlag_, 1);
  HWND window = window_;
  if (window != nullptr) {
    PostMessageW(window, WM_STOP_TASK, 0, 0);
    PostMessageW(window, WM_DESTROY, 0, 0);
  }
  i32 result = 0;
  if (thread_ != nullptr) {
    LogInfo(L"Wait for thread 【0x%x】exit begin, time = 【%d】", threadId_, Now());
    result = thread_->Stop(g_stopWaitMs);
    LogInfo(L"Wait for thread 【0x%x】exit end, time = 【%d】", threadId_, Now());
  }
  LogInfo(L"Result(%d) : CExecuteThread::Finalize()", result);
  return result;
}

void CExecuteThread::ComponentFinalize() {
  if (thread_ == nullptr) return;
  LogInfo(L"Wait for thread 【0x%x】 exit begin, time = 【%d】", threadId_, Now());
  InterlockedExchange(&exitFlag_, 1);
  HWND window = window_;
  if (window != nullptr) PostMessageW(window, WM_DESTROY, 0, 0);
  ReleaseComponent(&thread_);  // waits for the thread without a time limit
  LogInfo(L"Wait for thread【0x%x】exit end, time = 【%d】", threadId_, Now());
  thread_ = nullptr;
}

void CExecuteThread::OnThreadEntry() {
  CoInitialize(nullptr);
  // A worker runs download after download: their hidden windows are kept for the next one.
  HiddenWindowPool::KeepOnThisThread();
  // And the connections of its downloads, for the next file from the same server.
  KeptConnections::KeepOnThisThread();
  {
    CLocker<CCSWrapper> lock(lock_);
    CreateExecuteThreadWindow();
    if (task_ != nullptr && window_ != nullptr) {
      PostMessageW(window_, WM_RUN_TASK, reinterpret_cast<WPARAM>(task_), 0);
    } else if (window_ == nullptr) {
      windowless_ = true;
      if (task_ != nullptr) ReportUnserved(task_);
      task_ = nullptr;
    }
  }
  threadId_ = GetCurrentThreadId();
  LogInfo(L"Work Thread 【 0x%x 】Created", threadId_);
  LogInfo(L"Result(%d) : CDownloadThread::OnThreadEntry()", window_ != nullptr ? 1 : 0);
}

// A thread without a window can run nothing: a task given to it fails to the manager, which
// ends this worker instead of keeping it for the next task.
void CExecuteThread::ReportUnserved(ITaskExecutor* task) {
  i32 id = task->GetTaskID();
  LogError(L"CExecuteThread: no window, task %d cannot run", id);
  if (ownerWindow_ != nullptr) {
    PostMessageW(ownerWindow_, WM_TASK_FAIL, static_cast<WPARAM>(id), static_cast<LPARAM>(kTaskErrNoWorker));
  }
}

void CExecuteThread::CreateExecuteThreadWindow() {
  HWND window = nullptr;
  if (!g_windowFails) {
    window = CreateWindowExW(0, L"static", kWindowName, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  }
  if (window != nullptr) {
    savedProc_ = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ExecuteThreadWindowProc)));
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  // A full barrier: Finalize sets the exit flag and then reads the window, Run the reverse.
  InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&window_), window);
  LogInfo(L"Result(%d) : CExecuteThread::CreateExecuteThreadWindow()", window != nullptr ? 1 : 0);
}

i32 CExecuteThread::Run() {
  LogInfo(L"CDownloadThread::Run()");
  // Without a window nothing can reach this loop, and nothing would ever end it; an exit asked
  // for before the window existed found nothing to post to.
  if (window_ == nullptr || ExitRequested()) return 0;
  MSG msg;
  for (;;) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1 || ExitRequested()) break;
    TranslateMessage(&msg);
    dispatching_ = true;
    DispatchMessageW(&msg);
    dispatching_ = false;
    if (ended_.message != 0 && !ExitRequested()) {
      Forward(ended_.message, ended_.wParam, ended_.lParam);
      ended_.message = 0;
    }
  }
  return 0;
}

void CExecuteThread::OnThreadExit() {
  LogInfo(L"Work Thread 【 0x%x 】Exit", threadId_);
  LogInfo(L"CDownloadThread::OnThreadExit()");
  // A task still running is stopped and finalised while COM is still there for its objects.
  Cleanup();
  KeptConnections::CloseOnThisThread();
  CoUninitialize();
}

void CExecuteThread::Cleanup() {
  LogInfo(L"CExecuteThread::Cleanup(), thread ID 【0x%x】begin", threadId_);
  HWND window = window_;
  if (window != nullptr) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    MSG msg;
    while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) {
    }
    if (savedProc_ != nullptr) SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(savedProc_));
    DestroyWindow(window);
    InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&window_), nullptr);
  }
  ITaskExecutor* task = nullptr;
  {
    CLocker<CCSWrapper> lock(lock_);
    task = task_;
  }
  if (task != nullptr) {
    LogInfo(L"TaskExecutor Finalize");
    task->Stop();
    // A task that reported its end inside Stop was finalised by DoDownloadOver already.
    CLocker<CCSWrapper> lock(lock_);
    task = task_;
  }
  if (task != nullptr) {
    if (busy_) task->RemoveEventSink(TaskSink());
    task->Finalize();
  }
  CLocker<CCSWrapper> lock(lock_);
  InterlockedExchange(&busy_, 0);
  task_ = nullptr;
  LogInfo(L"CExecuteThread::Cleanup(), thread ID 【0x%x】end", threadId_);
}

LRESULT CALLBACK CExecuteThread::ExecuteThreadWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  CExecuteThread* self = reinterpret_cast<CExecuteThread*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self != nullptr) {
    switch (message) {
      case WM_DESTROY: PostQuitMessage(0); break;
      case WM_RUN_TASK: self->RunTask(reinterpret_cast<ITaskExecutor*>(wParam)); break;
      case WM_STOP_TASK: self->StopRunningTask(); break;
      case WM_TASK_SUCCESS: self->Forward(WM_TASK_SUCCESS, wParam, 0); break;
      case WM_TASK_FAIL: self->Forward(WM_TASK_FAIL, wParam, lParam); break;
      default: break;
    }
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void CExecuteThread::Forward(UINT message, WPARAM wParam, LPARAM lParam) {
  if (ownerWindow_ != nullptr) PostMessageW(ownerWindow_, message, wParam, lParam);
}

void CExecuteThread::RunTask(ITaskExecutor* task) {
  if (busy_ || task == nullptr) return;
  InterlockedExchange(&busy_, 1);
  {
    CLocker<CCSWrapper> lock(lock_);
    task_ = task;
  }
  task->AddEventSink(TaskSink(), 0);
  LogInfo(L"GLOBAL TaskID【 %d 】begin to run in Work Thread 【0x%x】", task->GetTaskID(),
          static_cast<u32>(GetCurrentThreadId()));
  // The end is known from the task's events only.
  task->Execute();
}

void CExecuteThread::StopRunningTask() {
  LogInfo(L"GLOBAL Task begin to stop");
  if (!busy_ || task_ == nullptr) return;
  LogInfo(L"GLOBAL TaskID【 %d 】begin to stop in Work Thread 【0x%x】", task_->GetTaskID(),
          static_cast<u32>(GetCurrentThreadId()));
  task_->Stop();
}

void CExecuteThread::OnTaskSuccess(i32 taskId) {
  LogInfo(L"GLOAL TASKID 【 %d 】 success, ThreadID 【 0x%x 】", taskId, static_cast<u32>(GetCurrentThreadId()));
  DoDownloadOver();
  KeepEnd(WM_TASK_SUCCESS, static_cast<WPARAM>(taskId), 0);
}

// The manager hears of the end once the message that brought it has been handled, so that the
// task is out of every call of this thread before the manager may release it. The loop hands it
// on; an end outside the loop's dispatch goes through the worker's own window.
void CExecuteThread::KeepEnd(UINT message, WPARAM wParam, LPARAM lParam) {
  HWND window = window_;
  if (window == nullptr) return;
  if (dispatching_ && ended_.message == 0) {
    ended_ = {message, wParam, lParam};
  } else {
    PostMessageW(window, message, wParam, lParam);
  }
}

void CExecuteThread::OnTaskFail(i32 taskId, u32 errorCode) {
  LogInfo(L"GLOAL TASKID 【 %d 】 Error, ErrorID 【 %d 】, ThreadID 【 0x%x 】", taskId, errorCode,
          static_cast<u32>(GetCurrentThreadId()));
  DoDownloadOver();
  KeepEnd(WM_TASK_FAIL, static_cast<WPARAM>(taskId), static_cast<LPARAM>(errorCode));
}

void CExecuteThread::OnProgressChanged(i32 taskId, u32 total, u32 done) {
  LogInfo(L"GLOAL TASKID 【 %d 】, OnProgressChanged, 已完成:[%u/%u], ThreadID 【 0x%x 】", taskId, total, done,
          static_cast<u32>(GetCurrentThreadId()));
  if (ownerWindow_ == nullptr || task_ == nullptr || memory_ == nullptr) return;
  ProgressRecord* record = nullptr;
  if (!Alloc(&record, sizeof(ProgressRecord), 1, ComponentID)) return;
  record->total = total;
  record->done = done;
  // The manager frees a record it receives; one that cannot be posted is freed here.
  if (!PostMessageW(ownerWindow_, WM_TASK_PROGRESS, static_cast<WPARAM>(taskId), reinterpret_cast<LPARAM>(record))) {
    memory_->Free(record);
  }
}

void CExecuteThread::DoDownloadOver() {
  LogInfo(L"CExecuteThread::DoDownloadOver");
  LogInfo(L"Wait for thread 【0x%x】Safely exit begin, time = 【%d】", threadId_, Now());
  ITaskExecutor* task = nullptr;
  {
    CLocker<CCSWrapper> lock(lock_);
    task = task_;
    task_ = nullptr;
  }
  if (task != nullptr) {
    task->RemoveEventSink(TaskSink());
    task->Finalize();
  }
  InterlockedExchange(&busy_, 0);
  LogInfo(L"Wait for thread 【0x%x】Safely exit end, time = 【%d】", threadId_, Now());
}

VOREL_REGISTER_COMPONENT(CExecuteThread);

}  // namespace Vorel
