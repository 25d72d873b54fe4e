/*
 * Offers a worker thread as a component: Start hands the runnable to a CThreadProcess, whose body
 * calls back through ThreadEntry, ThreadRun and ThreadExit.
 */
#pragma once
#include "framework/ComponentImpl.h"
#include "framework/LogClient.h"
#include "vorel/IThread.h"

namespace Vorel {

class CThreadProcess;

class CThreadImpl : public TComponentImpl<IThreadObject, CThreadImpl, 132, 1, 0>,
                    public TLogHelp<CThreadImpl, 132> {
 public:
  CThreadImpl();
  ~CThreadImpl() override;

  u32 GetThreadId() override;
  i32 Resume() override;
  i32 Suspend() override;
  i32 WaitForStop(u32 ms) override;
  i32 Stop(u32 ms) override;
  i32 Start(IThreadEvent* runnable, i32 startSuspended) override;
  i32 GetPriority() override;
  i32 SetPriority(i32 priority) override;
  void ComponentFinalize() override;

  // Called by the thread body on the worker.
  virtual void ThreadEntry();
  virtual i32 ThreadRun();
  virtual void ThreadExit();

 private:
  // Null if the allocation failed or after ComponentFinalize, so methods test it first.
  CThreadProcess* process_;
  // Not owned; it must outlive the thread's callbacks.
  IThreadEvent* runnable_ = nullptr;
};

}  // namespace Vorel
