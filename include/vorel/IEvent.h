#pragma once
#include "vorel/Types.h"

namespace Vorel {

// Base of every event interface; callbacks follow from slot 1.
struct IEvent {
  virtual i32 GetEventVersion() = 0;
};

// Implemented by every component that fires events.
struct IEventProducer {
  virtual void AddEventSink(IEvent* sink, u32 cookie) = 0;
  virtual i32 RemoveEventSink(IEvent* sink) = 0;
};

}  // namespace Vorel
