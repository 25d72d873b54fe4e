#include "framework/ThreadProcess.h"

#include <algorithm>
#include <vector>

#include "framework/LogClient.h"
#include "framework/ThreadImpl.h"

namespace Vorel {
namespace {
// Handles of orphaned threads: one is signalled only once the thread has ended, its reference on
// the library dropped.
SRWLOCK g_orphansLock = SRWLOCK_INIT;
std::vector<HANDLE> g_orphans;
}  // namespace

u32 OrphanedThreadsRunning() {
  AcquireSRWLockExclusive(&g_orphansLock);
  std::vector<HANDLE>& orphans = g_orphans;
  auto ended = [](HANDLE h) {
    if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
    CloseHandle(h);
    return true;
  };
  orphans.erase(std::remove_if(orphans.begin(), orphans.end(), ended), orphans.end());
  u32 running = static_cast<u32>(orphans.size());
  ReleaseSRWLockExclusive(&g_orphansLock);
  return running;
}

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
  // A host that sees nothing alive may unload the library while this thread still has its own
  // code to run after the exit callback.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&CThreadProcess::Entry),
                     &orphanPin_);
  HANDLE watched = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), thread_, GetCurrentProcess(), &watched, SYNCHRONIZE, FALSE, 0)) {
    AcquireSRWLockExclusive(&g_orphansLock);
    g_orphans.push_back(watched);
    ReleaseSRWLockExclusive(&g_orphansLock);
  }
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
    HMODULE pin = orphanPin_;
    CloseHandle(thread_);
    thread_ = nullptr;
    delete this;
    // The library's reference goes with the thread: none of its code runs after this call.
    if (pin != nullptr) FreeLibraryAndExitThread(pin, 1);
  }
  return 1;
}

void CThreadProcess::Close() {
  if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
  stopEvent_ = nullptr;
}

}  // namespace Vorel
