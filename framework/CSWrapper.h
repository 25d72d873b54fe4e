#pragma once
#include <windows.h>

#include "vorel/Types.h"

namespace Vorel {

// A reentrant critical section that counts how deep it is held.
class CCSWrapper {
 public:
  CCSWrapper() { InitializeCriticalSection(&section_); }
  virtual ~CCSWrapper() { DeleteCriticalSection(&section_); }
  CCSWrapper(const CCSWrapper&) = delete;
  CCSWrapper& operator=(const CCSWrapper&) = delete;

  void Lock() {
    EnterCriticalSection(&section_);
    ++depth_;
  }
  void Unlock() {
    --depth_;
    LeaveCriticalSection(&section_);
  }
  // Meaningful only to the thread that holds the section.
  i32 Depth() const { return depth_; }

 private:
  CRITICAL_SECTION section_;
  i32 depth_ = 0;
};

}  // namespace Vorel
