// A child process for the process checks, run from a copy in a temporary folder.
// process_child READY STOP MODE [SIZE [TEXT]]
//   plain: publishes nothing
//   self SIZE: publishes its own executable path in "Global\DRUINSTIP_%X_%d" of SIZE bytes
//   text SIZE TEXT: publishes TEXT there
//   fill SIZE: fills the whole mapping with 'A', with no end
// It sets READY once published and ends at STOP (exit code 7).
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

const DWORD kLifetimeMs = 60000;  // never outlives a test that died
const int kExitCode = 7;

int Run(int argc, wchar_t** argv) {
  if (argc < 4) return 2;
  std::wstring mode = argv[3];
  HANDLE mapping = nullptr;
  if (mode != L"plain") {
    if (argc < 5) return 2;
    DWORD size = wcstoul(argv[4], nullptr, 10);
    wchar_t name[64];
    swprintf(name, 64, L"Global\\DRUINSTIP_%X_%d", GetCurrentProcessId(), static_cast<int>(GetCurrentProcessId()));
    mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
    if (mapping == nullptr) return 3;
    char* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size));
    if (view == nullptr) return 4;
    std::string text;
    if (mode == L"self") {
      char path[MAX_PATH];
      text.assign(path, GetModuleFileNameA(nullptr, path, MAX_PATH));
    } else if (mode == L"text" && argc >= 6) {
      char ansi[1024];
      int n = WideCharToMultiByte(CP_ACP, 0, argv[5], -1, ansi, sizeof ansi, nullptr, nullptr);
      if (n > 0) text.assign(ansi, n - 1);
    }
    if (mode == L"fill") {
      memset(view, 'A', size);
    } else {
      memcpy(view, text.c_str(), text.size() + 1 < size ? text.size() + 1 : size);
    }
    UnmapViewOfFile(view);
  }
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]);
  HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
  if (ready == nullptr || stop == nullptr) return 5;
  SetEvent(ready);
  WaitForSingleObject(stop, kLifetimeMs);
  if (mapping != nullptr) CloseHandle(mapping);
  return kExitCode;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  int rc = Run(argc, argv);
  LocalFree(argv);
  return rc;
}
