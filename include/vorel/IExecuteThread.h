#pragma once
#include <windows.h>

#include "vorel/IComponent.h"
#include "vorel/ITaskExecutor.h"

namespace Vorel {

// Messages between a worker and the window of its multi-thread task manager.
enum : UINT {
  WM_TASK_SUCCESS = 0x5556,   // wParam task id
  WM_TASK_FAIL = 0x5557,      // wParam task id, lParam error code
  WM_TASK_PROGRESS = 0x5558,  // wParam task id, lParam ProgressRecord* (the receiver frees it)
  WM_RUN_TASK = 0x5559,       // to the worker: wParam ITaskExecutor*
  WM_STOP_TASK = 0x555A,      // to the worker
};

// Allocated by the worker from the memory component under the worker's id, freed by the manager.
struct ProgressRecord {
  u32 total;
  u32 done;
};
static_assert(sizeof(ProgressRecord) == 8, "ProgressRecord layout");

// One worker thread with its own message loop, running one task at a time (component 1048).
struct IExecuteThread : IComponent {
  enum : u32 { DefaultComponentID = 1048 };
  virtual i32 AddTask(ITaskExecutor* task) = 0;   // 8: 0 while busy
  virtual i32 BeginThread(HWND ownerWindow) = 0;  // 9
  virtual void SetExitFlag() = 0;                 // 10
  virtual i32 Finalize() = 0;                     // 11: ends the thread, waiting at most 10 s
};

}  // namespace Vorel
