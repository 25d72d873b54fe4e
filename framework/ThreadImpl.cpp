#include "framework/ThreadImpl.h"

#include <new>

#include "framework/ThreadProcess.h"

namespace Vorel {

CThreadImpl::CThreadImpl() : process_(new (std::nothrow) CThreadProcess(this)) {}

CThreadImpl::~CThreadImpl() { delete process_; }

u32 CThreadImpl::GetThreadId() {
  VOREL_CALL_GUARD();
  return process_ != nullptr ? process_->ThreadId() : 0;
}

i32 CThreadImpl::Resume() {
  VOREL_CALL_GUARD();
  if (process_ == nullptr || process_->Handle() == nullptr) return 0;
  return ResumeThread(process_->Handle()) != static_cast<DWORD>(-1) ? 1 : 0;
}

i32 CThreadImpl::Suspend() {
  VOREL_CALL_GUARD();
  if (process_ == nullptr || process_->Handle() == nullptr) return 0;
  return SuspendThread(process_->Handle()) != static_cast<DWORD>(-1) ? 1 : 0;
}

// Unguarded: the runnable calls it on the worker while the owner may be inside Stop, and the
// guard's call count is not made for two threads at once.
i32 CThreadImpl::WaitForStop(u32 ms) { return process_ != nullptr ? process_->WaitForStop(ms) : 0; }

i32 CThreadImpl::Stop(u32 ms) {
  VOREL_CALL_GUARD();
  if (process_ == nullptr) {
    LogInfo(L"Work Thread not start ......\n");
    return 0;
  }
  LogInfo(L"Try Stop Thread:0x%X ...\n", process_->ThreadId());
  if (process_->OnWorker()) {
    LogInfo(L"*** ERROR  *** Termianl Thread By MySelf ****\n");
    return 0;
  }
  return process_->Halt(ms) ? 1 : 0;
}

i32 CThreadImpl::Start(IThreadEvent* runnable, i32 startSuspended) {
  VOREL_CALL_GUARD();
  bool started = false;
  u32 threadId = 0;
  if (process_ != nullptr && process_->Handle() != nullptr) {
    // A running thread keeps its own client.
    LogInfo(L"The Thread Start Already.....\n");
  } else if (process_ != nullptr && runnable != nullptr) {
    runnable_ = runnable;
    // The new thread may release this object before Launch returns, which drops process_.
    started = process_->Launch(startSuspended != 0, &threadId);
  }
  if (!started) {
    LogInfo(L"*** Thread Create Failed \n");
    return 0;
  }
  LogInfo(L"Thread:0x%X Create Successs...\n", threadId);
  return 1;
}

i32 CThreadImpl::GetPriority() {
  VOREL_CALL_GUARD();
  return GetThreadPriority(process_ != nullptr ? process_->Handle() : nullptr);
}

i32 CThreadImpl::SetPriority(i32 priority) {
  VOREL_CALL_GUARD();
  if (process_ == nullptr || process_->Handle() == nullptr) return 0;
  return SetThreadPriority(process_->Handle(), priority) ? 1 : 0;
}

void CThreadImpl::ComponentFinalize() {
  if (process_ == nullptr) return;
  if (process_->OnWorker()) {
    // Waiting here would wait for this very thread: the body ends once the callback returns.
    LogInfo(L"*** ERROR  *** Release Thread By MySelf ****\n");
    process_->Orphan(runnable_);
  } else {
    process_->Halt(INFINITE);
    delete process_;
  }
  process_ = nullptr;
}

void CThreadImpl::ThreadEntry() {
  LogInfo(L"Thread 0x%X Entry....\n", static_cast<u32>(GetCurrentThreadId()));
  runnable_->OnThreadEntry();
}

i32 CThreadImpl::ThreadRun() { return runnable_->Run(); }

void CThreadImpl::ThreadExit() {
  LogInfo(L"Thread 0x%X Exit ...\n", static_cast<u32>(GetCurrentThreadId()));
  runnable_->OnThreadExit();
}

VOREL_REGISTER_COMPONENT(CThreadImpl);

}  // namespace Vorel
