/*
 * Searches a table of servers and ports for one that accepts a connection. Connect resets the
 * search and may start a speed detection first; ConnectCurrent then makes one attempt with a new
 * connector. A failure event or the interval timer leads through ConnectNextOrFail to the next
 * port or server, until one connects, the table is used up or the total time is over. The
 * position, port index and tick fields carry the search from one callback to the next. Framing and
 * proxy settings are only stored by their setters and reach a connector in CreateConnector, so
 * they must be set before Connect.
 */
#include "net/ConnectorManager.h"

namespace Vorel {
namespace {

// Read once in the constructor, so a change affects managers created later, not existing ones.
u32 g_attemptTimeoutMs = kDefaultAttemptTimeoutMs;
u32 g_totalTimeoutMs = kDefaultTotalTimeoutMs;

}  // namespace

void SetAttemptTimeoutForTest(u32 ms) { g_attemptTimeoutMs = ms != 0 ? ms : kDefaultAttemptTimeoutMs; }
void SetTotalTimeoutForTest(u32 ms) { g_totalTimeoutMs = ms != 0 ? ms : kDefaultTotalTimeoutMs; }

CConnectorManager::CConnectorManager() : attemptTimeoutMs_(g_attemptTimeoutMs), totalTimeoutMs_(g_totalTimeoutMs) {
  socketParam_.SocketType = kSocketTCP;
  CreateComponent(&document_);
}

CConnectorManager::~CConnectorManager() = default;

// Releases the XML parser made in the constructor along with whatever a running search still
// holds.
void CConnectorManager::ComponentFinalize() {
  if (document_ != nullptr) ReleaseComponent(&document_);
  if (detector_ != nullptr) ReleaseComponent(&detector_);
  ReleaseConnector();
  StopInterval();
}

void CConnectorManager::SetProxy(const ProxyInfo* proxy) {
  VOREL_CALL_GUARD();
  if (proxy == nullptr) return;
  proxy_ = *proxy;
  // socketParam_ holds a pointer, so it must refer to the member copy; the caller's structure may
  // be gone when the next connector is made.
  socketParam_.Proxy = &proxy_;
  switch (proxy_.ProxyType) {
    case kProxyNone: socketParam_.SocketType = kSocketTCP; break;
    case kProxySocks5: socketParam_.SocketType = kSocketSocks5; break;
    case kProxyHttp: socketParam_.SocketType = kSocketHttpProxy; break;
    default: LogError(L"nProxyType=[%d] error,not support", static_cast<i32>(proxy_.ProxyType)); break;
  }
}

// Looked at only by Connect, and without effect there unless detectPort_ is above 0.
void CConnectorManager::SetDetectSpeed(i32 detect) {
  VOREL_CALL_GUARD();
  detectSpeed_ = static_cast<u32>(detect);
}

i32 CConnectorManager::GetServerHost(wchar_t* out, i32 length) {
  if (out == nullptr || currentPosition_ < 1 || currentPosition_ > serverCount_) return 0;
  const wchar_t* host = table_[currentPosition_ - 1].host;
  if (static_cast<i32>(wcslen(host)) >= length) return 1;
  SafeStrCopy(out, length, host);
  return 1;
}

u32 CConnectorManager::GetServerPort() {
  if (currentPosition_ < 1 || currentPosition_ > serverCount_) return 0;
  if (portIndex_ < 0 || portIndex_ >= static_cast<i32>(kMaxPorts)) return 0;
  return table_[currentPosition_ - 1].ports[portIndex_];
}

void CConnectorManager::SetPacketMode(u32 mode) {
  VOREL_CALL_GUARD();
  packetMode_ = mode;
}

void CConnectorManager::SetPacketParam(u32 maxPacketLength, u16 lengthWidth, u32 lengthOffset) {
  VOREL_CALL_GUARD();
  maxPacketLength_ = maxPacketLength;
  lengthWidth_ = lengthWidth;
  lengthOffset_ = lengthOffset;
}

void CConnectorManager::SetLengthAddend(u32 addend) { lengthAddend_ = addend; }

void CConnectorManager::SetSecondLengthField(u16 width, u32 offset) {
  VOREL_CALL_GUARD();
  secondWidth_ = width;
  secondOffset_ = offset;
}

void CConnectorManager::SetKeepSocket() { keepSocket_ = 1; }

i32 CConnectorManager::GetCurrentIP(wchar_t* out, i32 length) {
  // Room for the terminator is required: a length of 16 takes at most 15 characters. The text is
  // empty when the current server was given by host name.
  if (out == nullptr || static_cast<i32>(wcslen(currentIp_)) >= length) return 0;
  SafeStrCopy(out, length, currentIp_);
  return 1;
}

u32* CConnectorManager::GetCurrentPort(u32* out) {
  if (out != nullptr) *out = currentPort_;
  return out;
}

u32* CConnectorManager::GetLastErrorCode(u32* out) {
  if (out != nullptr) *out = lastErrorCode_;
  return out;
}

i32 CConnectorManager::GetSocket() { return connector_ != nullptr ? connector_->GetSocket() : -1; }

// The connector's answer is passed on: a caller can tell data that went out from data that did not.
i32 CConnectorManager::Send(const char* data, u32 length) {
  VOREL_CALL_GUARD();
  if (connector_ == nullptr || data == nullptr || length == 0) return 0;
  return connector_->Send(data, static_cast<i32>(length)) > 0 ? 1 : 0;
}

// The flag makes repeated calls harmless: Connect followed by ConnectNext keeps a single timer.
void CConnectorManager::ArmInterval() {
  if (intervalArmed_) return;
  SetInterval(kIntervalMs, 0, &CConnectorManager::OnInterval);
  intervalArmed_ = 1;
}

void CConnectorManager::StopInterval() {
  if (!intervalArmed_) return;
  ClearInterval();
  intervalArmed_ = 0;
}

i32 CConnectorManager::Connect() {
  VOREL_CALL_GUARD();
  LogInfo(L"开始建立一个连接");
  ArmInterval();
  startTick_ = GetTickCount();
  // Zero means that no attempt has begun, which keeps the per-attempt limit from applying while
  // detection runs.
  lastAttemptTick_ = 0;
  attemptRunning_ = 0;
  detectorReplied_ = 0;
  // One before the first entry: ConnectCurrent finds nothing usable at -1 and lets
  // SwitchToNextServer step to 0.
  currentPosition_ = -1;
  portIndex_ = -1;
  if (detectSpeed_ && detectPort_ > 0) {
    LogInfo(L"启动测速!");
    // Returns before any attempt is made; OnDetectReply or OnDetectTimeout starts the first one.
    if (StartSpeedDetect()) return 1;
    // Without a detection the servers are tried in table order, rather than not at all.
    LogError(L"CConnectorManager::StartSpeedDetect fail");
    return ConnectCurrent();
  }
  LogInfo(L"不启动测速!");
  return ConnectCurrent();
}

// Continues from the present server and port, unlike Connect, but gives the search a new total
// time.
i32 CConnectorManager::ConnectNext() {
  VOREL_CALL_GUARD();
  LogInfo(L"开始建立一个连接");
  ArmInterval();
  startTick_ = GetTickCount();
  lastAttemptTick_ = 0;
  attemptRunning_ = 0;
  return ConnectNextOrFail() ? 1 : 0;
}

// Fires no event to the manager's own sinks, because ReleaseConnector detaches from the connector
// before closing it.
i32 CConnectorManager::Disconnect() {
  VOREL_CALL_GUARD();
  StopInterval();
  if (detector_ != nullptr) ReleaseComponent(&detector_);
  ReleaseConnector();
  return 1;
}

// A detector left from an earlier connection is finalised first, so that it can detect again.
i32 CConnectorManager::StartSpeedDetect() {
  if (detector_ == nullptr && (!CreateComponent(&detector_) || detector_ == nullptr)) return 0;
  detector_->Finalize();
  detector_->Initialize(static_cast<INetSpeedDetectorEvent*>(this));
  IPPortPacketList list = {};
  for (i32 i = 0; i < serverCount_ && list.count < 64; ++i) {
    const ServerEntry& entry = table_[i];
    if (!IsServerUsable(entry) || IsPriorityId(entry.id)) break;
    IPPortPacket& packet = list.packets[list.count++];
    SafeStrCopy(packet.host, 64, entry.host);
    packet.ip = 0;
    packet.port = detectPort_;
  }
  return detector_->Detect(&list, kDetectTimeoutMs);
}

// Port 443 is used when there is no port list or when this entry has 0 in the current port column.
u32 CConnectorManager::PortOf(const ServerEntry& entry) const {
  if (portCount_ > 0 && portIndex_ >= 0 && portIndex_ < static_cast<i32>(kMaxPorts) && entry.ports[portIndex_] != 0) {
    return entry.ports[portIndex_];
  }
  return kDefaultPort;
}

// Starts at most one attempt, skipping unusable entries on the way. A result of 1 means that
// Connect was called on a connector, not that a connection exists; that is reported by event.
i32 CConnectorManager::ConnectCurrent() {
  LogInfo(L"开始建立一个连接");
  bool handed = false;
  if (CreateConnector()) {
    bool switched = true;
    while (currentPosition_ < serverCount_ && switched) {
      if (currentPosition_ >= 0 && IsServerUsable(table_[currentPosition_])) {
        const ServerEntry& entry = table_[currentPosition_];
        ServerInfo info = {};
        u32 address = ParseDottedIPv4(entry.host);
        // Text that does not parse as an address is passed as a host name for the connector to
        // look up; a parsed address goes into info.ip instead.
        if (address == INADDR_NONE) {
          SafeStrCopy(info.host, 33, entry.host);
        } else if (address != 0) {
          SafeStrNCopy(info.ip, 16, entry.host, 15);
        }
        info.port = static_cast<u16>(PortOf(entry));
        currentPort_ = info.port;
        SafeStrCopy(currentIp_, 260, info.ip);
        // The log line after Connect uses this copy, since a callback during Connect could swap
        // table entries and change what entry refers to.
        wchar_t host[32];
        SafeStrCopy(host, 32, entry.host);
        // Set before Connect so that an event fired from inside the call already finds the attempt
        // marked as running.
        lastAttemptTick_ = GetTickCount();
        attemptRunning_ = 1;
        handed = true;
        IConnector* connector = connector_;
        connector->Connect(&info);
        LogInfo(L"Connect Server -> %s : %d, time : 【 %d 】", host, static_cast<i32>(info.port),
                static_cast<i32>(GetTickCount()));
        break;
      }
      switched = SwitchToNextServer();
    }
  }
  Dump();
  return handed ? 1 : 0;
}

// The sink is added last, so no event can arrive from a connector that is only partly set up.
bool CConnectorManager::CreateConnector() {
  ReleaseConnector();
  if (!CreateComponent(&connector_) || connector_ == nullptr) return false;
  connector_->SetSocketParam(&socketParam_);
  connector_->SetPacketMode(static_cast<i32>(packetMode_));
  if (packetMode_ != 0) {
    connector_->InitBuffer(static_cast<i32>(maxPacketLength_), static_cast<int16_t>(lengthWidth_), lengthOffset_);
    // Sent only in packet mode, where InitBuffer has just given the first length field.
    if (secondWidth_ > 0) connector_->SetSecondLengthField(static_cast<int16_t>(secondWidth_), secondOffset_);
  }
  if (lengthAddend_ > 0) connector_->SetLengthAddend(static_cast<i32>(lengthAddend_));
  if (keepSocket_) connector_->SetKeepSocket();
  connector_->AddEventSink(static_cast<IConnectorEvent*>(this), 0);
  return true;
}

void CConnectorManager::ReleaseConnector() {
  if (connector_ == nullptr) return;
  // The member is cleared first so that a nested call finds nothing to release, and the sink is
  // removed before Disconnect so that closing does not come back as an event.
  IConnector* connector = connector_;
  connector_ = nullptr;
  connector->RemoveEventSink(static_cast<IConnectorEvent*>(this));
  connector->Disconnect();
  ReleaseComponent(&connector);
}

// Moves to the next port, and to the next server once the ports are used up. With 3 ports, index
// -1 becomes 0 and position -1 becomes 0; the next two calls try ports 1 and 2 on the same server;
// the following one wraps to port 0 and position 1. Without a port list, each call moves on one
// server.
bool CConnectorManager::SwitchToNextServer() {
  // Must run before the position moves, because it treats currentPosition_ as the last entry
  // already tried.
  RerankBySpeed();
  if (connector_ != nullptr) {
    // Detached while closing, since a failure event at this point would enter ConnectNextOrFail
    // again and skip an entry.
    connector_->RemoveEventSink(static_cast<IConnectorEvent*>(this));
    connector_->Disconnect();
    connector_->AddEventSink(static_cast<IConnectorEvent*>(this), 0);
  }
  if (portCount_ > 0) portIndex_ = (portIndex_ + 1) % portCount_;
  if (portIndex_ == 0 || portCount_ == 0) {
    portIndex_ = 0;
    if (currentPosition_ < serverCount_) ++currentPosition_;
  }
  bool ok = currentPosition_ < serverCount_;
  if (ok) {
    LogInfo(L"切换当前服务器到下一个服务器【 %d 】", currentPosition_);
  } else {
    LogError(L"所有服务器均试过!", currentPosition_);
  }
  Dump();
  return ok;
}

void CConnectorManager::RerankBySpeed() {
  if (detector_ == nullptr || !detectorReplied_) return;
  // While the search is inside the priority servers, their order and the rest of the table stay as
  // they are.
  if (currentPosition_ != -1 && currentPosition_ < priorityCount_) return;
  SortedIPArray ranked;
  if (!detector_->GetSortedIPArray(&ranked)) return;
  u32 count = ranked.count < 128 ? ranked.count : 128;
  for (u32 r = 0; r < count; ++r) {
    wchar_t trimmed[16];
    // Zero-filled and one character longer than trimmed, so that text filling 16 characters still
    // ends in a zero.
    wchar_t raw[17] = {};
    memcpy(raw, ranked.entries[r].ip, sizeof ranked.entries[r].ip);
    TrimSpaces(raw, trimmed, 16);
    memcpy(ranked.entries[r].ip, trimmed, sizeof trimmed);
  }
  // Rank r belongs in slot priorityCount_ + r, and ranks whose slots have been passed are left
  // out. With 2 priority servers and position 4, r0 is 3 and its slot is 5, the first untried one.
  i32 r0 = currentPosition_ - priorityCount_ + 1;
  if (r0 < 0) r0 = 0;
  for (i32 r = r0; r < static_cast<i32>(count); ++r) {
    // Searching behind the current position leaves tried entries in place, so they are not tried
    // again.
    for (i32 j = currentPosition_ + 1; j < serverCount_; ++j) {
      if (wcscmp(table_[j].host, ranked.entries[r].ip) != 0) continue;
      SwapEntries(priorityCount_ + r, j);
      break;
    }
  }
}

bool CConnectorManager::ConnectNextOrFail() {
  if (SwitchToNextServer() && ConnectCurrent()) return true;
  LogError(L"没有空闲IP去建立连接");
  ReportConnectFail(kConnectorManagerNoServerLeft);
  return false;
}

void CConnectorManager::ReportConnectFail(u32 code) {
  // Connector and timer go before the event, so a sink that calls Connect from its handler does
  // not have the new search torn down on return.
  ReleaseConnector();
  StopInterval();
  Fire(&IConnectorManagerEvent::OnConnectFail, code);
}

void CConnectorManager::OnInterval(u32) {
  VOREL_CALL_GUARD();
  // Unsigned subtraction gives the right span even when the tick count wraps: from 0xFFFFFF00 to
  // 0x100 is 512 ms. The total limit is tested first, so it wins when both have passed.
  u32 now = GetTickCount();
  if (startTick_ == 0) return;
  if (now - startTick_ > totalTimeoutMs_) {
    LogError(L"连接总体超时, StartConnectTime : 【 %d 】,\t\t\t\tCurrentTime : 【 %d 】", static_cast<i32>(startTick_),
             static_cast<i32>(now));
    ReportConnectFail(kNetErrConnectFailed);
  } else if (lastAttemptTick_ != 0 && now - lastAttemptTick_ > attemptTimeoutMs_) {
    LogInfo(L"单次连接尝试超时, LastMakeConnectTime : 【 %d 】,\t\t\t\t\tcurrent time : [ %d ]",
            static_cast<i32>(lastAttemptTick_), static_cast<i32>(now));
    ConnectNextOrFail();
  }
}

void CConnectorManager::OnConnectSuccess() {
  VOREL_CALL_GUARD();
  // Without this the timer would later see the attempt limit passed and drop the working
  // connection.
  StopInterval();
  if (currentPosition_ >= 0 && currentPosition_ < serverCount_ && portIndex_ < static_cast<i32>(kMaxPorts) &&
      documentPath_[0] != L'\0') {
    WriteLastSuccessServer(table_[currentPosition_].id, PortOf(table_[currentPosition_]));
  }
  Fire(&IConnectorManagerEvent::OnConnectSuccess);
}

void CConnectorManager::OnConnectFail(i32 error) {
  VOREL_CALL_GUARD();
  // Kept for GetLastErrorCode, because the final failure event carries the manager's own code
  // instead of the socket error.
  lastErrorCode_ = static_cast<u32>(error);
  LogError(L"CConnectorManager::OnConnectFail: m_nErrorCode:%d", error);
  ConnectNextOrFail();
}

// Only reports the loss; the search is not resumed unless the user calls Connect or ConnectNext.
void CConnectorManager::OnClosed(i32 error) {
  VOREL_CALL_GUARD();
  Fire(&IConnectorManagerEvent::OnClosed, error);
}

void CConnectorManager::OnDataArrive(const char* data, i32 length) {
  VOREL_CALL_GUARD();
  Fire(&IConnectorManagerEvent::OnDataArrive, data, length);
}

void CConnectorManager::OnDetectReply(const wchar_t* ip, u16, u32) {
  VOREL_CALL_GUARD();
  LogInfo(L"CConnectorManager::OnDetectReply(), time : 【 %d 】", static_cast<i32>(GetTickCount()));
  if (ip != nullptr) LogInfo(L"CConnectorManager::OnDetectReply( %s ), time : 【 %d 】", ip, static_cast<i32>(GetTickCount()));
  // Set before the attempt so that SwitchToNextServer can already use the ranking. Later replies
  // start nothing, as attemptRunning_ is then set, but they can still affect later switches.
  detectorReplied_ = 1;
  if (!attemptRunning_) ConnectNextOrFail();
}

void CConnectorManager::OnDetectTimeout() {
  VOREL_CALL_GUARD();
  LogInfo(L"CConnectorManager::OnDetectTimeout(), Detect timeout!");
  // With no reply so far, RerankBySpeed returns at once and the servers are taken in table order.
  if (!attemptRunning_) ConnectNextOrFail();
}

VOREL_REGISTER_COMPONENT(CConnectorManager);

}  // namespace Vorel
