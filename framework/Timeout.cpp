#include "framework/Timeout.h"

namespace Vorel {

static u32 s_lastTimeoutId = 0;

i32 CTimeout::SetTimeout(u32 ms, ITimeoutEvent* sink, u32 param, IComponent* creator) {
  VOREL_CALL_GUARD();
  creatorId_ = creator != nullptr ? creator->GetComponentID() : 0;
  ClearTimeout();
  if (sink == nullptr) return 0;
  sink_ = sink;
  param_ = param;
  timerId_ = ++s_lastTimeoutId;
  ArmTimer(timerId_, ms, &CTimeout::OnTimer);
  return 0;
}

void CTimeout::ClearTimeout() {
  if (timerId_ == 0xFFFFFFFF) return;
  DisarmTimer(timerId_);
  param_ = 0;
  timerId_ = 0xFFFFFFFF;
  sink_ = nullptr;
}

// Cleared before the sink runs, so that the sink may arm it again or release it.
void CTimeout::OnTimer(u32 timerId, u32) {
  VOREL_CALL_GUARD();
  if (timerId != timerId_ || sink_ == nullptr) return;
  ITimeoutEvent* sink = sink_;
  u32 param = param_;
  ClearTimeout();
  sink->OnTimeout(param);
}

VOREL_REGISTER_COMPONENT(CTimeout);

}  // namespace Vorel
