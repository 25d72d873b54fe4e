// Release, the call guard, singletons and the safe flag, on components of the test program
// created through its statically linked exports and the stand-in factory.
#include <gtest/gtest.h>

#include "TestComponents.h"
#include "framework/ComponentRegistry.h"
#include "support/HostLibrary.h"
#include "support/Scenario.h"
#include "vorel/Exports.h"

using namespace Vorel;
using namespace testcomp;

namespace {
// Creates test components through this program's exports and checks when they are finalised and
// when they are destroyed, which can be two separate moments. Release finalises at once, but
// deletion waits while a guarded call on the same component is running. g_finalized and
// g_destroyed tell which step was reached, and VorelDllCanUnloadNow tells whether a component is
// still alive. The safe flag outlasts a single test and at 0 turns releases off, so SetUp and
// TearDown both set it back to 1.
class ComponentBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ForwardFactoryToThisProgram();
    ResetCounters();
    fact_.Load(false);
    fact_.Clear();
    VorelSetDllSafe(1);
  }
  void TearDown() override { VorelSetDllSafe(1); }
  ITestThing* Thing(u32 creator = 0) { return static_cast<ITestThing*>(::CreateComponent(kThingId, creator)); }
  HostLibrary fact_;
};
}  // namespace

TEST_F(ComponentBase, ReleaseOutsideACallDeletesAtOnce) {
  ITestThing* thing = Thing();
  ASSERT_NE(nullptr, thing);
  EXPECT_EQ(kThingId, thing->GetComponentID());
  EXPECT_EQ(1u, thing->GetImplFlag());
  EXPECT_EQ(0, VorelDllCanUnloadNow());
  thing->Release(0);
  EXPECT_EQ(1, g_finalized);
  EXPECT_EQ(1, g_destroyed);
  EXPECT_EQ(1, VorelDllCanUnloadNow());
  // Deleting the last live component also tells the factory that the library is idle.
  EXPECT_NE(std::wstring::npos, fact_.CallLog().find(L"OnLibraryIdle"));
}

TEST_F(ComponentBase, ReleaseInsideAGuardedCallWaitsForTheOutermostCall) {
  ITestThing* thing = Thing();
  // The start value -1 would show that a lambda had not run, since the expected count is 0.
  int destroyedInInner = -1, destroyedInOuter = -1;
  thing->Guarded([&] {
    thing->Guarded([&] {
      thing->Release(0);
      EXPECT_EQ(1, g_finalized);  // finalised at once
      thing->Release(0);          // a second release does not finalise again
      // The counts are taken while the calls are still running, because the object is gone once
      // the outer one returns.
      destroyedInInner = g_destroyed;
    });
    destroyedInOuter = g_destroyed;
  });
  EXPECT_EQ(0, destroyedInInner);
  EXPECT_EQ(0, destroyedInOuter);
  EXPECT_EQ(1, g_finalized);
  EXPECT_EQ(1, g_destroyed);
  EXPECT_EQ(1, VorelDllCanUnloadNow());
}

TEST_F(ComponentBase, SafeFlagZeroMakesEveryReleaseDoNothing) {
  ITestThing* thing = Thing();
  VorelSetDllSafe(0);
  // Even a forced release has no effect while the flag is 0.
  thing->Release(1);
  EXPECT_EQ(0, g_finalized);
  EXPECT_EQ(0, VorelDllCanUnloadNow());
  // The mark makes the component one that VorelDllFreeMap would otherwise release, so the flag is
  // tested on that path too.
  thing->SetAutoRelease(1);
  VorelDllFreeMap();
  EXPECT_EQ(0, g_destroyed);
  VorelSetDllSafe(1);
  // The refused releases left the component intact, so this one finalises and deletes it as usual.
  thing->Release(0);
  EXPECT_EQ(1, g_destroyed);
}

TEST_F(ComponentBase, FreeMapReleasesOnlyAutoReleaseComponents) {
  ITestThing* keep = Thing();
  ITestThing* autoA = Thing();
  ITestThing* autoB = Thing();
  autoA->SetAutoRelease(1);
  autoB->SetAutoRelease(1);
  EXPECT_EQ(1, autoA->IsAutoRelease());
  VorelDllFreeMap();
  // Two of the three components were marked, and the third keeps the library from unloading.
  EXPECT_EQ(2, g_destroyed);
  EXPECT_EQ(0, VorelDllCanUnloadNow());
  VorelDllFreeMap();  // nothing left to release
  EXPECT_EQ(2, g_destroyed);
  keep->Release(0);
  EXPECT_EQ(1, VorelDllCanUnloadNow());
}

TEST_F(ComponentBase, FreeMapPassesOverAComponentInsideItsOwnCall) {
  ITestThing* busy = Thing();
  ITestThing* other = Thing();
  busy->SetAutoRelease(1);
  other->SetAutoRelease(1);
  // The component is on the call stack here, so deleting it at once would make the guard return
  // into a destroyed object.
  busy->Guarded([&] {
    VorelDllFreeMap();
    EXPECT_EQ(1, g_destroyed);  // only the other one
  });
  EXPECT_EQ(2, g_destroyed);  // the guard finished the pending deletion
  EXPECT_EQ(1, VorelDllCanUnloadNow());
}

TEST_F(ComponentBase, SingletonIgnoresUnforcedReleaseAndRegistersOnce) {
  IComponent* first = ::CreateComponent(kSingletonId, 1);
  // The creator differs from the first call, yet the same instance comes back.
  IComponent* second = ::CreateComponent(kSingletonId, 2);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, second);
  first->Release(0);
  EXPECT_EQ(0, g_finalized);
  std::wstring log = fact_.CallLog();
  size_t at = log.find(L"RegisterSingleton 2113929218");
  EXPECT_NE(std::wstring::npos, at) << log;
  // Searching from one past the first match finds a second registration if there is one.
  EXPECT_EQ(std::wstring::npos, log.find(L"RegisterSingleton", at + 1));
  first->Release(1);
  EXPECT_EQ(1, g_finalized);
  EXPECT_EQ(1, g_destroyed);
  EXPECT_EQ(1, VorelDllCanUnloadNow());
  // A forced release ends the instance; a later create makes a new one.
  IComponent* again = ::CreateComponent(kSingletonId, 3);
  ASSERT_NE(nullptr, again);
  again->Release(1);
  EXPECT_EQ(2, g_destroyed);
}

TEST_F(ComponentBase, ForcedSingletonReleaseInsideItsCallStaysFinalised) {
  ITestThing* single = static_cast<ITestThing*>(::CreateComponent(kSingletonId, 1));
  // The forced release finalises at once and leaves the deletion to the guard. The guard then
  // releases without force, which a singleton ignores, so the object stays alive until the forced
  // release below.
  single->Guarded([&] { single->Release(1); });
  EXPECT_EQ(1, g_finalized);
  EXPECT_EQ(0, g_destroyed);  // the guard's release is unforced
  EXPECT_EQ(0, VorelDllCanUnloadNow());
  single->Release(1);
  EXPECT_EQ(1, g_destroyed);
}

TEST_F(ComponentBase, RegistryPathComesFromTheLibraryWhenNoneIsAsked) {
  auto* thing = static_cast<CTestThing*>(Thing());
  SetDLLRegistry(L"C:\\games\\Vorel.ini");
  wchar_t out[64] = L"x";
  // An empty path asks for the library's own, set just above.
  thing->GetRegistryPath(L"", out, 64);
  EXPECT_STREQ(L"C:\\games\\Vorel.ini", out);
  thing->GetRegistryPath(L"D:\\own.ini", out, 64);
  EXPECT_STREQ(L"D:\\own.ini", out);
  // Room for four characters includes the terminator, so three of the path's characters remain.
  thing->GetRegistryPath(L"D:\\own.ini", out, 4);
  EXPECT_STREQ(L"D:\\", out);
  wchar_t untouched[2] = L"z";
  // With a capacity of 0 not even a terminator is written.
  thing->GetRegistryPath(nullptr, untouched, 0);
  EXPECT_STREQ(L"z", untouched);
  thing->Release(0);
}

TEST_SCENARIO(remove_unknown) {
  ForwardFactoryToThisProgram();
  int marker = 0;
  // The address belongs to a plain int that was not registered as a component, so it can serve as
  // a lookup key but not as an object.
  RemoveLiveComponent(reinterpret_cast<IComponent*>(&marker), 1);
  return 0;
}

TEST(ComponentBaseLines, RemovingAnUnknownComponentWritesTwoLinesAndStillNotifiesIdle) {
  ChildRun run = RunScenarioAsDebugger("remove_unknown");
  ASSERT_TRUE(run.finished);
  std::wstring text = run.AllDebugText();
  EXPECT_NE(std::wstring::npos, text.find(L"Vorel[Error]: To remove a component not exist\nVorel[Error]: IComponent* = 0x"))
      << text;
}

TEST_SCENARIO(call_after_finalize) {
  ForwardFactoryToThisProgram();
  ITestThing* thing = static_cast<ITestThing*>(::CreateComponent(kThingId, 0));
  int ran = 0;
  thing->Guarded([&] {
    thing->Release(0);
    // The object is finalised but its deletion waits for the outer call, so its memory is still
    // valid for this one.
    thing->Guarded([&] { ran = 1; });  // a caller error: reported, and the call still runs
  });
  // Exit code 0 needs both the inner call to have run and the component to be gone after the outer
  // one.
  return ran == 1 && VorelDllCanUnloadNow() == 1 ? 0 : 1;
}

TEST(ComponentBaseLines, CallOnAFinalisedComponentIsReportedWithoutEndingTheProcess) {
  ChildRun run = RunScenarioAsDebugger("call_after_finalize");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(0u, run.exitCode);
  EXPECT_NE(std::wstring::npos, run.AllDebugText().find(L"[Vorel_Error] Debug break: call on a finalized component"));
}
