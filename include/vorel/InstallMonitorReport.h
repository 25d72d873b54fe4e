#pragma once
#include "vorel/Types.h"

namespace Vorel {

// Reports an installer process (or the package-file worker) sends to the install monitor window,
// titled "<ProjectName>_INSTALL_MONITOR_WINDOW" with blanks as "_": SendMessage(WM_COPYDATA) with
// the report code as wParam and a COPYDATASTRUCT {dwData = value, cbData = text bytes, lpData =
// ANSI text or null}. The window answers 1. Layout and rules: docs/install-monitor-reports.md.
enum : i32 {
  kReportInstallerError = -16,  // NSIS_ERR: value is the failure code
  kReportProgress = -15,        // NSIS_PROGRESS: value 1..100 is progress, -1 success
  kReportUnused = -14,
  kReportInstallVfs = -13,      // NSIS_INSTALL_VFS
  kReportInstallVfsFails = -12, // NSIS_INSTALL_VFS_FAILS
};

enum : i32 {
  kReportValueSuccess = -1,         // with kReportProgress
  kReportProgressMin = 1,
  kReportProgressMax = 100,
  kReportErrorIgnored = 257,        // with kReportInstallerError: logged only
};

}  // namespace Vorel
