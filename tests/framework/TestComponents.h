#pragma once
// Small components of the test program itself, for the framework's own behaviour.
#include <functional>

#include "framework/ComponentImpl.h"

namespace testcomp {
using namespace Vorel;

enum : u32 { kThingId = 0x7E000001, kSingletonId = 0x7E000002 };

struct ITestThing : IComponent {
  enum : u32 { DefaultComponentID = kThingId };
  // Runs fn inside a guarded operation of the object.
  virtual void Guarded(const std::function<void()>& fn) = 0;
};

extern int g_finalized;
extern int g_destroyed;

class CTestThing : public TComponentImpl<ITestThing, CTestThing, kThingId, 1, 0> {
 public:
  ~CTestThing() override { ++g_destroyed; }
  void Guarded(const std::function<void()>& fn) override {
    VOREL_CALL_GUARD();
    fn();
  }
  void ComponentFinalize() override { ++g_finalized; }
  bool Finalized() const { return IsFinalized(); }
};

class CTestSingleton : public TComponentImpl<ITestThing, CTestSingleton, kSingletonId, 1, 1> {
 public:
  ~CTestSingleton() override { ++g_destroyed; }
  void Guarded(const std::function<void()>& fn) override {
    VOREL_CALL_GUARD();
    fn();
  }
  void ComponentFinalize() override { ++g_finalized; }
};

inline void ResetCounters() { g_finalized = g_destroyed = 0; }
}  // namespace testcomp
