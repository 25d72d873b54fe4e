/*
 * Keeps a table of named scenarios and runs them, either directly in this process or in a child
 * under a small debugger. ScenarioRegistrar objects fill the table and RunScenario looks a name up
 * in it. RunScenarioAsDebugger builds the command line for this same program and passes it to
 * RunAsDebugger, whose event loop collects debug output and the exit code into a ChildRun.
 */
#include "support/Scenario.h"

#include <stdio.h>
#include <windows.h>

#include <map>
#include <string>

namespace {
std::map<std::string, ScenarioFn>& Scenarios() {
  // Built on first use, so registrars that are static objects in other source files find it ready
  // whatever order they are initialized in.
  static std::map<std::string, ScenarioFn> scenarios;
  return scenarios;
}

std::wstring ReadDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info) {
  size_t unit = info.fUnicode ? 2 : 1;
  // The length counts characters, so it is scaled to bytes: 6 wide characters need 12 bytes.
  std::string raw(static_cast<size_t>(info.nDebugStringLength) * unit, '\0');
  SIZE_T got = 0;
  if (!ReadProcessMemory(process, info.lpDebugStringData, &raw[0], raw.size(), &got)) return L"";
  raw.resize(got);
  std::wstring text;
  if (info.fUnicode) {
    text.assign(reinterpret_cast<const wchar_t*>(raw.data()), raw.size() / 2);
  } else {
    int n = MultiByteToWideChar(CP_ACP, 0, raw.data(), static_cast<int>(raw.size()), nullptr, 0);
    text.resize(n);
    MultiByteToWideChar(CP_ACP, 0, raw.data(), static_cast<int>(raw.size()), &text[0], n);
  }
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}
}  // namespace

// Registering a name again replaces the earlier function.
ScenarioRegistrar::ScenarioRegistrar(const char* name, ScenarioFn fn) { Scenarios()[name] = fn; }

int RunScenario(const char* name) {
  auto it = Scenarios().find(name);
  if (it == Scenarios().end()) {
    fprintf(stderr, "no scenario %s\n", name);
    return 99;
  }
  return it->second();
}

std::wstring ChildRun::AllDebugText() const {
  std::wstring all;
  for (const auto& line : debugLines) all += line;
  return all;
}

ChildRun RunScenarioAsDebugger(const char* name, unsigned long timeoutMs) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" --scenario=";
  for (const char* p = name; *p; ++p) command += static_cast<wchar_t>(*p);
  // With no folder given, the child starts in the current folder of this process.
  return RunAsDebugger(command, nullptr, timeoutMs);
}

// Takes the command by value because CreateProcessW may modify the buffer. If the process cannot
// be created, the ChildRun comes back with its initial values.
ChildRun RunAsDebugger(std::wstring command, const wchar_t* folder, unsigned long timeoutMs) {
  ChildRun run;
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS, nullptr, folder, &si, &pi)) {
    return run;
  }
  DWORD deadline = GetTickCount() + timeoutMs;
  for (;;) {
    DEBUG_EVENT event = {};
    DWORD left = deadline - GetTickCount();
    // The signed view makes a passed deadline negative, even across a wrap of the tick count:
    // deadline 1000 at tick 1005 gives -5 and ends the loop.
    if (static_cast<long>(left) <= 0 || !WaitForDebugEvent(&event, left)) break;
    DWORD status = DBG_CONTINUE;
    if (event.dwDebugEventCode == OUTPUT_DEBUG_STRING_EVENT) {
      // The child stands still until ContinueDebugEvent, so the string is still in its memory and
      // must be read now.
      run.debugLines.push_back(ReadDebugString(pi.hProcess, event.u.DebugString));
    } else if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT &&
               event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_INVALID_HANDLE) {
      // Raised only under a debugger; without one the call just fails. Noted, then carried on.
      wchar_t line[96];
      swprintf(line, 96, L"[debugger] invalid handle at %p\n", event.u.Exception.ExceptionRecord.ExceptionAddress);
      run.debugLines.push_back(line);
    } else if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT &&
               event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
      // Leaves the exception to the child's own handlers. Breakpoints are continued instead,
      // because Windows raises one in each debugged process as it starts.
      status = DBG_EXCEPTION_NOT_HANDLED;
    } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT && event.u.LoadDll.hFile) {
      // The debugger owns the file handle delivered with this event and would leak one for each
      // library loaded.
      CloseHandle(event.u.LoadDll.hFile);
    } else if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT && event.u.CreateProcessInfo.hFile) {
      CloseHandle(event.u.CreateProcessInfo.hFile);
    }
    if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
      run.exitCode = event.u.ExitProcess.dwExitCode;
      run.finished = true;
      // The child cannot finish exiting until its last event is continued.
      ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
      break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
  // Reached without an exit event on a time-out or a failed wait; the child must not outlive the
  // test.
  if (!run.finished) TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return run;
}
