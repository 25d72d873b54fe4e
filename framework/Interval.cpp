/*
 * Passes timer ticks to one sink together with its param: SetInterval arms the timer, OnTimer
 * forwards a tick, and ClearInterval disarms it.
 */
#include "framework/Interval.h"

namespace Vorel {

static u32 s_lastIntervalId = 0;

i32 CInterval::SetInterval(u32 ms, IIntervalEvent* sink, u32 param, u32 reserved, IComponent* creator) {
  VOREL_CALL_GUARD();
  creatorId_ = creator != nullptr ? creator->GetComponentID() : 0;
  // Clearing first drops an earlier timer, so a null sink just stops the interval.
  ClearInterval();
  if (sink == nullptr) return 0;
  sink_ = sink;
  param_ = param;
  ms_ = ms;
  reserved_ = reserved;
  timerId_ = ++s_lastIntervalId;
  ArmTimer(timerId_, ms, &CInterval::OnTimer);
  return 0;
}

void CInterval::ClearInterval() {
  if (timerId_ == 0xFFFFFFFF) return;
  DisarmTimer(timerId_);
  param_ = 0;
  timerId_ = 0xFFFFFFFF;
  sink_ = nullptr;
}

// Guarded so that a sink releasing this interval from OnInterval defers the deletion.
void CInterval::OnTimer(u32 timerId, u32) {
  VOREL_CALL_GUARD();
  // A tick of an earlier timer carries an old id and is dropped.
  if (timerId != timerId_ || sink_ == nullptr) return;
  sink_->OnInterval(param_);
}

VOREL_REGISTER_COMPONENT(CInterval);

}  // namespace Vorel
