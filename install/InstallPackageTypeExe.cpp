/*
 * Runs an installer program as a child process and tells the sinks how its start went. StartIntall
 * calls Initialize, builds the command line, which carries the monitor window's name, and passes
 * both strings to CreateInstallProcess. Once the process runs, its handle is kept in
 * m_hInstallProcess, reports are opened and a timer is armed for later checks. A failed start is
 * told through FireInstallFail with a text of the form F:path E:code, not through StartIntall's
 * result. ComponentFinalize takes the timer and the window down again.
 */
#include "install/InstallPackageTypeExe.h"

#include "framework/StringManipulate.h"

namespace Vorel {

namespace {
const wchar_t kPackageType[] = L"exe";
}  // namespace

CInstallPackageTypeExe::CInstallPackageTypeExe() {
  LogInfo(L"[Update][][Update][CInstallPackageTypeExe::CInstallPackageTypeExe]");
}

// The handle of the last installer stays open: the update client step may have taken it and
// ends it itself.
CInstallPackageTypeExe::~CInstallPackageTypeExe() = default;

i32 CInstallPackageTypeExe::StartIntall(const wchar_t* packagePath) {
  VOREL_CALL_GUARD();
  const wchar_t* path = packagePath != nullptr ? packagePath : L"";
  LogInfo(L"[Update][CInstallPackageTypeExe::StartIntall]InstallPackageFullName = %s", path);
  Initialize();
  GetCommonLine();
  // A path cut to the field could name another program: a path that does not fit fails to start.
  if (wcslen(path) >= kInstallFieldChars) {
    // The same two events as in a normal start, so the sinks see progress 0 and the name before
    // the failure.
    Fire(&IInstallPackageTypeEvent::OnInstallProgress, 0);
    Fire(&IInstallPackageTypeEvent::OnInstallFileName, path);
    LogError(L"[Update][CInstallPackageTypeExe::StartIntall]InstallPackageFullName of %d characters is too long",
             static_cast<i32>(wcslen(path)));
    wchar_t text[kInstallFieldChars];
    StringOps::SafeFormat(text, kInstallFieldChars, 1, L"F:%sE:%d", path, static_cast<i32>(ERROR_FILENAME_EXCED_RANGE));
    FireInstallFail(kInstallErrCreateProcess, text);
    return 1;
  }
  CopyField(m_szPackagePath, path);
  // No timer without a process: the result is also 0 when a sink released the component during the
  // start.
  if (CreateInstallProcess(m_szPackagePath, m_szCommandLine)) {
    ArmTimer(INSTALL_REQUEST_ID, InstallCheckPeriodMs(), &CInstallPackageTypeExe::OnInstallTimeout);
  }
  return 1;
}

// Gives, for a folder C:\Game, the line "/user <window name> /S /D=C:\Game". The folder is added
// last and without quotes, the form NSIS installers expect; with no folder configured the switch
// is left out.
void CInstallPackageTypeExe::GetCommonLine() {
  LogInfo(L"[Update][CInstallPackageTypeExe::GetCommonLine]");
  wchar_t folder[kInstallFieldChars] = L"";
  CLiveUpdateConfig::GetInstallPath(folder, kInstallFieldChars);
  CLiveUpdateConfig::NormalizePath(folder, kInstallFieldChars);
  StringOps::SafeFormat(m_szCommandLine, kInstallCommandLineChars, 1, L"/user %s /S", m_szMonitorWindowName);
  if (folder[0] != L'\0') {
    StringOps::SafeStrCat(m_szCommandLine, kInstallCommandLineChars, L" /D=");
    StringOps::SafeStrCat(m_szCommandLine, kInstallCommandLineChars, folder);
  }
  LogInfo(L"[Update][CInstallPackageTypeExe::GetCommonLine]CommonLine = %s", m_szCommandLine);
}

i32 CInstallPackageTypeExe::CreateInstallProcess(const wchar_t* path, const wchar_t* commandLine) {
  LogInfo(L"[Update][CInstallPackageTypeExe::CreateInstallProcess]InstallPackageName = %s, CommonLine = %s", path,
          commandLine);
  Fire(&IInstallPackageTypeEvent::OnInstallProgress, 0);
  Fire(&IInstallPackageTypeEvent::OnInstallFileName, path);
  if (IsFinalized()) return 0;  // a sink released the component
  // CreateProcessW may write into the command line.
  wchar_t line[kInstallCommandLineChars];
  // commandLine must fit in kInstallCommandLineChars, as m_szCommandLine does.
  wcscpy(line, commandLine);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (CreateProcessW(path, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    // Closing the thread handle does not end the thread; just the process handle is needed later.
    CloseHandle(process.hThread);
    LogInfo(L"[Update][CInstallPackageTypeExe::CreateInstallProcess]TRUE, \t\t\t\tInstallPackageFullName = %s, "
            L"CommonLine = %s, processid = %d, this = 0x%x",
            path, commandLine, static_cast<i32>(process.dwProcessId), this);
    // The installer that vanished is replaced; nobody else holds its handle yet.
    if (m_hInstallProcess != nullptr) CloseHandle(m_hInstallProcess);
    m_hInstallProcess = process.hProcess;
    OpenReports();
    return 1;
  }
  // Read before anything else, since logging may change the last error.
  i32 error = static_cast<i32>(GetLastError());
  LogError(L"[Update][CInstallPackageTypeExe::CreateInstallProcess]FALSE, \t\t\t\tInstallPackageFullName = %s, "
           L"CommonLine = %s, processid = %d, this = 0x%x, error=%d",
           path, commandLine, 0, this, error);
  wchar_t text[kInstallFieldChars];
  StringOps::SafeFormat(text, kInstallFieldChars, 1, L"F:%sE:%d", path, error);
  m_hInstallProcess = nullptr;
  FireInstallFail(kInstallErrCreateProcess, text);
  return 0;
}

void CInstallPackageTypeExe::GetPackageType(wchar_t* out, i32 outChars) {
  VOREL_CALL_GUARD();
  StringOps::SafeStrCopy(out, outChars, kPackageType);
}

// The timer goes first, so that no check runs while the window is being destroyed.
void CInstallPackageTypeExe::ComponentFinalize() {
  DisarmTimer(INSTALL_REQUEST_ID);
  DestroyInstallMonitorWindow();
}

VOREL_REGISTER_COMPONENT(CInstallPackageTypeExe);

}  // namespace Vorel
