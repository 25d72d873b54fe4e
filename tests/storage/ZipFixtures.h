#pragma once
#include <string>

#include "support/LinuxShell.h"
#include "support/TempDir.h"

// Archive fixtures written by a script of fixtures/ (run as a Linux process) into a fresh folder.
class ZipFixtures {
 public:
  explicit ZipFixtures(const char* which = "basic", const char* script = "make_zips.py");
  bool ok() const { return ok_; }
  const std::wstring& error() const { return error_; }
  std::wstring operator[](const wchar_t* name) const { return dir_ / name; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  bool ok_ = false;
  std::wstring error_;
};
