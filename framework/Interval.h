/*
 * Component that holds one timer at a time and forwards its ticks to a borrowed sink, which must
 * outlive the interval or be cleared first.
 */
#pragma once
#include "framework/ComponentImpl.h"
#include "framework/LogClient.h"
#include "framework/Timerable.h"
#include "vorel/ITimer.h"

namespace Vorel {

class CInterval : public TComponentImpl<IInterval, CInterval, 50, 1, 0>,
                  public TTimerable<CInterval, 0>,
                  public TLogHelp<CInterval, 50> {
 public:
  i32 SetInterval(u32 ms, IIntervalEvent* sink, u32 param, u32 reserved, IComponent* creator) override;
  void ClearInterval() override;
  void ComponentFinalize() override { ClearInterval(); }

 private:
  void OnTimer(u32 timerId, u32 time);

  u32 param_ = 0;
  u32 ms_ = 0;
  // 0xFFFFFFFF means that no timer is armed.
  u32 timerId_ = 0xFFFFFFFF;
  IIntervalEvent* sink_ = nullptr;
  u32 reserved_ = 0;
  u32 creatorId_ = 0;
};

}  // namespace Vorel
