#pragma once
#include "framework/LogClient.h"
#include "vorel/ClientUpdateRecords.h"

namespace Vorel {

// How the packages a version server reports for one branch become tasks: records, strategy
// normalisation, grouping and the split into the install set and the background set.
class CPackageSets : public TLogHelp<CPackageSets, 0> {
 public:
  // The record of one package of a branch; fixed texts are read within their size.
  static stPackageInfo FromServerPackage(const VERSIONSERVERPACKAGE& package, u32 appId);
  // Rewrites the strategies of packages that go into one set (two or more).
  static void NormaliseStrategies(VECPACKAGESINFO* packages);
  // Consecutive packages of one strategy form one task.
  static VECTASKSPACKAGESINFO Group(const VECPACKAGESINFO& packages);
  // Normalises and groups the packages into the next branch of the set; nothing while the set
  // holds kMaxFilledBranches branches.
  static void AddBranch(stBranchesTasksInfo* set, const stBaseInfo& base, VECPACKAGESINFO packages);
  // A strategy-5 package followed by another strategy makes the branch unusable: the user is
  // told and false comes back. Otherwise the packages before the first strategy-5 one go to the
  // install set, the rest to the background set.
  static bool Split(const stBaseInfo& base, const VERSIONSERVERPACKAGE* packages, i32 count,
                    stBranchesTasksInfo* install, stBranchesTasksInfo* background);
};

}  // namespace Vorel
