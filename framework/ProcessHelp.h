#pragma once
#include <windows.h>

#include "vorel/Types.h"

namespace Vorel {

enum : u32 {
  kProcessCheckTries = 3,
  kProcessCheckPauseMs = 10,
  kProcessEndWaitMs = 5000,
  // "Global\DRUINSTIP_<hex id>_<decimal id>" and the 8-bit executable path published in it.
  kInstanceMappingNameChars = 32,
  kInstanceMappingPathBytes = 520,
};

namespace ProcessOps {
// Non-zero while the process runs (its exit code reads STILL_ACTIVE); an ended process or a
// failed query is logged at error level. A null handle gives 0 without a line.
i32 IsProcessStillActive(HANDLE process);
// Non-zero when a running process has this executable path: its image name is found in a
// process snapshot and its main module's path, in long form, matches without regard to case.
i32 CheckProcessIsRuningByName(const wchar_t* executablePath);
// The same answer; for a process of that image name that cannot be opened, from the path it
// publishes in its read-only mapping "Global\DRUINSTIP_%X_%d".
i32 CheckProcessIsRuningByName_AddShell(const wchar_t* executablePath);
// Asks up to three times, 10 ms apart; a process that still runs is terminated (exit code 0),
// waited for at most 5,000 ms, and then the pause is slept. Always 1.
i32 StopProcessByPath(const wchar_t* executablePath, u32 pauseMs);
// Terminates (exit code 0) the first running process with this executable path and waits at
// most waitMs for its end; 0 when none was found.
i32 TerminateByPath(const wchar_t* executablePath, u32 waitMs);
// True while the process is being taken down: the system has ended every other thread then, so
// an event that one of them was to set never will be.
bool ProcessEnding();
}  // namespace ProcessOps

// Internal test hook: every process of the user opens under Wine, so the published-mapping branch
// is reached by making the opening fail.
void SetProcessOpenFailsForTest(bool fails);

template <class CXxx>
class ProcessHelp {
 public:
  static i32 IsProcessStillActive(HANDLE process) { return ProcessOps::IsProcessStillActive(process); }
  static i32 CheckProcessIsRuningByName(const wchar_t* executablePath) {
    return ProcessOps::CheckProcessIsRuningByName(executablePath);
  }
  static i32 CheckProcessIsRuningByName_AddShell(const wchar_t* executablePath) {
    return ProcessOps::CheckProcessIsRuningByName_AddShell(executablePath);
  }
  static i32 StopProcessByPath(const wchar_t* executablePath, u32 pauseMs) {
    return ProcessOps::StopProcessByPath(executablePath, pauseMs);
  }
};

}  // namespace Vorel
