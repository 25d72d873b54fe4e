#pragma once
#include <functional>

// Dispatches this thread's messages until the predicate holds or the time-out passes; the
// library's events arrive from this loop. Returns whether the predicate held.
bool PumpUntil(const std::function<bool()>& predicate, unsigned long timeoutMs);
// Dispatches messages for the given time.
void PumpFor(unsigned long ms);
