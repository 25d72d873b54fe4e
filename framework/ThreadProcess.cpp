#include "framework/ThreadProcess.h"

#include "framework/LogClient.h"
#include "framework/ThreadImpl.h"

namespace Vorel {

CThreadProcess::~CThreadProcess() {
  if (thread_ != nullptr) Halt(INFINITE);
  Close();
}

bool CThreadProcess::Launch(bool suspended, u32* threadId) {
  // Made before the thread runs, so that a stop requested at once is not lost.
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent_ == nullptr) return false;
  DWORD id = 0;
  thread_ = CreateThread(nullptr, 0, &CThreadProcess::Entry, this, CREATE_SUSPENDED, &id);
  if (thread_ == nullptr) {
    Close();
    return false;
  }
  threadId_ = id;
  *threadId = id;
  SetThreadPriority(thread_, THREAD_PRIORITY_NORMAL);
  if (!suspended) ResumeThread(thread_);
  return true;
}

bool CThreadProcess::Halt(u32 ms) {
  if (thread_ == nullptr) return false;
  ResumeThread(thread_);
  if (stopEvent_ != nullptr) SetEvent(stopEvent_);
  if (WaitForSingleObject(thread_, ms) == WAIT_TIMEOUT) {
    LogInfo(L"ERROR: TIME OUT, TerminateThread 0x%X ...\n", static_cast<u32>(reinterpret_cast<UINT_PTR>(thread_)));
    TerminateThread(thread_, 1);
    WaitForSingleObject(thread_, INFINITE);
  }
  CloseHandle(thread_);
  thread_ = nullptr;
  Close();
  return true;
}

void CThreadProcess::Orphan(IThreadEvent* runnable) {
  orphanRunnable_ = runnable;
  orphaned_ = true;
  owner_ = nullptr;
  SetEvent(stopEvent_);
}

i32 CThreadProcess::WaitForStop(u32 ms) {
  if (stopEvent_ == nullptr) return 0;
  return WaitForSingleObject(stopEvent_, ms) == WAIT_TIMEOUT ? 1 : 0;
}

DWORD WINAPI CThreadProcess::Entry(void* self) { return static_cast<CThreadProcess*>(self)->Body(); }

u32 CThreadProcess::Body() {
  owner_->ThreadEntry();
  while (!orphaned_ && WaitForSingleObject(stopEvent_, 0) == WAIT_TIMEOUT) {
    if (!owner_->ThreadRun()) break;
  }
  // The loop is over: from here on WaitForStop answers 0 at once, as after a stop.
  SetEvent(stopEvent_);
  if (!orphaned_) {
    owner_->ThreadExit();
  } else {
    LogInfo(L"Thread 0x%X Exit ...\n", threadId_);
    if (orphanRunnable_ != nullptr) orphanRunnable_->OnThreadExit();
  }
  if (orphaned_) {
    CloseHandle(thread_);
    thread_ = nullptr;
    delete this;
  }
  return 1;
}

void CThreadProcess::Close() {
  if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
  stopEvent_ = nullptr;
}

}  // namespace Vorel
