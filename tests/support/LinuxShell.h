#pragma once
#include <string>

#include "support/LinuxProcess.h"
#include "support/TempDir.h"

struct ShellRun {
  bool finished = false;
  int exitCode = -1;
  std::string output;
};
// Runs a shell script as a Linux process in dir (pumping messages while it runs).
ShellRun RunLinuxShell(const TempDir& dir, const std::string& script, unsigned long timeoutMs = 60000);
