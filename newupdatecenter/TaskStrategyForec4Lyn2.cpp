/*
 * Builds the forced silent strategy on TTaskStrategy with fixed traits; CheckShowUI returns 0, so
 * SettleShowUI changes m_bShowUI from its initial 1 to 0.
 */
#include "newupdatecenter/TaskStrategyForec4Lyn2.h"

namespace Vorel {

namespace {
const TaskStrategyTraits kForcedSilent = {L"CTaskStrategyForec4Lyn2", false, true, false};
}  // namespace

CTaskStrategyForec4Lyn2::CTaskStrategyForec4Lyn2() : TTaskStrategy(kForcedSilent) {}

i32 CTaskStrategyForec4Lyn2::CheckShowUI() {
  LogInfo(L"[Update][CTaskStrategyForec4Lyn2::CheckShowUI]");
  return 0;
}

VOREL_REGISTER_COMPONENT(CTaskStrategyForec4Lyn2);

}  // namespace Vorel
