/*
 * Keeps two process-wide collections under one lock: the factory functions that components are
 * created from, and the components now alive. Registrars stage id and function pairs; a lookup, an
 * ID listing or an explicit commit sorts the staged pairs and moves them into the table. Created
 * components are put in the live map and taken out on removal, and whatever remains is reported at
 * shutdown, before the lock is deleted. Several functions here call each other with the lock held,
 * which works because a critical section can be entered again by the thread that owns it.
 */
#include "framework/ComponentRegistry.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <map>

#include "framework/RegistrationOrder.h"
#include "framework/VorelPtr.h"
#include "vorel/IVorelComponentFactory.h"

namespace Vorel {
namespace {

struct FactoryEntry {
  u32 id;
  ComponentFactoryFn fn;
};

struct LiveRecord {
  u32 id;
  u32 creatorId;
  IComponent* component;
};
typedef std::map<IComponent*, LiveRecord> LiveMap;

// Registrars run during static initialisation in any order, so everything they touch is
// constant-initialised plain data.
HMODULE g_module;
HMODULE g_factoryModule;
// Set to 1 whenever the lock is created; SetSafeFlag overwrites it afterwards.
volatile i32 g_safe;
wchar_t g_registryPath[kPathChars];
i32 g_lockCreated;
CRITICAL_SECTION g_lock;
FactoryEntry g_table[kRegistryCapacity];
u32 g_count;
LiveMap* g_live;
enum : u32 { kStageCapacity = 2 * kRegistryCapacity };
FactoryEntry g_staged[kStageCapacity];
u32 g_stagedCount;

// The flag is tested without a lock, so the first call has to come while no second thread can be
// here, as during static initialisation or process attach.
void CreateLockOnce() {
  if (g_lockCreated) return;
  InitializeCriticalSection(&g_lock);
  g_lockCreated = 1;
  g_safe = 1;
}

// Built on first use and not deleted here, so the map depends on no order of static constructors
// or destructors.
LiveMap& Live() {
  if (!g_live) g_live = new LiveMap();
  return *g_live;
}

}  // namespace

void DebugLine(const wchar_t* format, ...) {
  wchar_t buffer[1024];
  va_list args;
  va_start(args, format);
  int n = _vsnwprintf(buffer, 1022, format, args);
  va_end(args);
  // A negative result means the text was cut, possibly with no terminator written; the end is then
  // set at index 1022, inside the buffer.
  buffer[(n < 0 || n > 1022) ? 1022 : n] = L'\0';
  OutputDebugStringW(buffer);
}

void LockRegistry() {
  CreateLockOnce();
  EnterCriticalSection(&g_lock);
}

void UnlockRegistry() { LeaveCriticalSection(&g_lock); }

void ShutdownRegistry() {
  if (!g_lockCreated) return;
  // The report takes the lock itself, so it has to run before the lock is deleted.
  ReportLeakedComponents();
  DeleteCriticalSection(&g_lock);
  g_lockCreated = 0;
}

// A zero id, a null function or a full table drops the pair silently. Duplicate ids are stored,
// but lookup finds only the earliest.
void RegisterComponentFactory(u32 id, ComponentFactoryFn fn) {
  RegistryLock lock;
  if (g_count < kRegistryCapacity && id != 0 && fn != nullptr) {
    g_table[g_count].id = id;
    g_table[g_count].fn = fn;
    ++g_count;
  }
}

// Checks nothing but room; zero ids and null functions are filtered when the commit calls
// RegisterComponentFactory.
void StageComponentFactory(u32 id, ComponentFactoryFn fn) {
  RegistryLock lock;
  if (g_stagedCount < kStageCapacity) {
    g_staged[g_stagedCount].id = id;
    g_staged[g_stagedCount].fn = fn;
    ++g_stagedCount;
  }
}

// Link order decides nothing: staged pairs enter the table ranked by the fixed order.
void CommitStagedFactories() {
  RegistryLock lock;
  if (g_stagedCount == 0) return;
  // The sort is stable, so pairs of equal rank keep their staging order, and of two pairs with the
  // same id the one staged first wins the lookup.
  std::stable_sort(g_staged, g_staged + g_stagedCount, [](const FactoryEntry& a, const FactoryEntry& b) {
    return RegistrationRank(a.id) < RegistrationRank(b.id);
  });
  u32 n = g_stagedCount;
  // Each commit ranks only its own batch: pairs staged later land behind those already in the
  // table, whatever their rank.
  g_stagedCount = 0;
  for (u32 i = 0; i < n; ++i) RegisterComponentFactory(g_staged[i].id, g_staged[i].fn);
}

ComponentFactoryFn FindComponentFactory(u32 id) {
  RegistryLock lock;
  CommitStagedFactories();
  for (u32 i = 0; i < g_count; ++i) {
    if (g_table[i].id == id) return g_table[i].fn;
  }
  return nullptr;
}

// Returns the number of registered ids, not the number copied: with 5 registered and max 2, two
// are written and 5 is returned. A null ids just asks for the count.
u32 CopyComponentIDs(u32* ids, u32 max) {
  RegistryLock lock;
  CommitStagedFactories();
  if (ids != nullptr) {
    for (u32 i = 0; i < g_count && i < max; ++i) ids[i] = g_table[i].id;
  }
  return g_count;
}

void AddLiveComponent(IComponent* component, u32 id, u32 creatorId) {
  RegistryLock lock;
  // An address that is already in the map gets its record replaced, so a reused address carries
  // the new ids.
  Live()[component] = LiveRecord{id, creatorId, component};
}

void RemoveLiveComponent(IComponent* component, i32 notifyFactory) {
  RegistryLock lock;
  LiveMap& live = Live();
  LiveMap::iterator it = live.find(component);
  if (it != live.end()) {
    live.erase(it);
  } else {
    DebugLine(L"Vorel[Error]: To remove a component not exist\n");
    DebugLine(L"Vorel[Error]: IComponent* = 0x%p\n", component);
  }
  // Tested even when the pointer was not found. The factory is called with the registry lock held:
  // it may call back into the registry on this thread, while other threads wait.
  if (live.empty() && notifyFactory) {
    TVorelPtr<IVorelComponentFactory, 0> factory;
    if (factory) factory->OnLibraryIdle(g_module);
  }
}

// Looks at g_live directly instead of through Live(), so that asking never allocates the map.
bool LiveMapEmpty() { return g_live == nullptr || g_live->empty(); }

// A release may erase any entries, so the walk goes by key and restarts after a removal.
void ReleaseAutoReleaseComponents() {
  RegistryLock lock;
  LiveMap& live = Live();
  LiveMap::iterator it = live.begin();
  while (it != live.end()) {
    IComponent* key = it->first;
    if (key->IsAutoRelease()) key->Release(0);
    // A key still present after its turn is stepped over with upper_bound, so an entry that
    // survives its release does not hold up the walk.
    it = live.count(key) ? live.upper_bound(key) : live.begin();
  }
}

void ReportLeakedComponents() {
  RegistryLock lock;
  if (LiveMapEmpty()) return;
  const wchar_t* rule = L"Vorel[Error]:=================================================================\n";
  DebugLine(rule);
  DebugLine(L"Vorel[Error]:Found leak Vorel components. Count:%d\n", static_cast<int>(g_live->size()));
  for (const auto& entry : *g_live) {
    DebugLine(L"Vorel[Error]:ComponentID:0x%08x CreatorID:0x%08x Pointer:0x%08x\n", entry.second.id,
              entry.second.creatorId, static_cast<u32>(reinterpret_cast<uintptr_t>(entry.second.component)));
  }
  DebugLine(rule);
}

void SetLibraryModule(HMODULE module) { g_module = module; }
HMODULE LibraryModule() { return g_module; }
void SetFactoryModule(HMODULE module) { g_factoryModule = module; }
HMODULE FactoryModule() { return g_factoryModule; }
void SetSafeFlag(i32 flag) { g_safe = flag; }
i32 SafeFlag() { return g_safe; }

void SetRegistryPath(const wchar_t* path) {
  RegistryLock lock;
  // The length must leave room for the terminator, so at most 259 characters are stored; a longer
  // path clears the stored one instead of being cut.
  if (path != nullptr && wcslen(path) < kPathChars) {
    wcscpy(g_registryPath, path);
  } else {
    g_registryPath[0] = L'\0';
  }
}

void CopyRegistryPath(wchar_t* out, u32 capacity) {
  if (out == nullptr || capacity == 0) return;
  RegistryLock lock;
  size_t n = wcslen(g_registryPath);
  // Here a small buffer does cut the text: "abcdef" with capacity 4 comes out as "abc".
  if (n >= capacity) n = capacity - 1;
  wmemcpy(out, g_registryPath, n);
  out[n] = L'\0';
}

}  // namespace Vorel
