#pragma once
#include "framework/EventImpl.h"
#include "framework/VorelPtr.h"
#include "vorel/ITimer.h"

namespace Vorel {

// One timeout and one interval component for CXxx, whose events reach member functions of CXxx.
// CXxx must derive from TVorel<CXxx> (every component does) and list this base after it, so that
// the collaborator cache still exists when this base gives its components back.
template <class CXxx, int n>
class TTimerHelper : public IEventImpl<ITimeoutEvent, 1>, public IEventImpl<IIntervalEvent, 1> {
 public:
  typedef void (CXxx::*Callback)(u32 param);

  TTimerHelper() = default;
  TTimerHelper(const TTimerHelper&) = delete;
  TTimerHelper& operator=(const TTimerHelper&) = delete;
  virtual ~TTimerHelper() {
    GiveBack(&timeout_);
    GiveBack(&interval_);
  }

  // A component armed before is cleared and given back, so re-arming leaks nothing.
  i32 SetTimeout(u32 ms, u32 param, Callback callback) {
    if (timeout_ != nullptr) timeout_->ClearTimeout();
    GiveBack(&timeout_);
    timeoutCallback_ = callback;
    if (!Cache()->CreateComponent(&timeout_, nullptr) || timeout_ == nullptr) return 0;
    timeout_->SetTimeout(ms, static_cast<ITimeoutEvent*>(this), param, nullptr);
    return 1;
  }
  void ClearTimeout() {
    if (timeout_ != nullptr) timeout_->ClearTimeout();
  }

  i32 SetInterval(u32 ms, u32 param, Callback callback) {
    if (interval_ != nullptr) interval_->ClearInterval();
    GiveBack(&interval_);
    intervalCallback_ = callback;
    if (!Cache()->CreateComponent(&interval_, nullptr) || interval_ == nullptr) return 0;
    interval_->SetInterval(ms, static_cast<IIntervalEvent*>(this), param, 0, nullptr);
    return 1;
  }
  void ClearInterval() {
    if (interval_ != nullptr) interval_->ClearInterval();
  }

  void OnTimeout(u32 param) override {
    if (timeoutCallback_ != nullptr) (static_cast<CXxx*>(this)->*timeoutCallback_)(param);
  }
  void OnInterval(u32 param) override {
    if (intervalCallback_ != nullptr) (static_cast<CXxx*>(this)->*intervalCallback_)(param);
  }

 private:
  TVorel<CXxx>* Cache() { return static_cast<TVorel<CXxx>*>(static_cast<CXxx*>(this)); }
  template <class I>
  void GiveBack(I** component) {
    if (*component == nullptr) return;
    Cache()->ReleaseComponent(component);
    *component = nullptr;
  }

  ITimeout* timeout_ = nullptr;
  IInterval* interval_ = nullptr;
  Callback timeoutCallback_ = nullptr;
  Callback intervalCallback_ = nullptr;
};

}  // namespace Vorel
