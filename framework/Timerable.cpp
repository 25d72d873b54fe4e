/*
 * Routes system thread timers to the objects that armed them. StartThreadTimer records object and
 * dispatch function in a locked map, TimerEntry looks them up on each tick, and StopThreadTimer
 * removes them.
 */
#include "framework/Timerable.h"

#include <map>
#include <utility>

namespace Vorel {
namespace {

struct Target {
  void* object;
  TimerDispatchFn dispatch;
};
typedef std::pair<DWORD, UINT_PTR> TimerKey;

SRWLOCK g_lock = SRWLOCK_INIT;

// Never freed: objects destroyed during process exit may still stop their timers.
std::map<TimerKey, Target>& Targets() {
  static std::map<TimerKey, Target>* targets = new std::map<TimerKey, Target>();
  return *targets;
}

VOID CALLBACK TimerEntry(HWND, UINT, UINT_PTR systemId, DWORD time) {
  Target target{nullptr, nullptr};
  AcquireSRWLockShared(&g_lock);
  auto it = Targets().find(TimerKey(GetCurrentThreadId(), systemId));
  if (it != Targets().end()) target = it->second;
  // Released before dispatch, because the callback may start or stop a timer; that takes g_lock
  // exclusively, and an SRW lock cannot be taken again by its holder.
  ReleaseSRWLockShared(&g_lock);
  if (target.dispatch != nullptr) target.dispatch(target.object, systemId, time);
}

}  // namespace

UINT_PTR StartThreadTimer(u32 ms, void* object, TimerDispatchFn dispatch) {
  UINT_PTR systemId = SetTimer(nullptr, 0, ms, &TimerEntry);
  if (systemId == 0) return 0;
  AcquireSRWLockExclusive(&g_lock);
  // No tick is missed before this entry exists: TimerEntry runs only when this same thread
  // dispatches messages.
  Targets()[TimerKey(GetCurrentThreadId(), systemId)] = Target{object, dispatch};
  ReleaseSRWLockExclusive(&g_lock);
  return systemId;
}

void StopThreadTimer(UINT_PTR systemId, DWORD armingThread) {
  AcquireSRWLockExclusive(&g_lock);
  Targets().erase(TimerKey(armingThread, systemId));
  ReleaseSRWLockExclusive(&g_lock);
  KillTimer(nullptr, systemId);
}

}  // namespace Vorel
