#pragma once
#include "newupdatecenter/TaskStrategy.h"

namespace Vorel {

// The strategy of optional updates: asks the host first, downloads, and installs on request.
class CTaskStrategyAdvise : public TTaskStrategy<CTaskStrategyAdvise, kTaskStrategyAdviseId> {
 public:
  CTaskStrategyAdvise();
};

}  // namespace Vorel
