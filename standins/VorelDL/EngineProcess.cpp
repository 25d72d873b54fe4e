// Stand-in of the engine process "VorelDL.exe": started by the engine's Init with the host's
// process id and an exit event; it runs until the engine's Exit sets the event, or until it is
// killed. It also ends when its host is gone, so that no test leaves it behind.
#include <windows.h>

#include <stdlib.h>

#include <string>

#include "StandinLog.h"

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  voreldl::LogCall("process-start", "path=" + voreldl::Utf8(std::wstring(self, n)));
  HANDLE waits[2] = {nullptr, nullptr};
  DWORD count = 0;
  if (argc > 2) waits[count++] = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(wcstoul(argv[2], nullptr, 10)));
  if (argc > 1) {
    HANDLE host = OpenProcess(SYNCHRONIZE, FALSE, wcstoul(argv[1], nullptr, 10));
    if (host != nullptr) waits[count++] = host;
  }
  if (count == 0) {
    // Started by hand: it runs until it is killed.
    Sleep(INFINITE);
  }
  DWORD which = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
  voreldl::LogCall("process-exit", which == WAIT_OBJECT_0 && argc > 2 ? "reason=exit" : "reason=host-gone");
  return 0;
}
