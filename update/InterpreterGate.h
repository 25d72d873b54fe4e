#pragma once
#include <windows.h>

#include "vorel/Types.h"

namespace Vorel {

// An interpreter registered with several updaters is one object serving one thread at a time,
// while the updaters run on different workers: each command on it holds its gate from
// SetCommand until the command has reported (a command that reports later keeps it until then).
// The gate belongs to no thread, so the report may end it on another worker.
class InterpreterGate {
 public:
  enum : u32 { kWaitMs = 1800000 };
  // False when the gate stayed closed for the whole wait.
  bool Enter(const void* interpreter);
  void Leave();
  bool held() const { return gate_ != nullptr; }
  ~InterpreterGate() { Leave(); }

 private:
  HANDLE gate_ = nullptr;
};

}  // namespace Vorel
