/*
 * Declares the library's entry points with C linkage, so their names carry no C++ mangling, along
 * with pointer types for them.
 */
#pragma once
#include <windows.h>
#include "vorel/IComponent.h"

// The seven exports of DruBase.dll (ordinals 1-7), as a host declares them.
extern "C" {
Vorel::IComponent* CreateComponent(Vorel::u32 id, Vorel::u32 creatorId);
Vorel::i32 SetDLLRegistry(const wchar_t* path);
void VorelDllFreeMap();
Vorel::i32 VorelDllCanUnloadNow();
HMODULE SetFactoryHandle(HMODULE module);
Vorel::i32 VorelSetDllSafe(Vorel::i32 flag);
Vorel::u32 GetComponentIDs(Vorel::u32* ids, Vorel::u32 max);
}

namespace Vorel {
// For a host that loads the DLL at run time and casts what GetProcAddress returns.
typedef i32 (*PFN_SetDLLRegistry)(const wchar_t*);
typedef void (*PFN_VorelDllFreeMap)();
typedef i32 (*PFN_VorelDllCanUnloadNow)();
typedef HMODULE (*PFN_SetFactoryHandle)(HMODULE);
typedef i32 (*PFN_VorelSetDllSafe)(i32);
typedef u32 (*PFN_GetComponentIDs)(u32*, u32);
}  // namespace Vorel
