#include "download/HttpDownloader.h"

#include <string.h>
#include <wchar.h>

#include <map>
#include <string>

#include "framework/HiddenWindowPool.h"

namespace Vorel {

CHttpDownloader::CHttpDownloader() {
  memset(&m_proxy, 0, sizeof m_proxy);
  m_szURL[0] = m_szSaveFileName[0] = m_szHostName[0] = L'\0';
  LogInfo(L"[Download][CHttpDownloader::CHttpDownloader]this %p, thread 0x%x", this,
          static_cast<u32>(GetCurrentThreadId()));
}

// The mutex lives as long as the object: other threads may still ask for the rate or set the
// limit after Finalize, and must never wait on a closed (or reused) handle.
CHttpDownloader::~CHttpDownloader() {
  LogInfo(L"[Download][~CHttpDownloader], this %p, thread 0x%x", this, static_cast<u32>(GetCurrentThreadId()));
}

i32 CHttpDownloader::GetTaskID() { return static_cast<i32>(m_dwTaskID); }

void CHttpDownloader::SetTaskID(i32 id) { m_dwTaskID = static_cast<u32>(id); }

i32 CHttpDownloader::Init(const DownloaderParam* param) {
  VOREL_CALL_GUARD();
  if (param == nullptr) {
    SetLastError(m_dwLastError);
    return 0;
  }
  if (m_bBusy) {
    m_dwLastError = kDownloaderErrBusy;
    SetLastError(m_dwLastError);
    return 0;
  }
  m_dwVersion = param->version;
  {
    TimedMutexGuard guard(m_hMutex, kMutexWaitMs);
    if (guard.owns()) m_dwBandWidth = param->bandWidth;
  }
  memcpy(&m_proxy, &param->proxy, sizeof m_proxy);
  m_dwTimeOut = param->timeOut != 0 ? param->timeOut : static_cast<u32>(kDefaultTimeOutSeconds);
  m_dwNoDataArriveTimeOut = param->noDataArriveTimeOut;
  m_dwNotifyProgress = param->notifyProgress;
  SafeStrNCopy(m_szHostName, kNameChars, param->addresses[0].host, kHostTextChars);
  m_bInited = BuildURL(*param);
  SafeStrCopy(m_szSaveFileName, kNameChars, param->saveFileName);
  if (!m_bInited) SetLastError(m_dwLastError);
  return m_bInited;
}

i32 CHttpDownloader::BuildURL(const DownloaderParam& param) {
  const IPPortPacket& first = param.addresses[0];
  wchar_t host[kHostTextChars + 1];
  if (first.ip != 0) {
    const u8* b = reinterpret_cast<const u8*>(&first.ip);  // network byte order: first byte first
    swprintf(host, kHostTextChars + 1, L"%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  } else {
    SafeStrNCopy(host, kHostTextChars + 1, first.host, kHostTextChars);
  }
  wchar_t port[16] = L"";
  if (first.port != 0) swprintf(port, 16, L":%u", first.port);
  // Built whole to see its length: anything past kMaxUrlChars is refused, not cut.
  std::wstring text = std::wstring(L"http://") + host + port + L"/";
  size_t pathLength = wcsnlen(param.serverPath, kServerPathChars);
  i32 result = 0;
  if (text.size() + pathLength <= kMaxUrlChars) {
    text.append(param.serverPath, pathLength);
    SafeStrCopy(m_szURL, kUrlChars, text.c_str());
    result = 1;
  } else {
    m_szURL[0] = L'\0';
    m_dwLastError = kDownloaderErrUrlTooLong;
    LogError(L"[Download][CHttpDownloader::BuildURL]Error : URL longer than %u characters, path %s", kMaxUrlChars,
             param.serverPath);
  }
  return result;
}

i32 CHttpDownloader::Execute() {
  VOREL_CALL_GUARD();
  m_bRestarted = false;
  return Run();
}

i32 CHttpDownloader::Run() {
  ReleaseHandler();
  i32 result = kExecuteFailed;
  if (!m_bInited) {
    m_dwLastError = kDownloaderErrNotInited;
  } else if (!CreateComponent(&m_pHandler)) {
    m_pHandler = nullptr;
    m_dwLastError = kDownloaderErrNoComponent;
  } else {
    // Each handler's cache manager goes with its run, and the process's copy of the records, with
    // a whole save, goes with the last one: a host whose workers were all between files at once
    // paid a save and a new read of every record, more the more files were recorded.
    if (m_pRecordsHold == nullptr && !CreateComponent(&m_pRecordsHold)) m_pRecordsHold = nullptr;
    LogInfo(L"[Download][CHttpDownloader::Execute]url = %s,\n szSaveFilename =%s", m_szURL, m_szSaveFileName);
    {
      TimedMutexGuard guard(m_hMutex, kMutexWaitMs);
      if (guard.owns() && m_hWindow == nullptr) CreateHttpDownlaodWindow();
    }
    // A limit of 0 is the handler's own default rate; a missing window only means that later
    // changes of the limit cannot reach this run.
    if (m_dwBandWidth > 0) m_pHandler->SetBandWidth(static_cast<i32>(m_dwBandWidth));
    m_pHandler->SetTimeOut(m_dwTimeOut, m_dwNoDataArriveTimeOut);
    m_pHandler->EnableProgressEvent(m_dwNotifyProgress);
    if (m_szHostName[0] != L'\0') m_pHandler->SetHostName(m_szHostName);
    bool ready = true;
    if (m_proxy.ProxyIP[0] != L'\0' && !m_pHandler->SetProxy(&m_proxy)) {
      ready = false;
      m_dwLastError = kDownloaderErrProxy;
    }
    if (ready) {
      LogInfo(L"[Download][CHttpDownloader::Execute]GLOBAL TASKID 【 %d 】URL : %s, time: %d ms, ThreadID = 【 %d 】",
              m_dwTaskID, m_szURL, GetTickCount(), static_cast<u32>(GetCurrentThreadId()));
      result = m_pHandler->Download(m_szURL, m_szSaveFileName, m_dwVersion);
      if (result == kExecuteFailed) m_dwLastError = GetLastError();
    }
  }
  if (result == kExecuteStarted) {
    // Busy while a run is on: Cancel acts and Init waits until its end.
    m_bBusy = 1;
    m_pHandler->AddEventSink(static_cast<IHttpProtocolHandlerEvent*>(this), 0);
  } else if (result == kExecuteDone) {
    HandleSuccess();
  } else {
    result = HandleFailure(m_dwLastError);
    if (result == kExecuteFailed) SetLastError(m_dwLastError);
  }
  return result;
}

void CHttpDownloader::HandleSuccess() {
  LogInfo(L"[Download][CHttpDownloader::OnTaskSuccess]GLOAL TASKID = 【 %d 】", m_dwTaskID);
  m_bBusy = 0;
  Fire(&IHttpDownloaderEvent::OnTaskSuccess, m_dwTaskID);
  LogInfo(L"[Download][CHttpDownloader::OnDownloadSuccess]GLOAL TASKID = 【 %d 】out", m_dwTaskID);
}

i32 CHttpDownloader::HandleFailure(u32 code) {
  LogInfo(L"[Download][CHttpDownloader::OnDownloadFail]GLOAL TASKID = 【 %d 】, ErrorCode = 【 %d 】", m_dwTaskID, code);
  m_bBusy = 0;
  // The handler has deleted the file, so the new run asks for all of it. Once only: a server
  // that answers 416 to the whole file as well would otherwise be asked for ever.
  if (code == kHttpErrResumeMismatch && !m_bRestarted && !IsFinalized()) {
    m_bRestarted = true;
    return Run();
  }
  m_dwLastError = code;
  Fire(&IHttpDownloaderEvent::OnTaskFail, m_dwTaskID, code);
  return kExecuteFailed;
}

i32 CHttpDownloader::Cancel() {
  VOREL_CALL_GUARD();
  if (m_pHandler == nullptr || !m_bBusy) return 0;
  i32 result = m_pHandler->CancelDownload();
  m_bBusy = result ? 0 : 1;
  LogInfo(L"[Download][CHttpDownloader::Cancel]");
  return result;
}

i32 CHttpDownloader::Stop() { return Cancel(); }

i32 CHttpDownloader::Suspend() { return 0; }

i32 CHttpDownloader::Resume() { return Execute(); }

// The next four may come from any thread: they only read under the mutex, or post.
i32 CHttpDownloader::IsFinished() {
  TimedMutexGuard guard(m_hMutex, kMutexWaitMs);
  return guard.owns() && m_dwTotalSize != 0 && m_dwFinishedSize == m_dwTotalSize ? 1 : 0;
}

float CHttpDownloader::GetProgressRate() {
  TimedMutexGuard guard(m_hMutex, kMutexWaitMs);
  if (!guard.owns() || m_dwTotalSize == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(m_dwFinishedSize) / static_cast<double>(m_dwTotalSize));
}

i32 CHttpDownloader::SetBandWidth(u32 kbps) {
  i32 result = 0;
  {
    TimedMutexGuard guard(m_hMutex, kMutexWaitMs);
    if (guard.owns() && m_hWindow != nullptr &&
        PostMessageW(m_hWindow, kDownloaderSetBandWidthMessage, static_cast<WPARAM>(kbps), 0)) {
      result = 1;
    }
  }
  LogInfo(L"[Download][CHttpDownloader::SetBandWidth]Result(%d):( %d )", result, kbps);
  return result;
}

u32 CHttpDownloader::GetBandWidth() {
  TimedMutexGuard guard(m_hMutex, kMutexWaitMs);
  return guard.owns() ? m_dwBandWidth : 0;
}

void CHttpDownloader::OnSetBandWith(i32 kbps) {
  LogInfo(L"[Download][CIPGroupDownloader::OnSetBandWith](int %d)", kbps);
  i32 result = 0;
  if (kbps > 0) {
    {
      TimedMutexGuard guard(m_hMutex, kMutexWaitMs);
      if (guard.owns()) m_dwBandWidth = static_cast<u32>(kbps);
    }
    if (m_pHandler != nullptr) result = m_pHandler->SetBandWidth(kbps);
  }
  LogInfo(L"[Download][CIPGroupDownloader::OnSetBandWith](%d)", result);
}

i32 CHttpDownloader::Finalize() {
  VOREL_CALL_GUARD();
  DestroyHttpDownloadWindow();
  ReleaseHandler();
  return 1;
}

void CHttpDownloader::ReleaseHandler() {
  if (m_pHandler == nullptr) return;
  m_pHandler->RemoveEventSink(static_cast<IHttpProtocolHandlerEvent*>(this));
  ReleaseComponent(&m_pHandler);
  m_pHandler = nullptr;
}

void CHttpDownloader::ComponentFinalize() {
  LogInfo(L"[Download][CHttpDownloader::ComponentFinalize], thread id : 【 0x%x】", static_cast<u32>(GetCurrentThreadId()));
  // Released without Finalize: the window must not keep calling into a freed object.
  DestroyHttpDownloadWindow();
  ReleaseHandler();
  if (m_pRecordsHold != nullptr) ReleaseComponent(&m_pRecordsHold);
}

void CHttpDownloader::OnDownloadSuccess() {
  VOREL_CALL_GUARD();
  HandleSuccess();
}

void CHttpDownloader::OnDownloadFail(u32 errorCode) {
  VOREL_CALL_GUARD();
  HandleFailure(errorCode);
}

void CHttpDownloader::OnProgressChanged(u32 totalSize, u32 finishedSize) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CIPGroupDownloader::OnProgressChanged]GLOAL TASKID = 【 %d 】,已下载:[%u/%u]", m_dwTaskID, totalSize,
          finishedSize);
  {
    TimedMutexGuard guard(m_hMutex, kMutexWaitMs);
    if (guard.owns()) {
      m_dwTotalSize = totalSize;
      m_dwFinishedSize = finishedSize;
    }
  }
  Fire(&IHttpDownloaderEvent::OnProgressChanged, m_dwTaskID, totalSize, finishedSize);
}

void CHttpDownloader::OnRedirect(const RedirectList* urls) {
  VOREL_CALL_GUARD();
  // Only sinks that said they implement the redirect slot hear it.
  std::map<IHttpDownloaderEvent*, u32> snapshot(EventSinks());
  for (const auto& entry : snapshot) {
    if (entry.second != kHttpDownloaderEventCookie) continue;
    auto now = EventSinks().find(entry.first);
    if (now != EventSinks().end() && now->second == kHttpDownloaderEventCookie) entry.first->OnRedirect(m_dwTaskID, urls);
  }
}

i32 CHttpDownloader::CreateHttpDownlaodWindow() {
  m_hWindow = HiddenWindowPool::Take(L"HTTPDOWNLOADWINDOWS", &HttpDownloadWindowProc, this, &m_pPreviousProc);
  i32 result = m_hWindow != nullptr ? 1 : 0;
  LogInfo(L"[Download][CHttpDownloader::CreateHttpDownlaodWindow]Result(%d)", result);
  return result;
}

void CHttpDownloader::DestroyHttpDownloadWindow() {
  // Taken down even when the wait fails: a window left behind would call a released object.
  TimedMutexGuard guard(m_hMutex, kMutexWaitMs);
  HiddenWindowPool::GiveBack(&m_hWindow, m_pPreviousProc);
}

LRESULT CALLBACK CHttpDownloader::HttpDownloadWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kDownloaderSetBandWidthMessage) {
    CHttpDownloader* self = static_cast<CHttpDownloader*>(HiddenWindowPool::Owner(window));
    if (self != nullptr) self->OnSetBandWith(static_cast<i32>(wParam));
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

VOREL_REGISTER_COMPONENT(CHttpDownloader);

}  // namespace Vorel
