/*
 * Sends and receives datagrams over one socket and learns of arrivals through window messages.
 * Create makes a hidden window first and then the socket, because the socket's notifications are
 * bound to that window. Connect resolves the host and stores the remote address as text, without
 * any network handshake. Send aims its datagrams at that address, and OnRead uses it to drop those
 * of other senders. An arrival travels from Winsock through WindowProc and OnRead to the handler,
 * so the creating thread must pump messages to receive.
 */
#include "net/UDPClient.h"

#include <stdlib.h>
#include <time.h>

namespace Vorel {
namespace {

const wchar_t kClassName[] = L"KIVARO_SOCKET_BASE_CLASS_NAME";
const long kNetworkEvents = FD_READ | FD_CONNECT | FD_CLOSE;
const int kZeroSendRetries = 5;
// The largest payload of one IPv4 datagram; a larger piece could never be sent.
const u32 kMaxDatagram = 65507;

}  // namespace

CUDPClient::CUDPClient() = default;

CUDPClient::~CUDPClient() { CleanUp(); }

// For a notification, wParam carries the socket, the low word of lParam the event and the high
// word the error. The observer is null until MakeWindow stores it and again once CleanUp clears
// it, so messages sent while the window is created or destroyed reach no object.
LRESULT CALLBACK CUDPClient::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kNotifyMessage) {
    auto* observer = reinterpret_cast<ISocketObjectImplObserver*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (observer != nullptr) {
      SOCKET socket = static_cast<SOCKET>(wParam);
      i32 error = WSAGETSELECTERROR(lParam);
      switch (WSAGETSELECTEVENT(lParam)) {
        case FD_READ:
          observer->OnRead(socket, error);
          break;
        case FD_CLOSE:
          observer->OnClose(socket, error);
          break;
        case FD_CONNECT:
          observer->OnConnect(socket, error);
          break;
        default:
          break;
      }
    }
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// A code of 0 is stored but leaves the thread's last error as it was.
void CUDPClient::Fail(u32 code) {
  lastError_ = code;
  if (code != 0) SetLastError(code);
}

// Works only from kStateNone. The handler is kept as a plain pointer and may be null, which the
// callbacks test for; the state advances only after both window and socket exist.
i32 CUDPClient::Create(ProxyInfo*, ISocketEvent* handler) {
  VOREL_CALL_GUARD();
  if (state_ != kStateNone) {
    LogError(L"please don't create twice!");
    Fail(kNetErrBadState);
    return 0;
  }
  handler_ = handler;
  if (handler == nullptr) LogError(L"create with null eventhandler");
  if (!MakeWindow() || !MakeSocket()) {
    Fail(lastError_);
    return 0;
  }
  state_ = kStateCreated;
  return 1;
}

bool CUDPClient::MakeWindow() {
  if (window_ != nullptr) return true;
  UnregisterClassW(kClassName, nullptr);
  WNDCLASSW wc = {};
  wc.lpfnWndProc = &CUDPClient::WindowProc;
  wc.lpszClassName = kClassName;
  // Fails while another client's window still uses the class; that class serves as well.
  RegisterClassW(&wc);
  window_ = CreateWindowExW(0, kClassName, kClassName, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                            nullptr, nullptr, nullptr, nullptr);
  if (window_ == nullptr) {
    lastError_ = kNetErrUdpWindow;
    return false;
  }
  // Stored as the observer base, the type WindowProc casts it back to. With several base classes
  // that address can differ from this, so both casts must change together.
  SetWindowLongPtrW(window_, GWLP_USERDATA,
                    reinterpret_cast<LONG_PTR>(static_cast<ISocketObjectImplObserver*>(this)));
  return true;
}

// Needs window_ to exist, since WSAAsyncSelect binds the socket to it. The receive buffer is
// allocated before notifications start, as OnRead reads nothing without it.
bool CUDPClient::MakeSocket() {
  if (socket_ != INVALID_SOCKET) {
    LogError(L"create socket when socket already exist");
    lastError_ = kNetErrAlreadyCreated;
    return false;
  }
  socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (socket_ == INVALID_SOCKET) {
    LogError(L"socket function error");
    lastError_ = static_cast<u32>(WSAGetLastError());
    return false;
  }
  u_long nonBlocking = 1;
  if (ioctlsocket(socket_, FIONBIO, &nonBlocking) != 0) {
    LogError(L"ioctlsocket fail!");
    lastError_ = static_cast<u32>(WSAGetLastError());
    return false;
  }
  int value = 0;
  int size = sizeof value;
  // The system's buffer size becomes the size of receiveBuffer_; if it can't be read, 1024 bytes
  // serve instead.
  if (getsockopt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&value), &size) != 0 || value <= 0) {
    LogError(L"getsockopt to get receive buf len fail!");
    lastError_ = static_cast<u32>(WSAGetLastError());
    value = 1024;
  }
  receiveSize_ = static_cast<u32>(value);
  LogInfo(L"getsockopt SO_RCVBUF:%d", value);
  if (!this->Alloc(&receiveBuffer_, receiveSize_, 1, 54)) {
    LogError(L"Alloc receive buffer fail");
    return false;
  }
  value = 0;
  size = sizeof value;
  if (getsockopt(socket_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&value), &size) != 0 || value <= 0) {
    LogError(L"getsockopt to get send buf len fail!");
    lastError_ = static_cast<u32>(WSAGetLastError());
    value = 1024;
  }
  // A send buffer of 8192 gives pieces of 8192 bytes, while 65536 is cut to 65507.
  sendChunk_ = static_cast<u32>(value) < kMaxDatagram ? static_cast<u32>(value) : kMaxDatagram;
  LogInfo(L"getsockopt receive buffer len : %d\n", static_cast<int>(sendChunk_));
  DWORD timeout = 2000;
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  if (WSAAsyncSelect(socket_, window_, kNotifyMessage, kNetworkEvents) != 0) {
    LogError(L"WSAAsyncSelect function fail!");
    lastError_ = static_cast<u32>(WSAGetLastError());
    return false;
  }
  return true;
}

i32 CUDPClient::ConnectIP(u32 address, u16 port) {
  VOREL_CALL_GUARD();
  if (address == 0 || port == 0) {
    Fail(ERROR_INVALID_PARAMETER);
    return 0;
  }
  in_addr a;
  a.s_addr = address;
  wchar_t text[33] = {};
  MultiByteToWideChar(CP_ACP, 0, inet_ntoa(a), -1, text, 32);
  return Connect(text, port);
}

// 0 with the address, else the failure code.
u32 CUDPClient::ResolveAddress(const wchar_t* host, u32* address) {
  char ansi[260] = {};
  if (WideCharToMultiByte(CP_ACP, 0, host, -1, ansi, sizeof ansi, nullptr, nullptr) <= 0) {
    return ERROR_INVALID_PARAMETER;
  }
  *address = inet_addr(ansi);
  if (*address != INADDR_NONE) return 0;
  hostent* entry = gethostbyname(ansi);
  if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
    LogError(L"gethostbyname fail!");
    u32 code = static_cast<u32>(WSAGetLastError());
    // 0 would tell Connect that the lookup succeeded, so a missing error code is replaced.
    return code != 0 ? code : static_cast<u32>(WSAHOST_NOT_FOUND);
  }
  int count = 0;
  while (entry->h_addr_list[count] != nullptr) ++count;
  int index = 0;
  // The seed is in whole seconds, so lookups within one second that find the same count pick the
  // same index.
  if (count > 1) {
    srand(static_cast<unsigned>(time(nullptr)));
    index = rand() % count;
  }
  memcpy(address, entry->h_addr_list[index], 4);
  return 0;
}

// Calls the handler before it returns, with state_ already updated. A failure leaves the old
// remote address in place but puts the state back to kStateCreated, in which Send refuses.
i32 CUDPClient::Connect(const wchar_t* host, u16 port) {
  VOREL_CALL_GUARD();
  u32 code = 0;
  u32 address = 0;
  if (host == nullptr || port == 0) {
    code = ERROR_INVALID_PARAMETER;
  } else {
    code = ResolveAddress(host, &address);
  }
  if (code == 0) {
    in_addr a;
    a.s_addr = address;
    const char* dotted = inet_ntoa(a);
    if (dotted == nullptr || strlen(dotted) >= 16) {
      code = kNetErrUdpAddressTooLong;
    } else {
      MultiByteToWideChar(CP_ACP, 0, dotted, -1, remoteAddress_, 16);
      remotePort_ = port;
    }
  }
  if (code != 0) {
    state_ = kStateCreated;
    Fail(code);
    if (handler_ != nullptr) handler_->OnConnectFail(static_cast<i32>(code));
    // Set again because the handler's callback may have changed the thread's last error.
    SetLastError(code);
    return 0;
  }
  state_ = kStateConnected;
  if (handler_ != nullptr) handler_->OnConnectSuccess();
  return 1;
}

// The socket stays open: OnRead still takes datagrams out of it but discards them, as the address
// is now empty.
i32 CUDPClient::Disconnect() {
  VOREL_CALL_GUARD();
  remoteAddress_[0] = L'\0';
  remotePort_ = 0;
  state_ = kStateDisconnected;
  return 1;
}

// Each piece of at most sendChunk_ bytes is its own datagram: with 65507, a length of 100000 goes
// out as 65507 and 34493 bytes. A failure part-way returns 0 although earlier pieces have gone.
// The socket is non-blocking, so a send that would have to wait also ends as an error.
i32 CUDPClient::Send(const char* data, i32 length) {
  VOREL_CALL_GUARD();
  u32 code = data == nullptr || length < 1 ? ERROR_INVALID_PARAMETER : state_ != kStateConnected ? kNetErrBadState : 0;
  if (code != 0) {
    LogError(L"CUDPClient::Send() error");
    Fail(code);
    return 0;
  }
  char ansi[16] = {};
  WideCharToMultiByte(CP_ACP, 0, remoteAddress_, -1, ansi, sizeof ansi, nullptr, nullptr);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = inet_addr(ansi);
  to.sin_port = htons(remotePort_);
  i32 sent = 0;
  int zeros = 0;
  u32 error = 0;
  while (sent < length) {
    int piece = static_cast<int>(length - sent) < static_cast<int>(sendChunk_) ? length - sent : sendChunk_;
    int n = sendto(socket_, data + sent, piece, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n > 0) {
      sent += n;
      zeros = 0;
    } else if (n == 0) {
      // Counts zeros in a row, since progress resets them: five are retried, the sixth gives up
      // with error still 0.
      if (++zeros > kZeroSendRetries) {
        LogError(L"send return 0 more than %d times", kZeroSendRetries);
        break;
      }
    } else {
      error = static_cast<u32>(WSAGetLastError());  // before the log line can change it
      LogError(L"send function fail");
      break;
    }
  }
  if (sent == length) return 1;
  Fail(error);
  return 0;
}

void CUDPClient::SetOptionValue(u32) {}
void CUDPClient::SetOptionByte(u8) {}
void CUDPClient::SetOptions(const SocketOptions*) {}
i32 CUDPClient::GetSocket() { return socket_ == INVALID_SOCKET ? -1 : static_cast<i32>(socket_); }
void CUDPClient::SetKeepSocket() {}

// Reads one datagram per notification. Winsock posts the next FD_READ only after a receive call,
// so datagrams are taken out even when they will be dropped.
void CUDPClient::OnRead(SOCKET socket, i32 error) {
  VOREL_CALL_GUARD();
  if (state_ != kStateConnected && state_ != kStateDisconnected) {
    LogError(L"error to onread : %d", static_cast<int>(state_));
    Fail(kNetErrBadState);
  }
  if (error != 0 || socket != socket_ || receiveBuffer_ == nullptr) return;
  u_long pending = 0;
  if (ioctlsocket(socket_, FIONREAD, &pending) != 0) {
    LogError(L"ioctlsocket FIONREAD fail!");
    pending = 0;
  }
  LogInfo(L"GetPendingDataLen:%d", static_cast<int>(pending));
  // Asking for fewer bytes than the datagram would cut it; without a count ask for all room.
  int ask = pending == 0 || pending > receiveSize_ ? static_cast<int>(receiveSize_) : static_cast<int>(pending);
  sockaddr_in from = {};
  int fromLength = sizeof from;
  int n = recvfrom(socket_, receiveBuffer_, ask, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n < 0) {
    u32 code = static_cast<u32>(WSAGetLastError());
    LogError(L"recv function fail");
    Fail(code);
    return;
  }
  char ansi[16] = {};
  WideCharToMultiByte(CP_ACP, 0, remoteAddress_, -1, ansi, sizeof ansi, nullptr, nullptr);
  // The address is compared in network byte order, the port in host order.
  if (remoteAddress_[0] == L'\0' || from.sin_addr.s_addr != inet_addr(ansi) || ntohs(from.sin_port) != remotePort_) {
    return;
  }
  // Empty datagrams are not passed on. The handler gets receiveBuffer_ itself, which the next read
  // overwrites, so it must copy what it keeps.
  if (n > 0 && handler_ != nullptr) handler_->OnReceived(receiveBuffer_, n);
}

void CUDPClient::OnClose(SOCKET socket, i32 error) {
  VOREL_CALL_GUARD();
  LogError(L"CUDPClient::OnClose() never be invoked, it`s error,socket:%d,error code=%d", static_cast<int>(socket),
           error);
}

void CUDPClient::OnConnect(SOCKET socket, i32 error) {
  VOREL_CALL_GUARD();
  LogError(L"CUDPClient::OnConnect() never be invoked, it`s error,socket:%d,error code=%d", static_cast<int>(socket),
           error);
}

void CUDPClient::ComponentFinalize() { CleanUp(); }

// Runs from both ComponentFinalize and the destructor, so each resource is tested and then reset.
// Ending in kStateNone lets Create start afresh. DestroyWindow works only on the thread that
// created the window.
void CUDPClient::CleanUp() {
  if (state_ == kStateConnected) {
    remoteAddress_[0] = L'\0';
    remotePort_ = 0;
    state_ = kStateDisconnected;
    LogError(L"connection is alive when clan up!");
  }
  if (socket_ != INVALID_SOCKET) {
    if (closesocket(socket_) != 0) LogError(L"closesocket function fail!");
    socket_ = INVALID_SOCKET;
  }
  if (receiveBuffer_ != nullptr) {
    this->Free(receiveBuffer_);
    receiveBuffer_ = nullptr;
  }
  state_ = kStateNone;
  if (window_ != nullptr) {
    // Cleared first, because DestroyWindow still sends messages to WindowProc.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
    window_ = nullptr;
    UnregisterClassW(kClassName, nullptr);
  }
}

VOREL_REGISTER_COMPONENT(CUDPClient);

}  // namespace Vorel
