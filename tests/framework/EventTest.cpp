// Event producers and sinks: registration, firing order and changes made while firing.
#include <gtest/gtest.h>

// The common release passes the deleted object's address on as a key, which GCC flags once inlined.
#pragma GCC diagnostic ignored "-Wuse-after-free"

#include <functional>
#include <vector>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "support/HostLibrary.h"
#include "vorel/Exports.h"

using namespace Vorel;

namespace {
// Drives an event producer through registration, removal and firing, and reads the outcome from
// sinks that record every tick. CProducer exposes the protected firing and table of the producer
// template, while CTicker puts the same template on top of a registered component. Each sink may
// carry an action that runs inside the firing, which is how the tests change the sink table in the
// middle of a call. A sink has to outlive its registration or be removed first, since the producer
// works with its address.
struct ITickEvent : IEvent {
  virtual void OnTick(i32 n) = 0;
  virtual void OnCount(i32& total) = 0;
};

class CSink : public IEventImpl<ITickEvent, 1> {
 public:
  void OnTick(i32 n) override {
    ticks.push_back(n);
    if (action) action();
  }
  void OnCount(i32& total) override { ++total; }
  std::vector<i32> ticks;
  std::function<void()> action;
};

// A producer that is not a component.
class CProducer : public IEventProducerImpl<ITickEvent, IEventProducer> {
 public:
  // Counts the call, then hands on to the template. The qualified name matters: a plain call would
  // come back here and recurse without end.
  i32 RemoveEventSink(IEvent* sink) override {
    ++removeCalls;
    return IEventProducerImpl<ITickEvent, IEventProducer>::RemoveEventSink(sink);
  }
  void Tick(i32 n) { Fire(&ITickEvent::OnTick, n); }
  void Count(i32& total) { Fire(&ITickEvent::OnCount, total); }
  // Uses at(), so asking for a sink that is not registered throws instead of adding an entry.
  u32 CookieOf(ITickEvent* sink) const { return EventSinks().at(sink); }
  size_t SinkCount() const { return EventSinks().size(); }
  int removeCalls = 0;
};

enum : u32 { kTickerId = 0x7E000201 };
struct ITicker : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = kTickerId };
  virtual void Tick(i32 n) = 0;
};
class CTicker : public IEventProducerImpl<ITickEvent, TComponentImpl<ITicker, CTicker, kTickerId, 1, 0>> {
 public:
  void Tick(i32 n) override {
    VOREL_CALL_GUARD();
    Fire(&ITickEvent::OnTick, n);
  }
  void ComponentFinalize() override {}
};
VOREL_REGISTER_COMPONENT(CTicker);
}  // namespace

TEST(Events, SinksAreCalledOnceEachInAddressOrder) {
  CProducer producer;
  CSink sinks[3];
  std::vector<int> order;
  // Registers from the highest address down to the lowest, so the order 0, 1, 2 cannot be mistaken
  // for registration order.
  for (int i = 2; i >= 0; --i) {
    sinks[i].action = [&order, i] { order.push_back(i); };
    producer.AddEventSink(&sinks[i], i);
  }
  producer.Tick(4);
  EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
  for (CSink& s : sinks) EXPECT_EQ(std::vector<i32>{4}, s.ticks);
  EXPECT_EQ(1, sinks[0].GetEventVersion());
}

TEST(Events, AddingTwiceKeepsOneEntryWithTheNewestCookie) {
  CProducer producer;
  CSink sink;
  producer.AddEventSink(&sink, 5);
  producer.AddEventSink(&sink, 7);
  EXPECT_EQ(1u, producer.SinkCount());
  EXPECT_EQ(7u, producer.CookieOf(&sink));
  EXPECT_EQ(2, producer.removeCalls);  // each add goes through the overridable remove
  producer.Tick(1);
  EXPECT_EQ(std::vector<i32>{1}, sink.ticks);
}

TEST(Events, NullAndUnknownSinks) {
  CProducer producer;
  CSink sink, stranger;
  producer.AddEventSink(nullptr, 3);
  EXPECT_EQ(0u, producer.SinkCount());
  // The null sink is turned away before the remove step that a normal add goes through, so the
  // counter stays at 0.
  EXPECT_EQ(0, producer.removeCalls);
  producer.AddEventSink(&sink, 3);
  EXPECT_EQ(0, producer.RemoveEventSink(&stranger));
  EXPECT_EQ(0, producer.RemoveEventSink(nullptr));
  EXPECT_EQ(1, producer.RemoveEventSink(&sink));
  EXPECT_EQ(0, producer.RemoveEventSink(&sink));
  producer.Tick(1);
  EXPECT_TRUE(sink.ticks.empty());
}

TEST(Events, ChangesMadeWhileFiring) {
  CProducer producer;
  CSink sinks[3];
  CSink late;
  // Runs inside Tick(1), called from sinks[0], the first by address. Sinks 0 and 2 leave the
  // table, sink 1 is still called, and late first hears Tick(2).
  sinks[0].action = [&] {
    producer.RemoveEventSink(&sinks[0]);  // itself
    producer.RemoveEventSink(&sinks[2]);  // one not yet called
    producer.AddEventSink(&late, 9);      // not called by this firing
  };
  for (CSink& s : sinks) producer.AddEventSink(&s, 0);
  producer.Tick(1);
  EXPECT_EQ(std::vector<i32>{1}, sinks[0].ticks);
  EXPECT_EQ(std::vector<i32>{1}, sinks[1].ticks);
  EXPECT_TRUE(sinks[2].ticks.empty());
  EXPECT_TRUE(late.ticks.empty());
  producer.Tick(2);
  EXPECT_EQ(std::vector<i32>{1}, sinks[0].ticks);
  EXPECT_EQ((std::vector<i32>{1, 2}), sinks[1].ticks);
  EXPECT_EQ(std::vector<i32>{2}, late.ticks);
}

TEST(Events, ReferenceArgumentsReachEverySink) {
  CProducer producer;
  CSink a, b;
  producer.AddEventSink(&a, 0);
  producer.AddEventSink(&b, 0);
  i32 total = 0;
  // The same variable passes through both sinks, 0 to 1 to 2; a copy made on the way would leave
  // it at 0.
  producer.Count(total);
  EXPECT_EQ(2, total);
}

TEST(Events, ComponentProducerThroughItsInterface) {
  ForwardFactoryToThisProgram();
  ITicker* ticker = static_cast<ITicker*>(::CreateComponent(kTickerId, 0));
  ASSERT_NE(nullptr, ticker);
  IEventProducer* producer = ticker;
  CSink sink;
  sink.action = [&] { producer->RemoveEventSink(&sink); };
  producer->AddEventSink(&sink, 1);
  ticker->Tick(3);
  ticker->Tick(4);
  EXPECT_EQ(std::vector<i32>{3}, sink.ticks);
  // The component must be gone before the unload question is asked, or the answer would not be 1.
  ticker->Release(0);
  EXPECT_EQ(1, VorelDllCanUnloadNow());
}
