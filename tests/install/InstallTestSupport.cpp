#include "InstallTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/TempDir.h"
#include "vorel/ITXMLConfig.h"

using namespace Vorel;

namespace {
// Sixteen characters, the length Init is given; the closing NUL is not part of the key.
// LiveUpdateNginxTest.cpp opens the same file with an equal key.
const char kConfigKey[] = "4829305716482930";
const wchar_t kConfigFile[] = L"updateconfig.cfg";
}  // namespace

void InstallSink::OnInstallSuccess() {
  events.push_back(L"success");
  End();
}
void InstallSink::OnInstallVFS() { events.push_back(L"vfs"); }
void InstallSink::OnInstallFail(i32 code, const wchar_t* text) {
  events.push_back(L"fail " + std::to_wstring(code) + L" " + (text != nullptr ? std::wstring(text) : L"null"));
  End();
}
void InstallSink::OnInstallProgress(i32 percent) { events.push_back(L"progress " + std::to_wstring(percent)); }
void InstallSink::OnInstallFileName(const wchar_t* name) { events.push_back(L"file " + std::wstring(name ? name : L"null")); }

// Counts the outcome first, so Ended() is true even when the component goes away here. The pointer
// is cleared before Release, so a further outcome during the release cannot release it twice.
void InstallSink::End() {
  ++ends;
  if (releaseOnEnd == nullptr) return;
  IInstallPackageType* component = releaseOnEnd;
  releaseOnEnd = nullptr;
  component->Release(0);
}

// The process id keeps children that run at the same time apart.
std::wstring ProjectName() { return L"Test Game " + std::to_wstring(GetCurrentProcessId()); }

// For process 42 the project is "Test Game 42" and the title
// "Test_Game_42_INSTALL_MONITOR_WINDOW".
std::wstring MonitorTitle() { return L"Test_Game_" + std::to_wstring(GetCurrentProcessId()) + L"_INSTALL_MONITOR_WINDOW"; }

bool WriteUpdateConfig(HostLibrary* host, const std::wstring& project, const wchar_t* installRelative) {
  ITXMLConfig* config = host->Create<ITXMLConfig>(0x2000011);
  if (config == nullptr) return false;
  // Each step runs only if the ones before it worked, while the Release below happens either way.
  bool ok = config->Init(HostPath(L"config").c_str(), reinterpret_cast<const u8*>(kConfigKey), 16) != 0;
  ok = ok && config->SetString(kConfigFile, L"UpdateConfig\\ProjectOption\\ProjectName", project.c_str());
  // Null leaves the setting absent, which is not the same as an empty value.
  if (installRelative != nullptr) {
    ok = ok && config->SetString(kConfigFile, L"UpdateConfig\\InstallRelativePath\\installrelativepath", installRelative);
  }
  config->Release(0);
  return ok;
}

// Has to be built before the installer starts, since a process gets its environment when it is
// created. The old log is deleted, so Runs() counts from here on.
InstallerScript::InstallerScript(const std::string& script) {
  std::wstring path = HostPath(L"installer-script.txt");
  log_ = HostPath(L"installer-log.txt");
  DeleteFileW(log_.c_str());
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(file, script.data(), static_cast<DWORD>(script.size()), &written, nullptr);
  CloseHandle(file);
  SetEnvironmentVariableW(L"DRUBASE_INSTALLER_SCRIPT", path.c_str());
  SetEnvironmentVariableW(L"DRUBASE_INSTALLER_LOG", log_.c_str());
}

std::string InstallerScript::Log() const { return TempDir::Read(log_); }

int InstallerScript::Runs() const { return static_cast<int>(Lines("run ").size()); }

std::vector<std::string> InstallerScript::Lines(const std::string& prefix) const {
  std::vector<std::string> lines;
  std::istringstream in(Log());
  std::string line;
  while (std::getline(in, line)) {
    // A line shorter than the prefix compares as unequal, so no length check is needed.
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
  }
  return lines;
}

std::wstring StandinInstallerPath() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  return path.substr(0, path.rfind(L'\\')) + L"\\Installer.exe";
}

std::string Joined(const std::vector<std::wstring>& events) {
  std::string all;
  // The bar goes between events: two give "a|b", none gives an empty text.
  for (const std::wstring& e : events) all += (all.empty() ? "" : "|") + Narrow(e);
  return all;
}

void CheckEvents(const char* file, int line, const std::vector<std::wstring>& expected,
                 const std::vector<std::wstring>& got) {
  // The order counts as well as the content. The file and line are the caller's, passed in by
  // CHECK_EVENTS.
  if (expected != got) ChildFail(file, line, "events: expected " + Joined(expected) + " got " + Joined(got));
}

void ExpectInstallScenario(const char* scenario, const std::wstring& argument, void (*prepare)(const HostFolder&)) {
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring program(self, n);
  std::wstring installer = program.substr(0, program.rfind(L'\\')) + L"\\Installer.exe";
  ASSERT_TRUE(CopyFileW(installer.c_str(), (folder / L"Installer.exe").c_str(), FALSE)) << "Installer.exe is not built";
  if (prepare != nullptr) prepare(folder);
  HostFolder::Result run = folder.Run(scenario, argument);
  // The child reports its failed checks through a nonzero exit code; its own text goes into the
  // message.
  EXPECT_EQ(0u, run.exitCode) << scenario << " " << Narrow(argument) << "\n" << run.report;
}
