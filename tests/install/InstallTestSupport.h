#pragma once
// Shared pieces of the install type tests: an event recorder, the update configuration of a
// child's host folder, and the stand-in installer's script and call log.
#include <windows.h>

#include <string>
#include <vector>

#include "framework/EventImpl.h"
#include "support/HostFolder.h"
#include "support/HostLibrary.h"
#include "support/Scenario.h"
#include "vorel/IInstallPackageType.h"

// Every event as one line: "progress 0", "file <name>", "vfs", "success", "fail <code> <text>"
// ("fail <code> null" for a null text). With releaseOnEnd the sink releases the component inside
// the final event, as the update client step may.
class InstallSink : public Vorel::IEventImpl<Vorel::IInstallPackageTypeEvent, 1> {
 public:
  void OnInstallSuccess() override;
  void OnInstallVFS() override;
  void OnInstallFail(Vorel::i32 code, const wchar_t* text) override;
  void OnInstallProgress(Vorel::i32 percent) override;
  void OnInstallFileName(const wchar_t* name) override;

  bool Ended() const { return ends > 0; }
  std::vector<std::wstring> events;
  int ends = 0;
  Vorel::IInstallPackageType* releaseOnEnd = nullptr;

 private:
  void End();
};

// A project name of this process, with a blank; its window title has "_" there.
std::wstring ProjectName();
std::wstring MonitorTitle();
// Writes "config\updateconfig.cfg" of this child's host folder through the XML configuration
// component: the project name and, when not null, the install folder setting.
bool WriteUpdateConfig(HostLibrary* host, const std::wstring& project, const wchar_t* installRelative);

// The stand-in installer: its script and call log in the host folder, named to it through the
// environment that the installer inherits.
class InstallerScript {
 public:
  explicit InstallerScript(const std::string& script);
  std::string Log() const;
  int Runs() const;
  // The lines of the log that begin with prefix.
  std::vector<std::string> Lines(const std::string& prefix) const;

 private:
  std::wstring log_;
};

// The stand-in installer program beside the test programs.
std::wstring StandinInstallerPath();
// Events joined by "|" for messages.
std::string Joined(const std::vector<std::wstring>& events);
// Child checks of one expected event list.
void CheckEvents(const char* file, int line, const std::vector<std::wstring>& expected,
                 const std::vector<std::wstring>& got);
#define CHECK_EVENTS(expected, got) CheckEvents(__FILE__, __LINE__, expected, got)

// Parent side: runs the scenario in a host folder of its own, with the stand-in installer copied
// in as "Installer.exe" and the folder prepared by prepare (may be null); fails the test with
// the child's report.
void ExpectInstallScenario(const char* scenario, const std::wstring& argument = L"",
                           void (*prepare)(const HostFolder&) = nullptr);
