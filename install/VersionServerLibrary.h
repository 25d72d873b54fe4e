#pragma once
#include <windows.h>

#include "vorel/IVersionServer.h"

namespace Vorel {

// The outside version-server library "ver_23.dll". It is always loaded by full path: a plain
// name would go through the DLL search path (working folder, PATH), where a planted copy runs.
namespace VersionServerLibrary {

// Loads the library once per process and keeps it. An empty path, or a folder (ending in '\'),
// names "ver_23.dll" in the host folder (in that folder); a relative path is taken against the
// host folder. Later calls return the module of the first whatever path they give.
HMODULE Load(const wchar_t* path);
// A new server from "Invoke"; null when the library, the export or the object is missing.
IVersionServer* CreateVersionServer();
// "VersionInt2String" of the loaded library (a.b.c.d); 0 when the export is missing.
i32 VersionInt2String(u32 low, u32 high, wchar_t* out, i32 outLen);
// "GetVersionByVersionString" of the library named by "verprotocal" of section
// "VersionFileInfo" of the update configuration, loaded for the call and freed after it; 0 when
// anything is missing.
i32 GetVersionByVersionString(const wchar_t* text, u64* out);
// The full path a configured value names (rules of Load); 0 when it does not fit.
i32 ResolvePath(const wchar_t* configured, wchar_t* out, i32 outLen);

}  // namespace VersionServerLibrary
}  // namespace Vorel
