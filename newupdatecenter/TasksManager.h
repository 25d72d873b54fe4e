#pragma once
#include <stddef.h>

#include <memory>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/LogClient.h"
#include "storage/LiveUpdateConfig.h"
#include "vorel/ITasksManager.h"

namespace Vorel {

class CTasksManager;
typedef IEventProducerImpl<ITasksManagerEvent, TComponentImpl<ITasksManager, CTasksManager, kTasksManagerId, 1, 0>>
    TasksManagerBase;

// Runs the tasks of one branch in order, each through the strategy that "TaskStrategyComponentID"
// names for its strategy number, and relays the strategies' events.
class CTasksManager : public TasksManagerBase,
                      public IEventImpl<ITaskStrategyEvent, 1>,
                      public TLogHelp<CTasksManager, kTasksManagerId> {
 public:
  CTasksManager() = default;

  i32 StartTasksManager(const VECTASKSPACKAGESINFO* tasks) override;
  void SetProxy(const ProxyInfo* proxy) override;
  i32 StartUpdateClient() override;
  void GetPackageVersions(wchar_t* buffer, i32 bytes) override;
  i32 IsZRDownload(i32* out) override;
  i32 GetCurrentFileName(wchar_t* buffer, i32 length) override;
  void BuildPackageUrl(PackageCheckReport* report) override;
  void* GetStrategyData() override;
  void ComponentFinalize() override;

  void OnTaskSuccess() override;
  void OnTaskFail(u32 code, u32 uiHandle, u32 installProcess, const wchar_t* text) override;
  void OnTaskStarted() override;
  void OnStrategyLiveUpdateInfo(stFreshUIData* data) override;
  void OnTaskFileName(const wchar_t* text) override;
  void OnTaskAskUser(u32 appId, i32* choice) override;
  void OnTaskDownloadFinished() override;
  void OnTaskSizeNotice(u32 first, u32 second, u32 third) override;

 private:
  typedef TVorelPtr<ITaskStrategy, 1> StrategyPtr;

  i32 StartTaskStrategy();
  bool HasCurrentTask() const { return m_nCurrent < m_nEnd && m_nCurrent < m_vecTasksPackagesInfo.size(); }
  ITaskStrategy* Strategy() const { return m_pStrategy ? m_pStrategy->Get() : nullptr; }
  IEvent* Sink() { return static_cast<IEventImpl<ITaskStrategyEvent, 1>*>(this); }
  void ReleaseStrategy();
  void FireForeground();

  CLiveUpdateConfig m_config;
  VECTASKSPACKAGESINFO m_vecTasksPackagesInfo;
  // Positions rather than iterators: a strategy's events may replace the list under a call.
  size_t m_nCurrent = 0;
  size_t m_nEnd = 0;
  std::unique_ptr<StrategyPtr> m_pStrategy;
  u32 m_nStrategySerial = 0;  // one more for every strategy made or released
  u32 m_nEndSerial = 0;       // one more for every failure relayed and every list taken
  i32 m_bIsShowNotifyMsg = 1;
  i32 m_bIsStartClient = 0;
  u32 m_dwInstallProcessHandle = 0;
  u32 m_dwUIHandle = 0;
  i32 m_bForeGroundReported = 0;
  ProxyInfo m_stProxy = {};
};

}  // namespace Vorel
