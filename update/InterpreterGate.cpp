/*
 * Gives one holder at a time the use of an interpreter, told apart by its address. Enter waits up
 * to 30 minutes (1,800,000 ms) for that interpreter's semaphore, and Leave gives it back.
 */
#include "update/InterpreterGate.h"

#include <map>
#include <mutex>

#include "framework/SlimLock.h"

namespace Vorel {

namespace {
// One semaphore per interpreter ever registered; they live as long as the library.
class Gates {
 public:
  HANDLE For(const void* interpreter) {
    std::lock_guard<SlimLock> lock(mutex_);
    HANDLE& gate = gates_[interpreter];
    if (gate == nullptr) gate = CreateSemaphoreW(nullptr, 1, 1, nullptr);
    return gate;
  }

 private:
  SlimLock mutex_;
  std::map<const void*, HANDLE> gates_;
};

Gates& AllGates() {
  static Gates gates;
  return gates;
}
}  // namespace

bool InterpreterGate::Enter(const void* interpreter) {
  // Without this, a second Enter for the same interpreter would wait for the count this object
  // holds itself.
  Leave();
  HANDLE gate = AllGates().For(interpreter);
  if (gate == nullptr) return false;
  if (WaitForSingleObject(gate, kWaitMs) != WAIT_OBJECT_0) return false;
  gate_ = gate;
  return true;
}

void InterpreterGate::Leave() {
  if (gate_ == nullptr) return;
  ReleaseSemaphore(gate_, 1, nullptr);
  gate_ = nullptr;
}

}  // namespace Vorel
