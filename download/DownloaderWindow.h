#pragma once
#include <windows.h>

#include "vorel/Types.h"

namespace Vorel {

// Holds an unnamed kernel mutex for at most a given time; owns() is false when the wait failed,
// and the guarded step is then skipped by the caller.
class TimedMutexGuard {
 public:
  TimedMutexGuard(HANDLE mutex, u32 waitMs);
  ~TimedMutexGuard();
  TimedMutexGuard(const TimedMutexGuard&) = delete;
  TimedMutexGuard& operator=(const TimedMutexGuard&) = delete;
  bool owns() const { return owned_; }

 private:
  HANDLE mutex_;
  bool owned_;
};

// A hidden window of class "static" on the calling thread whose procedure is replaced by proc and
// whose user data points at owner; null when it could not be made.
HWND CreateOwnedStaticWindow(const wchar_t* title, WNDPROC proc, void* owner, WNDPROC* previous);
// Takes the window down so that no late message reaches its owner: user data cleared, pending
// messages dropped, the old procedure back, destroyed. Clears *window.
void DestroyOwnedStaticWindow(HWND* window, WNDPROC previous);

}  // namespace Vorel
