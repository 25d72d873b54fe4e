#pragma once
#include <memory>
#include <vector>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "framework/TimerHelper.h"
#include "vorel/IBatchDownloadExecutor.h"
#include "vorel/ICacheManager.h"
#include "vorel/IDownloader.h"
#include "vorel/IFileOperator.h"
#include "vorel/IP2PCenter.h"

namespace Vorel {

class CBatchDownloadExecutor;

// The two event interfaces the executor hears share operation names, so each comes through an
// adapter that tells the executor its source.
class BatchTaskEventSink : public IEventImpl<ITaskExecutorEvent, 1> {
 public:
  explicit BatchTaskEventSink(CBatchDownloadExecutor* owner) : owner_(owner) {}
  void OnTaskSuccess(i32 taskId) override;
  void OnTaskFail(i32 taskId, u32 errorCode) override;
  void OnProgressChanged(i32 taskId, u32 total, u32 done) override;

 private:
  CBatchDownloadExecutor* owner_;
};

class BatchP2PEventSink : public IEventImpl<IP2PCenterEvent, 1> {
 public:
  explicit BatchP2PEventSink(CBatchDownloadExecutor* owner) : owner_(owner) {}
  void OnTaskSuccess(i32 taskId) override;
  void OnTaskFail(i32 taskId, u32 errorCode) override;
  void OnProgressChanged(i32 taskId, i32 fileSize, u32 done, u32 rate1, u32 rate2) override;
  void OnProgressVerify(i32 taskId, i32 fileSize, u32 done, u32 rate1, u32 rate2) override;
  void OnProgressFixing(i32 taskId, i32 fileSize, u32 done, u32 rate1, u32 rate2) override;
  void OnProgressUpdating(i32 taskId, i32 fileSize, u32 done, u32 rate1, u32 rate2) override;

 private:
  CBatchDownloadExecutor* owner_;
};

// The files of one download task as one unit: each through its own downloader on the
// multi-thread task manager or through the peer-to-peer center into its ".TEM" file, then all
// moved over their local files, with one success or one failure for the batch. Host's thread
// only; the moves of a batch that ends through the task manager's events are made on a pool
// thread, and their result comes back to the host's thread through a window of the executor.
class CBatchDownloadExecutor
    : public IEventProducerImpl<IBatchDownloadExecutorEvent,
                                TComponentImpl<IBatchDownloadExecutor, CBatchDownloadExecutor, 139, 1, 0>>,
      public TTimerHelper<CBatchDownloadExecutor, 0>,
      public FileManipulate<CBatchDownloadExecutor>,
      public StringManipulate<CBatchDownloadExecutor>,
      public TLogHelp<CBatchDownloadExecutor, 139> {
 public:
  enum : u32 { kRetryTickMs = 2000, kRetryTickSeconds = 2, kP2PDefaultTimeOut = 100000, kMoveAttempts = 2, kMoveRetryMs = 10 };
  enum : u32 { kSlotStarted = 0, kSlotFinished = 1, kSlotWaiting = 2, kSlotFailed = 3 };
  enum : i32 { kPathChars = 260, kMinPriority = 2, kMaxPriority = 8, kMaxAdvance = 3 };
  // A batch this short moves its files at once: the window would cost more than the moves.
  enum : i32 { kInlineMoves = 2 };
  enum : UINT { kMovesDoneMessage = WM_APP + 139 };

  struct BatchDownloadItem {
    DownloaderParam Param;
    wchar_t TempFilePath[kPathChars];
    u32 DownloaderId;
    u32 Priority;
  };
  struct DownloadSlot {
    i32 TaskId;
    u32 DownloaderId;
    u32 Total;
    u32 Done;
    u32 State;
    u32 SecondsWaited;
    u32 RetryCount;
    wchar_t LocalPath[kPathChars];
    wchar_t TempPath[kPathChars];
  };

  CBatchDownloadExecutor();
  ~CBatchDownloadExecutor() override;

  // ITaskExecutor
  i32 GetTaskID() override;
  void SetTaskID(i32 id) override;
  i32 Execute() override;
  i32 Cancel() override;
  i32 Stop() override;
  i32 Suspend() override;
  i32 Resume() override;
  i32 IsFinished() override;
  float GetProgressRate() override;
  i32 Finalize() override;
  // IBatchDownloadExecutor
  i32 AddDownloadItem(IDownloadConfig* config, u32 downloaderId, u32 priority, u32 version, u32 timeOut,
                      u32 progressFlag) override;
  void SetPriority(i32 priority) override;
  void AdvanceTask(i32 places) override;
  i32 SetMultiThreadTaskManager(ITaskManager* manager) override;
  void SetP2PCenter(IP2PCenter* center) override;
  i32 SetBandWidth(i32 kbps) override;
  void SetProxy(const ProxyInfo* proxy) override;
  void SetRetryParam(u32 dwPeriodInSecond, u32 dwMaxTimes) override;
  void ComponentFinalize() override;

  // From the adapters: p2p tells the center's events from the task manager's.
  void OnFileSuccess(i32 taskId, bool p2p);
  void OnFileFail(i32 taskId, u32 errorCode, bool p2p);
  void OnFileProgress(u32 kind, i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate, bool p2p);
  enum : u32 { kProgressChanged = 0, kProgressVerify = 1, kProgressFixing = 2, kProgressUpdating = 3 };

  // The peer-to-peer request of an item; false when its URL would not fit.
  static bool BuildP2PRequest(const BatchDownloadItem& item, P2PDownloadRequest* request);

 private:
  i32 StartItem(size_t index);
  void OnRetryTimer(u32 param);
  bool UpdateLocalFiles();
  void OutputExecutorTrace();
  DownloadSlot* FindSlot(i32 taskId, bool p2p);
  void EndStartedTask(size_t index);
  void ReleaseDownloader(size_t index);
  struct MoveJob;
  void FinishIfDone(bool offThread);
  bool MoveFiles(const DownloadSlot* slots, i32 count, IFileOperator* files);
  bool MoveOne(const DownloadSlot& slot);
  bool StartMoves();
  bool EndMoves();
  void OnMovesDone();
  void ReportEnd(bool moved);
  static void CALLBACK MoveOnPool(PTP_CALLBACK_INSTANCE instance, void* context);
  static LRESULT CALLBACK MoveWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void Sums(u32* total, u32* done) const;
  static bool MakeAbsolute(const wchar_t* path, wchar_t* out, i32 capacity);

  i32 taskId_ = -1;
  std::vector<std::unique_ptr<BatchDownloadItem>> items_;
  i32 started_ = 0;
  DownloadSlot slots_[kBatchMaxItems] = {};
  // The downloader each slot runs; the task manager only refers to it.
  IDownloader* downloaders_[kBatchMaxItems] = {};
  ITaskManager* manager_ = nullptr;
  IP2PCenter* center_ = nullptr;
  ProxyInfo proxy_ = {};
  u32 bandWidth_ = 0;
  ICacheManager* cache_ = nullptr;
  u32 retryPeriod_ = 0;
  u32 retryLimit_ = 0;
  // Set at the batch's end event, so that late or foreign events never end it twice.
  bool ended_ = false;
  // The moves running on a pool thread, and the procedure their window had before.
  MoveJob* moves_ = nullptr;
  WNDPROC movesProc_ = nullptr;
  BatchTaskEventSink taskSink_{this};
  BatchP2PEventSink p2pSink_{this};
};

}  // namespace Vorel
