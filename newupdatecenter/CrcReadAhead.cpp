/*
 * Computes checksums of small files on helper threads, sharing one job list under one lock. Queue
 * adds a job and wakes a helper; Work marks it as being read, drops the lock during the file
 * access and stores the result. Take waits for a job already being read, but hands an unstarted
 * one back to the caller.
 */
#include "newupdatecenter/CrcReadAhead.h"

#include <wchar.h>

#include <memory>
#include <new>

#include "install/CRCOperator.h"

namespace Vorel {

CrcReadAhead::CrcReadAhead(const volatile u8* cancel) : cancel_(cancel) {
  InitializeCriticalSection(&lock_);
  InitializeConditionVariable(&queued_);
  InitializeConditionVariable(&done_);
  // Without helpers every Take says kNotRead and the check reads each file itself.
  for (u32 t = 0; t < kThreads; ++t) {
    HANDLE thread = CreateThread(nullptr, 0, &Entry, this, 0, nullptr);
    if (thread != nullptr) threads_.push_back(thread);
  }
}

// A helper in the middle of a file finishes it first. The lock is deleted only after the threads
// have ended, as they still use it.
CrcReadAhead::~CrcReadAhead() {
  EnterCriticalSection(&lock_);
  stop_ = true;
  WakeAllConditionVariable(&queued_);
  LeaveCriticalSection(&lock_);
  if (!threads_.empty())
    WaitForMultipleObjects(static_cast<DWORD>(threads_.size()), threads_.data(), TRUE, INFINITE);
  for (HANDLE thread : threads_) CloseHandle(thread);
  DeleteCriticalSection(&lock_);
}

DWORD WINAPI CrcReadAhead::Entry(void* self) {
  static_cast<CrcReadAhead*>(self)->Work();
  return 0;
}

void CrcReadAhead::Work() {
  std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[kBufferBytes]);
  EnterCriticalSection(&lock_);
  for (;;) {
    Job* job = nullptr;
    for (Job& j : jobs_) {
      if (j.state == kQueued) {
        job = &j;
        break;
      }
    }
    // Tested before looking at the job, so a stop leaves queued files unread; a helper without a
    // buffer ends here too.
    if (stop_ || buffer == nullptr) break;
    if (job == nullptr) {
      SleepConditionVariableCS(&queued_, &lock_, INFINITE);
      continue;
    }
    job->state = kReading;
    // Copied because the list can change while the lock is released.
    size_t key = job->key;
    std::wstring path = job->path;
    LeaveCriticalSection(&lock_);
    wchar_t text[16] = L"";
    i32 result = *cancel_ != 0 ? 0 : CRCOperator::GetSmallFileCRC(path.c_str(), buffer.get(), kBufferBytes, text, 16);
    EnterCriticalSection(&lock_);
    // Clear waits for jobs being read, so the job is still there.
    for (Job& j : jobs_) {
      if (j.key == key && j.state == kReading) {
        j.state = kDone;
        j.result = result;
        wcscpy(j.text, text);
        break;
      }
    }
    WakeAllConditionVariable(&done_);
  }
  LeaveCriticalSection(&lock_);
}

void CrcReadAhead::Queue(size_t key, const std::wstring& path) {
  EnterCriticalSection(&lock_);
  Job job = {key, path, kQueued, 0, L""};
  jobs_.push_back(job);
  WakeConditionVariable(&queued_);
  LeaveCriticalSection(&lock_);
}

// Dropping earlier jobs stops at one being read, whose helper has yet to store its result: with 5
// done and 6 being read, Take(7) removes only 5.
i32 CrcReadAhead::Take(size_t key, wchar_t* out, i32 outChars) {
  i32 result = kNotRead;
  EnterCriticalSection(&lock_);
  while (!jobs_.empty() && jobs_.front().key < key && jobs_.front().state != kReading) jobs_.pop_front();
  for (;;) {
    Job* job = nullptr;
    for (Job& j : jobs_) {
      if (j.key == key) {
        job = &j;
        break;
      }
    }
    // Marking the job done keeps a helper from reading the same file as well.
    if (job == nullptr || job->state == kQueued) {
      // Not started: reading it here is sooner than waiting for a helper.
      if (job != nullptr) job->state = kDone;
      break;
    }
    if (job->state == kDone) {
      result = job->result;
      // The terminator needs room too: with outChars 9, a text of 8 characters fits and one of 9
      // gives 0.
      if (result == 1 && static_cast<i32>(wcslen(job->text)) >= outChars) result = 0;
      if (result == 1) wcscpy(out, job->text);
      break;
    }
    SleepConditionVariableCS(&done_, &lock_, INFINITE);
  }
  LeaveCriticalSection(&lock_);
  return result;
}

// Waiting releases the lock, so a helper may start another queued job meanwhile; the list is
// therefore scanned again after each wake.
void CrcReadAhead::Clear() {
  EnterCriticalSection(&lock_);
  for (;;) {
    bool reading = false;
    for (Job& j : jobs_) reading |= j.state == kReading;
    if (!reading) break;
    SleepConditionVariableCS(&done_, &lock_, INFINITE);
  }
  jobs_.clear();
  LeaveCriticalSection(&lock_);
}

}  // namespace Vorel
