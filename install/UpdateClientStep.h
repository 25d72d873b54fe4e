#pragma once
#include <windows.h>

#include <memory>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/FileOperator.h"
#include "framework/LogClient.h"
#include "framework/ProcessHelp.h"
#include "framework/Timerable.h"
#include "storage/CommonConfig.h"
#include "storage/LiveUpdateConfig.h"
#include "vorel/IInstallPackageType.h"
#include "vorel/IUpdateClientStep.h"

namespace Vorel {

enum : u32 {
  INSTALL_DEL_INSTALLEDFILE_ID = 1,
  INSTALL_WAITFOR_INSTALLPROCESS_EXIT_ID = 2,
  INSTALL_START_SELFUPDATE_ID = 3,
  kDelInstalledFilePeriodMs = 200,
  kWaitInstallerPeriodMs = 1000,
  kSelfUpdatePeriodMs = 1000,
  kInstallerStillRunningTicks = 3,
  kNoInstallerPeriodMs = 10,  // the end's timers when no package of the run had an installer process
  kCheckResultMessage = 1579,
  kCrcWorkerStopWaitMs = 1000,
};

class CUpdateClientStep;
typedef IEventProducerImpl<IUpdateClientStepEvent,
                           TComponentImpl<IUpdateClientStep, CUpdateClientStep, kUpdateClientStepId, 1, 0>>
    UpdateClientStepBase;

struct CrcCheckJob;

// The install step of a client update: installs the packages of one task one after another,
// checks the CRC of the files each declares on a worker, offers a waiting launcher update and
// deletes the installed package files.
class CUpdateClientStep : public UpdateClientStepBase,
                          public IEventImpl<IInstallPackageTypeEvent, 1>,
                          public TTimerable<CUpdateClientStep, 0>,
                          public FileOperator<CUpdateClientStep>,
                          public TLogHelp<CUpdateClientStep, kUpdateClientStepId>,
                          public ProcessHelp<CUpdateClientStep> {
 public:
  CUpdateClientStep();
  ~CUpdateClientStep() override;

  i32 StartUpdateClient(const VECPACKAGESINFO* packages) override;
  HANDLE GetInstallProcessHandle() override;
  void ComponentFinalize() override;
  virtual void OnInstallTimeout(u32 timerId, u32 time);

  void OnInstallSuccess() override;
  void OnInstallVFS() override;
  void OnInstallFail(i32 code, const wchar_t* text) override;
  void OnInstallProgress(i32 percent) override;
  void OnInstallFileName(const wchar_t* name) override;

  // The progress rule of one package, for the record: done and total in KB, k packages before
  // the current one, n in all.
  static u32 TotalProgress(u32 doneKB, u32 currentKB, u32 totalKB, u32 before, u32 count, u32 percent);

 private:
  i32 InstallPackages();
  void ReleaseInstallType();
  void StopCrcWorker();
  bool StartCrcWorker();
  void OnCheckResult(WPARAM passed, LPARAM serial);
  bool ClientIsRunning();
  bool NeedSelfUpdate();
  bool DelInstalledPackages();
  void CheckInstallProcessAndKill(HANDLE process, bool closeWhenEnded);
  bool PackagePath(const stPackageInfo& package, wchar_t* out);
  bool HoldPackage(const stPackageInfo& package, const wchar_t* path);
  void ReleasePackage();
  void FireFreshUI() { Fire(&IUpdateClientStepEvent::OnUpdateClientFreshUI, &m_stFreshUIData); }
  void FireFail(i32 code, const wchar_t* text);
  bool InstallerStillRunning();
  u32 EndPeriod(u32 installerMs) const { return m_bInstallerRan ? installerMs : kNoInstallerPeriodMs; }
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  HWND m_hWindow = nullptr;
  WNDPROC m_pfnPreviousProc = nullptr;
  size_t m_nCurrent = 0;  // the package being installed
  VECPACKAGESINFO m_vecPackagesInfo;
  wchar_t m_szFailedFile[MAX_PATH] = {};
  IInstallPackageType* m_pInstallType = nullptr;
  stFreshUIData m_stFreshUIData = {};
  CLiveUpdateConfig m_config;
  u32 m_dwTotalSize = 0;
  i32 m_nStillRunning = 0;
  u32 m_dwTotalProgress = 0;
  u32 m_dwPackageProgress = 0;
  HANDLE m_hInstallProcess = nullptr;
  i32 m_bInstallResult = 1;
  bool m_bInstallerRan = false;  // a package of this run was installed by a process of its own
  wchar_t m_szInstallPath[2 * MAX_PATH] = {};
  std::unique_ptr<CCommonConfig> m_pCommonConfig;  // opened at the first run
  std::shared_ptr<CrcCheckJob> m_crcJob;
  HANDLE m_hCrcWorker = nullptr;
  u32 m_nCrcSerial = 0;
  // The package being installed, opened so that nobody can change or delete it meanwhile.
  HANDLE m_hPackageGuard = INVALID_HANDLE_VALUE;
};

// Internal test hook: the CRC worker waits this long before it posts its result (0: at once).
void SetCrcResultDelayForTest(u32 ms);

}  // namespace Vorel
