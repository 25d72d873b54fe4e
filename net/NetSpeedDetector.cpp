/*
 * Measures how quickly a list of servers answers a UDP probe and ranks them by delay and load.
 * Initialize creates a hidden window and a socket; Detect then shuffles the servers into servers_
 * and starts a thread that sends the probes and reads for a reply. ApplyReply writes the measured
 * values into servers_, and a posted window message carries the result to the sink on the window's
 * own thread. GetSortedIPArray ranks the same list. Detect needs a successful Initialize first,
 * and detecting_ then stays set until Finalize, which refuses a second run but keeps the results
 * readable.
 */
#include "net/NetSpeedDetector.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>

#include "framework/StringManipulate.h"

namespace Vorel {
namespace {

const wchar_t kWindowClass[] = L"NetSpeedDetectorModuleWindow";
const u32 kProbePort = 8000;
// Longer lists are cut to their first 64 entries.
const u32 kMaxServers = 64;

void CopyIpText(wchar_t* dst, const wchar_t* src) {
  u32 i = 0;
  for (; src != nullptr && src[i] != L'\0' && i < 15; ++i) dst[i] = src[i];
  dst[i] = L'\0';
}

// The capacity must be at least 1, since the terminator is written in every case. Going through u8
// keeps bytes above 127 from being sign-extended.
void Widen(const char* text, wchar_t* out, u32 capacity) {
  u32 i = 0;
  for (; text != nullptr && text[i] != '\0' && i + 1 < capacity; ++i) out[i] = static_cast<u8>(text[i]);
  out[i] = L'\0';
}

// The time-of-day text of the local clock; its first 19 characters are logged.
void LocalTimeText(wchar_t* out, u32 capacity, u16* millis) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  StringOps::SafeFormat(out, static_cast<i32>(capacity), 1, L"%04u-%02u-%02u %02u:%02u:%02u", now.wYear, now.wMonth, now.wDay, now.wHour,
             now.wMinute, now.wSecond);
  *millis = now.wMilliseconds;
}

u32 ReadBigEndian(const u8* p) {
  // The bytes 00 00 01 2C give 300. Widening before the shift keeps a first byte of 0x80 or more
  // out of the sign bit of an int.
  return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}

}  // namespace

// Orders by the product of delay and load, smaller first: 30 ms at load 10 (300) comes before 20
// ms at load 50 (1000). When both delays or both loads are zero the products would tie, so the
// other value decides. The product is formed in 64 bits because two 32-bit factors can overflow
// 32.
bool NetSpeedRankLess(const DetectedIP& a, const DetectedIP& b) {
  if (a.delay == 0 && b.delay == 0) return a.load < b.load;
  if (a.load == 0 && b.load == 0) return a.delay < b.delay;
  return static_cast<uint64_t>(a.delay) * a.load < static_cast<uint64_t>(b.delay) * b.load;
}

CNetSpeedDetector::CNetSpeedDetector() : lastSendTick_(GetTickCount()) {
  srand(static_cast<unsigned>(time(nullptr)));
  LogInfo(L"CNetSpeedDetector::CNetSpeedDetector()");
}

CNetSpeedDetector::~CNetSpeedDetector() = default;

void CNetSpeedDetector::LogExit(const wchar_t* name, bool ok) {
  if (ok) {
    LogInfo(L"%s exit success", name);
  } else {
    LogError(L"%s exit fail", name);
  }
}

i32 CNetSpeedDetector::Initialize(INetSpeedDetectorEvent* sink) {
  // A second call is refused while a sink is set or set-up has succeeded; Finalize clears both.
  if (sink_ != nullptr || initialised_) {
    LogExit(L"CNetSpeedDetector::Initialize()", false);
    return 0;
  }
  sink_ = sink;
  bool ok = CreateNSDWindow() && CreateSocket();
  if (ok) initialised_ = 1;
  LogExit(L"CNetSpeedDetector::Initialize()", ok);
  return 1;
}

bool CNetSpeedDetector::CreateNSDWindow() {
  HINSTANCE module = LibraryModule() != nullptr ? LibraryModule() : GetModuleHandleW(nullptr);
  // Drops a class left from an earlier window. This fails while such a window still exists, and
  // then the registration below fails too and the existing class is used.
  UnregisterClassW(kWindowClass, module);
  WNDCLASSW wc = {};
  wc.lpfnWndProc = &CNetSpeedDetector::WindowProc;
  wc.hInstance = module;
  wc.lpszClassName = kWindowClass;
  RegisterClassW(&wc);  // may already exist while another detector's window lives
  window_ = CreateWindowExW(0, kWindowClass, kWindowClass, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, nullptr, nullptr, module, nullptr);
  // WindowProc finds its detector through this pointer. Posted replies go to the queue of the
  // thread that created the window, so that thread has to pump messages for the sink to hear of
  // them.
  if (window_ != nullptr) SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  LogExit(L"CNetSpeedDetector::CreateNSDWindow()", window_ != nullptr);
  return window_ != nullptr;
}

void CNetSpeedDetector::DestoryNSDWindow() {
  bool had = window_ != nullptr;
  if (had) {
    // Clearing the pointer first means that a reply handled from here on finds no detector and
    // merely has its text freed.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
    window_ = nullptr;
  }
  HINSTANCE module = LibraryModule() != nullptr ? LibraryModule() : GetModuleHandleW(nullptr);
  UnregisterClassW(kWindowClass, module);
  LogExit(L"CNetSpeedDetector::DestoryNSDWindow()", had);
}

bool CNetSpeedDetector::CreateSocket() {
  if (socket_ == INVALID_SOCKET) socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  bool ok = socket_ != INVALID_SOCKET;
  if (ok) {
    int size = 0;
    int length = sizeof size;
    // The reply buffer is made as large as the socket's own receive buffer. If the query fails,
    // bufferSize_ keeps the value it had.
    if (getsockopt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &length) == 0 && size > 0) {
      bufferSize_ = static_cast<u32>(size);
    }
    if (buffer_ == nullptr) ok = Alloc(&buffer_, bufferSize_, 1, 39) != 0;
    ok = ok && SetSocketTimeout();
  }
  LogExit(L"CNetSpeedDetector::CreateSocket()", ok);
  return ok;
}

bool CNetSpeedDetector::SetSocketTimeout() {
  // With a receive timeout of 1000 ms a silent network ends the recvfrom in OnRead after about a
  // second, so the probe thread does not hang there.
  DWORD ms = 1000;
  bool ok = setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) == 0 &&
            setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
  LogExit(L"CNetSpeedDetector::SetSocketTimeout()", ok);
  return ok;
}

void CNetSpeedDetector::CloseSocket() {
  bool had = socket_ != INVALID_SOCKET;
  if (had) closesocket(socket_);
  socket_ = INVALID_SOCKET;
  LogExit(L"CNetSpeedDetector::CloseSocket()", had);
}

// Can run twice, from Finalize and again from ComponentFinalize: each resource is checked before
// release and its member is reset afterwards.
void CNetSpeedDetector::Cleanup() {
  LogInfo(L"CNetSpeedDetector::Cleanup()");
  CloseSocket();
  DestoryNSDWindow();
  if (buffer_ != nullptr) Free(buffer_);
  buffer_ = nullptr;
}

// The probe thread is stopped before its socket and buffer go, so that it never reads freed memory.
i32 CNetSpeedDetector::Finalize() {
  i32 result = 0;
  // The thread object itself is kept here; StartProbeThread or ComponentFinalize releases it
  // later.
  StopProbeThread(false);
  if (initialised_) {
    Cleanup();
    result = 1;
  }
  initialised_ = 0;
  detecting_ = 0;
  servers_.clear();
  sink_ = nullptr;
  window_ = nullptr;
  LogExit(L"CNetSpeedDetector::Finalize()", result != 0);
  return result;
}

void CNetSpeedDetector::ComponentFinalize() {
  LogInfo(L"CNetSpeedDetector::~CNetSpeedDetector()");
  // The timer goes first, so that it cannot call into an object that is being taken down.
  DisarmTimer(kDetectTimer);
  StopProbeThread(true);
  Cleanup();
}

// Turns plain addresses into address and port pairs, all with kProbePort, and hands them to the
// other overload, which does the work.
i32 CNetSpeedDetector::Detect(const IPAddressTextList* list, u32 timeoutMs) {
  if (list == nullptr || list->count < 1 || !initialised_ || detecting_) {
    LogExit(L"CNetSpeedDetector::Detect()", false);
    return 0;
  }
  IPPortPacketList packets = {};
  u32 count = std::min(static_cast<u32>(list->count), kMaxServers);
  packets.count = static_cast<u16>(count);
  for (u32 i = 0; i < count; ++i) {
    CopyIpText(packets.packets[i].host, list->ips[i]);
    packets.packets[i].port = kProbePort;
  }
  return Detect(&packets, timeoutMs);
}

i32 CNetSpeedDetector::Detect(const IPPortPacketList* list, u32 timeoutMs) {
  if (list == nullptr || list->count < 1 || !initialised_ || detecting_) {
    LogExit(L"CNetSpeedDetector::Detect()", false);
    return 0;
  }
  // The list and the flags have to be ready before the thread starts, because Run walks servers_
  // and OnRead gives up when timedOut_ is set.
  BuildServerList(list);
  LogServerList();
  detecting_ = 1;
  timedOut_ = 0;
  timeoutMs_ = timeoutMs;
  StartProbeThread();
  // A timeout of 0 arms no timer, and then OnDetectTimeout is not raised.
  if (timeoutMs_ > 0) ArmTimer(kDetectTimer, timeoutMs_, &CNetSpeedDetector::OnDetectTimer);
  LogExit(L"CNetSpeedDetector::Detect()", true);
  return 1;
}

// Each server goes to a random place before an existing one, and the list is sometimes turned round.
void CNetSpeedDetector::BuildServerList(const IPPortPacketList* list) {
  servers_.clear();
  u32 count = std::min(static_cast<u32>(list->count), kMaxServers);
  for (u32 i = 0; i < count; ++i) {
    // Keeps the 16 bits a UDP port has, so that the value can be compared with the sender's port
    // in ApplyReply.
    DetectedIP record = {};
    CopyIpText(record.ip, list->packets[i].host);
    record.port = list->packets[i].port & 0xFFFF;
    // These stand for a server that has not answered. Their product of 500000 ranks it behind one
    // that replied in 80 ms at load 30 (2400).
    record.delay = 5000;
    record.load = 100;
    if (servers_.empty()) {
      servers_.push_back(record);
    } else {
      // The loop below draws a new random number at each test, so low positions are more likely.
      // With three servers and draws of 2 and then 1, k goes to 1 and stops there. It cannot pass
      // the last index, so the new record lands before an existing one.
      size_t k = 0;
      while (k < static_cast<size_t>(rand()) % servers_.size()) ++k;
      servers_.insert(servers_.begin() + k, record);
    }
    // Inserting before an existing record would leave the first server last for good; the
    // occasional reversal lets others take that place.
    if ((rand() & 1) && servers_.size() >= 2) std::reverse(servers_.begin(), servers_.end());
  }
}

void CNetSpeedDetector::LogServerList() {
  LogInfo(L"Detected iparray size is [%d],list infomation is:", static_cast<i32>(servers_.size()));
  for (size_t i = 0; i < servers_.size(); ++i) {
    LogInfo(L"ip[%d]=[%s],timeout=[%u]", static_cast<i32>(i + 1), servers_[i].ip, servers_[i].delay);
  }
}

void CNetSpeedDetector::StartProbeThread() {
  // Stops and releases the thread object of an earlier run before thread_ is filled again.
  StopProbeThread(true);
  if (!CreateComponent(&thread_) || thread_ == nullptr) return;
  thread_->Start(this, 0);
  // The caller of Detect waits through these 100 ms.
  Sleep(100);
  thread_->SetPriority(THREAD_PRIORITY_HIGHEST);
}

void CNetSpeedDetector::StopProbeThread(bool release) {
  if (thread_ == nullptr) return;
  thread_->Stop(0xFFFFFFFF);
  if (release) ReleaseComponent(&thread_);
}

// Body of the probe thread. The probes all go out before the read, and an answer arriving
// meanwhile waits in the socket's receive buffer. A failed send does not stop the ones after it.
i32 CNetSpeedDetector::Run() {
  for (DetectedIP& record : servers_) SendRequest(&record);
  OnRead();
  return 0;
}

bool CNetSpeedDetector::SendRequest(DetectedIP* record) {
  if (record == nullptr || socket_ == INVALID_SOCKET) {
    LogExit(L"CNetSpeedDetector::SendRequest()", false);
    return false;
  }
  NetSpeedProbe probe = {};
  probe.dwCmd = 2;
  probe.ushSeq = static_cast<u16>(sequence_++);
  // The send time travels inside the probe and is expected back in the reply, so the delay can be
  // computed without storing a start time for each server.
  probe.dwTick = GetTickCount();
  probe.dwFillData = 1;
  char ansi[16] = {};
  WideCharToMultiByte(CP_ACP, 0, record->ip, -1, ansi, sizeof ansi - 1, nullptr, nullptr);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  // inet_addr already returns network byte order, while the port still has to be converted.
  to.sin_addr.s_addr = inet_addr(ansi);
  to.sin_port = htons(static_cast<u16>(record->port));
  wchar_t when[32];
  u16 millis = 0;
  LocalTimeText(when, 32, &millis);
  LogInfo(L"netspeed info send time is %.19s.%hu tick=%d", when, millis, static_cast<i32>(GetTickCount()));
  // Overwritten by each probe, so OnRead measures its reporting window from the last one sent.
  lastSendTick_ = GetTickCount();
  int sent = sendto(socket_, reinterpret_cast<const char*>(&probe), sizeof probe, 0,
                    reinterpret_cast<const sockaddr*>(&to), sizeof to);
  bool ok = sent == static_cast<int>(sizeof probe);
  LogInfo(L"netspeed info sent [%d] bytes to [%s:%d] [%s], pdu:{dwCmd=%u,dwTick=%u,ushSeq=%u,dwFillData=%u},"
          L"errorcode=[%u]",
          sent, record->ip, static_cast<i32>(record->port), ok ? L"success" : L"error", probe.dwCmd, probe.dwTick,
          static_cast<u32>(probe.ushSeq), probe.dwFillData, static_cast<u32>(WSAGetLastError()));
  LogExit(L"CNetSpeedDetector::SendRequest()", ok);
  return ok;
}

void CNetSpeedDetector::OnRead() {
  bool proceed = socket_ != INVALID_SOCKET && buffer_ != nullptr && initialised_ && !timedOut_;
  LogInfo(L"CNetSpeedDetector::OnRead() %d %d", proceed ? 1 : 0, static_cast<i32>(timedOut_));
  if (!proceed) return;
  wchar_t when[32];
  u16 millis = 0;
  LocalTimeText(when, 32, &millis);
  LogInfo(L"The Start OnRead time is %.19s.%hu tick=%d", when, millis, static_cast<i32>(GetTickCount()));
  // ApplyReply reads four load bytes behind the probe whatever length arrived. Zeroing makes
  // absent ones read as 0 instead of as remains of an earlier datagram.
  memset(buffer_, 0, bufferSize_);
  sockaddr_in from = {};
  int fromLength = sizeof from;
  int count = recvfrom(socket_, reinterpret_cast<char*>(buffer_), static_cast<int>(bufferSize_), 0,
                       reinterpret_cast<sockaddr*>(&from), &fromLength);
  wchar_t sender[260];
  Widen(inet_ntoa(from.sin_addr), sender, 260);
  u16 senderPort = ntohs(from.sin_port);
  LogInfo(L"from [%s:%d] recv udp [%d]bytes errcode=%d", sender, static_cast<i32>(senderPort), count,
          WSAGetLastError());
  // This is also the way out when the receive timeout expires with no reply.
  if (count == SOCKET_ERROR) return;
  LocalTimeText(when, 32, &millis);
  LogInfo(L"The OnRead time is %.19s.%hu", when, millis);
  // Anything shorter than a probe lacks some of the fields ApplyReply reads.
  if (count < static_cast<int>(sizeof(NetSpeedProbe))) {
    LogError(L"pdu size error,not support");
    return;
  }
  u32 delay = 0;
  if (!ApplyReply(from, count, &delay)) return;
  // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
  // A reply after the window has already updated servers_ but is not announced to the sink.
  if (GetTickCount() - lastSendTick_ > kReportWindowMs || window_ == nullptr) return;
  // The text must outlive this stack frame, so a heap copy goes with the message. WindowProc frees
  // it, or this method does when posting fails.
  wchar_t* copy = new (std::nothrow) wchar_t[260];
  if (copy == nullptr) return;
  memcpy(copy, sender, sizeof sender);
  // The delay travels in 16 bits beside the port: a larger one is reported as the largest that fits.
  u32 packed = (static_cast<u32>(senderPort) << 16) | std::min<u32>(delay, 0xFFFF);
  if (!PostMessageW(window_, WM_NETSPEED_REPLY, reinterpret_cast<WPARAM>(copy), static_cast<LPARAM>(packed))) {
    delete[] copy;
  }
}

// Returns true when the reply measured a delay for a server of the list; replies from anyone
// else are dropped, so that a stray datagram cannot pass for a server's answer.
bool CNetSpeedDetector::ApplyReply(const sockaddr_in& from, int count, u32* delay) {
  const NetSpeedProbe* reply = reinterpret_cast<const NetSpeedProbe*>(buffer_);
  if (reply->dwCmd != 2 || reply->dwTick == 0) return false;
  *delay = GetTickCount() - reply->dwTick;
  // The longer form carries a load value after the probe and must match a server's address and
  // port. A reply of exactly probe size is matched by address alone and leaves the load as it was.
  bool longReply = count > static_cast<int>(sizeof(NetSpeedProbe));
  if (longReply) {
    LogInfo(L"netspeed info return time:(%d)", static_cast<i32>(*delay));
    LogInfo(L"netspeed info return serv time:(%d) seq=%d", static_cast<i32>(reply->dwTick),
            static_cast<i32>(reply->ushSeq));
  } else {
    LogInfo(L"netspeed info return serv time:(%d) seq=%d %d", static_cast<i32>(reply->dwTick),
            static_cast<i32>(reply->ushSeq), static_cast<i32>(*delay));
  }
  // The tick count advances in coarse steps, so a near server can measure 0; a random value from 0
  // to 9 takes its place. In the Microsoft runtime rand keeps its state per thread, so the
  // constructor's seed does not reach the probe thread.
  if (*delay == 0) {
    srand(static_cast<unsigned>(time(nullptr)));
    *delay = static_cast<u32>(rand()) % 10;
  }
  wchar_t sender[16];
  Widen(inet_ntoa(from.sin_addr), sender, 16);
  u32 senderPort = ntohs(from.sin_port);
  u32 load = ReadBigEndian(buffer_ + sizeof(NetSpeedProbe));
  bool matched = false;
  // The loop goes on after a match, so an address listed twice has both records updated.
  for (DetectedIP& record : servers_) {
    if (_wcsicmp(record.ip, sender) != 0) continue;
    if (longReply && record.port != senderPort) continue;
    record.delay = *delay;
    // A load of 0 would make the product 0 and put the server first whatever its delay, so 1 is
    // stored instead.
    if (longReply) record.load = load != 0 ? load : 1;
    matched = true;
  }
  return matched;
}

void CNetSpeedDetector::OnDetectTimer() {
  VOREL_CALL_GUARD();
  // Disarming makes the timer fire once per detection.
  DisarmTimer(kDetectTimer);
  timedOut_ = 1;
  // detecting_ is still set at this point, so the sink may fetch the ranking from inside this
  // callback. It may also finalise the detector there, hence the check that follows.
  if (sink_ != nullptr) sink_->OnDetectTimeout();
  if (!IsFinalized()) StopProbeThread(false);
}

void CNetSpeedDetector::DeliverReply(wchar_t* ip, u32 packed) {
  VOREL_CALL_GUARD();
  // Undoes the packing of OnRead: 0x1F400025 is port 8000 with a delay of 37 ms.
  u16 port = static_cast<u16>(packed >> 16);
  // The text belongs to WindowProc, which deletes it after this call, so a sink that wants to keep
  // it must copy it.
  if (sink_ != nullptr && port > 0 && ip != nullptr) sink_->OnDetectReply(ip, port, packed & 0xFFFF);
}

LRESULT CALLBACK CNetSpeedDetector::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NETSPEED_REPLY) {
    auto* self = reinterpret_cast<CNetSpeedDetector*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    wchar_t* ip = reinterpret_cast<wchar_t*>(wParam);
    if (self != nullptr) self->DeliverReply(ip, static_cast<u32>(lParam));
    // Freed even when no detector is attached, because the message owns the text.
    delete[] ip;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

i32 CNetSpeedDetector::GetSortedIPArray(SortedIPArray* out) {
  // There is nothing to rank before Detect has been accepted or after Finalize.
  if (out == nullptr || !detecting_) {
    LogExit(L"CNetSpeedDetector::GetSortedIPArray()", false);
    return 0;
  }
  // A stable sort leaves servers of equal rank in their shuffled order, so those that did not
  // answer are not returned in the caller's order.
  std::stable_sort(servers_.begin(), servers_.end(), NetSpeedRankLess);
  out->count = static_cast<u32>(servers_.size());
  for (size_t i = 0; i < servers_.size(); ++i) {
    CopyIpText(out->entries[i].ip, servers_[i].ip);
    out->entries[i].delay = servers_[i].delay;
    out->entries[i].load = servers_[i].load;
  }
  LogServerList();
  LogExit(L"CNetSpeedDetector::GetSortedIPArray()", true);
  return 1;
}

VOREL_REGISTER_COMPONENT(CNetSpeedDetector);

}  // namespace Vorel
