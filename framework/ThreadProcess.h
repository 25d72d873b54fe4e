#pragma once
#include <windows.h>

#include "vorel/IThread.h"

namespace Vorel {

class CThreadImpl;

// The system thread behind a CThreadImpl: creation, the body loop and the stop with time-out.
class CThreadProcess {
 public:
  explicit CThreadProcess(CThreadImpl* owner) : owner_(owner) {}
  virtual ~CThreadProcess();
  CThreadProcess(const CThreadProcess&) = delete;
  CThreadProcess& operator=(const CThreadProcess&) = delete;

  // Creates the stop event and the thread; a suspended start never lets the body run early.
  // threadId is set before the thread runs.
  bool Launch(bool suspended, u32* threadId);
  // Resumes, signals the stop, waits up to ms and terminates the thread after that; false
  // when no thread is held.
  bool Halt(u32 ms);
  // The owner is being finalised on this very thread: the body ends after the running callback,
  // calls the runnable's exit callback itself and frees this object. Until the thread's last
  // instruction it holds the library loaded, and counts in OrphanedThreadsRunning.
  void Orphan(IThreadEvent* runnable);
  // Non-zero when no stop came within ms; 0 after a stop request or the end of the loop.
  i32 WaitForStop(u32 ms);

  u32 ThreadId() const { return threadId_; }
  HANDLE Handle() const { return thread_; }
  bool OnWorker() const { return thread_ != nullptr && GetCurrentThreadId() == threadId_; }

 protected:
  virtual u32 Body();

 private:
  static DWORD WINAPI Entry(void* self);
  void Close();

  u32 threadId_ = 0;
  HANDLE stopEvent_ = nullptr;
  HANDLE thread_ = nullptr;
  CThreadImpl* owner_;
  IThreadEvent* orphanRunnable_ = nullptr;
  bool orphaned_ = false;
  HMODULE orphanPin_ = nullptr;
};

// Threads whose component was released from inside them and that have not ended yet: nothing may
// unload the library while one runs.
u32 OrphanedThreadsRunning();

}  // namespace Vorel
