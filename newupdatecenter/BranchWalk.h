#pragma once
#include "framework/LogClient.h"
#include "vorel/ClientUpdateRecords.h"
#include "vorel/IVersionServer.h"

namespace Vorel {

// The branches one version server reports, walked in its two-call way: every branch goes to the
// status list and its packages into the install and background sets. What the server hands over
// is not trusted: the package count is bounded, the count it reports after filling must match,
// the branches must fit the status list (kMaxBranches) and those with packages the sets
// (kMaxFilledBranches), and texts are read within their fields.
class CBranchWalk : public TLogHelp<CBranchWalk, 0> {
 public:
  // More packages than this in one branch is a broken server (the array alone would be 26 MB).
  enum : i32 { kMaxPackages = 4096 };

  // 1 when the walk ran to the server's end of branches; 0 when the answer was refused (a call
  // failed, or what it reported does not fit), and what was read so far is not to be used.
  static i32 Walk(IVersionServer* server, stBranchesBaseInfo* status, stBranchesTasksInfo* install,
                  stBranchesTasksInfo* background);
};

}  // namespace Vorel
