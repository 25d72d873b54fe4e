/*
 * Configures the shared download-then-install flow to ask first, and registers the component.
 */
#include "newupdatecenter/TaskStrategyAdvise.h"

namespace Vorel {

namespace {
const TaskStrategyTraits kAdvise = {L"CTaskStrategyAdvise", true, false, true};
}  // namespace

CTaskStrategyAdvise::CTaskStrategyAdvise() : TTaskStrategy(kAdvise) {}

VOREL_REGISTER_COMPONENT(CTaskStrategyAdvise);

}  // namespace Vorel
