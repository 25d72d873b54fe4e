#pragma once
#include <windows.h>

#include <memory>
#include <vector>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/LogClient.h"
#include "storage/LiveUpdateConfig.h"
#include "vorel/ILiveUpdate.h"
#include "vorel/INotifyManager.h"

namespace Vorel {

class CLiveUpdate;
typedef IEventProducerImpl<ILiveUpdateEvent, TComponentImpl<ILiveUpdate, CLiveUpdate, kLiveUpdateId, 1, 0>>
    LiveUpdateBase;

// Runs the branches of an install set one after another through the tasks manager, passes its
// events on with the branch's details, and decides what a task failure means for the update.
class CLiveUpdate : public LiveUpdateBase,
                    public IEventImpl<ITasksManagerEvent, 1>,
                    public TLogHelp<CLiveUpdate, kLiveUpdateId> {
 public:
  enum : u32 {
    kStateConstructed = 0,
    kStateInitialize = 1,
    kStateInitialized = 2,
    kStateStartTasks = 4,
    kStateTasksAccepted = 5,
    kStateTasksRefused = 6,
    kStateTasksFail = 14,
    kStateNotify = 15,
    kStateFinalize = 17,
  };
  enum : i32 { kNotifyTypeMax = 68, kNotifyTypeDefault = 4, kTextChars = 260, kTerminateWaitMs = 2000 };

  CLiveUpdate();

  i32 Initialize(const stBranchesTasksInfo* branches) override;
  i32 Run() override;
  i32 StartUpdateWork(const VECTASKSPACKAGESINFO* tasks) override;
  void Finalize() override;
  u32 QueryFlag() override { return m_dwQueryFlag; }
  void RollBack(u64 current, u64 target, const wchar_t* text, u64 lowest) override;
  void SetProxy(const ProxyInfo* proxy) override;
  i32 StartUpdateClient() override;
  void GetPackageVersions(wchar_t* buffer, i32 bytes) override;
  i32 FinishLiveUpdate() override;
  i32 IsZRDownload(i32* out) override;
  i32 GetCurrentFileName(wchar_t* buffer, i32 length) override;
  void BuildPackageUrl(PackageCheckReport* report) override;
  void* GetStrategyData() override;
  void ComponentFinalize() override;

  void OnTasksAllSuccess(i32 showNotice) override;
  void OnTasksFail(u32 code, i32 showNotice, u32 uiHandle, u32 installProcess, const wchar_t* text) override;
  void OnTasksStarted() override;
  void OnForeGroundTaskSuccess() override {}
  void OnTasksFileName(const wchar_t* text) override;
  void OnTasksManagerLiveUpdateInfo(stFreshUIData* data) override;
  void OnTasksAskUser(u32 appId, i32* choice) override;
  void OnTasksDownloadFinished() override;
  void OnTasksSizeNotice(u32 first, u32 second, u32 third) override;

  // "updateconfig.cfg" <code>\type, 4 when outside 0..68.
  static u32 NotifyType(u32 code);

 private:
  typedef TVorelPtr<ITasksManager, 1> ManagerPtr;
  typedef TVorelPtr<INotifyManager, 1> NotifyPtr;

  ITasksManager* Manager() const { return m_pTasksManager ? m_pTasksManager->Get() : nullptr; }
  IEvent* Sink() { return static_cast<IEventImpl<ITasksManagerEvent, 1>*>(this); }
  bool Ended() const { return IsFinalized() || m_bFinalized; }
  i32 BranchCount() const { return m_stBranches.nCount; }
  void SetState(u32 state);
  void UpdateNextBranch();
  void AllTasksSucceeded();
  void CompleteRecord(stFreshUIData* data);
  void NotifyUser(i32 show, u32 uiHandle, u32 code, const wchar_t* section, u32 type);
  void KeepInstallProcess(u32 value);
  void EndInstallProcess();
  void DoFinalize();
  void DumpLiveUpdateStateInfo();
  // One roll back step: the install folder from "rollback\<version>" in it.
  bool RestoreFolder(const wchar_t* version);
  static void CopyWhenItFits(wchar_t* dst, size_t capacity, const wchar_t* src);

  std::unique_ptr<ManagerPtr> m_pTasksManager;
  std::unique_ptr<NotifyPtr> m_pNotifyManager;
  CLiveUpdateConfig m_config;
  i32 m_bFinalized = 0;
  i32 m_bStartupCheckUpdate = 0;
  i32 m_bClientOnline = 0;
  u32 m_dwQueryFlag = 0;
  // Our own duplicate of the installer of the latest failure: the install type owns the value
  // it handed out and may have closed it since.
  HANDLE m_hInstallProcess = nullptr;
  wchar_t m_szVersionHistoryPath[MAX_PATH] = {};
  wchar_t m_szNoticeText[kTextChars] = {};
  stBranchesTasksInfo m_stBranches;
  i32 m_nCurrentBranch = -1;
  u32 m_dwState = 0;
  std::vector<u32> m_vecStates;
  u32 m_nEndSerial = 0;  // one more for every failure, branch start and success
};

}  // namespace Vorel
