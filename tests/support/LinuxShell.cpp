/*
 * Writes the script to a numbered file in the folder, starts it through /bin/sh and polls for the
 * result file, since the process itself cannot be waited on.
 */
#include "support/LinuxShell.h"

#include <stdlib.h>
#include <windows.h>

#include "support/Pump.h"

namespace {
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
}  // namespace

ShellRun RunLinuxShell(const TempDir& dir, const std::string& script, unsigned long timeoutMs) {
  static long counter = 0;
  ShellRun run;
  std::string unix = UnixPath(dir.path());
  std::string n = "run-" + std::to_string(++counter);
  // The exit code goes to a temporary name and is then renamed, so once run-1.rc exists it is
  // complete and run-1.out has been written.
  dir.Write(std::wstring(n.begin(), n.end()) + L".sh",
            "cd '" + unix + "'\n{\n" + script + "\n} > " + n + ".out 2>&1\necho $? > " + n + ".rc.tmp && mv " + n +
                ".rc.tmp " + n + ".rc\n");
  if (unix.empty() || !StartLinuxProgram("/bin/sh " + unix + "/" + n + ".sh")) return run;
  std::wstring rc = dir / (std::wstring(n.begin(), n.end()) + L".rc");
  run.finished = PumpUntil([&] { return Exists(rc); }, timeoutMs);
  if (run.finished) run.exitCode = atoi(TempDir::Read(rc).c_str());
  // Read after a time-out too, so the caller sees how far the script came; exitCode then stays -1.
  run.output = TempDir::Read(dir / (std::wstring(n.begin(), n.end()) + L".out"));
  return run;
}
