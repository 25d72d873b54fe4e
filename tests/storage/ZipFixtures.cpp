#include "ZipFixtures.h"

#include <stdlib.h>
#include <windows.h>

#include "support/Pump.h"

namespace {
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string ScriptPath(const char* script) {
  std::string here = __FILE__;
  return here.substr(0, here.find_last_of("/\\")) + "/fixtures/" + script;
}
}  // namespace

ZipFixtures::ZipFixtures(const char* which, const char* script) {
  std::string unix = UnixPath(dir_.path());
  if (unix.empty()) {
    error_ = L"no Unix path for the temporary folder";
    return;
  }
  if (!StartLinuxProgram("/usr/bin/python3 " + ScriptPath(script) + " " + unix + " " + which)) {
    error_ = L"cannot start /usr/bin/python3 (package python3)";
    return;
  }
  std::wstring ready = dir_ / L"ready", failed = dir_ / L"failed";
  PumpUntil([&] { return Exists(ready) || Exists(failed); }, 60000);
  ok_ = Exists(ready);
  if (!ok_) {
    std::string text = TempDir::Read(failed);
    error_ = L"make_zips.py failed: " + std::wstring(text.begin(), text.end());
  }
}

ShellRun RunLinuxShell(const TempDir& dir, const std::string& script, unsigned long timeoutMs) {
  static long counter = 0;
  ShellRun run;
  std::string unix = UnixPath(dir.path());
  std::string n = "run-" + std::to_string(++counter);
  dir.Write(std::wstring(n.begin(), n.end()) + L".sh",
            "cd '" + unix + "'\n{\n" + script + "\n} > " + n + ".out 2>&1\necho $? > " + n + ".rc.tmp && mv " + n +
                ".rc.tmp " + n + ".rc\n");
  if (unix.empty() || !StartLinuxProgram("/bin/sh " + unix + "/" + n + ".sh")) return run;
  std::wstring rc = dir / (std::wstring(n.begin(), n.end()) + L".rc");
  run.finished = PumpUntil([&] { return Exists(rc); }, timeoutMs);
  if (run.finished) run.exitCode = atoi(TempDir::Read(rc).c_str());
  run.output = TempDir::Read(dir / (std::wstring(n.begin(), n.end()) + L".out"));
  return run;
}
