#pragma once
#include <windows.h>

#include <memory>

#include "download/DownloaderWindow.h"
#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "vorel/IDownloader.h"
#include "vorel/INetSpeedDetector.h"

namespace Vorel {

// Downloads one file from a group of servers: orders the list (shuffled, or ranked by a speed
// probe), runs one HTTP downloader per address until one succeeds, and starts over on the
// targets of a redirect. To its owner it is one task with one end event.
class CIPGroupDownloader
    : public IEventProducerImpl<ITaskExecutorEvent,
                                TComponentImpl<IIPGroupDownloader, CIPGroupDownloader, 137, 1, 0>>,
      public StringManipulate<CIPGroupDownloader>,
      public TLogHelp<CIPGroupDownloader, 137>,
      public IEventImpl<IHttpDownloaderEvent, 1>,
      public IEventImpl<INetSpeedDetectorEvent, 1> {
 public:
  enum : u32 {
    kTimerId = 153,
    kTimerPeriodMs = 1000,
    kDefaultTimeOutSeconds = 7200,
    kMutexWaitMs = 500,
    kHostTextChars = 64,
    kInnerTaskId = 1,
    // Redirects followed by one task; one more ends it as an answer that is no file.
    kMaxRedirectsFollowed = 10,
  };

  CIPGroupDownloader();
  ~CIPGroupDownloader() override;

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
  // IDownloader
  i32 Init(const DownloaderParam* param) override;
  i32 SetBandWidth(u32 kbps) override;
  u32 GetBandWidth() override;
  void ComponentFinalize() override;

  // IHttpDownloaderEvent, from the inner downloader
  void OnTaskSuccess(u32 taskId) override;
  void OnTaskFail(u32 taskId, u32 errorCode) override;
  void OnProgressChanged(u32 taskId, u32 totalSize, u32 finishedSize) override;
  void OnRedirect(u32 taskId, const RedirectList* urls) override;
  // INetSpeedDetectorEvent
  void OnDetectReply(const wchar_t* ip, u16 port, u32 delay) override;
  void OnDetectTimeout() override;

 private:

  i32 Run();
  i32 CreateIPGroupWindow();
  void DestroyIPGroupWindow();
  void RandomMix();
  i32 StartSpeedDetect();
  void KillResponseTimer();
  void OnResponseTimer();
  void OnDownloadTimeOut();
  void SortIPBySpeed();
  i32 StartDownload();
  // Tries the entries from the current index on until one starts or ends; -1 when none was left.
  i32 TryAddresses(const wchar_t* logLine);
  void ReleaseInner();
  void ReleaseDetector();
  void EndWith(i32 result);
  void OnSetBandWith(i32 kbps);
  static LRESULT CALLBACK IPGroupWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  i32 m_nTaskID = -1;
  std::unique_ptr<DownloaderParam> m_param;
  IHttpDownloader* m_pInner = nullptr;
  INetSpeedDetector* m_pDetector = nullptr;
  i32 m_nIndex = 0;
  u32 m_dwWaitTicks = 0;
  u32 m_dwElapsedTicks = 0;
  u32 m_dwStartTick = 0;
  i32 m_bStarted = 0;
  i32 m_bTimerSet = 0;
  u32 m_dwTotal = 0;
  u32 m_dwDone = 0;
  u32 m_dwErrorCode = 0;
  TimedLock m_hMutex;
  HWND m_hWindow = nullptr;
  WNDPROC m_pPreviousProc = nullptr;
  // One end event per run: after it, late timer ticks and inner events report nothing.
  bool m_bEnded = false;
  u32 m_dwRedirects = 0;
  // Between Init and Execute (queued for a worker), under the mutex: a new limit is kept for the run.
  bool m_bQueued = false;
};

}  // namespace Vorel
