#pragma once
#include <windows.h>

#include "vorel/IVorelComponentFactory.h"

namespace Vorel {

// The process-wide factory pointer: written only while null, never released.
IVorelComponentFactory* ComponentFactory();

// Counts the moments at which a factory may have become obtainable: the library loaded one, the
// host named a factory module or a configuration file, or a factory library was loaded.
u32 FactoryChangeCount();
void NoteFactoryChange();

// The factory library as the log client's and message box's loader finds it among loaded modules.
extern const wchar_t kFactoryModuleName[];

void LoadComponentFactory(const wchar_t* registryPath);
// The log client's and message box's variant: an already loaded "DruFact.dll" comes first.
void LoadComponentFactoryByModuleName(const wchar_t* registryPath);

HMODULE LoadFactoryLibrary(const wchar_t* registryPath);
HMODULE LoadFactoryLibraryByModuleName(const wchar_t* registryPath);
void ResolveConfigFile(const wchar_t* registryPath, wchar_t* out, u32 capacity);
void FollowConfigRedirect(const wchar_t* file, wchar_t* out, u32 capacity);
void GetFactoryLibraryPath(const wchar_t* file, wchar_t* out, u32 capacity);
IVorelComponentFactory* CreateFactoryComponent(HMODULE module, u32 id);
// Trims spaces and tabs; a result of more than maxChars characters leaves out empty.
void TrimConfigValue(const wchar_t* value, wchar_t* out, u32 maxChars);

}  // namespace Vorel
