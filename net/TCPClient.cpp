/*
 * Runs one TCP connection for a handler as a small state machine. Connect takes a dotted address
 * straight to ConnectIP, while a name goes through the host lookup, whose success callback picks
 * an address and calls ConnectIP. The connection thread posts its results as records to the hidden
 * window, where they are matched against the live clients and the current attempt before they
 * become handler calls. Create has to come before Connect, and ComponentFinalize takes the client
 * off the live list before tearing it down.
 */
#include "net/TCPClient.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "framework/HiddenWindowPool.h"

namespace Vorel {
namespace {

// Records that arrive for a client no longer listed here are freed without a call.
class LiveClientList {
 public:
  LiveClientList() { InitializeCriticalSection(&lock_); }
  ~LiveClientList() { DeleteCriticalSection(&lock_); }
  void Add(CTCPClient* client) {
    EnterCriticalSection(&lock_);
    clients_.push_back(client);
    LeaveCriticalSection(&lock_);
  }
  void Remove(CTCPClient* client) {
    EnterCriticalSection(&lock_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
    LeaveCriticalSection(&lock_);
  }
  bool Contains(CTCPClient* client) {
    EnterCriticalSection(&lock_);
    bool found = std::find(clients_.begin(), clients_.end(), client) != clients_.end();
    LeaveCriticalSection(&lock_);
    return found;
  }

 private:
  CRITICAL_SECTION lock_;
  std::vector<CTCPClient*> clients_;
};

LiveClientList g_liveClients;

// Dotted text of an address in network byte order.
void DottedText(u32 address, wchar_t* out, int capacity) {
  in_addr a;
  a.s_addr = address;
  MultiByteToWideChar(CP_ACP, 0, inet_ntoa(a), -1, out, capacity);
}

}  // namespace

CTCPClient::CTCPClient() {
  g_liveClients.Add(this);
  CreateTCPWindow();
  // Seeds the rand() with which OnHostLookupSuccess picks among several addresses.
  srand(static_cast<unsigned>(time(nullptr)));
}

// Covers a client destroyed without ComponentFinalize; after a finalize there is nothing left to
// erase.
CTCPClient::~CTCPClient() { g_liveClients.Remove(this); }

void CTCPClient::CreateTCPWindow() {
  window_ = HiddenWindowPool::Take(L"TCPModuleWindow", &TCPModuleWindowProc, this, &previousProc_);
  if (window_ == nullptr) {
    LogError(L"CTCPClient::CreateTCPWindow, CreateWindow Failed, Error: %d", static_cast<int>(GetLastError()));
  }
}

i32 CTCPClient::Create(ProxyInfo*, ISocketEvent* handler) {
  VOREL_CALL_GUARD();
  LogInfo(L"CTCPClient::Create");
  if (state_ != kStateNone) {
    LogError(L"CTCPClient::Create, please don't create twice!");
    SetLastError(kNetErrAlreadyCreated);
    return 0;
  }
  handler_ = handler;
  // A null handler is logged but accepted, because each callback path tests handler_ before using
  // it.
  if (handler == nullptr) LogError(L"CTCPClient::Create, create with null eventhandler");
  thread_.Init(this, window_);
  state_ = kStateCreated;
  return 1;
}

i32 CTCPClient::Connect(const wchar_t* host, u16 port) {
  VOREL_CALL_GUARD();
  LogInfo(L"CTCPClient::Connect: %s:%u", host, static_cast<unsigned>(port));
  lastError_ = 0;
  i32 result = 0;
  if (host == nullptr || host[0] == L'\0') {
    lastError_ = ERROR_INVALID_PARAMETER;
  } else if (state_ != kStateCreated) {
    LogError(L"CTCPClient::Connect, Status Error: %d", static_cast<int>(state_));
    lastError_ = kNetErrBadState;
  } else {
    // A text too long for the buffer is no dotted address: it goes to the lookup.
    char ansi[260];
    int n = WideCharToMultiByte(CP_ACP, 0, host, -1, ansi, sizeof ansi, nullptr, nullptr);
    u32 address = n > 0 ? inet_addr(ansi) : INADDR_NONE;
    if (address == INADDR_NONE) {
      // The lookup reports addresses only, so the port has to be kept for OnHostLookupSuccess.
      port_ = port;
      result = LookupHost(host) ? 1 : 0;
      if (!result) lastError_ = kNetErrLookupFailed;
    } else {
      result = Self()->ConnectIP(address, port);
    }
  }
  // When ConnectIP fails, lastError_ is still 0, so the error set by thread_.Start is not
  // overwritten here.
  if (lastError_ != 0) SetLastError(lastError_);
  return result;
}

void CTCPClient::OnHostLookupSuccess(const u32* addresses, i32 count) {
  VOREL_CALL_GUARD();
  if (count < 1) {
    LogError(L"CTCPClient::OnHostLookupSuccess nIPNum=%d", count);
    FireOnConnectFail(static_cast<i32>(kNetErrLookupFailed));
    return;
  }
  // Spreads connections over the addresses: with count 3 and rand() giving 7, index 1 is used. The
  // check above keeps the divisor from being zero.
  u32 address = addresses[rand() % count];
  LogInfo(L"CTCPClient::OnHostLookupSuccess ulIP=%u", address);
  if (!Self()->ConnectIP(address, port_)) {
    // ConnectIP had already moved the state to kStateConnecting; going back lets the handler call
    // Connect again.
    state_ = kStateCreated;
    FireOnConnectFail(-1);
  }
}

void CTCPClient::OnHostLookupFail(i32 code) {
  VOREL_CALL_GUARD();
  FireOnConnectFail(code);
}

void CTCPClient::FireOnConnectFail(i32 error) {
  LogInfo(L"CTCPClient::FireOnConnectFail, Error %d", error);
  if (handler_ != nullptr) handler_->OnConnectFail(error);
}

i32 CTCPClient::ConnectIP(u32 address, u16 port) {
  VOREL_CALL_GUARD();
  address_ = address;
  port_ = port;
  // Set before the thread starts, so that its connect record finds kStateConnecting in OnConnect.
  state_ = kStateConnecting;
  return thread_.Start(address, port);
}

i32 CTCPClient::Disconnect() {
  VOREL_CALL_GUARD();
  LogInfo(L"CTCPClient::Disconnect");
  // Cleared before the state check, so even a call that returns 0 ends later callbacks to the
  // handler.
  handler_ = nullptr;
  if (state_ != kStateConnecting && state_ != kStateConnected) {
    LogError(L"CTCPClient::Disconnect, Status Error: %d", static_cast<int>(state_));
    SetLastError(kNetErrBadState);
    return 0;
  }
  state_ = kStateClosed;
  // Blocks until the connection thread has ended. Records it had already posted still reach
  // Deliver, since the generation changes only at the next Start, but they find no handler.
  thread_.Stop();
  return 1;
}

i32 CTCPClient::Send(const char* data, i32 length) {
  VOREL_CALL_GUARD();
  if (data == nullptr || length < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Returns 1 only when the whole buffer was accepted by the socket; a full send buffer is waited
  // out, so the call can block.
  return thread_.Send(data, length);
}

void CTCPClient::SetOptionValue(u32 value) {
  VOREL_CALL_GUARD();
  // Has an effect only if the flags from an earlier SetOptions mark this value as valid.
  thread_.SetOptionValue(value);
}

void CTCPClient::SetOptionByte(u8 value) {
  VOREL_CALL_GUARD();
  thread_.SetOptionByte(value);
}

void CTCPClient::SetOptions(const SocketOptions* options) {
  VOREL_CALL_GUARD();
  if (options != nullptr) thread_.SetOptions(*options);
}

i32 CTCPClient::GetSocket() { return static_cast<i32>(thread_.Socket()); }

void CTCPClient::SetKeepSocket() { thread_.SetKeepSocket(); }

void CTCPClient::ComponentFinalize() {
  // Comes first so that a record handled during the teardown is freed instead of delivered to a
  // half-dismantled client.
  g_liveClients.Remove(this);
  DetachHostLookUp();
  CleanUp();
}

void CTCPClient::CloseSocket() {
  LogInfo(L"CTCPClient::CloseSocket");
  // Waits for the connection thread, which closes its own socket unless it is to be kept. Returns
  // at once when no thread is running, so repeated calls do no harm.
  thread_.Stop();
}

void CTCPClient::CleanUp() {
  LogInfo(L"CTCPClient::CleanUp");
  if (state_ == kStateConnecting || state_ == kStateConnected) {
    Self()->Disconnect();
    LogError(L"CTCPClient::CleanUp, connection is alive when clan up!");
  }
  CloseSocket();
  state_ = kStateNone;
  if (window_ != nullptr && IsWindow(window_)) {
    // The client is no longer listed, so every queued record is only freed.
    HiddenWindowPool::GiveBack(&window_, previousProc_);
  } else {
    LogError(L"窗口句柄没有了，可能会造成内存泄漏!");
  }
  handler_ = nullptr;
}

LRESULT CALLBACK CTCPClient::TCPModuleWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kSocketThreadMessageId) OnSocketMessage(reinterpret_cast<SocketThreadMessage*>(wParam));
  return DefWindowProcW(window, message, wParam, lParam);
}

void CTCPClient::OnSocketMessage(SocketThreadMessage* record) {
  if (record == nullptr) return;
  // The pointer is only compared until the list confirms it, because the client may already be
  // destroyed.
  if (g_liveClients.Contains(record->client)) record->client->Deliver(*record);
  // The record owns the received bytes, so a handler that needs them after OnReceived returns has
  // to copy them.
  FreeSocketThreadMessage(record);
}

// The guard keeps the client alive while a handler releases it from inside a callback.
void CTCPClient::Deliver(const SocketThreadMessage& record) {
  VOREL_CALL_GUARD();
  if (record.generation != thread_.Generation()) return;  // left over from an earlier attempt
  if (record.kind == 0) {
    OnConnect(record.connected == 0);
  } else if (record.closed) {
    OnClose(record.error);
  } else {
    OnRead(record.data, record.length);
  }
}

void CTCPClient::OnConnect(bool failed) {
  LogInfo(L"CTCPClient::OnConnect, Error %d", failed ? 1 : 0);
  if (state_ != kStateConnecting) LogError(L"CTCPClient::OnConnect, Status Error: %d", static_cast<int>(state_));
  if (failed) {
    // Allows another Connect on the same object after a failed attempt.
    state_ = kStateCreated;
    FireOnConnectFail(-1);
    return;
  }
  state_ = kStateConnected;
  if (handler_ == nullptr) return;
  wchar_t dotted[16];
  DottedText(address_, dotted, 16);
  LogInfo(L"CTCPClient::OnConnect, Connect %s Success", dotted);
  handler_->OnConnectSuccess();
}

void CTCPClient::OnRead(const char* data, u32 length) {
  LogInfo(L"CTCPClient::OnRead, Len: %d", static_cast<int>(length));
  // A wrong state is only logged and set as the last error; the bytes still go to the handler.
  if (state_ != kStateConnected && state_ != kStateClosed) {
    LogError(L"CTCPClient::OnRead, Status Error: %d", static_cast<int>(state_));
    SetLastError(kNetErrBadState);
  }
  if (handler_ != nullptr) handler_->OnReceived(data, static_cast<i32>(length));
}

// error: 0 when the peer closed, else the receive error that ended the connection (a reset).
void CTCPClient::OnClose(i32 error) {
  LogInfo(L"CTCPClient::OnClose");
  if (state_ != kStateConnecting && state_ != kStateConnected) {
    LogError(L"CTCPClient::OnClose, Status Error: %d", static_cast<int>(state_));
    SetLastError(kNetErrBadState);
    return;
  }
  // Set before the handler is called, so that a handler finalizing the client from OnClosed does
  // not make CleanUp disconnect it again.
  state_ = kStateClosed;
  // The close record is the last one the thread posts, so this join waits only for its final
  // steps.
  CloseSocket();
  FireOnDisconnect(error);
}

void CTCPClient::FireOnDisconnect(i32 error) {
  LogInfo(L"CTCPClient::FireOnDisconnect");
  if (handler_ != nullptr) handler_->OnClosed(error);
}

VOREL_REGISTER_COMPONENT(CTCPClient);

}  // namespace Vorel
