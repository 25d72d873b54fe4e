// Stand-in of the outside peer-to-peer engine library "VorelDL.dll": its one export, ordinal 1
// (no name), gives a new engine object; attach and detach go to the call log, so that a test
// sees the library loaded and unloaded once.
#include <windows.h>

#include "Engine.h"
#include "StandinLog.h"

namespace {
HMODULE g_module = nullptr;
}  // namespace

extern "C" voreldl::Engine* CreateVorelDownloader() {
  if (voreldl::ScriptHas("create null")) {
    voreldl::LogCall("Create", "engine=null");
    return nullptr;
  }
  voreldl::LogCall("Create", "engine=new");
  return new voreldl::Engine(g_module);
}

// Another export for the library variant without ordinal 1.
extern "C" int VorelDLUnrelated() { return 0; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(instance, path, MAX_PATH);
    voreldl::LogCall("attach", "path=" + voreldl::Utf8(std::wstring(path, n)));
  } else if (reason == DLL_PROCESS_DETACH) {
    voreldl::LogCall("detach");
  }
  return TRUE;
}
