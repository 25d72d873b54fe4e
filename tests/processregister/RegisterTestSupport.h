#pragma once
// The process register as a host reaches it: through DruBase.dll and the stand-in factory, with
// a fresh folder for its file and python3 as an outside reader and writer of that file.
#include <gtest/gtest.h>

#include <string>

#include "support/HostLibrary.h"
#include "support/LinuxShell.h"
#include "support/TempDir.h"
#include "vorel/IProcessRegister.h"

// python3 with register_file.py beside this file: "layout FILE", "write FILE", "parse FILE".
ShellRun RunRegisterScript(const TempDir& dir, const std::string& arguments);

class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A later session of the host: the register ends (its file written as at unload) and the next
  // request makes a new one.
  void Restart();
  // SetStorageFile with the test's file, then a key; 0 when it could not be made.
  Vorel::u32 Key(Vorel::u32 parent, const wchar_t* subKey, Vorel::u32 store, Vorel::u32* disposition = nullptr);
  bool SetText(Vorel::u32 key, const wchar_t* name, const std::wstring& text);
  bool SetNumber(Vorel::u32 key, const wchar_t* name, Vorel::u32 number);
  bool SetBytes(Vorel::u32 key, const wchar_t* name, const std::string& bytes);
  // The value as text, number or bytes; "<none>" / ~0 when the read fails.
  std::wstring Text(Vorel::u32 key, const wchar_t* name);
  Vorel::u32 Number(Vorel::u32 key, const wchar_t* name);
  std::string Bytes(Vorel::u32 key, const wchar_t* name);
  std::string FileText() const { return TempDir::Read(file); }
  std::string UnixFile() const;

  HostLibrary host;
  TempDir dir;
  std::wstring file;
  Vorel::IProcessRegister* pr = nullptr;
};

bool FileExists(const std::wstring& path);
