/*
 * Bridges a Wine process to native Linux programs: it translates paths, starts programs and
 * disposes of the handles that come back.
 */
#include "support/LinuxProcess.h"

#include <windows.h>

std::string UnixPath(const std::wstring& windowsPath) {
  typedef char*(CDECL * ToUnix)(const wchar_t*);
  // Only Wine's kernel32 exports this function, so on Windows itself the lookup gives null and the
  // result is empty.
  ToUnix toUnix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (toUnix == nullptr) return std::string();
  char* path = toUnix(windowsPath.c_str());
  if (path == nullptr) return std::string();
  std::string result = path;
  // Wine allocates the returned string on the process heap, so it must go back through HeapFree
  // and not free.
  HeapFree(GetProcessHeap(), 0, path);
  return result;
}

bool StartLinuxProgram(const std::string& commandLine) {
  // Each char is widened on its own, so the command line must be plain ASCII.
  std::wstring line(commandLine.begin(), commandLine.end());
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  ForgetLinuxProcess(pi);
  return true;
}

void ForgetLinuxProcess(const PROCESS_INFORMATION& info) {
  if (info.dwThreadId != 0 && GetThreadId(info.hThread) == info.dwThreadId) CloseHandle(info.hThread);
  if (info.dwProcessId != 0 && GetProcessId(info.hProcess) == info.dwProcessId) CloseHandle(info.hProcess);
}
