#pragma once
#include "framework/ComponentImpl.h"
#include "framework/LogClient.h"
#include "vorel/IWinTimer.h"

namespace Vorel {

// Each object's timers live in the library's shared window-timer core.
class CWinTimer : public TComponentImpl<IWinTimer, CWinTimer, 795, 1, 0>, public TLogHelp<CWinTimer, 795> {
 public:
  i32 ResetWinTimer(u32 timerId, u32 ms) override;
  u32 SetWinTimer(u32 ms, u32 param, IWinTimerEvent* sink) override;
  i32 KillWinTimer(u32 timerId) override;
  void KillAllWinTimers() override;
  void ComponentFinalize() override;
};

}  // namespace Vorel
