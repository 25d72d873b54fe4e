#pragma once
#include "framework/LogClient.h"
#include "vorel/ClientUpdateRecords.h"

namespace Vorel {

// The package-info file: one 38-line block per package of a set, UTF-16LE lines through the
// text-file component. The layout is in docs/bkgdownload-cfg.md.
class CUpdateInfoStandard : public TLogHelp<CUpdateInfoStandard, 0> {
 public:
  enum : u32 { kLinesPerPackage = 38 };

  // Writes every package of the set to path (a full file name); TRUE when every line and the
  // close succeeded. The file is written beside the target and moved over it only when whole,
  // so a failed write leaves the old file (or none) in place, never a part of the new one.
  static i32 WritePackageInfo(stBranchesTasksInfo set, const wchar_t* path);
};

}  // namespace Vorel
