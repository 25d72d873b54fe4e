#pragma once
// One installation of the peer-to-peer engines for child runs: a host folder with
// "config\\updateconfig.cfg" and the stand-in engines in "Vorel\\VorelDL\\", a per-user folder
// root (APPDATA), and the stand-ins' call log and script. The engine manager prepares its
// per-user folder once per process, so every case that loads an engine is a child run.
#include <windows.h>

#include <string>

#include "DownloaderTestSupport.h"
#include "support/HostFolder.h"
#include "support/HostLibrary.h"
#include "vorel/ITXMLConfig.h"

namespace httptest {

static const char kConfigKey[] = "4829305716482930";
static const wchar_t kProject[] = L"Proj One";

inline std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

inline std::wstring ProgramFolder() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  return path.substr(0, path.rfind(L'\\'));
}

inline bool CopyFromProgramFolder(const wchar_t* name, const std::wstring& to) {
  return CopyFileW((ProgramFolder() + L"\\" + name).c_str(), to.c_str(), FALSE) != 0;
}

// One engine installation: a host folder with the engine files and the configuration, a
// per-user folder root (APPDATA), the stand-in's call log and script.
struct EngineConfig {
  std::wstring project = kProject;
  bool componentId = true;
};

class EngineHost {
 public:
  typedef EngineConfig Config;

  explicit EngineHost(const Config& config = Config()) {
    ok_ = folder_.ok() && CreateDirectoryW((folder_ / L"Vorel").c_str(), nullptr) &&
          CreateDirectoryW(Source().c_str(), nullptr) && CreateDirectoryW((Source() + L"\\sub").c_str(), nullptr) &&
          CopyFromProgramFolder(L"VorelDL.dll", Source() + L"\\VorelDL.dll") &&
          CopyFromProgramFolder(L"VorelDL.exe", Source() + L"\\VorelDL.exe") &&
          CopyFromProgramFolder(L"vavodadado.dll", Source() + L"\\vavodadado.dll");
    WriteBytes(Source() + L"\\engine.dat", "engine data 1");
    WriteBytes(Source() + L"\\other.dat", "other data 1");
    WriteBytes(Source() + L"\\sub\\inner.txt", "not copied");
    ok_ = ok_ && WriteConfig(config);
  }
  bool ok() const { return ok_; }
  std::wstring Source() const { return folder_ / L"Vorel\\VorelDL"; }
  std::wstring UserFolder(const std::wstring& project = kProject) const {
    return appData_.path() + L"\\Valdrin\\" + project + L"\\VorelDL";
  }
  const TempDir& appData() const { return appData_; }
  void Script(const std::string& lines) { WriteBytes(side_ / L"script.txt", lines); }
  const HostFolder& folder() const { return folder_; }

  // Runs the child scenario with APPDATA (unless withoutAppData) and the stand-in's variables.
  HostFolder::Result Run(const std::wstring& argument, bool withoutAppData = false,
                         const char* scenario = "voreldl_manager", unsigned long waitMs = 60000) {
    DeleteFileW((folder_ / L"host-log.txt").c_str());
    SetEnvironmentVariableW(L"APPDATA", withoutAppData ? nullptr : appData_.path().c_str());
    SetEnvironmentVariableW(L"VORELDL_LOG", (side_ / L"calls.txt").c_str());
    SetEnvironmentVariableW(L"VORELDL_SCRIPT", (side_ / L"script.txt").c_str());
    HostFolder::Result result = folder_.Run(scenario, argument, waitMs);
    SetEnvironmentVariableW(L"APPDATA", saved_.empty() ? nullptr : saved_.c_str());
    SetEnvironmentVariableW(L"VORELDL_LOG", nullptr);
    SetEnvironmentVariableW(L"VORELDL_SCRIPT", nullptr);
    return result;
  }
  // The child's log lines and the stand-in's call log, "" before the first run.
  std::wstring HostLog() const { return Widen(TempDir::Read(folder_ / L"host-log.txt")); }
  std::string Calls() const { return TempDir::Read(side_ / L"calls.txt"); }
  void ClearCalls() const { DeleteFileW((side_ / L"calls.txt").c_str()); }
  // The library the stand-in was loaded from, lower case; "" when it was not loaded.
  std::wstring LoadedFrom() const {
    std::string calls = Calls();
    size_t at = calls.find("attach pid=");
    if (at == std::string::npos) return L"";
    size_t path = calls.find("path=", at);
    size_t end = calls.find('\n', path);
    return Lower(Widen(calls.substr(path + 5, end - path - 5)));
  }

 private:
  bool WriteConfig(const Config& config) {
    HostLibrary host;
    if (!host.Load()) return false;
    ITXMLConfig* writer = host.Create<ITXMLConfig>(0x2000011);
    if (writer == nullptr) return false;
    writer->Init((folder_ / L"config").c_str(), reinterpret_cast<const u8*>(kConfigKey), 16);
    bool ok = writer->SetString(L"updateconfig.cfg", L"UpdateConfig\\ProjectOption\\projectname",
                                config.project.c_str()) != 0;
    ok = writer->SetInt(L"updateconfig.cfg", L"UpdateConfig\\DownloadComponent\\P2PBusinessID", 77) && ok;
    if (config.componentId) {
      ok = writer->SetInt(L"updateconfig.cfg", L"UpdateConfig\\DownloadComponent\\DownloadComponentID", 1434) && ok;
    }
    writer->Release(0);
    return ok;
  }

  HostFolder folder_;
  TempDir appData_;
  TempDir side_;
  std::wstring saved_;
  bool ok_ = false;
};

// How many call-log lines name this call.
inline size_t Lines(const std::string& calls, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = calls.find(what + " pid=", at)) != std::string::npos; ++at) {
    if (at == 0 || calls[at - 1] == '\n') ++n;
  }
  return n;
}

// Where the call log first names this call (npos: never).
inline size_t Where(const std::string& calls, const std::string& what) { return calls.find("\n" + what + " pid="); }

}  // namespace httptest
