#include <windows.h>

#include "framework/ComponentRegistry.h"
#include "framework/FactoryLoadWatch.h"
#include "processregister/PRProcessEnd.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    Vorel::SetLibraryModule(module);
    Vorel::LockRegistry();  // creates the lock (and sets the safe flag) when no registrar did
    Vorel::CommitStagedFactories();
    Vorel::UnlockRegistry();
  } else if (reason == DLL_PROCESS_DETACH) {
    // Unloaded while the process goes on: the loader must not call into the freed code.
    if (reserved == nullptr) Vorel::StopFactoryLoadWatch();
    // The process ends: hosts mostly just return from main, leaving register edits unsaved.
    if (reserved != nullptr) Vorel::SaveProcessRegistersAtProcessEnd();
    Vorel::ShutdownRegistry();
  }
  return TRUE;
}
