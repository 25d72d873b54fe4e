/*
 * Downloads one server path by trying a list of server addresses in turn until one delivers it. A
 * run either shuffles the list or probes the addresses for speed first, then hands a one-address
 * copy of the parameters to an inner downloader whose events come back here. A failure moves the
 * shared index to the next entry, while a redirect rebuilds the list and starts the run again. A
 * hidden window carries the timer ticks and the bandwidth changes posted by other threads; the
 * mutex covers the parameter copy, the window handle and the progress numbers they share. Init has
 * to come before Execute, and EndWith reports the outcome of a run once.
 */
#include "download/IPGroupDownloader.h"

#include "download/ServerShuffle.h"
#include "framework/HiddenWindowPool.h"

#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

namespace Vorel {
namespace {

enum : u32 { kDetectPortMask = 0xFFFF, kProbeTextChars = 16 };

// What the speed probe is sent to and reports back: the address when the entry has one, else its
// host text (the probe reads it as an address).
std::wstring ProbeText(const IPPortPacket& entry) {
  wchar_t text[kProbeTextChars];
  if (entry.ip != 0) {
    const u8* b = reinterpret_cast<const u8*>(&entry.ip);
    swprintf(text, kProbeTextChars, L"%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
  }
  return std::wstring(entry.host, wcsnlen(entry.host, CIPGroupDownloader::kHostTextChars));
}

std::wstring TrimBlanks(const wchar_t* text, size_t max) {
  std::wstring s(text, wcsnlen(text, max));
  size_t a = s.find_first_not_of(L' ');
  if (a == std::wstring::npos) return std::wstring();
  size_t b = s.find_last_not_of(L' ');
  return s.substr(a, b - a + 1);
}

// Tells a port from other text after a colon. An empty text, as in "host:", is refused, and so is
// anything longer than the five digits a port can have.
bool IsDigits(const std::wstring& text) {
  if (text.empty() || text.size() > 5) return false;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
  }
  return true;
}

}  // namespace

CIPGroupDownloader::CIPGroupDownloader() : m_param(new DownloaderParam()) {
  // With the count and both paths zeroed, Execute without a prior Init ends in Run's parameter
  // check.
  memset(m_param.get(), 0, sizeof *m_param);
  LogInfo(L"[Download][CIPGroupDownloader::CIPGroupDownloader]this %p, thread 0x%x", this,
          static_cast<u32>(GetCurrentThreadId()));
}

// The mutex outlives Finalize: the owner's thread may still ask for the rate or set the limit.
CIPGroupDownloader::~CIPGroupDownloader() {
  LogInfo(L"[Download][CIPGroupDownloader::~CIPGroupDownloader]this %p, thread 0x%x", this,
          static_cast<u32>(GetCurrentThreadId()));
}

i32 CIPGroupDownloader::GetTaskID() {
  LogInfo(L"[Download][CIPGroupDownloader::GetTaskID]");
  return m_nTaskID;
}

void CIPGroupDownloader::SetTaskID(i32 id) {
  LogInfo(L"[Download][CIPGroupDownloader::GetTaskID](int %d)", id);
  m_nTaskID = id;
}

i32 CIPGroupDownloader::Init(const DownloaderParam* param) {
  VOREL_CALL_GUARD();
  if (param == nullptr) return 0;
  LogInfo(L"[Download][CIPGroupDownloader::Init]ip count : [ %d ]", param->addressCount);
  TimedMutexGuard guard(m_hMutex, kMutexWaitMs);
  memcpy(m_param.get(), param, sizeof *m_param);
  // Later loops and copies index the address array by this count, so it must not exceed the array
  // whatever the caller passed.
  if (m_param->addressCount > kMaxServerAddresses) m_param->addressCount = kMaxServerAddresses;
  // From here until Execute, SetBandWidth may still change the stored limit directly.
  m_bQueued = guard.owns();
  return 1;
}

i32 CIPGroupDownloader::Execute() {
  VOREL_CALL_GUARD();
  {
    TimedMutexGuard guard(m_hMutex, kMutexWaitMs);
    m_bQueued = false;
  }
  m_bEnded = false;
  // The redirect count is reset here and not in Run, because OnRedirect calls Run again and the
  // count has to add up over the whole task.
  m_dwRedirects = 0;
  return Run();
}

i32 CIPGroupDownloader::Run() {
  LogInfo(L"[Download][CIPGroupDownloader::Execute]");
  u32 code = 0;
  // Every run starts from the first entry of its (new) order.
  m_nIndex = 0;
  m_bStarted = 0;
  // An inner downloader still held is refused too, so a run cannot start on top of another;
  // OnRedirect therefore releases it before it calls Run. An empty list, for example after a
  // redirect with no usable target and no entries left, also ends here.
  if (m_pInner != nullptr || m_param->addressCount == 0 || m_param->serverPath[0] == L'\0' ||
      m_param->saveFileName[0] == L'\0') {
    code = kDownloaderErrBadParam;
  } else {
    m_dwStartTick = GetTickCount();
    LogInfo(L"[Download][CIPGroupDownloader::Execute]启动下载. URL : %s, time: %d ms", m_param->serverPath, m_dwStartTick);
    LogInfo(L"[Download][CIPGroupDownloader::Execute]GLOBAL TASKID 【 %d 】URL : %s, time: %d ms, ThreadID = 【 %d 】",
            m_nTaskID, m_param->serverPath, m_dwStartTick, static_cast<u32>(GetCurrentThreadId()));
    bool window = false;
    {
      TimedMutexGuard guard(m_hMutex, kMutexWaitMs);
      // Created under the mutex because SetBandWidth reads the handle from other threads. A
      // restart after a redirect keeps the window it has.
      if (guard.owns() && m_hWindow == nullptr) CreateIPGroupWindow();
      window = m_hWindow != nullptr;
    }
    if (!window) {
      code = kDownloaderErrNoWindow;
    } else if ((m_param->detectPort & kDetectPortMask) != 0) {
      // Started means only that the probe is running here; the download itself begins later, from
      // OnDetectReply or from a timer tick.
      if (StartSpeedDetect()) return kExecuteStarted;
      code = kDownloaderErrNoDetect;
    } else {
      RandomMix();
      // StartDownload fires the end event itself when it does not start, so this result is
      // returned without passing through the failure code below.
      return StartDownload();
    }
  }
  m_dwErrorCode = code;
  EndWith(kExecuteFailed);
  // Set after EndWith, since the logging, timer call and listeners in there may change the
  // thread's last error. Callers read the reason from it, as TryAddresses does with its inner
  // downloader.
  SetLastError(code);
  return kExecuteFailed;
}

void CIPGroupDownloader::RandomMix() {
  LogInfo(L"[Download][CIPGroupDownloader::RandomMix]随机打乱");
  ServerShuffle::ShuffleNow(m_param->addresses, m_param->addressCount);
}

// Probes each address on the detect port, not on the entry's own port. Returns 0 when the
// detector, the timer or the probe cannot be started; a timer already armed by then is removed by
// EndWith in Run.
i32 CIPGroupDownloader::StartSpeedDetect() {
  if (m_pDetector == nullptr && !CreateComponent(&m_pDetector)) {
    m_pDetector = nullptr;
    return 0;
  }
  m_pDetector->Initialize(static_cast<INetSpeedDetectorEvent*>(this));
  IPPortPacketList probes;
  memset(&probes, 0, sizeof probes);
  probes.count = m_param->addressCount;
  for (u32 i = 0; i < probes.count; ++i) {
    probes.packets[i] = m_param->addresses[i];
    // The host is overwritten with the probe text so that the ranking names entries by the same
    // text that SortIPBySpeed builds for its comparison.
    SafeStrCopy(probes.packets[i].host, kHostTextChars, ProbeText(m_param->addresses[i]).c_str());
    probes.packets[i].port = m_param->detectPort & kDetectPortMask;
  }
  m_nIndex = 0;
  m_dwWaitTicks = 0;
  m_dwElapsedTicks = 0;
  // Armed before the probe starts, so that a probe that gets no reply still leads to a download.
  m_bTimerSet = SetTimer(m_hWindow, kTimerId, kTimerPeriodMs, nullptr) != 0 ? 1 : 0;
  if (!m_bTimerSet) return 0;
  return m_pDetector->Detect(&probes, 0) ? 1 : 0;
}

// The first reply is enough to start; later ones find m_bStarted set and are ignored. Killing the
// timer also ends the tick count towards the timeout for this run.
void CIPGroupDownloader::OnDetectReply(const wchar_t*, u16, u32) {
  VOREL_CALL_GUARD();
  if (m_bStarted || m_bEnded) return;
  KillResponseTimer();
  StartDownload();
}

// Nothing to do here, because the response timer starts the download when no reply comes.
void CIPGroupDownloader::OnDetectTimeout() {}

void CIPGroupDownloader::OnResponseTimer() {
  VOREL_CALL_GUARD();
  if (m_bEnded) return;
  ++m_dwElapsedTicks;
  if (!m_bStarted) {
    ++m_dwWaitTicks;
    // The first tick only waits; the second starts the download with whatever ranking the detector
    // has by then.
    if (m_dwWaitTicks > 1) StartDownload();
    // StartDownload may already have ended the run synchronously, and the timeout must not be
    // applied to it.
    if (m_bEnded) return;
  }
  // The ticks count from the start of the probe and are not reset when the next address is tried,
  // so the limit covers the addresses together. With a timeOut of 30, the 31st tick ends the run.
  u32 limit = m_param->timeOut != 0 ? m_param->timeOut : static_cast<u32>(kDefaultTimeOutSeconds);
  if (m_dwElapsedTicks > limit) OnDownloadTimeOut();
}

void CIPGroupDownloader::OnDownloadTimeOut() {
  KillResponseTimer();
  m_dwElapsedTicks = 0;
  ReleaseDetector();
  ReleaseInner();
  m_dwErrorCode = kHttpErrTimeout;
  EndWith(kExecuteFailed);
}

void CIPGroupDownloader::KillResponseTimer() {
  LogInfo(L"[Download][CP2PDownloader::KillResponseTime]");
  // The flag stays set when KillTimer fails, so that DestroyIPGroupWindow still passes the timer
  // id on with the window.
  if (m_hWindow != nullptr && m_bTimerSet && KillTimer(m_hWindow, kTimerId)) m_bTimerSet = 0;
}

// Entries from the current index on take the probe's order, best first; each entry keeps its own
// host text, address and port, and every entry stays in the list exactly once. Entries whose
// probe text the ranking does not name follow in their old order.
void CIPGroupDownloader::SortIPBySpeed() {
  if (m_pDetector == nullptr) return;
  std::unique_ptr<SortedIPArray> ranked(new SortedIPArray());
  memset(ranked.get(), 0, sizeof *ranked);
  if (!m_pDetector->GetSortedIPArray(ranked.get())) return;
  u32 count = m_param->addressCount;
  u32 k = static_cast<u32>(m_nIndex);
  if (k >= count) return;
  // The array is rewritten in place, so the entries are read from a copy; otherwise a placed entry
  // would overwrite one not yet moved.
  std::vector<IPPortPacket> saved(m_param->addresses, m_param->addresses + count);
  std::vector<std::wstring> texts;
  for (const IPPortPacket& entry : saved) texts.push_back(TrimBlanks(ProbeText(entry).c_str(), kHostTextChars));
  std::vector<bool> placed(count, false);
  // Entries before k have been tried and keep their places. With A B C D, k at 1 and a ranking of
  // D, B, the result is A D B C.
  u32 p = k;
  u32 rankedCount = ranked->count < 128 ? ranked->count : 128;
  for (u32 s = 0; s < rankedCount && p < count; ++s) {
    std::wstring text = TrimBlanks(ranked->entries[s].ip, kProbeTextChars);
    for (u32 j = k; j < count; ++j) {
      // Of two entries with the same text, one ranked name places only the first. The second waits
      // for another mention or follows in the loop below.
      if (!placed[j] && texts[j] == text) {
        m_param->addresses[p++] = saved[j];
        placed[j] = true;
        break;
      }
    }
  }
  for (u32 j = k; j < count && p < count; ++j) {
    if (!placed[j]) m_param->addresses[p++] = saved[j];
  }
}

i32 CIPGroupDownloader::StartDownload() {
  // Set before the first attempt, so that a late probe reply or timer tick does not start a second
  // download.
  m_bStarted = 1;
  SortIPBySpeed();
  i32 result = TryAddresses(L"[Download][CIPGroupDownloader::StartDownload]try 第 [ %d ] 个ip!");
  if (result != kExecuteStarted) EndWith(result);
  return result;
}

// A synchronous failure of one address moves on to the next, on the first attempt as on every
// later one: a bad entry that the shuffle put first must not end the task.
i32 CIPGroupDownloader::TryAddresses(const wchar_t* logLine) {
  i32 result = kExecuteFailed;
  std::unique_ptr<DownloaderParam> one(new DownloaderParam());
  while (m_nIndex < static_cast<i32>(m_param->addressCount)) {
    ReleaseInner();
    if (!CreateComponent(&m_pInner)) {
      m_pInner = nullptr;
      m_dwErrorCode = kDownloaderErrNoComponent;
      break;
    }
    {
      TimedMutexGuard guard(m_hMutex, kMutexWaitMs);
      // Copied anew for each attempt, under the mutex, so that the next address starts with the
      // bandwidth limit last stored by OnSetBandWith.
      memcpy(one.get(), m_param.get(), sizeof *one);
    }
    memset(one->addresses, 0, sizeof one->addresses);
    one->addressCount = 1;
    one->addresses[0] = m_param->addresses[m_nIndex];
    LogInfo(logLine, m_nIndex);
    if (!m_pInner->Init(one.get())) {
      // Read before ReleaseInner, whose calls could replace the last error. When the list runs
      // out, the code of the last failure is the one reported.
      m_dwErrorCode = GetLastError();
      ReleaseInner();
      ++m_nIndex;
      continue;
    }
    m_pInner->SetTaskID(kInnerTaskId);
    result = m_pInner->Execute();
    if (result == kExecuteStarted) {
      // The sink is added only once the download has started, so a synchronous failure is handled
      // by this loop alone and does not also arrive through OnTaskFail.
      m_pInner->AddEventSink(static_cast<IHttpDownloaderEvent*>(this), kHttpDownloaderEventCookie);
      break;
    }
    if (result == kExecuteDone) {
      ReleaseInner();
      break;
    }
    m_dwErrorCode = GetLastError();
    ReleaseInner();
    ++m_nIndex;
  }
  return result;
}

void CIPGroupDownloader::ReleaseInner() {
  if (m_pInner == nullptr) return;
  // The sink goes first, so that nothing Finalize triggers is reported back here as a failure or
  // success of the run.
  m_pInner->RemoveEventSink(static_cast<IHttpDownloaderEvent*>(this));
  m_pInner->Finalize();
  ReleaseComponent(&m_pInner);
  m_pInner = nullptr;
}

void CIPGroupDownloader::ReleaseDetector() {
  if (m_pDetector == nullptr) return;
  m_pDetector->Finalize();
  ReleaseComponent(&m_pDetector);
  m_pDetector = nullptr;
}

// The one end event of a run; a timer still armed goes with it.
void CIPGroupDownloader::EndWith(i32 result) {
  if (m_bEnded) return;
  // Set before the event is fired, so that a listener calling back in cannot cause a second end
  // event. On failure m_dwErrorCode must already hold the reason.
  m_bEnded = true;
  KillResponseTimer();
  if (result == kExecuteDone) {
    Fire(&ITaskExecutorEvent::OnTaskSuccess, m_nTaskID);
  } else {
    Fire(&ITaskExecutorEvent::OnTaskFail, m_nTaskID, m_dwErrorCode);
  }
}

void CIPGroupDownloader::OnTaskSuccess(u32) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CIPGroupDownloader::OnTaskSuccess]GLOAL TASKID = 【 %d 】", m_nTaskID);
  EndWith(kExecuteDone);
}

void CIPGroupDownloader::OnTaskFail(u32 taskId, u32 errorCode) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CIPGroupDownloader::OnTaskFail]GLOAL TASKID = 【 %d 】, ErrorCode = 【 %d 】", taskId, errorCode);
  if (m_bEnded) return;
  m_dwErrorCode = errorCode;
  // The index moves past the failed address before sorting, so that SortIPBySpeed reorders only
  // the entries still to be tried. After the last entry TryAddresses makes no attempt and returns
  // a failure.
  if (taskId == kInnerTaskId) ++m_nIndex;
  ReleaseInner();
  SortIPBySpeed();
  i32 result = TryAddresses(L"[Download][CIPGroupDownloader::OnTaskFail]try 第 [ %d ] 个ip!");
  if (result != kExecuteStarted) EndWith(result);
}

void CIPGroupDownloader::OnProgressChanged(u32, u32 totalSize, u32 finishedSize) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CIPGroupDownloader::OnProgressChanged]GLOAL TASKID = 【 %d 】,已下载:[%u/%u]", m_nTaskID, totalSize,
          finishedSize);
  {
    // Both numbers change under one lock, so that IsFinished and GetProgressRate on another thread
    // do not see a new total with an old count. The event is fired after the lock is released.
    TimedMutexGuard guard(m_hMutex, kMutexWaitMs);
    if (guard.owns()) {
      m_dwTotal = totalSize;
      m_dwDone = finishedSize;
    }
  }
  if (!m_bEnded) Fire(&ITaskExecutorEvent::OnProgressChanged, m_nTaskID, totalSize, finishedSize);
}

void CIPGroupDownloader::OnRedirect(u32 taskId, const RedirectList* urls) {
  VOREL_CALL_GUARD();
  if (urls == nullptr) return;
  LogInfo(L"[Download][CIPGroupDownloader::OnRedirect]nTaskID = %d, UrlArray size = %d", taskId, urls->count);
  if (m_bEnded) return;
  // Exactly kMaxRedirectsFollowed redirects are followed; the next one ends the task with an
  // error.
  if (++m_dwRedirects > kMaxRedirectsFollowed) {
    LogError(L"[Download][CIPGroupDownloader::OnRedirect]Error : more than %u redirects, URL : %s", kMaxRedirectsFollowed,
             m_param->serverPath);
    ReleaseInner();
    m_dwErrorCode = kHttpErrBadStatus;
    EndWith(kExecuteFailed);
    return;
  }
  u32 count = m_param->addressCount;
  u32 k = static_cast<u32>(m_nIndex);
  // The old entries are saved because the array is cleared below, and the untried ones are
  // appended again after the targets.
  std::vector<IPPortPacket> saved(m_param->addresses, m_param->addresses + count);
  u32 port = k < count ? saved[k].port : 0;
  memset(m_param->addresses, 0, sizeof m_param->addresses);
  u32 n = 0;
  u32 targets = urls->count < Vorel::kMaxRedirects ? urls->count : static_cast<u32>(Vorel::kMaxRedirects);
  for (u32 i = 0; i < targets; ++i) {
    std::wstring url(urls->url[i], wcsnlen(urls->url[i], kRedirectUrlChars));
    size_t start = 0;
    size_t scheme = url.find(L"://");
    if (scheme != std::wstring::npos) {
      // Only plain HTTP is spoken here; another scheme's target is not an address of this file.
      if (_wcsicmp(url.substr(0, scheme).c_str(), L"http") != 0) continue;
      start = scheme + 3;
    }
    size_t end = url.find(L'/', start);
    std::wstring host = url.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    IPPortPacket& entry = m_param->addresses[n++];
    // A zero ip makes ProbeText use the host text for this entry.
    entry.ip = 0;
    entry.port = port;
    // "host:8080" names its own port; the old one is kept only for a target without one.
    size_t colon = host.rfind(L':');
    if (colon != std::wstring::npos && IsDigits(host.substr(colon + 1))) {
      entry.port = static_cast<u32>(wcstoul(host.c_str() + colon + 1, nullptr, 10)) & kDetectPortMask;
      host.resize(colon);
    }
    // A host that does not fit is left blank rather than cut, since a shortened name would mean a
    // different host.
    if (host.size() < kHostTextChars) SafeStrCopy(entry.host, kHostTextChars, host.c_str());
  }
  // The redirecting entry and those before it are dropped. With A B C D, k at 1 and targets X and
  // Y, the new list is X Y C D, which Run then shuffles or probes again.
  for (u32 j = k + 1; j < count && n < kMaxServerAddresses; ++j) m_param->addresses[n++] = saved[j];
  m_param->addressCount = static_cast<u16>(n);
  ReleaseInner();
  // A probe still running would refuse a new one.
  ReleaseDetector();
  Run();
}

i32 CIPGroupDownloader::Cancel() {
  VOREL_CALL_GUARD();
  // Without this, a tick during the probe would still start the download after the cancel.
  KillResponseTimer();
  return m_pInner != nullptr ? m_pInner->Cancel() : 0;
}

i32 CIPGroupDownloader::Stop() {
  VOREL_CALL_GUARD();
  KillResponseTimer();
  if (m_pInner != nullptr) m_pInner->Stop();
  return 0;
}

i32 CIPGroupDownloader::Suspend() {
  LogInfo(L"[Download][CIPGroupDownloader::Suspend]CIPGroupDownloader::Suspend()");
  return 0;
}

i32 CIPGroupDownloader::Resume() {
  i32 result = Execute();
  LogInfo(L"[Download][CIPGroupDownloader::Resume]CIPGroupDownloader::Resume()");
  return result;
}

// The next four may come from the owner's thread: they read under the mutex, or post.
i32 CIPGroupDownloader::IsFinished() {
  TimedMutexGuard guard(m_hMutex, kMutexWaitMs);
  // A total of 0 means no size has been reported yet and counts as unfinished, as does a lock that
  // could not be taken.
  return guard.owns() && m_dwTotal != 0 && m_dwDone == m_dwTotal ? 1 : 0;
}

float CIPGroupDownloader::GetProgressRate() {
  TimedMutexGuard guard(m_hMutex, kMutexWaitMs);
  if (!guard.owns() || m_dwTotal == 0) return 0.0f;
  // Divided as double because a float cannot hold byte counts above 2^24 exactly. 50 of 200 gives
  // 0.25.
  return static_cast<float>(static_cast<double>(m_dwDone) / static_cast<double>(m_dwTotal));
}

i32 CIPGroupDownloader::SetBandWidth(u32 kbps) {
  LogInfo(L"[Download][CIPGroupDownloader::SetBandWidth](int %d)", kbps);
  TimedMutexGuard guard(m_hMutex, kMutexWaitMs);
  if (!guard.owns()) return 0;
  // Once the window exists the change is posted, so that the inner downloader is only touched on
  // the window's thread, in OnSetBandWith. A result of 1 means the message was queued, not that
  // the limit is already in force.
  if (m_hWindow != nullptr) return PostMessageW(m_hWindow, kDownloaderSetBandWidthMessage, static_cast<WPARAM>(kbps), 0) ? 1 : 0;
  // A download still waiting for its worker starts with the new limit, so that a total shared
  // out among the downloads of a manager holds for those that start later too.
  if (!m_bQueued || static_cast<i32>(kbps) <= 0) return 0;
  m_param->bandWidth = kbps;
  return 1;
}

u32 CIPGroupDownloader::GetBandWidth() {
  TimedMutexGuard guard(m_hMutex, kMutexWaitMs);
  return guard.owns() ? m_param->bandWidth : 0;
}

void CIPGroupDownloader::OnSetBandWith(i32 kbps) {
  LogInfo(L"[Download][CIPGroupDownloader::OnSetBandWith](int %d)", kbps);
  i32 result = 0;
  if (kbps > 0) {
    {
      TimedMutexGuard guard(m_hMutex, kMutexWaitMs);
      // Stored as well as passed on, so that the addresses tried later get the same limit through
      // the copy in TryAddresses.
      if (guard.owns()) m_param->bandWidth = static_cast<u32>(kbps);
    }
    if (m_pInner != nullptr) result = m_pInner->SetBandWidth(static_cast<u32>(kbps));
  }
  LogInfo(L"[Download][CIPGroupDownloader::OnSetBandWith](%d)", result);
}

i32 CIPGroupDownloader::Finalize() {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CIPGroupDownloader::Finalize]");
  // The timer goes first because KillTimer needs the window handle; with the window gone too, no
  // tick can arrive while the detector and inner downloader are released.
  KillResponseTimer();
  DestroyIPGroupWindow();
  ReleaseDetector();
  ReleaseInner();
  return 1;
}

void CIPGroupDownloader::ComponentFinalize() {
  LogInfo(L"[Download][CIPGroupDownloader::ComponentFinalize]");
  // Released without Finalize: nothing may call into the freed object afterwards.
  KillResponseTimer();
  DestroyIPGroupWindow();
  ReleaseDetector();
  ReleaseInner();
}

i32 CIPGroupDownloader::CreateIPGroupWindow() {
  // This object is registered as the window's owner, which is how IPGroupWindowProc finds it
  // again. The previous procedure is kept because GiveBack needs it.
  m_hWindow = HiddenWindowPool::Take(L"IPGROUPHTTPPROTWINDOWS", &IPGroupWindowProc, this, &m_pPreviousProc);
  i32 result = m_hWindow != nullptr ? 1 : 0;
  LogInfo(L"[Download][CIPGroupDownloader::CreateIPGroupWindow]Result(%d)", result);
  return result;
}

void CIPGroupDownloader::DestroyIPGroupWindow() {
  // Taken down even when the wait fails: a window left behind would call a released object.
  TimedMutexGuard guard(m_hMutex, kMutexWaitMs);
  HiddenWindowPool::GiveBack(&m_hWindow, m_pPreviousProc, m_bTimerSet ? kTimerId : 0);
  m_bTimerSet = 0;
}

LRESULT CALLBACK CIPGroupDownloader::IPGroupWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // A window without an owner gets default handling only. The object is not touched again once its
  // handler has returned.
  CIPGroupDownloader* self = static_cast<CIPGroupDownloader*>(HiddenWindowPool::Owner(window));
  if (self != nullptr) {
    if (message == WM_TIMER && wParam == kTimerId) {
      self->OnResponseTimer();
    } else if (message == kDownloaderSetBandWidthMessage) {
      self->OnSetBandWith(static_cast<i32>(wParam));
    }
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

VOREL_REGISTER_COMPONENT(CIPGroupDownloader);

}  // namespace Vorel
