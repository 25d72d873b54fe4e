/*
 * Delivers one OnTimeout per arming: SetTimeout drops a pending one first, and OnTimer clears the
 * state before calling the sink.
 */
#pragma once
#include "framework/ComponentImpl.h"
#include "framework/LogClient.h"
#include "framework/Timerable.h"
#include "vorel/ITimer.h"

namespace Vorel {

class CTimeout : public TComponentImpl<ITimeout, CTimeout, 51, 1, 0>,
                 public TTimerable<CTimeout, 0>,
                 public TLogHelp<CTimeout, 51> {
 public:
  i32 SetTimeout(u32 ms, ITimeoutEvent* sink, u32 param, IComponent* creator) override;
  void ClearTimeout() override;
  void ComponentFinalize() override { ClearTimeout(); }

 private:
  void OnTimer(u32 timerId, u32 time);

  u32 param_ = 0;
  // 0xFFFFFFFF means nothing is armed, and ClearTimeout then returns at once.
  u32 timerId_ = 0xFFFFFFFF;
  ITimeoutEvent* sink_ = nullptr;
  u32 creatorId_ = 0;
};

}  // namespace Vorel
