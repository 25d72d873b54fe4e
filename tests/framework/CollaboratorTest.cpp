// Collaborator pointers and the per-object collaborator cache, with the stand-in factory serving
// this program's own components.
#include <gtest/gtest.h>

// The common release passes the deleted object's address on as a key, which GCC flags once inlined.
#pragma GCC diagnostic ignored "-Wuse-after-free"

#include <string>

#include "TestComponents.h"
#include "framework/VorelPtr.h"
#include "support/HostLibrary.h"
#include "support/Scenario.h"
#include "vorel/Exports.h"
#include "vorel/IMemoryAllocator.h"

using namespace Vorel;

namespace {
enum : u32 { kCountedId = 0x7E000101, kCountedSingletonId = 0x7E000102 };

// Global rather than a member, because it is read after the counted objects have been deleted.
int g_releases;

struct ICounted : IComponent {
  enum : u32 { DefaultComponentID = kCountedId };
};
struct ICountedSingleton : IComponent {
  enum : u32 { DefaultComponentID = kCountedSingletonId };
};

// Counts the release calls that reach it before the common release runs.
template <class I, class C, u32 id, int singleton>
class TCounted : public TComponentImpl<I, C, id, 1, singleton> {
 public:
  void Release(i32 force) override {
    ++g_releases;
    TComponentImpl<I, C, id, 1, singleton>::Release(force);
  }
  void ComponentFinalize() override {}
};
class CCounted : public TCounted<ICounted, CCounted, kCountedId, 0> {};
class CCountedSingleton : public TCounted<ICountedSingleton, CCountedSingleton, kCountedSingletonId, 1> {};
VOREL_REGISTER_COMPONENT(CCounted);
VOREL_REGISTER_COMPONENT(CCountedSingleton);

// A plain object with a collaborator cache, as every component has one.
class CHolder : public TVorel<CHolder> {};

// The search goes on after the end of each match. The text looked for must not be empty, or the
// position would stop advancing and the loop would not end.
size_t Count(const std::wstring& text, const std::wstring& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::wstring::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The id is written in decimal, so 0x7E000101 becomes 2113929473. The newline keeps it from
// matching the start of a longer number.
std::wstring Created(u32 id) { return L"CreateComponent " + std::to_wstring(id) + L"\n"; }
std::wstring HandedBack(u32 id) { return L"ReleaseComponent " + std::to_wstring(id) + L"\n"; }

class Collaborators : public ::testing::Test {
 protected:
  void SetUp() override {
    ForwardFactoryToThisProgram();
    fact_.Load(false);
    fact_.Control(L"reset");
    TVorelPtr<IMemoryAllocator, 0> warm;  // loads the factory before the call log is cleared
    fact_.Clear();
    g_releases = 0;
  }
  HostLibrary fact_;
};
}  // namespace

TEST_F(Collaborators, SharedCollaboratorIsAskedForOnceAndHandedBackWithTheCache) {
  {
    // The inner scope destroys the holder, and its cache with it, before the checks that follow
    // the block.
    CHolder holder;
    ICounted* first = nullptr;
    ICounted* second = nullptr;
    ASSERT_EQ(1, holder.GetSharedComponent(&first));
    ASSERT_EQ(1, holder.GetSharedComponent(&second));
    EXPECT_EQ(first, second);
    EXPECT_EQ(0, first->IsAutoRelease());
    EXPECT_EQ(1u, Count(fact_.CallLog(), Created(kCountedId)));
    EXPECT_EQ(0, holder.GetSharedComponent<ICounted>(nullptr));
    EXPECT_EQ(0, VorelDllCanUnloadNow());
  }
  EXPECT_EQ(1u, Count(fact_.CallLog(), HandedBack(kCountedId)));
  EXPECT_EQ(1, g_releases);
  EXPECT_EQ(1, VorelDllCanUnloadNow());
}

TEST_F(Collaborators, ReleasingASharedCollaboratorForgetsIt) {
  CHolder holder;
  ICounted* shared = nullptr;
  ASSERT_EQ(1, holder.GetSharedComponent(&shared));
  // The cache entry must go together with the object, or the next request would return a deleted
  // component.
  ASSERT_EQ(1, holder.ReleaseComponent(&shared));
  EXPECT_EQ(nullptr, shared);
  EXPECT_EQ(1, g_releases);
  EXPECT_EQ(1, VorelDllCanUnloadNow());
  EXPECT_EQ(0u, Count(fact_.CallLog(), HandedBack(kCountedId)));  // a plain release, not the factory's

  ASSERT_EQ(1, holder.GetSharedComponent(&shared));
  // A second creation line shows that the request went to the factory and was not answered from
  // the cache.
  EXPECT_EQ(2u, Count(fact_.CallLog(), Created(kCountedId)));
  holder.ReleaseSharedComponents();
  EXPECT_EQ(2, g_releases);
  EXPECT_EQ(1, VorelDllCanUnloadNow());
  ASSERT_EQ(1, holder.GetSharedComponent(&shared));  // the emptied map fills again
  EXPECT_EQ(3u, Count(fact_.CallLog(), Created(kCountedId)));
}

TEST_F(Collaborators, CreatedCollaboratorBelongsToTheCaller) {
  CHolder holder;
  ICounted* a = nullptr;
  ICounted* b = nullptr;
  ASSERT_EQ(1, holder.CreateComponent(&a));
  ASSERT_EQ(1, holder.CreateComponent(&b));
  EXPECT_NE(a, b);
  EXPECT_EQ(0, a->IsAutoRelease());
  // ReleaseComponent also accepts a component that the cache does not hold, and sets the caller's
  // pointer to null.
  EXPECT_EQ(1, holder.ReleaseComponent(&a));
  EXPECT_EQ(nullptr, a);
  EXPECT_EQ(1, g_releases);
  EXPECT_EQ(0, VorelDllCanUnloadNow());  // b is still alive, the cache does not hold it
  IComponent* none = nullptr;
  EXPECT_EQ(0, holder.ReleaseComponent(&none));
  // The template argument is spelled out because a bare nullptr gives the compiler nothing to
  // deduce it from.
  EXPECT_EQ(0, holder.ReleaseComponent<IComponent>(nullptr));
  EXPECT_EQ(1, holder.ReleaseComponent(&b));
  EXPECT_EQ(1, VorelDllCanUnloadNow());
  EXPECT_EQ(0u, Count(fact_.CallLog(), HandedBack(kCountedId)));
}

TEST_F(Collaborators, RefusedCollaboratorIsNotCached) {
  fact_.Control(L"refuse 0x7E000101");
  CHolder holder;
  // A recognisable value that is not dereferenced; it shows that a refused request leaves the out
  // pointer alone.
  ICounted* p = reinterpret_cast<ICounted*>(0x1234);
  EXPECT_EQ(0, holder.GetSharedComponent(&p));
  EXPECT_EQ(0, holder.CreateComponent(&p));
  EXPECT_EQ(reinterpret_cast<ICounted*>(0x1234), p);
  fact_.Control(L"reset");
  EXPECT_EQ(1, holder.GetSharedComponent(&p));
  // Two refused requests and one granted make three lines, so the refusal was not remembered
  // either.
  EXPECT_EQ(3u, Count(fact_.CallLog(), Created(kCountedId)));
}

TEST_F(Collaborators, NotOwningPointerMarksAutoReleaseAndOwningPointerClearsIt) {
  ICounted* raw = nullptr;
  {
    TVorelPtr<ICounted, 0> loose;
    ASSERT_TRUE(loose);
    EXPECT_EQ(1, loose->IsAutoRelease());
    raw = loose;
  }
  EXPECT_EQ(0, g_releases);  // never released by the pointer
  EXPECT_EQ(0, VorelDllCanUnloadNow());
  VorelDllFreeMap();  // auto-release components go with the map
  EXPECT_EQ(1, g_releases);
  EXPECT_EQ(1, VorelDllCanUnloadNow());
  (void)raw;

  TVorelPtr<ICountedSingleton, 0> marked;
  ASSERT_TRUE(marked);
  EXPECT_EQ(1, marked->IsAutoRelease());
  {
    // Both pointers refer to the one singleton, so taking ownership here clears the mark that the
    // first pointer set.
    TVorelPtr<ICountedSingleton, 1> owner;
    EXPECT_EQ(static_cast<ICountedSingleton*>(marked), static_cast<ICountedSingleton*>(owner));
    EXPECT_EQ(0, marked->IsAutoRelease());
  }
  // The factory took the singleton's release over, so the pointer did not call Release.
  EXPECT_EQ(1u, Count(fact_.CallLog(), HandedBack(kCountedSingletonId)));
  // Still the one release counted in the first half of the test.
  EXPECT_EQ(1, g_releases);
  // The release is forced because a singleton ignores an unforced one.
  marked->Release(1);
}

TEST_F(Collaborators, OwningPointerReleasesOnlyWhenTheFactoryDoesNot) {
  {
    TVorelPtr<ICounted, 1> owned;
    ASSERT_TRUE(owned);
  }
  // The factory logged the hand-back but did not release the component, so the pointer made the
  // one Release call itself.
  EXPECT_EQ(1, g_releases);
  EXPECT_EQ(1u, Count(fact_.CallLog(), HandedBack(kCountedId)));

  // From here on the factory releases this component when it is handed back, and the pointer must
  // leave it alone.
  fact_.Control(L"takeover 0x7E000101");
  {
    TVorelPtr<ICounted, 1> owned;
    ASSERT_TRUE(owned);
  }
  EXPECT_EQ(2, g_releases);  // the factory's own release, and no second one
  EXPECT_EQ(1, VorelDllCanUnloadNow());

  TVorelPtr<ICounted, 1> detached;
  // Detach empties the pointer, so its destructor has nothing left to release and the caller must
  // do it.
  ICounted* mine = detached.Detach();
  ASSERT_NE(nullptr, mine);
  EXPECT_EQ(nullptr, static_cast<ICounted*>(detached));
  mine->Release(0);
  EXPECT_EQ(3, g_releases);
}

TEST_F(Collaborators, AllocZeroFillsOnlyWhenAsked) {
  CHolder holder;
  unsigned char* block = nullptr;
  ASSERT_EQ(1, holder.Alloc(&block, 64, 1, 178));
  // The log puts the last argument, 178, before the size.
  EXPECT_NE(std::wstring::npos, fact_.CallLog().find(L"Alloc 178 64\n"));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(0, block[i]) << i;
  EXPECT_EQ(1, holder.Free(block));
  ASSERT_EQ(1, holder.Alloc(&block, 16, 0, 178));
  EXPECT_EQ(0xCD, block[15]);  // the memory component's own fill shows through
  EXPECT_EQ(1, holder.Free(block));

  fact_.Control(L"nomemory 179");
  // The holder's address serves as a known value that a failed Alloc must leave in place.
  void* untouched = &holder;
  EXPECT_EQ(0, holder.Alloc(&untouched, 16, 1, 179));
  EXPECT_EQ(static_cast<void*>(&holder), untouched);
  EXPECT_EQ(0, holder.Alloc<void>(nullptr, 16, 1, 178));
}

TEST_SCENARIO(pointer_with_id_zero) {
  ForwardFactoryToThisProgram();
  HostLibrary fact;
  fact.Load(false);
  TVorelPtr<IComponent, 1> zero(nullptr, 0);
  // The exit code is 0 when the pointer stayed empty and the factory was still asked for id 0.
  return !zero && fact.CallLog().find(Created(0)) != std::wstring::npos ? 0 : 1;
}

TEST(CollaboratorLines, IdZeroIsReportedAndStillAsked) {
  // The message goes to the debug output, so the scenario runs in a child process where the test
  // can collect it.
  ChildRun run = RunScenarioAsDebugger("pointer_with_id_zero");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(0u, run.exitCode);
  EXPECT_NE(std::wstring::npos, run.AllDebugText().find(L"[Vorel_Error] TVorelPtr with ComponentId = 0\n"));
}
