#pragma once
#include <windows.h>
#include "vorel/IComponent.h"

namespace Vorel {

typedef IComponent* (*ComponentFactoryFn)();

enum : u32 { kRegistryCapacity = 512, kPathChars = 260 };

// Process-wide table of creatable components and of live ones.
void RegisterComponentFactory(u32 id, ComponentFactoryFn fn);
// Registrars stage their pair; staged pairs enter the table in the library's fixed order.
void StageComponentFactory(u32 id, ComponentFactoryFn fn);
void CommitStagedFactories();
ComponentFactoryFn FindComponentFactory(u32 id);
void AddLiveComponent(IComponent* component, u32 id, u32 creatorId);
void RemoveLiveComponent(IComponent* component, i32 notifyFactory);
void LockRegistry();
void UnlockRegistry();
void ReportLeakedComponents();
// Process detach: the leak report, then the lock goes.
void ShutdownRegistry();
u32 CopyComponentIDs(u32* ids, u32 max);
void ReleaseAutoReleaseComponents();
bool LiveMapEmpty();

void SetLibraryModule(HMODULE module);
HMODULE LibraryModule();
void SetFactoryModule(HMODULE module);
HMODULE FactoryModule();
void SetSafeFlag(i32 flag);
i32 SafeFlag();
// The path given by SetDLLRegistry; empty when none fitted.
void SetRegistryPath(const wchar_t* path);
void CopyRegistryPath(wchar_t* out, u32 capacity);

// Formats into 1024 characters and writes to the debugger output.
void DebugLine(const wchar_t* format, ...);

class RegistryLock {
 public:
  RegistryLock() { LockRegistry(); }
  ~RegistryLock() { UnlockRegistry(); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
};

}  // namespace Vorel
