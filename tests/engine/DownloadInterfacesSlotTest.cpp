// The engine and hosts compiled elsewhere call the strategy manager, the batch executor and the
// peer-to-peer center by slot number.
#include <gtest/gtest.h>

#include "engine/BatchDownloadExecutor.h"
#include "engine/StrategyManager.h"
#include "support/HostLibrary.h"
#include "support/Slots.h"
#include "vorel/IBatchDownloadExecutor.h"
#include "vorel/IP2PCenter.h"
#include "vorel/IStrategyManager.h"

using namespace Vorel;

namespace {

// Checks virtual-table positions in two ways. The first test creates no object: it compares the
// slot of each listed member function with a literal number, so a virtual function inserted,
// removed or moved in a header shows up as a wrong row. The second test loads the library, creates
// a strategy manager and a batch executor, and calls them by bare slot number, judging each slot
// by its return value, the buffer it fills or the line it logs. Both components must be released
// before the singletons, and the unload check comes last.
TEST(DownloadInterfaces, OperationsStandInTheirSlots) {
  // Within one interface the numbers run on without a gap, so one virtual function added before
  // SetPriority would move it from 19 to 20 and shift each later row too. The implementation
  // classes continue where their interface stops: IStrategyManager ends at 11 and CStrategyManager
  // adds 12 and 13; IBatchDownloadExecutor ends at 25 and CBatchDownloadExecutor adds 26 and 27.
  ExpectSlotOf({
      {"IStrategyManager::RegisterDownloadConfig", SlotOf(&IStrategyManager::RegisterDownloadConfig), 8},
      {"IStrategyManager::UnregisterDownloadConfig", SlotOf(&IStrategyManager::UnregisterDownloadConfig), 9},
      {"IStrategyManager::GetDownloadParam", SlotOf(&IStrategyManager::GetDownloadParam), 10},
      {"IStrategyManager::GetDownloaderID", SlotOf(&IStrategyManager::GetDownloaderID), 11},
      {"IBatchDownloadExecutor::AddDownloadItem", SlotOf(&IBatchDownloadExecutor::AddDownloadItem), 18},
      {"IBatchDownloadExecutor::SetPriority", SlotOf(&IBatchDownloadExecutor::SetPriority), 19},
      {"IBatchDownloadExecutor::AdvanceTask", SlotOf(&IBatchDownloadExecutor::AdvanceTask), 20},
      {"IBatchDownloadExecutor::SetMultiThreadTaskManager", SlotOf(&IBatchDownloadExecutor::SetMultiThreadTaskManager), 21},
      {"IBatchDownloadExecutor::SetP2PCenter", SlotOf(&IBatchDownloadExecutor::SetP2PCenter), 22},
      {"IBatchDownloadExecutor::SetBandWidth", SlotOf(&IBatchDownloadExecutor::SetBandWidth), 23},
      {"IBatchDownloadExecutor::SetProxy", SlotOf(&IBatchDownloadExecutor::SetProxy), 24},
      {"IBatchDownloadExecutor::SetRetryParam", SlotOf(&IBatchDownloadExecutor::SetRetryParam), 25},
      {"IBatchDownloadExecutorEvent::OnBatchSuccess", SlotOf(&IBatchDownloadExecutorEvent::OnBatchSuccess), 1},
      {"IBatchDownloadExecutorEvent::OnBatchFail", SlotOf(&IBatchDownloadExecutorEvent::OnBatchFail), 2},
      {"IBatchDownloadExecutorEvent::OnProgressChanged", SlotOf(&IBatchDownloadExecutorEvent::OnProgressChanged), 3},
      {"IBatchDownloadExecutorEvent::OnProgressVerify", SlotOf(&IBatchDownloadExecutorEvent::OnProgressVerify), 4},
      {"IBatchDownloadExecutorEvent::OnProgressFixing", SlotOf(&IBatchDownloadExecutorEvent::OnProgressFixing), 5},
      {"IBatchDownloadExecutorEvent::OnProgressUpdating", SlotOf(&IBatchDownloadExecutorEvent::OnProgressUpdating), 6},
      {"IP2PCenter::Download", SlotOf(&IP2PCenter::Download), 8},
      {"IP2PCenter::StopTask", SlotOf(&IP2PCenter::StopTask), 9},
      {"IP2PCenter::DeleteTask", SlotOf(&IP2PCenter::DeleteTask), 10},
      {"IP2PCenter::ApplySpeedLimit", SlotOf(&IP2PCenter::ApplySpeedLimit), 11},
      {"IP2PCenter::SetTaskSpeedLimit", SlotOf(&IP2PCenter::SetTaskSpeedLimit), 12},
      {"IP2PCenter::SetSpeedLimit", SlotOf(&IP2PCenter::SetSpeedLimit), 13},
      {"IP2PCenter::SetTaskOption", SlotOf(&IP2PCenter::SetTaskOption), 14},
      {"IP2PCenter::SetProxy", SlotOf(&IP2PCenter::SetProxy), 15},
      {"IP2PCenter::EnableSpeedLimit", SlotOf(&IP2PCenter::EnableSpeedLimit), 16},
      {"IP2PCenter::IsZRDownload", SlotOf(&IP2PCenter::IsZRDownload), 17},
      {"IP2PCenter::LoadP2PModule", SlotOf(&IP2PCenter::LoadP2PModule), 18},
      {"IP2PCenter::ReleaseP2PModule", SlotOf(&IP2PCenter::ReleaseP2PModule), 19},
      {"IP2PCenter::SetClientType", SlotOf(&IP2PCenter::SetClientType), 20},
      {"IP2PCenterEvent::OnTaskSuccess", SlotOf(&IP2PCenterEvent::OnTaskSuccess), 1},
      {"IP2PCenterEvent::OnTaskFail", SlotOf(&IP2PCenterEvent::OnTaskFail), 2},
      {"IP2PCenterEvent::OnProgressChanged", SlotOf(&IP2PCenterEvent::OnProgressChanged), 3},
      {"IP2PCenterEvent::OnProgressVerify", SlotOf(&IP2PCenterEvent::OnProgressVerify), 4},
      {"IP2PCenterEvent::OnProgressFixing", SlotOf(&IP2PCenterEvent::OnProgressFixing), 5},
      {"IP2PCenterEvent::OnProgressUpdating", SlotOf(&IP2PCenterEvent::OnProgressUpdating), 6},
      {"CStrategyManager::ComponentFinalize", SlotOf(&CStrategyManager::ComponentFinalize), 12},
      {"CStrategyManager::GetRegistryPath", SlotOf(&CStrategyManager::GetRegistryPath), 13},
      {"CBatchDownloadExecutor::ComponentFinalize", SlotOf(&CBatchDownloadExecutor::ComponentFinalize), 26},
      {"CBatchDownloadExecutor::GetRegistryPath", SlotOf(&CBatchDownloadExecutor::GetRegistryPath), 27},
  });
}

// Both components answer in their slots, called as a host compiled elsewhere does.
TEST(DownloadInterfaces, ComponentsAnswerInTheirSlots) {
  HostLibrary host;
  // A failed load ends the test here, before a component is asked for; the same holds for the null
  // check below, because the probes call straight through these pointers.
  ASSERT_TRUE(host.Load());
  IComponent* m = host.CreateComponent(IStrategyManager::DefaultComponentID, 0);
  IComponent* e = host.CreateComponent(IBatchDownloadExecutor::DefaultComponentID, 0);
  ASSERT_TRUE(m != nullptr && e != nullptr);
  wchar_t path[260] = L"";
  // A non-null marker that is not dereferenced. The lookup of an unknown type must itself store
  // null, so the check on config cannot pass just because the variable was null from the start.
  IDownloadConfig* config = reinterpret_cast<IDownloadConfig*>(1);
  // Each row gives the literal slot, the slot the header yields, and a probe that receives the
  // slot number and returns whether the answer was the expected one.
  ExpectSlots("IStrategyManager",
              {
                  {11, SLOT_OF(IStrategyManager, GetDownloaderID),
                   [&](unsigned slot) { return CallSlot<u32>(m, slot, L"URLGROUPDOWNLOADER") == 952; }},
                  {10, SLOT_OF(IStrategyManager, GetDownloadParam),
                   [&](unsigned slot) { return CallSlot<i32>(m, slot, L"no such type", &config) == 0 && config == nullptr; }},
                  {13, SLOT_UNDECLARED(13, "GetRegistryPath"),
                   [&](unsigned slot) {
                     // The count 260 equals the length of the path array and must change with it.
                     CallSlot<void>(m, slot, L"x.ini", path, 260u);
                     // The buffer started out empty, so this text can only have been put there by
                     // the call.
                     return std::wstring(path) == L"x.ini";
                   }},
              });
  // CallSlot has no declaration to convert arguments against, so their types are spelled out: the
  // null is cast to void* and the retry values carry a u suffix.
  ExpectSlots("IBatchDownloadExecutor",
              {
                  {8, SLOT_OF(ITaskExecutor, GetTaskID), [&](unsigned slot) { return CallSlot<i32>(e, slot) == -1; }},
                  {21, SLOT_OF(IBatchDownloadExecutor, SetMultiThreadTaskManager),
                   [&](unsigned slot) { return CallSlot<i32>(e, slot, static_cast<void*>(nullptr)) == 0; }},
                  {23, SLOT_OF(IBatchDownloadExecutor, SetBandWidth), [&](unsigned slot) { return CallSlot<i32>(e, slot, 5) == 0; }},
                  {25, SLOT_OF(IBatchDownloadExecutor, SetRetryParam),
                   [&](unsigned slot) {
                     // The call returns nothing, so the log line is the evidence. Two different
                     // values, 3 and 4, also reveal swapped arguments.
                     CallSlot<void>(e, slot, 3u, 4u);
                     return host.LogText().find(L"[Download][CBatchDownloadExecutor::SetRetryParam], \t\t\t\tdwPeriodInSecond = "
                                                L"3, dwMaxTimes = 4") != std::wstring::npos;
                   }},
                  {10, SLOT_OF(ITaskExecutor, Execute), [&](unsigned slot) { return CallSlot<i32>(e, slot) == 0; }},
              });
  // Both references are given back before the singletons go, because the last line expects the
  // library to report that it can be unloaded.
  m->Release(0);
  e->Release(0);
  host.ReleaseSingletons();
  EXPECT_EQ(1, host.VorelDllCanUnloadNow());
}

}  // namespace
