/*
 * Finds processes by executable path and can end them. Candidates from a process snapshot are
 * first narrowed by image name, then the path of their main module is compared in long form. The
 * _AddShell check falls back to a path published in a shared mapping when a process cannot be
 * opened. StopProcessByPath builds on that check and on TerminateByPath, which needs a handle and
 * so reaches only processes it can open.
 */
#include "framework/ProcessHelp.h"

#include <windows.h>
#include <tlhelp32.h>
#include <wchar.h>

#include <string>

#include "framework/FileManipulate.h"
#include "framework/LogClient.h"

namespace Vorel {
namespace {

// Read by OpenForCheck alone; while it is set, RunsOpenable takes the published path for each
// candidate and OpenRunning finds nothing.
bool g_openFails = false;

// The terminate right is part of the probe, so a process that may be queried but not ended counts
// as one that cannot be opened.
const DWORD kOpenAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE;
const wchar_t kMappingPrefix[] = L"DRUINSTIP";

// The lines go to the log and, as callers of the system's installers read them, to the debugger.
void Note(const wchar_t* format, const wchar_t* path, i32 result, bool withResult) {
  wchar_t line[1024];
  if (withResult) {
    _snwprintf(line, 1023, format, path, result);
  } else {
    _snwprintf(line, 1023, format, path);
  }
  // _snwprintf leaves out the terminator when the text fills its 1023 characters, so the last
  // element is set by hand.
  line[1023] = L'\0';
  OutputDebugStringW(line);
  // The line goes in as an argument, since a percent sign in a path would otherwise be read as a
  // format.
  LogInfo(L"%s", line);
}

std::wstring LongForm(const wchar_t* path) {
  wchar_t buffer[MAX_PATH * 2];
  DWORD n = GetLongPathNameW(path, buffer, MAX_PATH * 2);
  // 0 means failure, for instance a path that does not exist, and a larger value is the size
  // needed; both keep the path as given. Callers rule out null first, as a std::wstring cannot be
  // made from it.
  if (n == 0 || n >= MAX_PATH * 2) return path;
  return std::wstring(buffer, n);
}

bool MainModuleMatches(DWORD pid, const std::wstring& wanted) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  MODULEENTRY32W module;
  module.dwSize = sizeof module;
  // The first module of a process snapshot is its executable. Both sides go through LongForm, so a
  // short 8.3 name and its long name compare equal.
  bool match = Module32FirstW(snapshot, &module) && _wcsicmp(LongForm(module.szExePath).c_str(), wanted.c_str()) == 0;
  CloseHandle(snapshot);
  return match;
}

HANDLE OpenForCheck(DWORD pid, DWORD access) {
  if (g_openFails) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return OpenProcess(access, FALSE, pid);
}

// The path the process published, read no further than the view and the path's size.
bool PublishedPathMatches(DWORD pid, const wchar_t* path) {
  wchar_t name[kInstanceMappingNameChars];
  // Process id 4660 gives "Global\DRUINSTIP_1234_4660": the same id in hexadecimal, then in
  // decimal.
  _snwprintf(name, kInstanceMappingNameChars - 1, L"Global\\%s_%X_%d", kMappingPrefix, static_cast<u32>(pid),
             static_cast<int>(pid));
  name[kInstanceMappingNameChars - 1] = L'\0';
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, name);
  if (mapping == nullptr) return false;
  bool match = false;
  const char* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  MEMORY_BASIC_INFORMATION region;
  if (view != nullptr && VirtualQuery(view, &region, sizeof region) == sizeof region) {
    // A text without a terminator in the first 520 bytes comes out 520 long and is refused by the
    // size test below.
    size_t limit = region.RegionSize < kInstanceMappingPathBytes ? region.RegionSize : kInstanceMappingPathBytes;
    std::string published(view, strnlen(view, limit));
    char wanted[kInstanceMappingPathBytes + 1];
    int n = WideCharToMultiByte(CP_ACP, 0, path, -1, wanted, sizeof wanted, nullptr, nullptr);
    match = n > 0 && published.size() < kInstanceMappingPathBytes && lstrcmpiA(published.c_str(), wanted) == 0;
  }
  if (view != nullptr) UnmapViewOfFile(view);
  CloseHandle(mapping);
  return match;
}

// Visits every process whose image name is the path's file name; stops when visit says so.
template <class Visit>
bool ForEachNamedProcess(const wchar_t* path, Visit visit) {
  wchar_t image[MAX_PATH];
  if (path == nullptr || !FileOps::GetFileNamePart(path, image, MAX_PATH) || image[0] == L'\0') return false;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, image) == 0) found = visit(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return found;
}

bool RunsOpenable(const wchar_t* path, bool readPublished) {
  std::wstring wanted = LongForm(path);
  // Without readPublished no process handle is opened here; with it, the handle is only a probe
  // and is closed before the module path is compared.
  return ForEachNamedProcess(path, [&](DWORD pid) {
    if (!readPublished) return MainModuleMatches(pid, wanted);
    HANDLE process = OpenForCheck(pid, kOpenAccess);
    if (process == nullptr) return PublishedPathMatches(pid, path);
    CloseHandle(process);
    return MainModuleMatches(pid, wanted);
  });
}

// The caller owns the returned handle and must close it; null means that no matching process could
// be opened. SYNCHRONIZE is added for the wait in TerminateByPath.
HANDLE OpenRunning(const wchar_t* path) {
  std::wstring wanted = LongForm(path);
  HANDLE found = nullptr;
  ForEachNamedProcess(path, [&](DWORD pid) {
    HANDLE process = OpenForCheck(pid, kOpenAccess | SYNCHRONIZE);
    if (process == nullptr) return false;
    if (MainModuleMatches(pid, wanted)) {
      found = process;
      return true;
    }
    CloseHandle(process);
    return false;
  });
  return found;
}

}  // namespace

void SetProcessOpenFailsForTest(bool fails) { g_openFails = fails; }

namespace ProcessOps {

i32 IsProcessStillActive(HANDLE process) {
  if (process == nullptr) return 0;
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) {
    LogError(L"GetExitCodeProcess handler 0x%x fail!LastErrorCode= %d", process, static_cast<i32>(GetLastError()));
    return 0;
  }
  if (code == STILL_ACTIVE) return 1;
  LogError(L"GetExitCodeProcess handler 0x%x Success!ExitCode %d", process, static_cast<i32>(code));
  return 0;
}

i32 CheckProcessIsRuningByName(const wchar_t* executablePath) {
  Note(L"CheckProcessIsRuningByName %s", executablePath, 0, false);
  i32 result = executablePath != nullptr && RunsOpenable(executablePath, false) ? 1 : 0;
  Note(L"CheckProcessIsRuningByName %s, return %d", executablePath, result, true);
  return result;
}

i32 CheckProcessIsRuningByName_AddShell(const wchar_t* executablePath) {
  Note(L"CheckProcessIsRuningByName_AddShell %s", executablePath, 0, false);
  i32 result = executablePath != nullptr && RunsOpenable(executablePath, true) ? 1 : 0;
  Note(L"CheckProcessIsRuningByName_AddShell %s, return %d", executablePath, result, true);
  return result;
}

// A process that ends by itself during the checks is left alone, and then pauseMs is not slept
// either. Sleeping comes only between tries, so the checks add at most 2 x 10 ms of pause.
i32 StopProcessByPath(const wchar_t* executablePath, u32 pauseMs) {
  bool running = false;
  for (u32 i = 0; i < kProcessCheckTries; ++i) {
    if (i != 0) Sleep(kProcessCheckPauseMs);
    running = CheckProcessIsRuningByName_AddShell(executablePath) != 0;
    if (!running) break;
  }
  if (!running) return 1;
  TerminateByPath(executablePath, kProcessEndWaitMs);
  Sleep(pauseMs);
  return 1;
}

// 1 tells that a process was found and its termination requested; the outcome of the request and
// of the wait is not reported.
i32 TerminateByPath(const wchar_t* executablePath, u32 waitMs) {
  HANDLE process = executablePath != nullptr ? OpenRunning(executablePath) : nullptr;
  if (process == nullptr) return 0;
  TerminateProcess(process, 0);
  WaitForSingleObject(process, waitMs);
  CloseHandle(process);
  return 1;
}

bool ProcessEnding() {
  typedef BOOLEAN(WINAPI * Query)();
  // Looked up once, on the first call. Without the export the answer is false.
  static Query query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
  return query != nullptr && query() != 0;
}

}  // namespace ProcessOps
}  // namespace Vorel
