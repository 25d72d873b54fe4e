/*
 * Opens one connection to a server by IP address, by host name, or by IP with the host name as
 * fallback, and hands the received bytes to its sinks raw or cut into packets. SetSocketParam must
 * come before Connect, because it fills the transition table that drives an attempt. Socket,
 * lookup and timer callbacks record a reason in lastError_ and fire an input, whose action starts
 * the next step or ends the attempt. Framed data runs through buffer_, CutPackets and
 * DispatchPacket, which calls the sinks at once or posts a copy to a hidden window; a close
 * follows the same route behind the data.
 */
#include <winsock2.h>

#include "net/Connector.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "framework/HiddenWindowPool.h"

namespace Vorel {
namespace {

// Shared by all connectors and read when a time-out is armed, so a change leaves a running one
// alone.
u32 g_connectTimeoutMs = kConnectTimeoutMs;

enum : u32 { kMaxLookupAddresses = 20 };

// The dotted text as an address in network byte order; false for anything else.
bool ParseDotted(const wchar_t* text, u32* address) {
  char ansi[16];
  if (text[0] == L'\0' || WideCharToMultiByte(CP_ACP, 0, text, -1, ansi, sizeof ansi, nullptr, nullptr) <= 0) {
    return false;
  }
  *address = inet_addr(ansi);
  return *address != INADDR_NONE || strcmp(ansi, "255.255.255.255") == 0;
}

void WriteDotted(u32 address, wchar_t* out, size_t capacity) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&address);
  _snwprintf(out, capacity - 1, L"%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  // _snwprintf writes no terminator when the text fills the space it was given.
  out[capacity - 1] = L'\0';
}

}  // namespace

void SetConnectTimeoutForTest(u32 ms) { g_connectTimeoutMs = ms != 0 ? ms : kConnectTimeoutMs; }

CConnector::CConnector() {
  memset(&server_, 0, sizeof server_);
  SetState(kIdle);
}

CConnector::~CConnector() = default;

i32 CConnector::SetSocketParam(const SocketParam* param) {
  VOREL_CALL_GUARD();
  LogInfo(L"SetSocketParam initialize Connector");
  if (param == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Read when a socket object is created; one that exists already keeps its type.
  socketType_ = param->SocketType;
  if (param->Proxy != nullptr) {
    // One record for the connector's life: a second call must not leak the first.
    if (proxy_ == nullptr) Alloc(&proxy_, sizeof(ProxyInfo), 1, ComponentID);
    if (proxy_ != nullptr) memcpy(proxy_, param->Proxy, sizeof(ProxyInfo));
  } else if (proxy_ != nullptr) {
    // Settings without a proxy: later sockets must not use the earlier proxy.
    Free(proxy_);
    proxy_ = nullptr;
  }
  BuildTransitions();
  return 1;
}

// Each row gives an input, the action run for it and the state that goes with it. Idle and
// connected are not in the table: they are set directly through Reset or SetState.
void CConnector::BuildTransitions() {
  LogInfo(L"Prepare Connector Finite State Machine");
  AddTransition(kInConnectIP, &CConnector::ConnectServer, kConnectingIP);
  AddTransition(kInLookUpHost, &CConnector::LookUpHost, kLookingUp);
  AddTransition(kNoNewAddress, &CConnector::ConnectFail, kFailed);
  AddTransition(kNewAddress, &CConnector::ConnectServer, kConnectingLookedUp);
  AddTransition(kLookupFailed, &CConnector::ConnectFail, kFailed);
  AddTransition(kSecondFailed, &CConnector::ConnectFail, kFailed);
  AddTransition(kTimedOut, &CConnector::ConnectFail, kFailed);
}

void CConnector::SetPacketMode(i32 framed) { packetMode_ = framed; }

void CConnector::InitBuffer(i32 maxPacketLength, int16_t lengthWidth, u32 lengthOffset) {
  VOREL_CALL_GUARD();
  // The allocator must be in place before Initialize asks for memory. If it cannot be had, the
  // flag stays false and the next call tries again.
  if (!bufferHasMemory_) {
    IMemoryAllocator* memory = nullptr;
    if (GetSharedComponent(&memory)) {
      buffer_.SetMemory(memory, ComponentID);
      bufferHasMemory_ = true;
    }
  }
  switch (buffer_.Initialize(maxPacketLength, lengthWidth, lengthOffset)) {
    case CConnectorBuffer::kAllocated: LogInfo(L"Initialize buffer successful!"); break;
    case CConnectorBuffer::kAllocFailed: LogError(L"Initialize buffer Fail!"); break;
    default: break;
  }
}

void CConnector::Connect(const ServerInfo* server) {
  VOREL_CALL_GUARD();
  // An attempt under way or a live connection is left as it is; the caller must call Disconnect
  // first.
  if (server == nullptr || GetState() != kIdle) return;
  if (!syncDispatch_ && window_ == nullptr) CreateTransferWindow();
  memcpy(&server_, server, sizeof server_);
  // The caller's arrays may be filled to the end, and the logging and parsing below need
  // terminated text.
  server_.ip[15] = L'\0';
  server_.host[32] = L'\0';
  LogInfo(L"Start Connect to Server, IP(%s), Port(%d), HostName(%s)", server_.ip, server_.port, server_.host);
  // Bytes of an earlier connection are no part of this one's stream.
  buffer_.Drop();
  pendingClose_ = pendingCloseError_ = 0;
  // The IP address wins when both are given; the host name then serves as the second try, from
  // OnConnectFail or OnConnectTimeout.
  i32 input = server_.ip[0] != L'\0' ? kInConnectIP : server_.host[0] != L'\0' ? kInLookUpHost : 0;
  if (input == 0) {
    lastError_ = ERROR_INVALID_PARAMETER;
    ConnectFail();
    return;
  }
  if (!HasTransitions()) return;  // SetSocketParam was never called
  // Armed before Start, so that a failure raised while the first action runs can still clear it in
  // ConnectFail.
  ArmConnectTimeout();
  Start(input);
}

void CConnector::ArmConnectTimeout() { SetTimeout(g_connectTimeoutMs, 0, &CConnector::OnConnectTimeout); }

// Serves both the first connection and the one after a lookup. The second reuses the socket object
// if it is still there and creates one if a close or time-out removed it.
void CConnector::ConnectServer() {
  if (socket_ == nullptr) CreateSocket();
  if (socket_ == nullptr) {
    // Without a socket object this attempt cannot go on: say so now, not after the time-out.
    LogError(L"Create Socket Object Fail, SocketType(%u)", socketType_);
    lastError_ = kNetErrConnectFailed;
    Machine::Fire(kSecondFailed);
    return;
  }
  LogInfo(L"Connect to Server(%s : %d)", server_.ip, server_.port);
  socket_->Connect(server_.ip, server_.port);
}

void CConnector::CreateSocket() {
  ISocketObject* object = CreateSocketObject(socketType_);
  if (object == nullptr) return;
  if (!object->Create(proxy_, static_cast<ISocketEvent*>(this))) {
    ReleaseComponent(&object);
    return;
  }
  // Options set before a socket existed were only stored; here they reach the new object. A value
  // of 0 counts as not set and leaves its flag out.
  SocketOptions options = {};
  if (optionValue_ > 0) {
    options.Flags |= kOptionValueValid;
    options.OptionValue = optionValue_;
  }
  if (optionByte_ > 0) {
    options.Flags |= kOptionByteValid;
    options.OptionByte = optionByte_;
  }
  object->SetOptions(&options);
  if (keepSocket_) object->SetKeepSocket();
  // Stored only after Create has succeeded, so a null socket_ tells ConnectServer that the attempt
  // cannot go on.
  socket_ = object;
}

void CConnector::DropSocket() {
  if (socket_ == nullptr) return;
  socket_->Disconnect();
  ReleaseComponent(&socket_);
}

void CConnector::LookUpHost() {
  if (server_.host[0] == L'\0') {
    // An empty name resolves to this machine's own addresses: some other server, not this one.
    // The attempt ends with the first connection's own code, already in the last error.
    LogInfo(L"No HostName to Parse");
    Machine::Fire(kLookupFailed);
    return;
  }
  // Created at the first lookup and kept for later ones, so the sink is added once. If creation
  // fails, the time-out already running ends the attempt.
  if (lookup_ == nullptr) {
    if (!CreateComponent(&lookup_)) return;
    lookup_->AddEventSink(static_cast<IHostLookUpEvent*>(this), 0);
  }
  LogInfo(L"Start Parse DNS, HostName(%s)", server_.host);
  lookup_->Lookup(server_.host);
}

// The single end of a failed attempt. Whoever leads here has stored the reason in lastError_
// beforehand. The state returns to idle before the event, so a sink may call Connect again from
// inside OnConnectFail.
void CConnector::ConnectFail() {
  ClearTimeout();
  LogLevel500(L"Connect Fail");
  Reset(kIdle);
  Producer::Fire(&IConnectorEvent::OnConnectFail, static_cast<i32>(lastError_));
}

// Fires no event of its own. The state is idle before the socket goes, so a callback raised by the
// closing socket is not taken for a failed connection by OnClosed or OnConnectFail.
void CConnector::Disconnect() {
  VOREL_CALL_GUARD();
  Reset(kIdle);
  ResetReceiveState();
  LogInfo(L"Disconnect Server, this = 0x%p", this);
  DropSocket();
}

i32 CConnector::Send(const char* data, i32 length) {
  VOREL_CALL_GUARD();
  if (socket_ == nullptr) return 0;
  if (GetState() != kConnected) {
    LogInfo(L"Not Connected, Can't Send Data!");
    SetLastError(kNetErrBadState);
    return 0;
  }
  LogInfo(L"Send Data to Server, length(%d)", length);
  return socket_->Send(data, length);
}

void CConnector::SetOptionValue(u32 value) {
  VOREL_CALL_GUARD();
  optionValue_ = value;
  if (socket_ != nullptr) socket_->SetOptionValue(value);
}

void CConnector::SetOptionByte(u8 value) {
  VOREL_CALL_GUARD();
  optionByte_ = value;
  if (socket_ != nullptr) socket_->SetOptionByte(value);
}

void CConnector::SetLengthAddend(i32 addend) { buffer_.SetAddend(addend); }

void CConnector::SetSecondLengthField(int16_t width, u32 offset) {
  VOREL_CALL_GUARD();
  buffer_.SetSecondField(width, offset);
}

void CConnector::SetSyncDispatch(i32 sync) { syncDispatch_ = sync; }

// -1 is what INVALID_SOCKET becomes as an i32.
i32 CConnector::GetSocket() { return socket_ != nullptr ? socket_->GetSocket() : -1; }

// Read only in CreateSocket, so it must be set before the connection is started.
void CConnector::SetKeepSocket() { keepSocket_ = 1; }

void CConnector::ComponentFinalize() {
  ClearTimeout();
  ReleaseComponent(&socket_);
  if (lookup_ != nullptr) {
    // The lookup holds a plain pointer to this connector and could outlive it through other
    // references, so the sink goes first.
    lookup_->RemoveEventSink(static_cast<IHostLookUpEvent*>(this));
    ReleaseComponent(&lookup_);
  }
  buffer_.FreeAll();
  if (proxy_ != nullptr) Free(proxy_);
  proxy_ = nullptr;
  // Must come before the window is given back: posted packet copies still in its queue are freed
  // here.
  ResetReceiveState();
  HiddenWindowPool::GiveBack(&window_, previousProc_);
}

void CConnector::OnConnectSuccess() {
  VOREL_CALL_GUARD();
  LogLevel500(L"Connect Server Successful!");
  // The state changes before the event because Send refuses data in any other state, and a sink
  // may send at once.
  Reset(kConnected);
  ClearTimeout();
  Producer::Fire(&IConnectorEvent::OnConnectSuccess);
}

// A failure on the given IP is not yet the end: the host name is tried next, and the sinks hear
// nothing. An error of 10061, say, reaches them unchanged if there is no host name, but becomes
// kNetErrConnectFailed when the looked-up address fails with it.
void CConnector::OnConnectFail(i32 error) {
  VOREL_CALL_GUARD();
  switch (GetState()) {
    case kConnectingIP:
      LogInfo(L"Connect Server Fail, First Time");
      // The socket object's reason (a proxy's refusal among them) stands when no lookup follows;
      // 0 would read as no failure at all, and the TCP client's -1 names no reason.
      lastError_ = (error != 0 && error != -1) ? static_cast<u32>(error) : kNetErrConnectFailed;
      Machine::Fire(kInLookUpHost);
      break;
    case kConnectingLookedUp:
      // A proxy's refusal of the tunnel stands here too: its owner may reach the server otherwise.
      lastError_ = static_cast<u32>(error) == kNetErrProxyRefusedConnect ? kNetErrProxyRefusedConnect : kNetErrConnectFailed;
      LogInfo(L"Connect Server Fail, Second Time");
      Machine::Fire(kSecondFailed);
      break;
    default:
      LogInfo(L"Timeout, no retry!");
      break;
  }
}

void CConnector::OnHostLookupSuccess(const u32* addresses, i32 count) {
  VOREL_CALL_GUARD();
  LogInfo(L"OnHostLookupSuccess");
  if (GetState() != kLookingUp) return;  // a late answer belongs to an attempt that has ended
  if (count > static_cast<i32>(kMaxLookupAddresses)) count = kMaxLookupAddresses;
  u32 tried = 0;
  bool hasTried = ParseDotted(server_.ip, &tried);
  bool usable = addresses != nullptr && count > 0;
  for (i32 i = 0; usable && hasTried && i < count; ++i) {
    if (addresses[i] == tried) usable = false;
  }
  if (!usable) {
    lastError_ = kNetErrLookupFailed;
    LogInfo(L"Host Lookup gave no new address, HostName(%s)", server_.host);
    Machine::Fire(kNoNewAddress);
    return;
  }
  // Overwrites the IP in server_, from which ConnectServer takes its target.
  WriteDotted(addresses[0], server_.ip, sizeof server_.ip / sizeof server_.ip[0]);
  LogInfo(L"Host Lookup gave new address(%s)", server_.ip);
  Machine::Fire(kNewAddress);
}

void CConnector::OnHostLookupFail(i32) {
  VOREL_CALL_GUARD();
  LogInfo(L"OnHostLookupFail");
  if (GetState() != kLookingUp) return;
  lastError_ = kNetErrLookupFailed;
  Machine::Fire(kLookupFailed);
}

// With a limit of 100 ms, an IP that never answers is given up at 100 and the rest gets until 200.
// An IP that fails by itself at 30 does not arm the timer again, so lookup and second connection
// share the remaining 70.
void CConnector::OnConnectTimeout(u32) {
  VOREL_CALL_GUARD();
  lastError_ = kNetErrConnectFailed;
  i32 state = GetState();
  if (state == kConnectingIP) {
    LogInfo(L"Connect ip Timeout");
    Disconnect();
    // The lookup and the second connection get a time-out of their own, so that a second
    // connection that never answers still ends the attempt.
    ArmConnectTimeout();
    // Start and not Fire, because Disconnect has just put the state back to idle.
    Start(kInLookUpHost);
    return;
  }
  if (state == kConnected) return;
  LogInfo(L"Connect Timeout");
  // A connection still under way must not report success after the attempt has failed.
  if (IsArmed() && state == kConnectingLookedUp) DropSocket();
  Machine::Fire(kTimedOut);
}

// ---- Receive path ----

void CConnector::OnReceived(const char* data, i32 length) {
  VOREL_CALL_GUARD();
  receivedBytes_ += static_cast<u32>(length);
  LogInfo(L"Receive Data, length(%d), total(%u)", length, receivedBytes_);
  if (!packetMode_) {
    // Raw bytes go to the sinks within this call, whatever the dispatch setting; only framed
    // packets are posted.
    DispatchPacket(data, length, 1);
    NotifyPendingClose();
    return;
  }
  if (length <= 0 || data == nullptr) return;
  CConnectorBuffer::Append appended = buffer_.Add(data, length);
  if (appended == CConnectorBuffer::kOverLimit) {
    LogError(L"Too Much Data Waiting, %u bytes, close connection", buffer_.OverflowBytes());
    AbortStream();
    return;
  }
  // While busy_ is set, this call came from inside a sink. The bytes are only appended, and the
  // CutPackets loop further up the stack takes them, which keeps the packets in order.
  if (appended != CConnectorBuffer::kAppended || busy_ || !buffer_.HasBuffer()) return;
  CutPackets();
}

// Takes whole packets off the front until the rest is incomplete. With packets of 10 bytes and 25
// bytes waiting, it dispatches two and leaves 5 for the next OnReceived.
void CConnector::CutPackets() {
  for (;;) {
    i32 length = 0;
    CConnectorBuffer::Cut cut = buffer_.NextPacket(&length);
    if (cut == CConnectorBuffer::kInvalid) {
      LogInfo(L"error: not valid package length");
      AbortStream();
      break;
    }
    if (cut == CConnectorBuffer::kNeedMore) break;
    DispatchPacket(buffer_.Data(), length, syncDispatch_);
    // After the dispatch, since the sinks or the copy read straight from the buffer. A sink may
    // have called Disconnect, which drops the buffer, so the loop continues only if Consume
    // agrees.
    if (!buffer_.Consume(length)) break;
  }
  NotifyPendingClose();
}

// A stream whose framing is lost can never deliver again: end the connection and tell the
// sinks, instead of keeping every later byte in memory.
void CConnector::AbortStream() {
  buffer_.Drop();
  DropSocket();
  NotifyClose(static_cast<i32>(kConnectorBadStream), syncDispatch_);
}

void CConnector::DispatchPacket(const char* data, i32 length, i32 direct) {
  if (data == nullptr || length <= 0) return;
  // Without a transfer window nothing could deliver a posted copy.
  if (direct || window_ == nullptr) {
    // Saved and restored, so that a nested dispatch does not clear the mark of the outer one.
    // syncDispatch_ is copied as well, because a sink may change it during the event.
    i32 wasBusy = busy_;
    i32 marks = syncDispatch_;
    if (marks) busy_ = 1;
    LogInfo(L"Dispatch Packet, length(%d), tick(%u)", length, static_cast<u32>(GetTickCount()));
    Producer::Fire(&IConnectorEvent::OnDataArrive, data, length);
    if (marks) busy_ = wasBusy;
    return;
  }
  // The buffer bytes are consumed as soon as this returns, so the message needs its own copy. Once
  // posted, the copy belongs to the message and is freed by DeliverPosted, the window procedure or
  // ResetReceiveState.
  char* copy = new (std::nothrow) char[length];
  if (copy == nullptr) {
    LogError(L"Alloc Memory For Back Up Packet Fail!");
    return;
  }
  memcpy(copy, data, length);
  if (!PostMessageW(window_, WM_CONNECTOR_DATA, reinterpret_cast<WPARAM>(copy), length)) {
    delete[] copy;
    return;
  }
  LogInfo(L"Post Packet, length(%d), tick(%u)", length, static_cast<u32>(GetTickCount()));
}

void CConnector::OnClosed(i32 error) {
  VOREL_CALL_GUARD();
  LogInfo(L"OnClose(%d), this = 0x%p", error, this);
  i32 state = GetState();
  if (state == kConnectingIP || state == kConnectingLookedUp) {
    // A close before the connection was up is a failed connection of the attempt, which ends
    // with exactly one OnConnectSuccess or OnConnectFail.
    ReleaseComponent(&socket_);
    OnConnectFail(error);
    return;
  }
  NotifyClose(error, syncDispatch_);
}

// A close must not overtake data. While a sink is handling a packet it is only noted, and
// NotifyPendingClose brings it back later; with posted dispatch it queues behind the packets
// already posted. Otherwise the socket is released and the sinks are told at once, with the state
// already idle so they may reconnect.
void CConnector::NotifyClose(i32 error, i32 direct) {
  if (busy_) {
    pendingClose_ = 1;
    pendingCloseError_ = error;
    return;
  }
  if (!direct && window_ != nullptr) {
    PostMessageW(window_, WM_CONNECTOR_CLOSE, static_cast<WPARAM>(error), 0);
    return;
  }
  SetState(kIdle);
  ReleaseComponent(&socket_);
  Producer::Fire(&IConnectorEvent::OnClosed, error);
}

void CConnector::NotifyPendingClose() {
  if (busy_ || !pendingClose_) return;
  // Cleared before NotifyClose, whose event may start a new connection that must not inherit this
  // close.
  pendingClose_ = 0;
  i32 error = pendingCloseError_;
  pendingCloseError_ = 0;
  NotifyClose(error, syncDispatch_);
}

void CConnector::ResetReceiveState() {
  pendingClose_ = pendingCloseError_ = 0;
  busy_ = 0;
  buffer_.Drop();
  if (window_ == nullptr) return;
  MSG msg;
  // Removes posted packets and closes alike, so nothing of the old connection reaches the next
  // one. PeekMessageW sees only windows of the calling thread, so this must run on the thread that
  // created the window.
  while (PeekMessageW(&msg, window_, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_CONNECTOR_DATA && msg.wParam != 0 && static_cast<i32>(msg.lParam) >= 1) {
      delete[] reinterpret_cast<char*>(msg.wParam);
    }
  }
}

void CConnector::CreateTransferWindow() {
  window_ = HiddenWindowPool::Take(L"", &TransferWindowWinProc, this, &previousProc_);
  LogInfo(L"Result(%d) : CConnector::CreateTransferWindow()", window_ != nullptr ? 1 : 0);
}

LRESULT CALLBACK CConnector::TransferWindowWinProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  CConnector* self = static_cast<CConnector*>(HiddenWindowPool::Owner(window));
  bool packet = message == WM_CONNECTOR_DATA && wParam != 0 && static_cast<i32>(lParam) >= 1;
  // A window without an owner can still receive a packet posted earlier; its copy is freed here
  // because no connector will do it.
  if (self == nullptr) {
    if (packet) delete[] reinterpret_cast<char*>(wParam);
  } else if (packet) {
    self->DeliverPosted(reinterpret_cast<char*>(wParam), static_cast<i32>(lParam));
  } else if (message == WM_CONNECTOR_CLOSE) {
    self->DeliverClose(static_cast<i32>(wParam));
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void CConnector::DeliverPosted(char* copy, i32 length) {
  VOREL_CALL_GUARD();
  LogInfo(L"Deliver Posted Packet, length(%d), tick(%u)", length, static_cast<u32>(GetTickCount()));
  // Passed as direct, or the packet would be posted again. The copy is freed right after, so a
  // sink must not keep the pointer.
  DispatchPacket(copy, length, 1);
  delete[] copy;
}

void CConnector::DeliverClose(i32 error) {
  VOREL_CALL_GUARD();
  // Direct here too, though a close arriving while a sink is busy is still held back. A negative
  // error survives the trip through WPARAM: -1 is sign-extended on posting and cut back to -1 on
  // arrival.
  NotifyClose(error, 1);
}

VOREL_REGISTER_COMPONENT(CConnector);

}  // namespace Vorel
