/*
 * Waits by alternating between dispatching messages and testing the predicate, which is tested at
 * least once even with a time-out of 0.
 */
#include "support/Pump.h"

#include <windows.h>

namespace {
void DispatchAll() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}
}  // namespace

bool PumpUntil(const std::function<bool()>& predicate, unsigned long timeoutMs) {
  DWORD start = GetTickCount();
  for (;;) {
    DispatchAll();
    if (predicate()) return true;
    // Unsigned subtraction stays right when the tick count wraps.
    DWORD spent = GetTickCount() - start;
    if (spent >= timeoutMs) return false;
    // Waits at most 10 ms, because a predicate such as a file's existence can change without any
    // message arriving.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs - spent < 10 ? timeoutMs - spent : 10, QS_ALLINPUT);
  }
}

void PumpFor(unsigned long ms) {
  PumpUntil([] { return false; }, ms);
}
