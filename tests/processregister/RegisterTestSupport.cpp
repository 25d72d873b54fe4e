/*
 * Gives the register tests a register in a loaded host and short helpers to write and read values.
 * SetUp makes the register and picks the file path, Key passes that path on before creating a key,
 * and the Set and read helpers then work on the returned handle. Handles belong to the current
 * register, so a test must call Key again after Restart.
 */
#include "RegisterTestSupport.h"

#include <windows.h>

#include "support/LinuxProcess.h"

using namespace Vorel;

bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

ShellRun RunRegisterScript(const TempDir& dir, const std::string& arguments) {
  std::string here = __FILE__;
  std::string script = here.substr(0, here.find_last_of("/\\")) + "/register_file.py";
  ShellRun run = RunLinuxShell(dir, "/usr/bin/python3 " + script + " " + arguments);
  // 127 is the shell's exit status for a command it cannot find.
  if (run.exitCode == 127) run.output += " (python3 is missing: install the Debian package python3)";
  return run;
}

void RegisterTest::SetUp() {
  ASSERT_TRUE(host.Load());
  host.Clear();
  file = dir / L"pr.xml";
  pr = host.Create<IProcessRegister>(991);
  ASSERT_NE(nullptr, pr);
}

void RegisterTest::TearDown() {
  host.ReleaseSingletons();
  EXPECT_EQ(1, host.VorelDllCanUnloadNow());
}

void RegisterTest::Restart() {
  host.ReleaseSingletons();
  pr = host.Create<IProcessRegister>(991);
  ASSERT_NE(nullptr, pr);
}

u32 RegisterTest::Key(u32 parent, const wchar_t* subKey, u32 store, u32* disposition) {
  // Passed on every call because Restart makes a new register without giving it the file.
  pr->SetStorageFile(file.c_str());
  u32 key = 0, how = 0;
  if (!pr->CreateKey(parent, subKey, store, 0, &key, &how, 0)) return 0;
  if (disposition != nullptr) *disposition = how;
  return key;
}

bool RegisterTest::SetText(u32 key, const wchar_t* name, const std::wstring& text) {
  // The size is in bytes and counts the terminator: "ab" gives (2 + 1) * 2 = 6.
  return pr->SetValue(key, name, kPRTypeText, text.c_str(), static_cast<u32>((text.size() + 1) * sizeof(wchar_t))) != 0;
}

bool RegisterTest::SetNumber(u32 key, const wchar_t* name, u32 number) {
  return pr->SetValue(key, name, kPRTypeNumber, &number, sizeof number) != 0;
}

bool RegisterTest::SetBytes(u32 key, const wchar_t* name, const std::string& bytes) {
  return pr->SetValue(key, name, kPRTypeBytes, bytes.data(), static_cast<u32>(bytes.size())) != 0;
}

std::wstring RegisterTest::Text(u32 key, const wchar_t* name) {
  wchar_t out[1024] = L"";
  u32 type = 0, size = sizeof out;
  if (!pr->QueryValue(key, name, &type, out, &size)) return L"<none>";
  return out;
}

u32 RegisterTest::Number(u32 key, const wchar_t* name) {
  u32 value = 0;
  return pr->QueryDWORD(key, name, &value) ? value : ~0u;
}

std::string RegisterTest::Bytes(u32 key, const wchar_t* name) {
  char out[1024] = {};
  u32 type = 0, size = sizeof out;
  if (!pr->QueryValue(key, name, &type, out, &size)) return "<none>";
  // Built from the size the query returned, so zero bytes inside the value are kept.
  return std::string(out, size);
}

std::string RegisterTest::UnixFile() const { return UnixPath(file); }
