/*
 * Forwards window-timer calls to the shared WinTimerCore, passing this to identify whose timers
 * are meant. ComponentFinalize goes there too, since the object keeps no timer state of its own to
 * clear.
 */
#include "framework/WinTimer.h"

#include "framework/WinTimerCore.h"

namespace Vorel {

i32 CWinTimer::ResetWinTimer(u32 timerId, u32 ms) { return WinTimerCore().ResetWinTimer(this, timerId, ms); }

u32 CWinTimer::SetWinTimer(u32 ms, u32 param, IWinTimerEvent* sink) {
  return WinTimerCore().SetWinTimer(this, ms, param, sink);
}

i32 CWinTimer::KillWinTimer(u32 timerId) { return WinTimerCore().KillWinTimer(this, timerId); }

void CWinTimer::KillAllWinTimers() { WinTimerCore().KillAllWinTimers(this); }

void CWinTimer::ComponentFinalize() { WinTimerCore().Finalize(this); }

VOREL_REGISTER_COMPONENT(CWinTimer);

}  // namespace Vorel
