// Keeps the session's desktop in use for as long as its wineserver runs.
// Wine starts the desktop process on the first window of a session and ends it about a second
// after the last program that used the desktop is gone. The program that starts it passes on its
// Unix standard error, so a test that happened to start it kept its output pipe open, and the test
// runner waited for the end of that output long after the test had ended. Started once by the
// session with nothing to hold, this program starts the desktop process itself and then holds the
// desktop, so that no test ever starts it.
// desktop_keeper        : starts the holder and returns once it holds the desktop (0) or not (1)
// desktop_keeper EVENT  : the holder; sets EVENT once its window exists, then waits for the end
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

const DWORD kStartTimeoutMs = 120000;

int Hold(const wchar_t* readyName) {
  // Message-only: no search of the desktop's windows ever finds it.
  HWND window = CreateWindowExW(0, L"static", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (window == nullptr) return 1;
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, readyName);
  if (ready == nullptr) return 1;
  SetEvent(ready);
  CloseHandle(ready);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}

int StartHolder() {
  std::wstring readyName = L"DruBaseDesktopKeeper-" + std::to_wstring(GetCurrentProcessId());
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
  if (ready == nullptr) return 1;
  wchar_t self[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return 1;
  std::wstring command = L"\"" + std::wstring(self) + L"\" " + readyName;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(self, &command[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup, &info)) {
    return 1;
  }
  HANDLE waits[2] = {ready, info.hProcess};
  DWORD result = WaitForMultipleObjects(2, waits, FALSE, kStartTimeoutMs);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  CloseHandle(ready);
  return result == WAIT_OBJECT_0 ? 0 : 1;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv != nullptr && argc > 1) return Hold(argv[1]);
  return StartHolder();
}
