#pragma once
#include <stddef.h>
#include <windows.h>

#include "vorel/Types.h"

namespace Vorel {

// Process-wide lookup from (arming thread, system timer id) to the object that armed it: the
// system's timer procedure carries no user data, and a lookup needs no executable memory.
typedef void (*TimerDispatchFn)(void* object, UINT_PTR systemId, DWORD time);
// Starts a thread timer on the calling thread and records it; returns the system id or 0.
UINT_PTR StartThreadTimer(u32 ms, void* object, TimerDispatchFn dispatch);
// Stops it and forgets it; a late message of that timer then reaches nobody.
void StopThreadTimer(UINT_PTR systemId, DWORD armingThread);

// Thread timers with member-function callbacks of CXxx; they fire only while the arming thread
// dispatches messages. lock = 0: no lock is taken.
template <class CXxx, int lock>
class TTimerable {
  static_assert(lock == 0, "only the unlocked form exists");

 public:
  typedef void (CXxx::*TimerCallback)();
  typedef void (CXxx::*TimerCallbackEx)(u32 timerId, u32 time);

  TTimerable() = default;
  TTimerable(const TTimerable&) = delete;
  TTimerable& operator=(const TTimerable&) = delete;
  virtual ~TTimerable() {
    while (records_ != nullptr) {
      Record* next = records_->next;
      Disarm(records_);
      delete records_;
      records_ = next;
    }
  }

  i32 ArmTimer(u32 timerId, u32 ms, TimerCallback callback) { return Arm(timerId, ms, callback, nullptr); }
  i32 ArmTimer(u32 timerId, u32 ms, TimerCallbackEx callback) { return Arm(timerId, ms, nullptr, callback); }
  // The record goes too: objects that take a new id for every arming would otherwise grow a
  // record per arming.
  void DisarmTimer(u32 timerId) {
    for (Record** link = &records_; *link != nullptr; link = &(*link)->next) {
      if ((*link)->timerId != timerId) continue;
      Record* r = *link;
      Disarm(r);
      *link = r->next;
      delete r;
      return;
    }
  }
  size_t TimerRecordCount() const {
    size_t n = 0;
    for (Record* r = records_; r != nullptr; r = r->next) ++n;
    return n;
  }

 private:
  struct Record {
    u32 timerId;
    UINT_PTR systemId;
    DWORD thread;
    TimerCallback callback;
    TimerCallbackEx callbackEx;
    Record* next;
  };

  i32 Arm(u32 timerId, u32 ms, TimerCallback callback, TimerCallbackEx callbackEx) {
    if (callback == nullptr && callbackEx == nullptr) return 0;
    Record* r = Find(timerId);
    Disarm(r);
    r->systemId = StartThreadTimer(ms, this, &TTimerable::Dispatch);
    r->thread = GetCurrentThreadId();
    r->callback = callback;
    r->callbackEx = callbackEx;
    return 1;
  }

  // Finds the record of a user timer id, appending an empty one when there is none.
  Record* Find(u32 timerId) {
    Record** link = &records_;
    for (; *link != nullptr; link = &(*link)->next) {
      if ((*link)->timerId == timerId) return *link;
    }
    *link = new Record{timerId, 0, 0, nullptr, nullptr, nullptr};
    return *link;
  }

  void Disarm(Record* r) {
    if (r->callback == nullptr && r->callbackEx == nullptr) return;
    if (r->systemId != 0) StopThreadTimer(r->systemId, r->thread);
    r->systemId = 0;
    r->callback = nullptr;
    r->callbackEx = nullptr;
  }

  // The callback may disarm its record or destroy this object: nothing is touched afterwards.
  static void Dispatch(void* object, UINT_PTR systemId, DWORD time) {
    TTimerable* self = static_cast<TTimerable*>(object);
    Record* r = self->records_;
    while (r != nullptr && r->systemId != systemId) r = r->next;
    if (r == nullptr) return;
    CXxx* owner = static_cast<CXxx*>(self);
    TimerCallback callback = r->callback;
    TimerCallbackEx callbackEx = r->callbackEx;
    u32 timerId = r->timerId;
    if (callback != nullptr) {
      (owner->*callback)();
    } else if (callbackEx != nullptr) {
      (owner->*callbackEx)(timerId, time);
    }
  }

  Record* records_ = nullptr;
};

}  // namespace Vorel
