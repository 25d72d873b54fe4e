#pragma once
#include <windows.h>

#include "download/DownloaderWindow.h"
#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "vorel/ICacheManager.h"
#include "vorel/IDownloader.h"
#include "vorel/IHttpProtocolHandler.h"

namespace Vorel {

// Downloads one file from addresses[0] of its record with a fresh protocol handler per run and
// reports the handler's outcome as task events under its own task id.
class CHttpDownloader
    : public IEventProducerImpl<IHttpDownloaderEvent, TComponentImpl<IHttpDownloader, CHttpDownloader, 135, 1, 0>>,
      public StringManipulate<CHttpDownloader>,
      public TLogHelp<CHttpDownloader, 135>,
      public IEventImpl<IHttpProtocolHandlerEvent, 1> {
 public:
  enum : u32 {
    kDefaultBandWidthKBps = 500,
    kDefaultTimeOutSeconds = 100000,
    kMutexWaitMs = 500,
    kUrlChars = 260,
    kMaxUrlChars = 258,
    kNameChars = 260,
    kHostTextChars = 64,
  };

  CHttpDownloader();
  ~CHttpDownloader() override;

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

  // IHttpProtocolHandlerEvent
  void OnDownloadSuccess() override;
  void OnDownloadFail(u32 errorCode) override;
  void OnProgressChanged(u32 totalSize, u32 finishedSize) override;
  void OnRedirect(const RedirectList* urls) override;

 private:
  // Held for at most kMutexWaitMs; owns() is false when the wait failed.

  i32 Run();
  i32 BuildURL(const DownloaderParam& param);
  i32 CreateHttpDownlaodWindow();
  void DestroyHttpDownloadWindow();
  void ReleaseHandler();
  void OnSetBandWith(i32 kbps);
  void HandleSuccess();
  i32 HandleFailure(u32 code);
  static LRESULT CALLBACK HttpDownloadWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  IHttpProtocolHandler* m_pHandler = nullptr;
  // Held from the first run to the release: while one is held, the process keeps its loaded copy
  // of the download records between downloads (see Run).
  ICacheManager* m_pRecordsHold = nullptr;
  i32 m_bBusy = 0;
  u32 m_dwVersion = kDownloaderNoVersion;
  u32 m_dwTaskID = 0xFFFFFFFF;
  u32 m_dwBandWidth = kDefaultBandWidthKBps;
  u32 m_dwNotifyProgress = 0;
  ProxyInfo m_proxy;
  u32 m_dwTimeOut = kDefaultTimeOutSeconds;
  u32 m_dwNoDataArriveTimeOut = 0;
  wchar_t m_szURL[kUrlChars];
  wchar_t m_szSaveFileName[kNameChars];
  wchar_t m_szHostName[kNameChars];
  i32 m_bInited = 0;
  u32 m_dwTotalSize = 0;
  u32 m_dwFinishedSize = 0;
  HWND m_hWindow = nullptr;
  WNDPROC m_pPreviousProc = nullptr;
  TimedLock m_hMutex;
  u32 m_dwLastError = 0;
  // A 416 or a disagreeing resume starts over once; a second one is reported.
  bool m_bRestarted = false;
};

}  // namespace Vorel
