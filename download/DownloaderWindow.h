#pragma once
#include <windows.h>

#include "vorel/Types.h"

namespace Vorel {

// A mutex of one process that its owner thread may take again and that a waiter gives up on
// after a time, as a kernel mutex does; but taking and letting go stay in the process (under
// Wine every wait on a kernel mutex and every release is a round trip to the wine server, and a
// download took and released its downloaders' mutexes a dozen times).
class TimedLock {
 public:
  TimedLock() = default;
  TimedLock(const TimedLock&) = delete;
  TimedLock& operator=(const TimedLock&) = delete;
  bool Acquire(u32 waitMs);
  void Release();

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE freed_ = CONDITION_VARIABLE_INIT;
  DWORD owner_ = 0;
  u32 depth_ = 0;
};

// Holds a TimedLock for at most a given time; owns() is false when the wait failed, and the
// guarded step is then skipped by the caller.
class TimedMutexGuard {
 public:
  TimedMutexGuard(TimedLock& lock, u32 waitMs);
  ~TimedMutexGuard();
  TimedMutexGuard(const TimedMutexGuard&) = delete;
  TimedMutexGuard& operator=(const TimedMutexGuard&) = delete;
  bool owns() const { return owned_; }

 private:
  TimedLock& lock_;
  bool owned_;
};

// A hidden window of class "static" on the calling thread whose procedure is replaced by proc and
// whose user data points at owner; null when it could not be made.
HWND CreateOwnedStaticWindow(const wchar_t* title, WNDPROC proc, void* owner, WNDPROC* previous);
// Takes the window down so that no late message reaches its owner: user data cleared, pending
// messages dropped, the old procedure back, destroyed. Clears *window.
void DestroyOwnedStaticWindow(HWND* window, WNDPROC previous);

}  // namespace Vorel
