/*
 * Downloads a file by walking a list of servers, turning host names into addresses and handing
 * them in batches to an inner group downloader. Init stores and shuffles the list, and Execute
 * starts the walk in TryNextHosts. That loop is entered again from the lookup callbacks and from a
 * group's failure, until a group succeeds or the hosts run out. m_param holds the batch being
 * gathered, while m_lock guards the pointer to the running group. The timeout, Cancel and Stop
 * close the walk, after which a running group may still decide the result. m_bEnded lets one end
 * event through per Execute.
 */
#include "download/URLDownloader.h"

#include <winsock2.h>

#include <string.h>
#include <wchar.h>

#include <algorithm>

#include "download/DNSCache.h"
#include "download/ServerShuffle.h"
#include "framework/Locker.h"

namespace Vorel {
namespace {

// What ParseDNS tells the walk: kWalkNext, cached addresses were added and more hosts may join the
// batch; kWalkStop, stop gathering and start with what is there; kWalkPending, a lookup is under
// way and its callback resumes the walk.
enum : i32 { kWalkNext = 0, kWalkStop = -1, kWalkPending = 1 };
enum : u32 { kDottedParts = 4, kMaxOctet = 255, kMaxOctetDigits = 3 };

std::wstring HostText(const IPPortPacket& entry) {
  // The length is bounded because a host text may fill its field without a terminating zero.
  return std::wstring(entry.host, wcsnlen(entry.host, CURLDownloader::kHostTextChars));
}

// The numeric form a host text would have as an address (inet_addr's reading), or INADDR_NONE.
u32 NumericForm(const std::wstring& text) {
  char narrow[CURLDownloader::kHostTextChars + 1] = {};
  for (size_t i = 0; i < text.size() && i < CURLDownloader::kHostTextChars; ++i) {
    // A numeric address is plain ASCII, and the cast to char below would cut a wider character
    // down to an unrelated one.
    if (text[i] > 0x7F) return INADDR_NONE;
    narrow[i] = static_cast<char>(text[i]);
  }
  return inet_addr(narrow);
}

}  // namespace

bool ParseDottedIPv4(const wchar_t* text, u32* address) {
  if (text == nullptr) return false;
  u8 bytes[kDottedParts] = {};
  const wchar_t* p = text;
  for (u32 part = 0; part < kDottedParts; ++part) {
    u32 value = 0, digits = 0;
    // Up to four digits are read, so "1234" is rejected as too long instead of being split, and
    // value stays below 10000.
    while (*p >= L'0' && *p <= L'9' && digits < kMaxOctetDigits + 1) {
      value = value * 10 + static_cast<u32>(*p - L'0');
      ++digits;
      ++p;
    }
    if (digits == 0 || digits > kMaxOctetDigits || value > kMaxOctet) return false;
    bytes[part] = static_cast<u8>(value);
    if (part + 1 < kDottedParts) {
      if (*p != L'.') return false;
      ++p;
    }
  }
  if (*p != L'\0') return false;
  // Written only after the whole text has passed, so ParseDNS can hand in its entry's ip and still
  // find 0 there after a failure.
  if (address != nullptr) memcpy(address, bytes, sizeof bytes);
  return true;
}

CURLDownloader::CURLDownloader() : m_param(new DownloaderParam()), m_hosts(new IPPortPacketList()) {
  memset(m_param.get(), 0, sizeof *m_param);
  memset(m_hosts.get(), 0, sizeof *m_hosts);
  LogInfo(L"[Download][CURLDownloader::CURLDownloader]this %p, thread 0x%x", this,
          static_cast<u32>(GetCurrentThreadId()));
}

CURLDownloader::~CURLDownloader() {
  LogInfo(L"[Download][CURLDownloader::~CURLDownloader]this %p, thread 0x%x", this,
          static_cast<u32>(GetCurrentThreadId()));
}

i32 CURLDownloader::GetTaskID() { return m_nTaskID; }

void CURLDownloader::SetTaskID(i32 id) { m_nTaskID = id; }

i32 CURLDownloader::Init(const DownloaderParam* param) {
  VOREL_CALL_GUARD();
  if (m_bInited) {
    SetLastError(kDownloaderErrBusy);
    return 0;
  }
  if (param == nullptr || param->addressCount == 0) {
    SetLastError(kDownloaderErrUrlTooLong);
    return 0;
  }
  {
    CLocker<CCSWrapper> guard(m_lock);
    memcpy(m_param.get(), param, sizeof *m_param);
  }
  // Addresses beyond kMaxServerAddresses are left out, which keeps the copy within the array.
  u16 count = std::min<u16>(param->addressCount, kMaxServerAddresses);
  memset(m_hosts.get(), 0, sizeof *m_hosts);
  m_hosts->count = count;
  memcpy(m_hosts->packets, param->addresses, count * sizeof(IPPortPacket));
  // From here on m_hosts owns the server list, and the address array in m_param starts empty as
  // the batch for the first group.
  m_param->addressCount = 0;
  memset(m_param->addresses, 0, sizeof m_param->addresses);
  RandomMix();
  m_bInited = 1;
  return 1;
}

void CURLDownloader::RandomMix() {
  LogInfo(L"[Download][CURLDownloader::RandomMix]随机打乱");
  if (m_hosts->count > 0) ServerShuffle::ShuffleNow(m_hosts->packets, m_hosts->count);
}

i32 CURLDownloader::Execute() {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CURLDownloader::Execute]");
  m_bEnded = false;
  m_bWalking = false;
  m_bWalkClosed = false;
  m_bTimedOut = false;
  i32 result = kExecuteFailed;
  if (!m_bInited) {
    LogError(L"[Download][CURLDownloader::Execute]URLDownloader未初始化!");
    m_dwErrorCode = kDownloaderErrNotInited;
  } else {
    result = TryNextHosts();
  }
  if (result == kExecuteFailed) {
    SetLastError(m_dwErrorCode);
    NotifyFail();
    // Listeners called by NotifyFail may change the thread's last error, so the code is set once
    // more for the caller of Execute.
    SetLastError(m_dwErrorCode);
  } else if (result == kExecuteDone) {
    NotifySuccess();
  } else {
    // Cancel and Stop close the walk only when this is set, so they raise no failure event before
    // a walk has started.
    m_bWalking = true;
  }
  if (result == kExecuteStarted && !m_bTimeOutArmed) {
    SetURLTimeOut(m_param->timeOut != 0 ? m_param->timeOut * kMsPerSecond : static_cast<u32>(kDefaultTimeOutMs));
  }
  return result;
}

i32 CURLDownloader::TryNextHosts() {
  // While a group runs, no second one is started: newly found addresses stay in m_param and the
  // walk counts as started.
  i32 result = m_bInnerRunning ? kExecuteStarted : kExecuteFailed;
  i32 r = kWalkNext;
  // With hosts A (cached), B (numeric) and C (unknown), A gives kWalkNext and B kWalkStop, so the
  // addresses of A and B form one group. Only if that group fails to start does the loop reach C,
  // whose lookup ends it.
  do {
    r = kWalkNext;
    while (m_nHostIndex < m_hosts->count && r == kWalkNext) {
      r = ParseDNS(m_nHostIndex);
      // Advanced after ParseDNS, so OnHostLookupSuccess finds the host it asked for at
      // m_nHostIndex - 1.
      ++m_nHostIndex;
    }
    if (!m_bInnerRunning && m_param->addressCount > 0) result = StartDownload();
  } while (result == kExecuteFailed && r != kWalkPending && m_nHostIndex < m_hosts->count);
  // The batch failed but a lookup is still open; its callback decides, so no failure is reported
  // yet.
  if (result == kExecuteFailed && r == kWalkPending) return kExecuteStarted;
  return result;
}

i32 CURLDownloader::ParseDNS(i32 index) {
  if (index >= m_hosts->count || m_param->addressCount >= kMaxServerAddresses) return kWalkStop;
  IPPortPacket entry = m_hosts->packets[index];
  std::wstring host = HostText(entry);
  // A dotted address given as text answers itself: it is used as the address it names.
  if (entry.ip == 0) ParseDottedIPv4(host.c_str(), &entry.ip);
  if (entry.ip != 0) {
    AppendIPs(&entry, 1);
    return kWalkStop;
  }
  std::unique_ptr<IPPortPacketList> cached(new IPPortPacketList());
  if (DNSCache::Find(host.c_str(), cached.get())) {
    u32 n = std::min<u32>(cached->count, kMaxServerAddresses);
    // The cache is keyed by host name alone, so the port comes from this entry.
    for (u32 k = 0; k < n; ++k) cached->packets[k].port = entry.port;
    AppendIPs(cached->packets, n);
    // Remembered so that a group which fails can drop its names from the cache.
    m_gatheredNames.push_back(host);
    return kWalkNext;
  }
  if (m_pLookUp == nullptr) {
    if (!CreateComponent(&m_pLookUp) || m_pLookUp == nullptr) {
      m_pLookUp = nullptr;
      LogError(L"[Download][CURLDownloader::ParseDNS]HostLookUp 组件创建失败!");
      m_dwErrorCode = kDownloaderErrNoComponent;
      return kWalkStop;
    }
    m_pLookUp->AddEventSink(static_cast<IHostLookUpEvent*>(this), 0);
  }
  LogInfo(L"[Download][CURLDownloader::ParseDNS]Start Parse DNS, HostName(%s)", host.c_str());
  // Set before the call because the callbacks clear it, and an answer given during Lookup must not
  // be overwritten.
  m_bLookupPending = 1;
  m_pLookUp->Lookup(host.c_str());
  return kWalkPending;
}

void CURLDownloader::AppendIPs(const IPPortPacket* entries, u32 count) {
  for (u32 k = 0; k < count && m_param->addressCount < kMaxServerAddresses; ++k) {
    m_param->addresses[m_param->addressCount++] = entries[k];
  }
}

IIPGroupDownloader* CURLDownloader::CreateIPGroupDownloader() {
  // The former group is detached and released first, so at most one exists at a time.
  EndInner();
  IIPGroupDownloader* inner = nullptr;
  if (!CreateComponent(&inner) || inner == nullptr) return nullptr;
  inner->SetTaskID(m_nTaskID);
  CLocker<CCSWrapper> guard(m_lock);
  m_pInner = inner;
  return inner;
}

i32 CURLDownloader::StartDownload() {
  IIPGroupDownloader* inner = CreateIPGroupDownloader();
  if (inner == nullptr) {
    LogError(L"[Download][CURLDownloader::StartDownload]IPGroupDownloader 创建失败!");
    m_dwErrorCode = kDownloaderErrNoComponent;
    return kExecuteFailed;
  }
  i32 accepted = inner->Init(m_param.get());
  // The batch is emptied and its names move to m_runningNames, so addresses found from now on
  // belong to the next group and a failure forgets only the names behind this one.
  m_param->addressCount = 0;
  memset(m_param->addresses, 0, sizeof m_param->addresses);
  m_runningNames.swap(m_gatheredNames);
  m_gatheredNames.clear();
  if (!accepted) {
    LogError(L"[Download][CURLDownloader::StartDownload]IPGroupDownloader初始化失败!");
    m_dwErrorCode = kDownloaderErrBadParam;
    m_runningNames.clear();
    return kExecuteFailed;
  }
  i32 result = inner->Execute();
  if (result == kExecuteStarted) {
    m_bInnerRunning = 1;
    // Added only for a group that has started; an outcome that Execute returns directly is handled
    // here through result alone.
    inner->AddEventSink(static_cast<ITaskExecutorEvent*>(this), 0);
  } else if (result == kExecuteFailed) {
    // Read before ForgetFailedNames, whose calls could replace the thread's last error.
    m_dwErrorCode = GetLastError();
    ForgetFailedNames();
  } else {
    m_runningNames.clear();
  }
  return result;
}

void CURLDownloader::ForgetFailedNames() {
  // The cached addresses did not work, so the next walk has to look the name up afresh.
  for (const std::wstring& name : m_runningNames) DNSCache::Forget(name.c_str());
  m_runningNames.clear();
}

void CURLDownloader::EndInner() {
  IIPGroupDownloader* inner = nullptr;
  {
    CLocker<CCSWrapper> guard(m_lock);
    inner = m_pInner;
    if (inner == nullptr) return;
    // The sink goes before Finalize so that ending the group sends no event back into this object.
    // The lock is held throughout, so other users of m_pInner see a live group or null.
    inner->RemoveEventSink(static_cast<ITaskExecutorEvent*>(this));
    inner->Finalize();
    ReleaseComponent(&inner);
    m_pInner = nullptr;
  }
}

void CURLDownloader::OnHostLookupSuccess(const u32* addresses, i32 count) {
  VOREL_CALL_GUARD();
  m_bLookupPending = 0;
  // Cleanup sets the index back to 0, and then there is no entry at index - 1.
  if (m_bEnded || m_nHostIndex < 1) return;
  const IPPortPacket& entry = m_hosts->packets[m_nHostIndex - 1];
  std::wstring host = HostText(entry);
  u32 n = count > 0 ? std::min<u32>(static_cast<u32>(count), kMaxServerAddresses) : 0;
  u32 own = NumericForm(host);
  bool self = false;
  for (u32 k = 0; addresses != nullptr && k < n && own != INADDR_NONE; ++k) self = self || addresses[k] == own;
  if (addresses == nullptr || n < 1 || self) {
    LogInfo(L"[Download][CURLDownloader::OnHostLookupSuccess]DNS 探测后, IP 不变");
    m_dwErrorCode = kURLDownloaderErrDns;
  } else {
    LogInfo(L"[Download][CURLDownloader::OnHostLookupSuccess]DNS 探测后, IP 变化");
    std::unique_ptr<IPPortPacketList> list(new IPPortPacketList());
    memset(list.get(), 0, sizeof *list);
    list->count = static_cast<u16>(n);
    for (u32 k = 0; k < n; ++k) {
      // A name that fills the field leaves no room for the terminating zero, so the zeroed field
      // stays empty.
      if (host.size() < kHostTextChars) SafeStrCopy(list->packets[k].host, kHostTextChars, host.c_str());
      list->packets[k].ip = addresses[k];
      list->packets[k].port = entry.port;
    }
    DNSCache::Store(host.c_str(), *list);
    AppendIPs(list->packets, n);
    m_gatheredNames.push_back(host);
  }
  Continue(TryNextHosts());
}

// A failed lookup is recorded like an empty answer: a walk in which every lookup fails ends
// with a code that says so, not with 0.
void CURLDownloader::OnHostLookupFail(i32 error) {
  VOREL_CALL_GUARD();
  m_bLookupPending = 0;
  if (m_bEnded) return;
  LogInfo(L"[Download][CURLDownloader::OnHostLookupFail]error %d", error);
  m_dwErrorCode = kURLDownloaderErrDns;
  Continue(TryNextHosts());
}

// kExecuteStarted needs no action: a later callback carries the walk on.
void CURLDownloader::Continue(i32 result) {
  if (result == kExecuteFailed) {
    NotifyFail();
  } else if (result == kExecuteDone) {
    NotifySuccess();
  }
}

void CURLDownloader::OnTaskSuccess(i32) {
  VOREL_CALL_GUARD();
  m_bInnerRunning = 0;
  m_runningNames.clear();
  if (!m_bEnded) NotifySuccess();
}

void CURLDownloader::OnTaskFail(i32, u32 errorCode) {
  VOREL_CALL_GUARD();
  // Cleared before the walk resumes, since TryNextHosts starts no new group while it is set.
  m_bInnerRunning = 0;
  ForgetFailedNames();
  if (m_bEnded) return;
  m_dwErrorCode = m_bTimedOut ? static_cast<u32>(kURLDownloaderErrDns) : errorCode;
  if (m_bWalkClosed) {
    NotifyFail();
  } else if (!m_bLookupPending) {
    Continue(TryNextHosts());
  }
}

void CURLDownloader::OnProgressChanged(i32, u32 total, u32 done) {
  VOREL_CALL_GUARD();
  // Passed on under this object's own task id.
  if (!m_bEnded) Fire(&ITaskExecutorEvent::OnProgressChanged, m_nTaskID, total, done);
}

void CURLDownloader::SetURLTimeOut(u32 ms) {
  m_bTimeOutArmed = SetTimeout(ms, 0, &CURLDownloader::OnURLTimeOut);
}

// The walk ends here: a group still running may finish the file, but its failure ends the task.
void CURLDownloader::OnURLTimeOut(u32) {
  VOREL_CALL_GUARD();
  // This timer has already fired, so ReleaseLookUp must not clear it again.
  m_bTimeOutArmed = 0;
  ReleaseLookUp();
  m_dwErrorCode = kURLDownloaderErrDns;
  m_bTimedOut = true;
  if (m_bEnded) return;
  CloseWalk();
}

void CURLDownloader::CloseWalk() {
  m_bWalkClosed = true;
  // A running group is left to finish, and its OnTaskFail sees m_bWalkClosed and ends the task.
  if (!m_bInnerRunning) NotifyFail();
}

void CURLDownloader::ReleaseLookUp() {
  // The timer ends together with the lookup, so Cancel and Stop also switch the timeout off.
  if (m_bTimeOutArmed) {
    ClearTimeout();
    m_bTimeOutArmed = 0;
  }
  if (m_pLookUp != nullptr) {
    m_pLookUp->RemoveEventSink(static_cast<IHostLookUpEvent*>(this));
    ReleaseComponent(&m_pLookUp);
    m_pLookUp = nullptr;
  }
  m_bLookupPending = 0;
}

void CURLDownloader::Cleanup() {
  m_bInnerRunning = 0;
  m_bLookupPending = 0;
  // Lets a later Execute walk the list in m_hosts from the start, since that list is kept.
  m_nHostIndex = 0;
  ReleaseLookUp();
  EndInner();
  m_param->addressCount = 0;
  m_gatheredNames.clear();
  m_runningNames.clear();
}

void CURLDownloader::NotifySuccess() {
  if (m_bEnded) return;
  // Set before Cleanup and Fire so that a nested call cannot report a second end. Listeners are
  // told last, when the group and the lookup are already released.
  m_bEnded = true;
  Cleanup();
  Fire(&ITaskExecutorEvent::OnTaskSuccess, m_nTaskID);
}

void CURLDownloader::NotifyFail() {
  if (m_bEnded) return;
  m_bEnded = true;
  // Copied first, so the event carries the code as it stood when the failure was decided.
  u32 code = m_dwErrorCode;
  Cleanup();
  Fire(&ITaskExecutorEvent::OnTaskFail, m_nTaskID, code);
}

// A stopped walk goes no further: the group still running ends it, or it ends at once.
i32 CURLDownloader::Cancel() {
  VOREL_CALL_GUARD();
  ReleaseLookUp();
  i32 result = 1;
  {
    CLocker<CCSWrapper> guard(m_lock);
    if (m_pInner != nullptr) result = m_pInner->Cancel();
  }
  // Done outside the lock, because closing the walk can call listeners. Without a running group
  // the failure event is sent from within this call.
  if (m_bWalking && !m_bEnded) CloseWalk();
  return result;
}

i32 CURLDownloader::Stop() {
  VOREL_CALL_GUARD();
  ReleaseLookUp();
  {
    CLocker<CCSWrapper> guard(m_lock);
    if (m_pInner != nullptr) m_pInner->Stop();
  }
  if (m_bWalking && !m_bEnded) CloseWalk();
  return 1;
}

i32 CURLDownloader::Suspend() { return 0; }

i32 CURLDownloader::Resume() { return 0; }

i32 CURLDownloader::IsFinished() {
  CLocker<CCSWrapper> guard(m_lock);
  return m_pInner != nullptr ? m_pInner->IsFinished() : 0;
}

float CURLDownloader::GetProgressRate() {
  CLocker<CCSWrapper> guard(m_lock);
  return m_pInner != nullptr ? m_pInner->GetProgressRate() : 0.0f;
}

i32 CURLDownloader::SetBandWidth(u32 kbps) {
  CLocker<CCSWrapper> guard(m_lock);
  if (m_pInner != nullptr) return m_pInner->SetBandWidth(kbps);
  // Without a group the value waits in m_param, which the next group receives through Init.
  m_param->bandWidth = kbps;
  return kbps > 0 ? 1 : 0;
}

u32 CURLDownloader::GetBandWidth() {
  CLocker<CCSWrapper> guard(m_lock);
  return m_pInner != nullptr ? m_pInner->GetBandWidth() : m_param->bandWidth;
}

i32 CURLDownloader::Finalize() {
  VOREL_CALL_GUARD();
  // Releases everything without sending an end event.
  Cleanup();
  return 1;
}

// Released without Finalize: no timer, lookup or inner downloader may call into it afterwards.
void CURLDownloader::ComponentFinalize() { Cleanup(); }

VOREL_REGISTER_COMPONENT(CURLDownloader);

}  // namespace Vorel
