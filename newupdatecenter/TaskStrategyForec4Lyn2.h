#pragma once
#include "newupdatecenter/TaskStrategy.h"

namespace Vorel {

// The strategy of mandatory updates: nobody is asked, and its own records are not to be shown.
class CTaskStrategyForec4Lyn2 : public TTaskStrategy<CTaskStrategyForec4Lyn2, kTaskStrategyForcedSilentId> {
 public:
  CTaskStrategyForec4Lyn2();

 protected:
  i32 ShowUI() override { return m_bShowUI; }
  void SettleShowUI() override { m_bShowUI = CheckShowUI(); }

 private:
  i32 CheckShowUI();

  i32 m_bShowUI = 1;
};

}  // namespace Vorel
