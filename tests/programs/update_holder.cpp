// Holds what an update command needs, from a second process, for the command interpreter tests.
// update_holder READY STOP lock PATH   : keeps PATH open without delete sharing until STOP
// update_holder READY STOP mutex NAME  : owns the named mutex until STOP, then releases it
// update_holder READY STOP abandon NAME: owns the named mutex until STOP, then ends without releasing it
// READY is set once the hold is taken; the program never outlives a test that died.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

const DWORD kLifetimeMs = 60000;
enum { kUsage = 2, kHoldFailed = 3, kEventsMissing = 4, kAbandoned = 5 };

int Run(int argc, wchar_t** argv) {
  if (argc < 5) return kUsage;
  std::wstring mode = argv[3];
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]);
  HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
  if (ready == nullptr || stop == nullptr) return kEventsMissing;
  HANDLE held = nullptr;
  if (mode == L"lock") {
    held = CreateFileW(argv[4], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (held == INVALID_HANDLE_VALUE) return kHoldFailed;
  } else {
    held = CreateMutexW(nullptr, TRUE, argv[4]);
    if (held == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
      if (held == nullptr || WaitForSingleObject(held, kLifetimeMs) != WAIT_OBJECT_0) return kHoldFailed;
    }
  }
  SetEvent(ready);
  WaitForSingleObject(stop, kLifetimeMs);
  if (mode == L"abandon") ExitProcess(kAbandoned);
  if (mode == L"mutex") ReleaseMutex(held);
  CloseHandle(held);
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  return Run(argc, argv);
}
