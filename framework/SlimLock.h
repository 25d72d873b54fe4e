#pragma once
#include <windows.h>

namespace Vorel {

// A non-recursive lock for std::lock_guard. The toolchain's std::mutex signals a kernel event on
// every contended unlock, and under Wine each of those is a round trip to the server; this one
// waits inside the process.
class SlimLock {
 public:
  SlimLock() = default;
  SlimLock(const SlimLock&) = delete;
  SlimLock& operator=(const SlimLock&) = delete;
  void lock() { AcquireSRWLockExclusive(&lock_); }
  bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != 0; }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

}  // namespace Vorel
