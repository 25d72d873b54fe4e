#pragma once
#include <map>
#include <memory>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/ProcessHelp.h"
#include "framework/StringManipulate.h"
#include "vorel/IBatchDownloadExecutor.h"
#include "vorel/IDownloader.h"
#include "vorel/ICommandCacheManager.h"
#include "vorel/IDownloadEngine.h"
#include "vorel/IP2PCenter.h"
#include "vorel/IStrategyManager.h"
#include "vorel/ITaskManager.h"
#include "vorel/IUpdateCenter.h"

namespace Vorel {

// The download service: one batch download executor per file list, run by the engine's active
// task manager, its files on the engine's multi-thread task manager. A finished list is handed to
// the update center before its end is reported. Everything runs on the creating thread.
class CDownloadEngine
    : public IEventProducerImpl<IDownloadAndUpdateEvent, TComponentImpl<IDownloadEngine, CDownloadEngine, 148, 1, 0>>,
      public IEventImpl<ITaskExecutorEvent, 1>,
      public IEventImpl<IUpdateCenterEvent, 1>,
      public IEventImpl<IBatchDownloadExecutorEvent, 1>,
      public FileManipulate<CDownloadEngine>,
      public StringManipulate<CDownloadEngine>,
      public ProcessHelp<CDownloadEngine>,
      public TLogHelp<CDownloadEngine, 148> {
 public:
  enum : u32 {
    kInitialParallelDownloads = 4,
    kNoRateEventLimit = 180,
    kExistingTaskAdvance = 1,
    kAddTaskPriority = 4,
  };

  CDownloadEngine();
  ~CDownloadEngine() override;

  // IDownloadEngine
  i32 Download(const wchar_t* downloadType, const wchar_t* fileName, u32 version, u32 timeOut, u32 priority,
               u32 progressFlag) override;
  i32 Download(const DownloadFileList* files, u32 timeOut, u32 progressFlag) override;
  void SetTaskPriority(i32 taskId, i32 priority) override;
  void AdvanceTask(i32 taskId, i32 places) override;
  void RegisterDownloader(const wchar_t* downloadType, IDownloadConfig* config) override;
  void UnregisterDownloader(const wchar_t* downloadType) override;
  void SetUpdateValue(const wchar_t* name, u32 value) override;
  void RemoveUpdateValue(const wchar_t* name) override;
  void SetDefaultProxy(const ProxyInfo* proxy) override;
  void SetTotalBandWidth(u32 totalKbps) override;
  i32 Stop(i32 taskId) override;
  i32 ResumeCachedUpdates() override;
  i32 SetMaxDownloadTasks(i32 n) override;
  i32 SetMaxUpdateTasks(i32 n) override;
  void SetRetryParam(u32 periodInSeconds, u32 maxTimes) override;
  i32 SetP2PSpeedLimit(u32 downloadKbps, u32 uploadKbps, i32 defer) override;
  void EnableP2PSpeedLimit(i32 enable) override;
  void IsZRDownload(i32* out) override;
  void TerminateP2PEngineProcess(i32 useComCenter) override;
  void ComponentFinalize() override;

  // ITaskExecutorEvent (the active task manager's sink; reached through the executor's events)
  void OnTaskSuccess(i32 taskId) override;
  void OnTaskFail(i32 taskId, u32 errorCode) override;
  void OnProgressChanged(i32 taskId, u32 total, u32 done) override;
  // IBatchDownloadExecutorEvent
  void OnBatchSuccess(i32 taskId) override;
  void OnBatchFail(i32 taskId, u32 errorCode) override;
  void OnProgressChanged(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) override;
  void OnProgressVerify(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) override;
  void OnProgressFixing(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) override;
  void OnProgressUpdating(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) override;
  // IUpdateCenterEvent
  void OnUpdateSuccess(i32 updateTaskId) override;
  void OnUpdateFail(i32 updateTaskId, u32 errorCode) override;

  // The update record of a list; 0 when the list is null or empty or a type cannot be read.
  i32 FillUpdateTaskInfo(const DownloadFileList* files, UpdateTaskInfo* info);
  // Whether an update must run: some file is not where the update wants it, or has commands.
  static bool HasUpdateWork(const UpdateTaskInfo& info);
  // Every "ZIP_FOLDER" of the command list becomes the file name before its last '.'; a
  // replacement that would not fit 1,024 characters is not made.
  static void ReplaceZipFolder(wchar_t* commands, const wchar_t* fileName);

 private:
  struct Task {
    DownloadFileList files;
    IBatchDownloadExecutor* executor = nullptr;  // null while only the update runs
    bool hasP2PFile = false;                     // the no-rate rule watches these only
    u32 noRateEvents = 0;
  };
  typedef std::map<i32, std::unique_ptr<Task>> TaskTable;

  static bool ListContains(const DownloadFileList& stored, const DownloadFileList& wanted);
  static bool IsValidList(const DownloadFileList& files);
  i32 CreateNewDownloadTask(const DownloadFileList* files, u32 timeOut, u32 progressFlag);
  i32 InitBatchDownloadExecutor(IBatchDownloadExecutor* executor, const DownloadFileList* files, u32 timeOut,
                                u32 progressFlag, bool* hasP2PFile);
  IBatchDownloadExecutor* RunningExecutor(i32 taskId);
  void RemoveDownloadTask(i32 taskId);
  // Removes the task's executor and its table entries; the list comes back to the caller.
  std::unique_ptr<Task> TakeTask(i32 taskId);
  void EndTaskWithError(i32 taskId, u32 errorCode);
  void ApplyBandWidthShare();
  i32 CreateUpdateTask(const DownloadFileList* files);
  void WriteScript(const DownloadFileList* files);
  ICommandCacheManager* CommandCache();
  // Cached updates: the state of the resumed groups as a whole (1 running, -1 failed, 0 done).
  i32 CachedBatchState() const;
  void CleanCommandCache();
  void FireCachedUpdateEnd(bool success);
  void OnCachedUpdateEnd(i32 updateTaskId, bool success, u32 errorCode);
  bool Firing() const { return !IsFinalized(); }

  IStrategyManager* m_pStrategyManager = nullptr;
  IActiveTaskManager* m_pActiveTaskManager = nullptr;
  IMultiThreadTaskManager* m_pMultiThreadTaskManager = nullptr;
  IUpdateCenter* m_pUpdateCenter = nullptr;
  IP2PCenter* m_pP2PCenter = nullptr;
  ICommandCacheManager* m_pCommandCache = nullptr;
  u32 m_dwP2PCenterId = kP2PCenterComId;
  ProxyInfo m_proxy;
  u32 m_dwTotalBandWidth = 0;  // 0: no total set
  u32 m_dwBandWidthShare = 0;
  u32 m_dwRetryPeriod = 0;
  u32 m_dwRetryTimes = 0;
  TaskTable m_tasks;
  std::map<i32, i32> m_updates;  // update center's task id -> download task id
  // Groups of the command cache being resumed: their lists, and their states (an update task id
  // while running, 0 ended well or nothing to do, -1 failed).
  std::map<u32, std::unique_ptr<DownloadFileList>> m_cachedLists;
  std::map<u32, i32> m_cachedStates;
  u32 m_dwCachedUpdateError = 0;
};

}  // namespace Vorel
