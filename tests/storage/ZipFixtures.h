#pragma once
#include <string>

#include "support/TempDir.h"

// The zip fixtures, written by fixtures/make_zips.py (run as a Linux process) into a fresh folder.
class ZipFixtures {
 public:
  explicit ZipFixtures(const char* which = "basic");
  bool ok() const { return ok_; }
  const std::wstring& error() const { return error_; }
  std::wstring operator[](const wchar_t* name) const { return dir_ / name; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  bool ok_ = false;
  std::wstring error_;
};

// The Unix path Wine maps a Windows path to; empty when there is none.
std::string UnixPathOf(const std::wstring& windowsPath);
// Starts a Linux program; the caller waits for a file it writes.
bool StartLinuxProgram(const std::string& commandLine);
