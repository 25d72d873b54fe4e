#pragma once
#include <string>

// The Unix path Wine maps a Windows path to; empty when there is none.
std::string UnixPath(const std::wstring& windowsPath);
// Starts a native Linux program from a Wine process. Its handle cannot be waited on, so the caller
// waits for a file the program writes.
bool StartLinuxProgram(const std::string& commandLine);
