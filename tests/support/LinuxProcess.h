#pragma once
#include <windows.h>

#include <string>

// The Unix path Wine maps a Windows path to; empty when there is none.
std::string UnixPath(const std::wstring& windowsPath);
// Starts a native Linux program from a Wine process. Its handle cannot be waited on, so the caller
// waits for a file the program writes.
bool StartLinuxProgram(const std::string& commandLine);
// Closes what CreateProcessW gave back for a Linux program. Wine reports success but leaves the
// two handles as it found them on its own stack: closing such a value closes whichever handle of
// the caller has that number (standard output, a test's file). Only handles that name the process
// and thread it reported are closed.
void ForgetLinuxProcess(const PROCESS_INFORMATION& info);
