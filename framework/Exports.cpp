/*
 * The library's C entry points, thin wrappers over the component registry and the factory loader's
 * change counter. Creation looks up the function, calls it and records the result as live.
 */
#include "vorel/Exports.h"

#include "framework/ComponentRegistry.h"
#include "framework/FactoryLoader.h"
#include "framework/ThreadProcess.h"

using namespace Vorel;

extern "C" IComponent* CreateComponent(u32 id, u32 creatorId) {
  ComponentFactoryFn fn = FindComponentFactory(id);
  if (fn == nullptr) {
    DebugLine(L"Vorel[Error]: Can't find the factory method of Component\n");
    DebugLine(L"Vorel[Error]: ComponentID=%d CreatorID=%u", id, creatorId);
    return nullptr;
  }
  // The lookup has released its lock by now, so the factory function runs without that lock.
  IComponent* component = fn();
  if (component == nullptr) {
    DebugLine(L"Vorel[Error]:CreateComponent method return NULL.\n");
    DebugLine(L"Vorel[Error]: ComponentID=%d CreatorID=%u", id, creatorId);
    return nullptr;
  }
  AddLiveComponent(component, id, creatorId);
  return component;
}

extern "C" i32 SetDLLRegistry(const wchar_t* path) {
  SetRegistryPath(path);
  // Counted after the path is stored, so whoever reacts to the new count finds the new path.
  NoteFactoryChange();
  return 0;
}

extern "C" void VorelDllFreeMap() { ReleaseAutoReleaseComponents(); }

// Both live components and orphaned threads still running keep the library loaded.
extern "C" i32 VorelDllCanUnloadNow() { return LiveMapEmpty() && OrphanedThreadsRunning() == 0 ? 1 : 0; }

extern "C" HMODULE SetFactoryHandle(HMODULE module) {
  SetFactoryModule(module);
  NoteFactoryChange();
  return module;
}

extern "C" i32 VorelSetDllSafe(i32 flag) {
  SetSafeFlag(flag);
  return flag;
}

extern "C" u32 GetComponentIDs(u32* ids, u32 max) { return CopyComponentIDs(ids, max); }
