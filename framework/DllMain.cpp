#include <windows.h>

#include "framework/ComponentRegistry.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    Vorel::SetLibraryModule(module);
    Vorel::LockRegistry();  // creates the lock (and sets the safe flag) when no registrar did
    Vorel::CommitStagedFactories();
    Vorel::UnlockRegistry();
  } else if (reason == DLL_PROCESS_DETACH) {
    Vorel::ShutdownRegistry();
  }
  return TRUE;
}
