/*
 * Reaches a target through a SOCKS5 proxy while looking like an ordinary socket client to its
 * handler. Connect dials the proxy and only remembers the target; the replies then move step_ from
 * greeting through optional authentication and the CONNECT request to kStepOpen, after which data
 * passes straight through. A handshake that fails with mode_ 1 is repeated on a new inner client
 * with mode_ 2, which offers different methods. attempt_ tells code still on the stack that the
 * attempt it was serving has ended.
 */
#include "net/Sock5Proxy.h"

#include <string.h>

namespace Vorel {
namespace {

const wchar_t* Outcome(bool ok) { return ok ? L"success" : L"failed"; }

// ANSI form of a UTF-16 text; false when it cannot be converted.
bool ToAnsi(const wchar_t* text, std::string* out) {
  out->clear();
  if (text[0] == L'\0') return true;
  int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_ACP, 0, text, -1, &(*out)[0], n, nullptr, nullptr);
  // The count includes the terminator because the input length was -1: "abc" gives 4, and the
  // string is cut back to 3.
  out->resize(static_cast<size_t>(n - 1));
  return true;
}

// SecureZeroMemory is used because a compiler may drop a plain memset on memory that is about to
// be released.
void Wipe(std::string* secret) {
  if (!secret->empty()) SecureZeroMemory(&(*secret)[0], secret->size());
  secret->clear();
}

// The record comes from outside: every text must end inside its field.
void TerminateTexts(ProxyInfo* p) {
  p->ProxyIP[31] = L'\0';
  p->UserName[259] = L'\0';
  p->Password[259] = L'\0';
  p->Domain[259] = L'\0';
}

}  // namespace

CSock5Proxy::CSock5Proxy() = default;
CSock5Proxy::~CSock5Proxy() = default;

i32 CSock5Proxy::Create(ProxyInfo* proxy, ISocketEvent* handler) {
  VOREL_CALL_GUARD();
  ReleaseInner();
  this->CreateComponent(&inner_);
  i32 result = 0;
  bool invalid = inner_ == nullptr || proxy == nullptr || handler == nullptr;
  if (!invalid) {
    // ContinueTry passes proxy_ itself, and memcpy must not be given overlapping memory.
    if (proxy != &proxy_) memcpy(&proxy_, proxy, sizeof proxy_);
    TerminateTexts(&proxy_);
    handler_ = handler;
    result = inner_->Create(nullptr, Sink());
  }
  LogInfo(L"CSock5Proxy::Create() %s\n", Outcome(result != 0));
  step_ = kStepCreated;
  pending_.clear();
  // An answer to a lookup from the previous attempt is ignored from here on.
  lookupPending_ = false;
  // Makes a receive loop further up the stack stop, as its pending bytes belong to the old
  // attempt.
  ++attempt_;
  // Set last, since the log call could change the thread's last error.
  if (invalid) SetLastError(ERROR_INVALID_PARAMETER);
  return result;
}

i32 CSock5Proxy::ConnectIP(u32 address, u16 port) {
  VOREL_CALL_GUARD();
  i32 result = 0;
  if (inner_ != nullptr && address != 0 && port != 0) {
    in_addr a;
    a.s_addr = address;
    wchar_t text[20] = {};
    MultiByteToWideChar(CP_ACP, 0, inet_ntoa(a), -1, text, 19);
    result = Self()->Connect(text, port);
  }
  LogInfo(L"CSock5Proxy::Connect2() %s\n", Outcome(result != 0));
  return result;
}

i32 CSock5Proxy::Connect(const wchar_t* host, u16 port) {
  VOREL_CALL_GUARD();
  i32 result = 0;
  bool invalid = inner_ == nullptr || host == nullptr || wcslen(host) >= 20 || port == 0 ||
                 proxy_.ProxyIP[0] == L'\0' || proxy_.ProxyPort == 0;
  if (!invalid) {
    // ContinueTry passes target_ itself, and copying a string onto itself is undefined.
    if (host != target_) wcscpy(target_, host);
    targetPort_ = port;
    // The connection goes to the proxy; the target is named only later, in the CONNECT request.
    result = inner_->Connect(proxy_.ProxyIP, proxy_.ProxyPort);
  }
  LogInfo(L"CSock5Proxy::Connect1() %s\n", Outcome(result != 0));
  if (invalid) SetLastError(ERROR_INVALID_PARAMETER);
  return result;
}

i32 CSock5Proxy::Disconnect() {
  VOREL_CALL_GUARD();
  i32 result = inner_ != nullptr ? inner_->Disconnect() : 0;
  LogInfo(L"CSock5Proxy::Disconnect() %s\n", Outcome(result != 0));
  return result;
}

// Carries handshake messages as well as the handler's data, so it does not look at step_. Data
// sent before OnConnectSuccess would land in the middle of the handshake.
i32 CSock5Proxy::Send(const char* data, i32 length) {
  VOREL_CALL_GUARD();
  if (inner_ == nullptr || data == nullptr || length < 1) return 0;
  return inner_->Send(data, length);
}

void CSock5Proxy::SetOptionValue(u32 value) {
  if (inner_ != nullptr) inner_->SetOptionValue(value);
}

void CSock5Proxy::SetOptionByte(u8 value) {
  if (inner_ != nullptr) inner_->SetOptionByte(value);
}

void CSock5Proxy::SetOptions(const SocketOptions* options) {
  if (inner_ != nullptr) inner_->SetOptions(options);
}

i32 CSock5Proxy::GetSocket() { return inner_ != nullptr ? inner_->GetSocket() : -1; }

void CSock5Proxy::SetKeepSocket() {
  if (inner_ != nullptr) inner_->SetKeepSocket();
}

void CSock5Proxy::ComponentFinalize() {
  DetachHostLookUp();
  ReleaseHostLookUp();
  ReleaseInner();
  // The record holds the user name and password, so it is erased and not just abandoned.
  SecureZeroMemory(&proxy_, sizeof proxy_);
}

void CSock5Proxy::ReleaseInner() {
  if (inner_ != nullptr) this->ReleaseComponent(&inner_);
  // A null inner_ is what the other methods test: calls then fail or do nothing, and the Fire
  // helpers stay silent.
  inner_ = nullptr;
}

// Only the proxy has been reached at this point. The handler hears of success from OpenTunnel,
// once the proxy has accepted the target.
void CSock5Proxy::OnConnectSuccess() {
  VOREL_CALL_GUARD();
  LogInfo(L"CSock5Proxy::OnConnectSuccess(), connect proxy server success, send confer request\n");
  step_ = kStepGreeting;
  pending_.clear();
  SendConferInfo();
}

void CSock5Proxy::SendConferInfo() {
  bool sent = mode_ == 1 ? SendCProxyConferInfo() : SendSuperProxyConferInfo();
  LogInfo(L"CSock5Proxy::SendConferInfo() %s\n", Outcome(sent));
}

bool CSock5Proxy::SendCProxyConferInfo() {
  // Mode 1 offers a single method: 2 (user and password) when a user name is set, otherwise 0
  // (none). It is remembered because the reply must name the same one.
  offeredMethod_ = proxy_.UserName[0] != L'\0' ? 2 : 0;
  const char greeting[3] = {5, 1, static_cast<char>(offeredMethod_)};
  step_ = kStepGreeting;
  bool sent = Self()->Send(greeting, 3) != 0;
  LogInfo(L"CSock5Proxy::SendCProxyConferInfo() %s\n", Outcome(sent));
  return sent;
}

bool CSock5Proxy::SendSuperProxyConferInfo() {
  // Offers both methods, 0 and 2, and leaves the choice to the proxy, so the reply handler has to
  // accept either.
  const char greeting[4] = {5, 2, 0, 2};
  bool sent = Self()->Send(greeting, 4) != 0;
  LogInfo(L"CSock5Proxy::SendSuperProxyConferInfo() %s\n", Outcome(sent));
  return sent;
}

// RFC 1929 request; the lengths are single bytes, so longer values cannot be sent.
bool CSock5Proxy::SendUserPassword() {
  std::string user, password;
  // The limit applies to the converted bytes, not to the UTF-16 characters, so it can be tested
  // only after conversion. User "bob" with password "xyz" gives 01 03 bob 03 xyz, nine bytes.
  bool ok = ToAnsi(proxy_.UserName, &user) && ToAnsi(proxy_.Password, &password) && user.size() <= 255 &&
            password.size() <= 255;
  if (ok) {
    std::string request;
    request += '\x01';
    request += static_cast<char>(user.size());
    request += user;
    request += static_cast<char>(password.size());
    request += password;
    ok = Self()->Send(request.data(), static_cast<i32>(request.size())) != 0;
    // The assembled request contains the password too.
    Wipe(&request);
  }
  Wipe(&password);
  return ok;
}

bool CSock5Proxy::SendSubConferInfo(u32 address) {
  bool sent = false;
  if (inner_ != nullptr && target_[0] != L'\0' && targetPort_ != 0) {
    char request[10] = {5, 1, 0, 1};
    memcpy(request + 4, &address, 4);
    u16 port = htons(targetPort_);
    memcpy(request + 8, &port, 2);
    sent = inner_->Send(request, 10) != 0;
  }
  LogInfo(L"CSock5Proxy::SendSubConferInfo() %s\n", Outcome(sent));
  return sent;
}

// 1: CONNECT request sent; 0: it could not be sent; 2: the target name is being looked up.
int CSock5Proxy::GoToTarget() {
  std::string host;
  u32 address = ToAnsi(target_, &host) && !host.empty() ? inet_addr(host.c_str()) : INADDR_NONE;
  if (address != INADDR_NONE) return SendSubConferInfo(address) ? 1 : 0;
  // Set before the call, so an answer delivered from within LookupHost is not taken for an
  // outdated one.
  lookupPending_ = true;
  if (!LookupHost(target_)) {
    lookupPending_ = false;
    lastFailure_ = kNetErrLookupFailed;
    Self()->Disconnect();
    FireOnConnectFail(static_cast<i32>(kNetErrLookupFailed));
  }
  // Also returned when the lookup could not be started; the handler has been told of the failure
  // by then.
  return 2;
}

void CSock5Proxy::OnHostLookupSuccess(const u32* addresses, i32 count) {
  VOREL_CALL_GUARD();
  LogInfo(L"CSock5Proxy::OnHostLookupSuccess() \n");
  if (!lookupPending_) return;  // an answer for an attempt that is over
  lookupPending_ = false;
  if (count < 1) {
    lastFailure_ = kNetErrLookupFailed;
    LogError(L"OnHostLookupSuccess nIPNum=%d, error\n", count);
    Self()->Disconnect();
    FireOnConnectFail(static_cast<i32>(kNetErrLookupFailed));
    return;
  }
  // Picks an address by the clock: a tick count of 1000003 with four addresses gives index 3. The
  // count test above also keeps this from dividing by zero.
  u32 address = addresses[GetTickCount() % static_cast<u32>(count)];
  LogInfo(L"OnHostLookupSuccess ulhostIP=[%u]\n", address);
  SendSubConferInfo(address);
  // In mode 1 after authentication step_ is still kStepAuth, because GoToTarget returned 2; it
  // moves on here.
  step_ = kStepRequest;
}

void CSock5Proxy::OnHostLookupFail(i32 code) {
  VOREL_CALL_GUARD();
  if (!lookupPending_) return;
  lookupPending_ = false;
  FireOnConnectFail(code);
}

// The proxy could not be reached. The inner client's code is not passed on, the handler gets 5,
// and no switch to mode 2 takes place.
void CSock5Proxy::OnConnectFail(i32) {
  VOREL_CALL_GUARD();
  FireOnConnectFail(5);
}

// How many pending bytes make the reply of this step; the pending size itself when the bytes
// already show the reply is bad, so that it is judged at once instead of waited for.
size_t CSock5Proxy::NextReplyLength() const {
  size_t have = pending_.size();
  if (step_ == kStepGreeting || step_ == kStepAuth) return 2;
  if (step_ != kStepRequest) return have;
  // Judged on the first byte, so a wrong version is not kept waiting for three more.
  if (have >= 1 && pending_[0] != 5) return have;
  if (have < 4) return 4;
  switch (static_cast<u8>(pending_[3])) {
    case 1:
      // Four header bytes, a four-byte IPv4 address and two port bytes.
      return 10;
    case 4:
      // The same with a 16-byte IPv6 address: 4 + 16 + 2.
      return 22;
    case 3:
      // The fifth byte holds the name length, so it has to arrive first. An 11-character name
      // makes 4 + 1 + 11 + 2 = 18 bytes. The cast keeps lengths above 127 from turning negative.
      return have < 5 ? 5 : 7 + static_cast<u8>(pending_[4]);
    default:
      return have;
  }
}

// TCP may split a reply over several calls or join it with what follows, so handshake bytes are
// collected in pending_ and cut off one whole reply at a time.
void CSock5Proxy::OnReceived(const char* data, i32 length) {
  VOREL_CALL_GUARD();
  if (data == nullptr || length < 1) return;
  if (step_ == kStepOpen) {
    if (inner_ != nullptr && handler_ != nullptr) handler_->OnReceived(data, length);
    return;
  }
  pending_.append(data, static_cast<size_t>(length));
  // A reply handler can end this attempt and start another through ContinueTry; comparing attempt_
  // keeps the loop off the new attempt's state.
  u32 attempt = attempt_;
  while (step_ != kStepOpen && attempt_ == attempt && inner_ != nullptr) {
    size_t n = NextReplyLength();
    if (n == 0 || pending_.size() < n) return;
    std::string reply = pending_.substr(0, n);
    // Removed before the handler runs, because the handler may itself clear pending_.
    pending_.erase(0, n);
    if (mode_ == 1) {
      OnCProxyReceived(reply);
    } else {
      OnSuperProxyReceived(reply);
    }
    if (pending_.empty()) break;
  }
  // Bytes behind the CONNECT reply are already the target's.
  if (step_ == kStepOpen && attempt_ == attempt && inner_ != nullptr && handler_ != nullptr && !pending_.empty()) {
    std::string rest;
    // Taken out before the call, so pending_ is already empty if the handler re-enters this
    // object. When 12 bytes arrive for a 10-byte reply, the last two are delivered here, after
    // OnConnectSuccess.
    rest.swap(pending_);
    handler_->OnReceived(rest.data(), static_cast<i32>(rest.size()));
  }
}

void CSock5Proxy::OnCProxyReceived(const std::string& reply) {
  switch (step_) {
    case kStepGreeting:
      LogInfo(L"CSock5Proxy::OnCProxyReceived() SOCK5_STEP1 \n");
      // The cast matters where char is signed: a refusal byte of 0xFF must compare as 255, not -1.
      if (reply[0] != 5 || static_cast<u8>(reply[1]) != offeredMethod_) {
        lastFailure_ = kNetErrSocks5Reply;
        return FailFirstAttempt();
      }
      if (offeredMethod_ == 2) {
        if (!SendUserPassword()) return FailFirstAttempt();
        step_ = kStepAuth;
        LogInfo(L"CSock5Proxy::OnCProxyReceived() Confer success, send user/password");
        return;
      }
      step_ = kStepRequest;
      LogInfo(L"CSock5Proxy::OnCProxyReceived() Confer success, proxy server not need user/password, send subconfer");
      GoToTarget();
      return;
    case kStepAuth:
      LogInfo(L"CSock5Proxy::OnCProxyReceived() SOCK5_STEP2 \n");
      if (reply[1] != 0) {
        lastFailure_ = kNetErrSocks5Reply;
        return FailFirstAttempt();
      }
      // When a lookup is running the result is 2, and step_ is left for OnHostLookupSuccess to
      // advance.
      if (GoToTarget() == 1) step_ = kStepRequest;
      return;
    case kStepRequest:
      LogInfo(L"CSock5Proxy::OnCProxyReceived() SOCK5_STEP3, ready to FireOnConnectSuccess() \n");
      if (!ExtractRequestReply(reply, true)) {
        lastFailure_ = kNetErrSocks5Reply;
        return FailFirstAttempt();
      }
      OpenTunnel();
      return;
    default:
      LogError(L"CSock5Proxy::OnCProxyReceived() Default, error \n");
      FailFirstAttempt();
  }
}

// Checks the reply's fields in order and logs the first that is wrong. The address that the proxy
// reports is not used, only its type is checked.
bool CSock5Proxy::ExtractRequestReply(const std::string& reply, bool anyAddressType) {
  const wchar_t* fault = nullptr;
  u8 atyp = reply.size() > 3 ? static_cast<u8>(reply[3]) : 0;
  if (reply.size() < 10) {
    fault = L"ExtractRequestReply fail! (buf_len<1+1+1+1+4+2)";
  } else if (reply[0] != 5) {
    fault = L"ExtractRequestReply fail! VER!=0x05) ";
  } else if (reply[1] != 0) {
    fault = L"ExtractRequestReply fail! REP!=0x00";
  } else if (reply[2] != 0) {
    fault = L"ExtractRequestReply fail! RSV!=0x00";
  } else if (atyp != 1 && !(anyAddressType && (atyp == 3 || atyp == 4))) {
    fault = L"ExtractRequestReply fail! ATYP!=0x00";
  }
  if (fault != nullptr) LogError(fault);
  return fault == nullptr;
}

// Mode 2 is the last attempt, so each failure goes to the handler with its own code: 4 for a bad
// greeting or request reply, 0 when the credentials are missing or could not be sent, 3 when they
// are refused, 1 for an unexpected step.
void CSock5Proxy::OnSuperProxyReceived(const std::string& reply) {
  switch (step_) {
    case kStepGreeting: {
      u8 method = static_cast<u8>(reply[1]);
      if (reply[0] != 5 || (method != 0 && method != 2)) {
        LogError(L"CSock5Proxy::OnReceived() confer error");
        return FailSecondAttempt(4);
      }
      step_ = kStepAuth;
      if (method == 2) {
        // Unlike mode 1, this mode does not send an empty password.
        if (proxy_.UserName[0] == L'\0' || proxy_.Password[0] == L'\0' || !SendUserPassword()) {
          return FailSecondAttempt(0);
        }
        LogInfo(L"CSock5Proxy::OnReceived() Confer success, send user/password");
        return;
      }
      step_ = kStepRequest;
      LogInfo(L"CSock5Proxy::OnReceived() Confer success, proxy server not need user/password, send subconfer");
      GoToTarget();
      return;
    }
    case kStepAuth:
      // Stricter than mode 1, which looks only at the status byte.
      if (reply[0] != 1 || reply[1] != 0) {
        LogError(L"CSock5Proxy::OnReceived() confer ok, but user/password wrong");
        return FailSecondAttempt(3);
      }
      step_ = kStepRequest;
      GoToTarget();
      LogInfo(L"CSock5Proxy::OnReceived() Confer success, user/password ok, send subconfer");
      return;
    case kStepRequest: {
      u8 atyp = reply.size() > 3 ? static_cast<u8>(reply[3]) : 0;
      if (reply.size() < 10 || reply[0] != 5 || reply[1] != 0 || reply[2] != 0 ||
          (atyp != 1 && atyp != 3 && atyp != 4)) {
        LogError(L"CSock5Proxy::OnReceived() subconfer error");
        return FailSecondAttempt(4);
      }
      LogInfo(L"CSock5Proxy::OnReceived() subconfer ok, begin to transmit data");
      OpenTunnel();
      return;
    }
    default:
      LogError(L"CSock5Proxy::OnReceived() unknow error");
      FailSecondAttempt(1);
  }
}

void CSock5Proxy::OpenTunnel() {
  // Both fields are set before the handler is told, so data arriving during its callback counts as
  // the target's and a later OnClosed is reported instead of retried.
  step_ = kStepOpen;
  tunnelOpen_ = 1;
  FireOnConnectSuccess();
}

void CSock5Proxy::FailFirstAttempt() {
  // Changed before Disconnect, so an OnClosed raised by that call cannot start a second retry.
  mode_ = 2;
  Self()->Disconnect();
  ContinueTry();
}

void CSock5Proxy::FailSecondAttempt(i32 code) {
  // No Create follows on this path, so the counter is raised here to stop the loop in OnReceived.
  ++attempt_;
  pending_.clear();
  Self()->Disconnect();
  FireOnConnectFail(code);
}

void CSock5Proxy::OnClosed(i32 error) {
  VOREL_CALL_GUARD();
  LogInfo(L"CSock5Proxy::OnClosed() \n");
  // A proxy that hangs up during the mode 1 handshake is treated as having refused it: the handler
  // hears nothing and mode 2 is tried. Once the tunnel is open, or in mode 2, the closure is
  // passed on.
  if (!tunnelOpen_ && mode_ == 1) {
    mode_ = 2;
    ContinueTry();
    return;
  }
  FireOnClosed(error);
}

// Runs inside a callback of the inner client it gives back; the client's own call guard keeps
// it alive until that callback returns.
void CSock5Proxy::ContinueTry() {
  LogInfo(L"CSock5Proxy::ContinueTry() \n");
  ReleaseInner();
  // Hands the object's own fields back to Create and Connect, which is why both compare pointers
  // before copying.
  Self()->Create(&proxy_, handler_);
  Self()->Connect(target_, targetPort_);
}

void CSock5Proxy::FireOnConnectSuccess() {
  LogInfo(L"CSock5Proxy::FireOnConnectSuccess()");
  if (inner_ != nullptr && handler_ != nullptr) handler_->OnConnectSuccess();
}

void CSock5Proxy::FireOnConnectFail(i32 code) {
  LogInfo(L"CSock5Proxy::FireOnConnectFail()");
  if (inner_ != nullptr && handler_ != nullptr) handler_->OnConnectFail(code);
}

void CSock5Proxy::FireOnClosed(i32 code) {
  LogInfo(L"CSock5Proxy::FireOnClosed()");
  if (inner_ != nullptr && handler_ != nullptr) handler_->OnClosed(code);
}

VOREL_REGISTER_COMPONENT(CSock5Proxy);

}  // namespace Vorel
