#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/CSWrapper.h"
#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "framework/TimerHelper.h"
#include "vorel/IHostLookUp.h"
#include "vorel/IURLDownloader.h"

namespace Vorel {

// Downloads one file from a list of hosts given by name or address. The shuffled list is walked:
// an address is tried on its own, a cached name adds its cached addresses, any other name is
// looked up; what was gathered goes to one address-group downloader, and when that fails the
// walk goes on with the hosts left. One overall time-out bounds the walk.
class CURLDownloader
    : public IEventProducerImpl<ITaskExecutorEvent, TComponentImpl<IURLDownloader, CURLDownloader, 952, 1, 0>>,
      public StringManipulate<CURLDownloader>,
      public TLogHelp<CURLDownloader, 952>,
      public IEventImpl<ITaskExecutorEvent, 1>,
      public IEventImpl<IHostLookUpEvent, 1>,
      public TTimerHelper<CURLDownloader, 0> {
 public:
  enum : u32 {
    kHostTextChars = 64,
    kDefaultTimeOutMs = 7200000,
    kMsPerSecond = 1000,
  };

  CURLDownloader();
  ~CURLDownloader() override;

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

  // ITaskExecutorEvent, from the inner address-group downloader
  void OnTaskSuccess(i32 taskId) override;
  void OnTaskFail(i32 taskId, u32 errorCode) override;
  void OnProgressChanged(i32 taskId, u32 total, u32 done) override;
  // IHostLookUpEvent
  void OnHostLookupSuccess(const u32* addresses, i32 count) override;
  void OnHostLookupFail(i32 error) override;

 private:
  void RandomMix();
  i32 TryNextHosts();
  i32 ParseDNS(i32 index);
  void AppendIPs(const IPPortPacket* entries, u32 count);
  i32 StartDownload();
  IIPGroupDownloader* CreateIPGroupDownloader();
  void EndInner();
  void SetURLTimeOut(u32 ms);
  void OnURLTimeOut(u32 param);
  void ReleaseLookUp();
  void Cleanup();
  // The walk's outcome after an answer or an inner failure: -1 fails, 0 succeeds, 1 waits on.
  void Continue(i32 result);
  // A walk that may not go on (its time-out passed, or the owner stopped it) ends with the first
  // failure: nothing more is looked up or started.
  void CloseWalk();
  void NotifySuccess();
  void NotifyFail();
  // The addresses of these names all failed in the group: later walks look them up again.
  void ForgetFailedNames();

  i32 m_nTaskID = -1;
  i32 m_bInited = 0;
  std::unique_ptr<DownloaderParam> m_param;  // addressCount/addresses: the gathered list
  std::unique_ptr<IPPortPacketList> m_hosts;
  i32 m_nHostIndex = 0;
  i32 m_bInnerRunning = 0;
  i32 m_bLookupPending = 0;
  i32 m_bTimeOutArmed = 0;
  u32 m_dwErrorCode = 0;
  IHostLookUp* m_pLookUp = nullptr;
  IIPGroupDownloader* m_pInner = nullptr;
  // Serialises the owner thread's calls (bandwidth, progress) with the worker's replacing or
  // ending of the inner downloader.
  CCSWrapper m_lock;
  bool m_bEnded = false;
  bool m_bWalking = false;  // Execute returned 1: an end event is owed
  bool m_bWalkClosed = false;
  bool m_bTimedOut = false;
  std::vector<std::wstring> m_gatheredNames;  // names whose addresses are in the gathered list
  std::vector<std::wstring> m_runningNames;   // ... in the running group's list
};

// Strict dotted IPv4 text ("a.b.c.d", each 0-255) in network byte order; false otherwise.
bool ParseDottedIPv4(const wchar_t* text, u32* address);

}  // namespace Vorel
