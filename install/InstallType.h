#pragma once
#include <windows.h>
#include <wchar.h>

#include "framework/ComponentImpl.h"
#include "framework/ComponentRegistry.h"
#include "framework/EventImpl.h"
#include "framework/FileOperator.h"
#include "framework/LogClient.h"
#include "framework/ProcessHelp.h"
#include "storage/LiveUpdateConfig.h"
#include "vorel/IInstallPackageType.h"
#include "vorel/InstallMonitorReport.h"

namespace Vorel {

enum : u32 {
  INSTALL_REQUEST_ID = 1,
  kInstallCheckPeriodMs = 30000,
  INSTALL_TIMEOUT_TRYCOUNT = 3,
  kInstallFieldChars = 260,
  // The longest installer command line: "/user " + a window name, " /S", " /D=" + a folder, each
  // of at most kInstallFieldChars - 1 characters. Cutting it would send the installer elsewhere.
  kInstallCommandLineChars = 2 * kInstallFieldChars + 16,
};

// Internal test hook: the period of the installer check (0 restores 30,000 ms).
void SetInstallCheckPeriodForTest(u32 ms);
u32 InstallCheckPeriodMs();

// The text of a report, read from at most cbData bytes of lpData: a sender in another process
// gets only cbData bytes copied, NUL or not. Null when lpData is null; at most outChars - 1
// characters, converted from the system ANSI code page.
const wchar_t* ReportText(const COPYDATASTRUCT* data, wchar_t* out, i32 outChars);
// Whether a process handle names a process that has not ended; no log line.
bool ProcessRuns(HANDLE process);
// "<folder>\<relative>" when relative names something inside folder: not empty, no leading
// separator, no ':' (drives, streams), and no ".." that climbs above folder. 0 when refused or
// when it does not fit outChars.
i32 JoinInsideFolder(const wchar_t* folder, const wchar_t* relative, wchar_t* out, i32 outChars);

// Shared state and install monitor of the install package types: a hidden window titled with
// the project's monitor window name that turns WM_COPYDATA reports into events. C provides
// DisarmTimer and CreateInstallProcess when it uses the monitor window and the installer check.
template <class Base, class C, u32 id>
class TInstallType : public FileOperator<C>, public Base, public TLogHelp<C, id>, public ProcessHelp<C> {
 public:
  HANDLE GetInstallProcessHandle() override { return m_hInstallProcess; }

  void SetVersion(const wchar_t* version, const wchar_t* second) override {
    typename Base::_CallStackCounter guard(this);
    this->LogInfo(L"[Update][TInstallType::SetVersion]Set InstallPatch Ver=%s %s", version ? version : L"",
                  second ? second : L"");
    if (version == nullptr || version[0] == L'\0' || second == nullptr) return;
    CopyField(m_szVersion, version);
    CopyField(m_szSecondVersion, second);
  }

  const wchar_t* GetProductName() override { return m_szProductName; }

 protected:
  TInstallType() = default;

  i32 Initialize() {
    CLiveUpdateConfig::GetInstallMonitorWindowName(m_szMonitorWindowName, kInstallFieldChars);
    this->LogInfo(L"[Update][TInstallType::Initialize]GetInstallMonitorWindowName=%s", m_szMonitorWindowName);
    this->LogInfo(L"[Update][TInstallType::Initialize]CreateInstallMonitorWindow");
    return CreateInstallMonitorWindow();
  }

  i32 CreateInstallMonitorWindow() {
    this->LogInfo(L"[Update][TInstallType::CreateInstallMonitorWindow]");
    if (m_hMonitorWindow != nullptr) {
      this->LogInfo(L"[Update][TInstallType::CreateInstallMonitorWindow]窗口创建失败");
      return 0;
    }
    HWND window = CreateWindowExW(0, L"static", m_szMonitorWindowName, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  LibraryModule(), nullptr);
    if (window == nullptr) return 0;
    m_hMonitorWindow = window;
    m_pfnPreviousProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&MonitorWindowProc)));
    m_lPreviousUserData = SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(static_cast<C*>(this)));
    this->LogInfo(L"[Update][TInstallType::CreateInstallMonitorWindow]窗口创建成功");
    return 1;
  }

  void DestroyInstallMonitorWindow() {
    this->LogInfo(L"[Update][TInstallType::DestroyInstallMonitorWindow]");
    if (m_hMonitorWindow == nullptr) return;
    MSG message;
    while (PeekMessageW(&message, m_hMonitorWindow, 0, 0, PM_REMOVE)) {
    }
    SetWindowLongPtrW(m_hMonitorWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnPreviousProc));
    SetWindowLongPtrW(m_hMonitorWindow, GWLP_USERDATA, m_lPreviousUserData);
    DestroyWindow(m_hMonitorWindow);
    m_hMonitorWindow = nullptr;
  }

  // Reports are taken only from the start of an installer (or worker) until its first final
  // report: the window's title is predictable, and any process could otherwise end an install.
  void OpenReports() { m_bReportsOpen = true; }
  bool ReportsOpen() const { return m_bReportsOpen; }
  void FireInstallSuccess() {
    m_bReportsOpen = false;
    this->Fire(&IInstallPackageTypeEvent::OnInstallSuccess);
  }
  void FireInstallFail(i32 code, const wchar_t* text) {
    m_bReportsOpen = false;
    this->Fire(&IInstallPackageTypeEvent::OnInstallFail, code, text);
  }

  void InstallerCopyDataInfo(i32 code, const COPYDATASTRUCT* data) {
    if (data == nullptr) return;
    i32 value = static_cast<i32>(data->dwData);
    this->LogInfo(L"[Update][TInstallType::InstallerCopyDataInfo]Value = %d, this = 0x%x", value, this);
    if (!m_bReportsOpen || (m_hInstallProcess != nullptr && !ProcessRuns(m_hInstallProcess))) {
      this->LogError(L"[Update][TInstallType::InstallerCopyDataInfo]report %d ignored: no install of this = 0x%x "
                     L"is waiting for reports",
                     code, this);
      return;
    }
    switch (code) {
      case kReportInstallerError: {
        this->LogInfo(L"[Update][TInstallType::InstallerCopyDataInfo]NSIS_ERR = %d, this = 0x%x", value, this);
        if (value == kReportErrorIgnored) return;
        wchar_t text[kInstallFieldChars];
        const wchar_t* reported = ReportText(data, text, kInstallFieldChars);
        static_cast<C*>(this)->DisarmTimer(INSTALL_REQUEST_ID);
        FireInstallFail(value, reported);
        return;
      }
      case kReportProgress:
        this->LogInfo(L"[Update][TInstallType::InstallerCopyDataInfo]NSIS_PROGRESS, this = 0x%x", this);
        if (value == kReportValueSuccess) {
          this->LogInfo(L"[Update][TInstallType::InstallerCopyDataInfo]Sucess %s, this = %x", m_szPackagePath, this);
          static_cast<C*>(this)->DisarmTimer(INSTALL_REQUEST_ID);
          FireInstallSuccess();
        } else if (value >= kReportProgressMin && value <= kReportProgressMax) {
          this->Fire(&IInstallPackageTypeEvent::OnInstallProgress, value);
        }
        return;
      case kReportInstallVfs:
        this->LogInfo(L"[Update][TInstallType::InstallerCopyDataInfo]NSIS_INSTALL_VFS, this = 0x%x", this);
        this->Fire(&IInstallPackageTypeEvent::OnInstallVFS);
        return;
      case kReportInstallVfsFails:
        this->LogInfo(L"[Update][TInstallType::InstallerCopyDataInfo]NSIS_INSTALL_VFS_FAILS, this = 0x%x", this);
        FireInstallFail(kInstallErrVfsFails, L"");
        return;
      default:
        return;
    }
  }

  void OnInstallTimeout(u32 timerId, u32 /*time*/) {
    typename Base::_CallStackCounter guard(this);
    this->LogInfo(L"[Update][TInstallType::OnInstallTimeout]");
    if (timerId != INSTALL_REQUEST_ID) return;
    this->LogInfo(L"[Update][TInstallType::OnInstallTimeout]INSTALL_REQUEST_ID, this = 0x%x", this);
    if (m_hInstallProcess == nullptr || this->IsProcessStillActive(m_hInstallProcess)) return;
    if (m_nInstallTimeoutTryCount < static_cast<i32>(INSTALL_TIMEOUT_TRYCOUNT)) {
      this->LogInfo(L"[Update][TInstallType::OnInstallTimeout]\t\t\t\t\t\t\t\tm_nInstallTimeoutTryCount = %d < "
                    L"INSTALL_TIMEOUT_TRYCOUNT, this = 0x%x",
                    m_nInstallTimeoutTryCount, this);
      ++m_nInstallTimeoutTryCount;
      static_cast<C*>(this)->CreateInstallProcess(m_szPackagePath, m_szCommandLine);
      return;
    }
    this->LogError(L"[Update][TInstallType::OnInstallTimeout]\t\t\t\t\t\t\t\tm_nInstallTimeoutTryCount = %d >= "
                   L"INSTALL_TIMEOUT_TRYCOUNT, this = 0x%x",
                   m_nInstallTimeoutTryCount, this);
    m_nInstallTimeoutTryCount = 0;
    static_cast<C*>(this)->DisarmTimer(INSTALL_REQUEST_ID);
    FireInstallFail(kInstallErrInstallerGone, L";");
  }

  static void CopyField(wchar_t* field, const wchar_t* text) {
    wcsncpy(field, text != nullptr ? text : L"", kInstallFieldChars - 1);
    field[kInstallFieldChars - 1] = L'\0';
  }

  HWND m_hMonitorWindow = nullptr;
  WNDPROC m_pfnPreviousProc = nullptr;
  LONG_PTR m_lPreviousUserData = 0;
  HANDLE m_hInstallProcess = nullptr;
  i32 m_nInstallTimeoutTryCount = 0;
  wchar_t m_szPackagePath[kInstallFieldChars] = {};
  wchar_t m_szCommandLine[kInstallCommandLineChars] = {};
  wchar_t m_szMonitorWindowName[kInstallFieldChars] = {};
  wchar_t m_szVersion[kInstallFieldChars] = {};
  wchar_t m_szSecondVersion[kInstallFieldChars] = {};
  wchar_t m_szProductName[kInstallFieldChars] = {};
  bool m_bReportsOpen = false;

 private:
  CLiveUpdateConfig m_config;

  // Sinks may release the component inside an event: the call guard keeps it until the report
  // is handled. The previous procedure is never called; every message answers 1.
  static LRESULT CALLBACK MonitorWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_COPYDATA) return 1;
    C* self = reinterpret_cast<C*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr || self->IsFinalized()) return 1;
    typename Base::_CallStackCounter guard(self);
    self->InstallerCopyDataInfo(static_cast<i32>(wParam), reinterpret_cast<const COPYDATASTRUCT*>(lParam));
    return 1;
  }
};

}  // namespace Vorel
