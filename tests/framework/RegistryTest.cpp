// The registry and the seven exports, driven through the export functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestComponents.h"
#include "framework/ComponentRegistry.h"
#include "framework/RegistrationOrder.h"
#include "support/HostLibrary.h"
#include "support/Scenario.h"
#include "vorel/Exports.h"

using namespace Vorel;
using testcomp::kSingletonId;
using testcomp::kThingId;

namespace {
IComponent* NullFactory() { return nullptr; }
IComponent* FirstFactory() { return testcomp::CTestThing::CreateInstance(); }
// Registered under an id that FirstFactory already holds. If this entry were picked, creation
// would give null, which shows which of the two was used.
IComponent* SecondFactory() { return nullptr; }
const wchar_t* kRule = L"Vorel[Error]:=================================================================\n";
}  // namespace

// Callers may bind by number as well as by name, so each export must keep its ordinal. The names
// stand in ordinal order, with ordinal 1 at index 0.
TEST(Exports, SevenExportsAtTheirOrdinals) {
  HMODULE dll = LoadLibraryW(L"DruBase.dll");
  ASSERT_NE(nullptr, dll);
  const char* names[] = {"CreateComponent", "SetDLLRegistry", "VorelDllFreeMap", "VorelDllCanUnloadNow",
                         "SetFactoryHandle", "VorelSetDllSafe", "GetComponentIDs"};
  for (int ordinal = 1; ordinal <= 7; ++ordinal) {
    FARPROC byName = GetProcAddress(dll, names[ordinal - 1]);
    ASSERT_NE(nullptr, byName) << names[ordinal - 1];
    EXPECT_EQ(byName, GetProcAddress(dll, MAKEINTRESOURCEA(ordinal))) << names[ordinal - 1];
  }
}

TEST(Exports, LibraryReportsOnlyItsFixedOrder) {
  HostLibrary host;
  ASSERT_TRUE(host.Load());
  // A null buffer with capacity 0 asks only for the count. The vector gets one more element with a
  // marker value, which must survive the second call as proof that nothing is written behind the
  // last id.
  u32 count = host.GetComponentIDs(nullptr, 0);
  std::vector<u32> ids(count + 1, 0xABCDu);
  EXPECT_EQ(count, host.GetComponentIDs(ids.data(), count));
  EXPECT_EQ(0xABCDu, ids[count]);
  EXPECT_EQ(1, host.VorelDllCanUnloadNow());
  EXPECT_EQ(0x1234, host.VorelSetDllSafe(0x1234));
  HMODULE any = reinterpret_cast<HMODULE>(0x10000);
  EXPECT_EQ(any, host.SetFactoryHandle(any));
}

// Runs in a child process of its own, so that its debug output can be collected. The exit code
// tells the outcomes apart: 2 when the library did not load, 1 when the unknown id produced a
// component, 0 when all is as expected.
TEST_SCENARIO(unknown_id_in_dll) {
  HostLibrary host;
  if (!host.Load()) return 2;
  return host.CreateComponent(0x7FFFFFFF, 42) == nullptr ? 0 : 1;
}

TEST(Exports, UnknownIdWritesTwoLinesTheSecondWithoutBreak) {
  ChildRun run = RunScenarioAsDebugger("unknown_id_in_dll");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(0u, run.exitCode);
  std::wstring text = run.AllDebugText();
  EXPECT_NE(std::wstring::npos, text.find(L"Vorel[Error]: Can't find the factory method of Component\n"
                                          L"Vorel[Error]: ComponentID=2147483647 CreatorID=42"))
      << text;
}

// Uses the exports linked into the test program, not those of the DLL. The added entry stays in
// the table for the life of the process, so this runs as a scenario where it cannot disturb other
// tests. The unload check gives 1 because a null result is not recorded as a living component.
TEST_SCENARIO(factory_returns_null) {
  RegisterComponentFactory(0x7E0000F0, &NullFactory);
  return ::CreateComponent(0x7E0000F0, 7) == nullptr && VorelDllCanUnloadNow() == 1 ? 0 : 1;
}

TEST(Registry, FactoryReturningNullRecordsNothing) {
  ChildRun run = RunScenarioAsDebugger("factory_returns_null");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(0u, run.exitCode);
  EXPECT_NE(std::wstring::npos, run.AllDebugText().find(L"Vorel[Error]:CreateComponent method return NULL.\n"
                                                        L"Vorel[Error]: ComponentID=2113929456 CreatorID=7"));
}

// Both entries with the same id are kept, while the zero id and the null function are dropped, so
// the count grows by two. The fill loop relies on this and registers one id again and again until
// the table is full. After that a new id is dropped and cannot be found. Each exit code names the
// step that failed.
TEST_SCENARIO(fill_table) {
  u32 before = GetComponentIDs(nullptr, 0);
  RegisterComponentFactory(0x7E0000F1, &FirstFactory);
  RegisterComponentFactory(0x7E0000F1, &SecondFactory);
  RegisterComponentFactory(0, &FirstFactory);
  RegisterComponentFactory(0x7E0000F2, nullptr);
  if (GetComponentIDs(nullptr, 0) != before + 2) return 1;
  IComponent* first = ::CreateComponent(0x7E0000F1, 0);
  if (first == nullptr || first->GetComponentID() != kThingId) return 2;  // the first entry wins
  first->Release(0);
  while (GetComponentIDs(nullptr, 0) < kRegistryCapacity) RegisterComponentFactory(0x7E100000, &FirstFactory);
  RegisterComponentFactory(0x7E200000, &FirstFactory);
  if (GetComponentIDs(nullptr, 0) != kRegistryCapacity) return 3;
  return FindComponentFactory(0x7E200000) == nullptr ? 0 : 4;
}

TEST(Registry, DropsZeroIdsNullFunctionsAndTheFiveHundredThirteenth) {
  ChildRun run = RunScenarioAsDebugger("fill_table");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(0u, run.exitCode);
  // Entries are dropped silently, so no error line may appear in the output.
  EXPECT_EQ(std::wstring::npos, run.AllDebugText().find(L"Vorel[Error]"));
}

// The return value is the full count whatever the capacity is, which lets a caller notice that its
// buffer was too small. Only as many ids as the capacity allows are written, and the marker in the
// third place has to survive.
TEST(Registry, SmallCapacityFillsOnlyThatMany) {
  u32 count = GetComponentIDs(nullptr, 0);
  ASSERT_GE(count, 2u);
  std::vector<u32> all(count);
  GetComponentIDs(all.data(), count);
  u32 two[3] = {1, 1, 0xEEEE};
  EXPECT_EQ(count, GetComponentIDs(two, 2));
  EXPECT_EQ(all[0], two[0]);
  EXPECT_EQ(all[1], two[1]);
  EXPECT_EQ(0xEEEEu, two[2]);
  u32 untouched = 0x5555;
  EXPECT_EQ(count, GetComponentIDs(&untouched, 0));
  EXPECT_EQ(0x5555u, untouched);
}

TEST(Registry, KnownIdsComeInTheLibrarysFixedOrder) {
  u32 count = GetComponentIDs(nullptr, 0);
  std::vector<u32> ids(count);
  GetComponentIDs(ids.data(), count);
  u32 last = 0;
  for (u32 id : ids) {
    u32 rank = RegistrationRank(id);
    // Equal ranks are allowed here because all ids unknown to the library share the highest rank.
    // The test of the DLL's own list is strict instead.
    EXPECT_GE(rank, last) << "id " << id << " out of order";
    last = rank;
  }
  // Ids the library does not know (the test program's own) come after all known ones.
  EXPECT_EQ(0xFFFFFFFFu, RegistrationRank(ids.back()));
  EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), kSingletonId));
}

TEST(Registry, RegistryPathKeepsUpTo259Characters) {
  std::wstring fits(259, L'a'), tooLong(260, L'b');
  wchar_t out[300];
  EXPECT_EQ(0, SetDLLRegistry(fits.c_str()));
  CopyRegistryPath(out, 300);
  EXPECT_EQ(fits, out);
  // A path of 260 characters has no room for its terminator in 260 places. It is neither cut nor
  // ignored: the path stored before is cleared.
  SetDLLRegistry(tooLong.c_str());
  CopyRegistryPath(out, 300);
  EXPECT_STREQ(L"", out);
  // Stores a valid path first, so the empty result below must come from the null call and not from
  // the overlong path before it.
  SetDLLRegistry(L"C:\\x\\Vorel.ini");
  SetDLLRegistry(nullptr);
  CopyRegistryPath(out, 300);
  EXPECT_STREQ(L"", out);
}

// The first report only lists the components and leaves them alive, so they must still be released
// here. That empties the list, and the second report writes nothing.
TEST_SCENARIO(leak_report) {
  ForwardFactoryToThisProgram();
  IComponent* made[3];
  for (u32 i = 0; i < 3; ++i) made[i] = ::CreateComponent(kThingId, 0x100 + i);
  ReportLeakedComponents();
  for (IComponent* c : made) c->Release(0);
  ReportLeakedComponents();  // nothing left: writes nothing
  OutputDebugStringW(L"END\n");
  return VorelDllCanUnloadNow() == 1 ? 0 : 1;
}

TEST(Registry, LeakReportListsComponentsInPointerOrder) {
  ChildRun run = RunScenarioAsDebugger("leak_report");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(0u, run.exitCode);
  std::vector<std::wstring> lines;
  for (const auto& l : run.debugLines) {
    // Keeps only the lines that begin with the error prefix, so other debug output of the process
    // does not disturb the count. Six remain: a rule, the count, three components and a rule.
    if (l.find(L"Vorel[Error]:") == 0) lines.push_back(l);
  }
  ASSERT_EQ(6u, lines.size()) << run.AllDebugText();
  EXPECT_EQ(kRule, lines[0]);
  EXPECT_EQ(L"Vorel[Error]:Found leak Vorel components. Count:3\n", lines[1]);
  EXPECT_EQ(kRule, lines[5]);
  unsigned previous = 0;
  for (int i = 2; i < 5; ++i) {
    unsigned id = 0, creator = 0, pointer = 0;
    ASSERT_EQ(3, swscanf(lines[i].c_str(), L"Vorel[Error]:ComponentID:0x%08x CreatorID:0x%08x Pointer:0x%08x\n", &id,
                         &creator, &pointer))
        << lines[i];
    EXPECT_EQ(kThingId, id);
    // Addresses need not follow the order of creation, so the creator ids 0x100 to 0x102 may come
    // in any order. Only the pointers must rise from line to line.
    EXPECT_GE(creator, 0x100u);
    EXPECT_GT(pointer, previous);
    previous = pointer;
  }
}

// Frees the library without having created anything, so the report at detach has nothing to list.
TEST_SCENARIO(detach_without_components) {
  HostLibrary host;
  if (!host.Load()) return 2;
  FreeLibrary(host.base);
  OutputDebugStringW(L"END\n");
  return 0;
}

TEST(Registry, ProcessDetachWithNothingAliveWritesNoReport) {
  ChildRun run = RunScenarioAsDebugger("detach_without_components");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(0u, run.exitCode);
  EXPECT_EQ(std::wstring::npos, run.AllDebugText().find(L"Found leak"));
}

TEST(Exports, DllReportsItsComponentsInTheFixedOrder) {
  HostLibrary host;
  ASSERT_TRUE(host.Load());
  u32 count = host.GetComponentIDs(nullptr, 0);
  ASSERT_GE(count, 6u);
  std::vector<u32> ids(count);
  host.GetComponentIDs(ids.data(), count);
  for (u32 i = 0; i < count; ++i) {
    // Each id must be known to the fixed order and, by the strict comparison, appear only once. An
    // id added to the library without a place in that order fails here.
    EXPECT_NE(0xFFFFFFFFu, RegistrationRank(ids[i])) << ids[i];
    if (i > 0) EXPECT_LT(RegistrationRank(ids[i - 1]), RegistrationRank(ids[i])) << ids[i];
  }
  // Five places are offered and the sixth holds a marker. The call still returns the full count
  // but must not touch the marker.
  u32 five[6] = {0, 0, 0, 0, 0, 0xEEEE};
  EXPECT_EQ(count, host.GetComponentIDs(five, 5));
  EXPECT_TRUE(std::equal(five, five + 5, ids.begin()));
  EXPECT_EQ(0xEEEEu, five[5]);
}

TEST(Exports, EveryRegisteredComponentIsCreatedAndReleasedByItsId) {
  HostLibrary host;
  ASSERT_TRUE(host.Load());
  std::vector<u32> ids(host.GetComponentIDs(nullptr, 0));
  host.GetComponentIDs(ids.data(), static_cast<u32>(ids.size()));
  // Every listed id has to be creatable, and the component must name the same id. This catches a
  // factory registered under the wrong number.
  for (u32 id : ids) {
    IComponent* c = host.CreateComponent(id, 0x99);
    ASSERT_NE(nullptr, c) << id;
    EXPECT_EQ(id, c->GetComponentID());
    EXPECT_EQ(1u, c->GetImplFlag());
    c->Release(1);
  }
  // The version updater (1014) obtains the peer-to-peer engine manager for the process: that
  // singleton ends by force, as the factory ends it when the library is unloaded.
  if (IComponent* kept = host.CreateComponent(1435, 0x99)) kept->Release(1);
  EXPECT_EQ(1, host.VorelDllCanUnloadNow());
}

// Only the third component is marked for auto-release, so freeing the map ends that one and leaves
// two alive. The unload check must then say no. Freeing the library all the same makes the detach
// code report the two.
TEST_SCENARIO(dll_leaks_at_detach) {
  HostLibrary host;
  if (!host.Load()) return 2;
  IComponent* md5 = host.CreateComponent(65, 0x11);
  IComponent* base64 = host.CreateComponent(7, 0x22);
  IComponent* freed = host.CreateComponent(7, 0x33);
  if (!md5 || !base64 || !freed) return 3;
  freed->SetAutoRelease(1);
  host.VorelDllFreeMap();  // releases only the auto-release one
  if (host.VorelDllCanUnloadNow() != 0) return 4;
  FreeLibrary(host.base);
  return 0;
}

TEST(Exports, ProcessDetachReportsTheComponentsStillAlive) {
  ChildRun run = RunScenarioAsDebugger("dll_leaks_at_detach");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(0u, run.exitCode);
  std::wstring text = run.AllDebugText();
  EXPECT_NE(std::wstring::npos, text.find(L"Vorel[Error]:Found leak Vorel components. Count:2\n")) << text;
  // The ids appear in hexadecimal, so component 65 is written as 0x41. The creator ids tell the
  // components apart, and the absence of 0x33 shows that the auto-released one was really gone.
  EXPECT_NE(std::wstring::npos, text.find(L"ComponentID:0x00000041 CreatorID:0x00000011 Pointer:0x"));
  EXPECT_NE(std::wstring::npos, text.find(L"ComponentID:0x00000007 CreatorID:0x00000022 Pointer:0x"));
  EXPECT_EQ(std::wstring::npos, text.find(L"CreatorID:0x00000033"));
}
