#pragma once
#include <map>

#include "vorel/IEvent.h"

namespace Vorel {

namespace PartialTemplateSpecializationForEvent {
template <class IXxxEvent>
class IDefaultEventImpl : public IXxxEvent {};
}  // namespace PartialTemplateSpecializationForEvent

// The sink side of an event interface: the listener implements the callbacks.
template <class IXxxEvent, int version>
class IEventImpl : public PartialTemplateSpecializationForEvent::IDefaultEventImpl<IXxxEvent> {
 public:
  i32 GetEventVersion() override { return version; }
};

// The producer side: sinks in a map ordered by address; firing walks a snapshot so that a
// callback may add or remove sinks, itself included. Base is the component's TComponentImpl, or
// IEventProducer itself for an object that is not a component.
template <class IXxxEvent, class Base>
class IEventProducerImpl : public Base {
 public:
  virtual ~IEventProducerImpl() = default;
  void AddEventSink(IEvent* sink, u32 cookie) override {
    if (sink == nullptr) return;
    this->RemoveEventSink(sink);
    sinks_[static_cast<IXxxEvent*>(sink)] = cookie;
  }
  i32 RemoveEventSink(IEvent* sink) override {
    return sinks_.erase(static_cast<IXxxEvent*>(sink)) ? 1 : 0;
  }

 protected:
  // Arguments are passed as given to every sink, so out-parameters stay references.
  template <class Callback, class... Args>
  void Fire(Callback callback, Args&&... args) {
    std::map<IXxxEvent*, u32> snapshot(sinks_);
    while (!snapshot.empty()) {
      IXxxEvent* sink = snapshot.begin()->first;
      snapshot.erase(snapshot.begin());
      if (sinks_.count(sink)) (sink->*callback)(args...);
    }
  }
  bool HasSinks() const { return !sinks_.empty(); }
  const std::map<IXxxEvent*, u32>& EventSinks() const { return sinks_; }

 private:
  std::map<IXxxEvent*, u32> sinks_;
};

}  // namespace Vorel
