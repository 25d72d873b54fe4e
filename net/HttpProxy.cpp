/*
 * Opens a tunnel through an HTTP proxy with CONNECT and offers it to its owner as an ordinary
 * socket. An inner socket connects to the proxy; OnConnectSuccess then picks an authentication
 * method and sends the request, and OnReceived gathers the reply until JudgeReply can decide. On a
 * refusal the proxy's offers are noted and ContinueTry starts over with a new inner socket and the
 * next permitted method. NTLM needs a second request on the same connection. Once a reply with
 * status 200 is accepted, passThrough_ is set and received data goes straight to the owner's
 * handler. Create has to come before Connect, since it stores the proxy data and the handler.
 */
#include "net/HttpProxy.h"

#include <stdio.h>
#include <string.h>

namespace Vorel {
namespace {

// Bits of offered_, set by NoteOffers and tested by Allowed.
enum : u32 { kOfferBasic = 1, kOfferNtlm = 2 };

const wchar_t* Outcome(bool ok) { return ok ? L"success" : L"failed"; }

// With a source length of -1 the size n includes the terminator, so the string is made one
// character larger for the call and cut afterwards. Empty text and a failed conversion both give
// an empty string.
std::string ToAnsi(const wchar_t* text) {
  std::string out;
  int n = text[0] != L'\0' ? WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr) : 0;
  if (n <= 1) return out;
  out.resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_ACP, 0, text, -1, &out[0], n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::wstring ToWide(const std::string& text) {
  std::wstring out;
  if (text.empty()) return out;
  // The length is passed explicitly, so n counts no terminator and nothing has to be cut off,
  // unlike in ToAnsi.
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

// The bytes are overwritten before clear, which only sets the length and would leave the text in
// memory. SecureZeroMemory is used because the compiler may drop a plain memset of memory that is
// not read again.
void Wipe(std::string* secret) {
  if (!secret->empty()) SecureZeroMemory(&(*secret)[0], secret->size());
  secret->clear();
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and writes them as four characters, with "=" for each missing
// byte. "Ma" gives 0x4D6100, whose 6-bit parts 19, 22 and 4 make "TWE=".
std::string Base64Encode(const std::string& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    u32 v = static_cast<u8>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<u8>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<u8>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Characters outside the alphabet ("=" included) are skipped; a last group of k characters
// gives 6k/8 bytes.
std::string Base64Decode(const std::string& in) {
  std::string out;
  u32 acc = 0;
  int bits = 0;
  for (char c : in) {
    // strchr would find the terminator of the alphabet for a zero byte, so that byte is sorted out
    // first.
    const char* p = c != '\0' ? strchr(kAlphabet, c) : nullptr;
    if (p == nullptr) continue;
    // Old bits run out at the top of acc without harm, because only the lowest ones are still
    // needed. For "TWE=" the second character brings 12 bits and yields "M", the third makes 10 of
    // the 4 left over and yields "a".
    acc = (acc << 6) | static_cast<u32>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// The position must not lie beyond the end of the text, or the unsigned subtraction would wrap.
bool StartsWithNoCase(const std::string& text, size_t at, const char* prefix) {
  size_t n = strlen(prefix);
  return text.size() - at >= n && _strnicmp(text.c_str() + at, prefix, n) == 0;
}

// The header lines of a reply head, the status line left out.
template <class F>
void ForEachHeader(const std::string& head, F f) {
  // The first line feed ends the status line, so the walk begins behind it. A line feed at the
  // very end starts no further line.
  size_t at = head.find('\n');
  while (at != std::string::npos && at + 1 < head.size()) {
    size_t start = at + 1;
    size_t end = head.find('\n', start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    f(line);
    at = end;
  }
}

// The value of a header line named name, its leading blanks skipped; false for another header.
bool HeaderValue(const std::string& line, const char* name, std::string* value) {
  if (!StartsWithNoCase(line, 0, name)) return false;
  size_t at = strlen(name);
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  *value = line.substr(at);
  return true;
}

// The token that follows an auth scheme in a Proxy-Authenticate value ("" when none).
std::string SchemeToken(const std::string& value, const char* scheme) {
  size_t n = strlen(scheme);
  // The scheme has to be a whole word: "NTLM" followed by anything but a blank is another scheme,
  // and "NTLM" alone has no token.
  if (!StartsWithNoCase(value, 0, scheme) || (value.size() > n && value[n] != ' ')) return std::string();
  size_t start = value.find_first_not_of(' ', n);
  if (start == std::string::npos) return std::string();
  // Without a blank behind the token the count comes out larger than the rest of the text, and
  // substr then takes everything to the end.
  return value.substr(start, value.find_first_of(" \t", start) - start);
}

// Gives 0 when the header is missing; if it occurs more than once, the last one counts.
size_t ContentLength(const std::string& head) {
  size_t length = 0;
  ForEachHeader(head, [&](const std::string& line) {
    std::string value;
    if (HeaderValue(line, "Content-Length:", &value)) length = strtoul(value.c_str(), nullptr, 10);
  });
  return length;
}

// The record comes from outside: every text must end inside its field.
void TerminateTexts(ProxyInfo* p) {
  p->ProxyIP[31] = L'\0';
  p->UserName[259] = L'\0';
  p->Password[259] = L'\0';
  p->Domain[259] = L'\0';
}

// A destination that could add lines or words to the CONNECT request is refused.
bool IsSafeHost(const wchar_t* host) {
  for (const wchar_t* p = host; *p; ++p) {
    // The comparison with the blank also covers carriage return and line feed, which would end the
    // request line early.
    if (*p <= L' ' || *p == 0x7F) return false;
  }
  return host[0] != L'\0';
}

// Names host and port twice, so its arguments must come in the order Format passes them;
// FormatBasic has a different order.
const char kNtlmRequest[] =
    "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\nProxy-Authorization: NTLM %s\r\nAccept: */*\r\nContent-Type: "
    "text/html\r\nProxy-Connection: Keep-Alive\r\nContent-length: 0\r\n\r\n";

std::string Format(const char* format, const std::string& host, int port, const std::string& value) {
  // The first call only measures. The extra character makes room for the terminator snprintf
  // writes, and the last resize removes it.
  int n = snprintf(nullptr, 0, format, host.c_str(), port, host.c_str(), port, value.c_str());
  std::string out(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
  snprintf(&out[0], out.size(), format, host.c_str(), port, host.c_str(), port, value.c_str());
  out.resize(out.size() - 1);
  return out;
}

std::string FormatBasic(const std::string& host, int port, const std::string& value) {
  const char* format =
      "CONNECT %s:%d HTTP/1.1\r\nProxy-Authorization: Basic %s\r\nAccept: */*\r\nContent-Type: "
      "text/html\r\nProxy-Connection: Keep-Alive\r\nContent-length: 0\r\n\r\n";
  int n = snprintf(nullptr, 0, format, host.c_str(), port, value.c_str());
  std::string out(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
  snprintf(&out[0], out.size(), format, host.c_str(), port, value.c_str());
  out.resize(out.size() - 1);
  return out;
}

}  // namespace

CHttpProxy::CHttpProxy() = default;
CHttpProxy::~CHttpProxy() = default;

// Serves both the owner's first call and each retry from ContinueTry. The current method and the
// proxy's offers are deliberately not reset, since a retry goes on from them.
i32 CHttpProxy::Create(ProxyInfo* proxy, ISocketEvent* handler) {
  VOREL_CALL_GUARD();
  DeleteSocket();
  this->CreateComponent(&inner_);
  i32 result = 0;
  bool invalid = inner_ == nullptr || proxy == nullptr || handler == nullptr;
  if (!invalid) {
    // ContinueTry passes proxy_ itself, and memcpy must not be given overlapping memory.
    if (proxy != &proxy_) memcpy(&proxy_, proxy, sizeof proxy_);
    TerminateTexts(&proxy_);
    handler_ = handler;
    result = inner_->Create(nullptr, Sink());
    // A later attempt's socket keeps the rate limit and batching the owner set.
    if (result) {
      inner_->SetOptions(&options_);
      if (keepSocket_) inner_->SetKeepSocket();
    }
  }
  // A new number tells a running OnReceived loop that the connection it was reading from is no
  // longer the current one.
  ++attempt_;
  reply_.clear();
  skipBody_ = 0;
  LogInfo(L"CHttpProxy::Create() %s\n", Outcome(result != 0));
  // Comes after the log call, so that logging cannot replace the error the caller is to see.
  if (invalid) SetLastError(ERROR_INVALID_PARAMETER);
  return result;
}

i32 CHttpProxy::ConnectIP(u32 address, u16 port) {
  VOREL_CALL_GUARD();
  i32 result = 0;
  bool invalid = inner_ == nullptr || address == 0 || port == 0;
  if (!invalid) {
    in_addr a;
    a.s_addr = address;
    wchar_t text[20] = {};
    MultiByteToWideChar(CP_ACP, 0, inet_ntoa(a), -1, text, 19);
    result = Self()->Connect(text, port);
  }
  LogInfo(L"CHttpProxy::Connect2() %s\n", Outcome(result != 0));
  if (invalid) SetLastError(ERROR_INVALID_PARAMETER);
  return result;
}

// Only stores the destination and connects to the proxy. The result tells whether that was
// started; the destination is reached when the handler gets OnConnectSuccess. The host must be
// shorter than 32 characters to fit destHost_.
i32 CHttpProxy::Connect(const wchar_t* host, u16 port) {
  VOREL_CALL_GUARD();
  i32 result = 0;
  bool invalid = inner_ == nullptr || host == nullptr || wcslen(host) >= 32 || !IsSafeHost(host) || port == 0 ||
                 proxy_.ProxyIP[0] == L'\0' || proxy_.ProxyPort == 0;
  if (!invalid) {
    // ContinueTry passes destHost_ itself, and wcscpy is undefined for overlapping strings.
    if (host != destHost_) wcscpy(destHost_, host);
    destPort_ = port;
    result = inner_->Connect(proxy_.ProxyIP, proxy_.ProxyPort);
  }
  LogInfo(L"CHttpProxy::Connect() %s\n", Outcome(result != 0));
  if (invalid) SetLastError(ERROR_INVALID_PARAMETER);
  return result;
}

i32 CHttpProxy::Disconnect() {
  VOREL_CALL_GUARD();
  i32 result = inner_ != nullptr ? inner_->Disconnect() : 0;
  LogInfo(L"CHttpProxy::Disconnect() %s\n", Outcome(result != 0));
  return result;
}

i32 CHttpProxy::Send(const char* data, i32 length) {
  VOREL_CALL_GUARD();
  if (inner_ == nullptr || data == nullptr || length < 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return inner_->Send(data, length);
}

// A value counts, as in the TCP client, only once SetOptions has marked it valid.
void CHttpProxy::SetOptionValue(u32 value) {
  if (options_.Flags & kOptionValueValid) options_.OptionValue = value;
  if (inner_ != nullptr) inner_->SetOptionValue(value);
}

void CHttpProxy::SetOptionByte(u8 value) {
  if (options_.Flags & kOptionByteValid) options_.OptionByte = value;
  if (inner_ != nullptr) inner_->SetOptionByte(value);
}

// A null pointer leaves the remembered options as they are but is still passed on to the inner
// socket.
void CHttpProxy::SetOptions(const SocketOptions* options) {
  if (options != nullptr) options_ = *options;
  if (inner_ != nullptr) inner_->SetOptions(options);
}

i32 CHttpProxy::GetSocket() { return inner_ != nullptr ? inner_->GetSocket() : -1; }

void CHttpProxy::SetKeepSocket() {
  // Remembered because each retry makes a new inner socket, on which Create sets it again.
  keepSocket_ = true;
  if (inner_ != nullptr) inner_->SetKeepSocket();
}

void CHttpProxy::ComponentFinalize() {
  DeleteSocket();
  ntlm_.Reset();
  // The record holds the proxy password, so it is overwritten when the component ends.
  SecureZeroMemory(&proxy_, sizeof proxy_);
}

// Without an inner socket the Fire methods stay silent, so the owner hears nothing more until
// Create has made a new one.
void CHttpProxy::DeleteSocket() {
  if (inner_ != nullptr) this->ReleaseComponent(&inner_);
  inner_ = nullptr;
}

// Credentials go only to a proxy that asked for their scheme.
bool CHttpProxy::Allowed(i32 method) const {
  switch (method) {
    case AUTH_NONE:
      return true;
    case AUTH_BASE:
      // Basic also needs a user name, while NTLM is allowed on the offer alone.
      return (offered_ & kOfferBasic) != 0 && proxy_.UserName[0] != L'\0';
    case AUTH_NTLM:
      return (offered_ & kOfferNtlm) != 0;
    default:
      return false;
  }
}

// Looks only at methods above the current one, so the search moves upwards and no method is tried
// twice. The result 0 means that none is left, so 0 must not be the number of a method.
i32 CHttpProxy::NextMethod() const {
  for (i32 m = m_iAuthMethod + 1; m <= AUTH_NTLM; ++m) {
    if (Allowed(m)) return m;
  }
  return 0;
}

// The CONNECT line always names the destination's own port.
bool CHttpProxy::SetAutoMethodAndPort() {
  // Once a method has worked nothing more is chosen, and the false result makes OnConnectSuccess
  // disconnect.
  i32 next = workingMethod_ == -1 ? NextMethod() : 0;
  if (next != 0) {
    m_iAuthMethod = next;
    // SendConferInfo starts NTLM only from this step, so a leftover step would block the attempt.
    if (next == AUTH_NTLM) m_iNtlmStep = AUTH_NTLM_NOSTEP;
    requestPort_ = destPort_;
  }
  LogInfo(L"CHttpProxy::SetAutoMethodAndPort() %s\n", Outcome(next != 0));
  return next != 0;
}

// Depends on offered_, so the offers in a reply must be noted before this is asked. It changes
// nothing; the choice itself is made after the next connect.
bool CHttpProxy::IsNeedContinueTry() {
  bool more = workingMethod_ == -1 && NextMethod() != 0;
  LogInfo(L"CHttpProxy::IsNeedContinueTry() %s\n", Outcome(more));
  return more;
}

// Only the connection to the proxy stands at this point. The owner hears of success later, when
// JudgeReply accepts the proxy's answer.
void CHttpProxy::OnConnectSuccess() {
  VOREL_CALL_GUARD();
  LogInfo(L"CHttpProxy::OnConnectSuccess(), connect proxy server success, send confer request\n");
  reply_.clear();
  skipBody_ = 0;
  if (!SetAutoMethodAndPort()) {
    Self()->Disconnect();
    return;
  }
  if (SendConferInfo()) return;
  // Nothing was sent, so no reply will end this attempt.
  Self()->Disconnect();
  // Marks the attempt as over even when no other follows, since only a retry through Create would
  // raise the number otherwise.
  ++attempt_;
  if (IsNeedContinueTry()) {
    ContinueTry();
  } else {
    FireOnConnectFail(static_cast<i32>(lastError_));
  }
}

bool CHttpProxy::SendConferInfo() {
  switch (m_iAuthMethod) {
    case AUTH_NONE:
      LogInfo(L"CHttpProxy::SendConferInfo(), m_iAuthMethod=AUTH_NONE, invoke AutoNoneSend()\n");
      return AutoNoneSend();
    case AUTH_BASE:
      LogInfo(L"CHttpProxy::SendConferInfo(), m_iAuthMethod=AUTH_BASE, invoke AutoBaseSend()\n");
      return AutoBaseSend();
    case AUTH_NTLM:
      if (m_iNtlmStep != AUTH_NTLM_NOSTEP) return false;
      LogInfo(
          L"CHttpProxy::SendConferInfo(), m_iAuthMethod=AUTH_NTLM,m_iNtlmStep=AUTH_NTLM_NOSTEP, invoke "
          L"AutoNtlmSend1()\n");
      return AutoNtlmSend1();
    default:
      lastError_ = kNetErrProxyAuthMethod;
      LogInfo(L"CHttpProxy::SendConferInfo(), m_iAuthMethod=[%d] error \n", m_iAuthMethod);
      return false;
  }
}

std::string CHttpProxy::HostText() const { return ToAnsi(destHost_); }

// Sends request but logs shown, so that a caller can pass a version without its credentials to the
// log.
bool CHttpProxy::SendRequest(const std::string& request, const wchar_t* format, const std::string& shown) {
  bool sent = Self()->Send(request.data(), static_cast<i32>(request.size())) != 0;
  LogInfo(format, Outcome(sent), ToWide(shown).c_str());
  return sent;
}

bool CHttpProxy::AutoNoneSend() {
  const char* format =
      "CONNECT %s:%d HTTP/1.1\r\nAccept: */*\r\nContent-Type: text/html\r\nProxy-Connection: "
      "Keep-Alive\r\nContent-length: 0\r\n\r\n";
  std::string host = HostText();
  int n = snprintf(nullptr, 0, format, host.c_str(), requestPort_);
  std::string request(static_cast<size_t>(n) + 1, '\0');
  snprintf(&request[0], request.size(), format, host.c_str(), requestPort_);
  request.resize(request.size() - 1);
  // This request carries no credentials, so the same text is sent and logged.
  return SendRequest(request, L"CHttpProxy::AutoNoneSend() %s, send buffer=[%s]\n", request);
}

// Joins user and password with a colon and encodes them, so "a" and "b" go out as "YTpi". The
// strings holding the credentials are wiped as soon as the next step no longer needs them, and the
// logged request is built anew with an empty value.
bool CHttpProxy::AutoBaseSend() {
  std::string credential = ToAnsi(proxy_.UserName) + ":" + ToAnsi(proxy_.Password);
  std::string encoded = Base64Encode(credential);
  Wipe(&credential);
  std::string request = FormatBasic(HostText(), requestPort_, encoded);
  Wipe(&encoded);
  bool sent = SendRequest(request, L"CHttpProxy::AutoBaseSend() %s, send buffer=[%s]\n",
                          FormatBasic(HostText(), requestPort_, ""));
  Wipe(&request);
  return sent;
}

// Runs for the first NTLM message of an attempt, so each attempt starts from freshly set names and
// password.
bool CHttpProxy::NtlmInit() {
  LogInfo(L"CHttpProxy::NtlmInit()\n");
  if (ntlm_.Init(proxy_.UserName, proxy_.Domain, proxy_.Password)) return true;
  lastError_ = kNetErrNtlmInit;
  return false;
}

bool CHttpProxy::AutoNtlmSend1() {
  if (!NtlmInit()) return false;
  LogInfo(L"CHttpProxy::NtlmStep1()\n");
  std::string token;
  if (!ntlm_.HasTable()) return false;
  if (!ntlm_.Negotiate(&token)) {
    lastError_ = kNetErrNtlmStep;
    return false;
  }
  std::string request = Format(kNtlmRequest, HostText(), requestPort_, Base64Encode(token));
  bool sent = SendRequest(request, L"CHttpProxy::AutoNtlmSend1() %s, send buffer=[%s]\n",
                          Format(kNtlmRequest, HostText(), requestPort_, ""));
  // Moves on only if the request went out; JudgeReply then takes the next refusal as the proxy's
  // challenge.
  if (sent) m_iNtlmStep = AUTH_NTLM_STEP1;
  return sent;
}

// Answers the challenge on the connection it came from. The first NTLM header that has a token is
// used; a bare "NTLM" gives an empty one and the search goes on. Without a challenge lastError_
// keeps what IsValidOK stored for the refusal.
bool CHttpProxy::AutoNtlmSend2(const std::string& reply) {
  LogInfo(L"CHttpProxy::NtlmStep2()\n");
  std::string challenge;
  ForEachHeader(reply, [&](const std::string& line) {
    std::string value;
    if (challenge.empty() && HeaderValue(line, "Proxy-Authenticate:", &value)) challenge = SchemeToken(value, "NTLM");
  });
  std::string token;
  bool ok = ntlm_.HasTable() && !challenge.empty();
  if (ok) {
    std::string decoded = Base64Decode(challenge);
    // The size is checked before the decoded bytes, which come from the proxy, reach Authenticate.
    ok = decoded.size() <= CHttpProxyNtlm::kMaxToken && ntlm_.Authenticate(decoded, &token);
    if (!ok) lastError_ = kNetErrNtlmStep;
  }
  bool sent = false;
  if (ok) {
    std::string request = Format(kNtlmRequest, HostText(), requestPort_, Base64Encode(token));
    sent = Self()->Send(request.data(), static_cast<i32>(request.size())) != 0;
  }
  // Set even when nothing was sent. The false result makes JudgeReply give up this connection, and
  // a later NTLM attempt would set the step back.
  m_iNtlmStep = AUTH_NTLM_STEP2;
  LogInfo(L"CHttpProxy::AutoNtlmSend2() %s, send buffer=[%s]\n", Outcome(sent),
          ToWide(Format(kNtlmRequest, HostText(), requestPort_, "")).c_str());
  return sent;
}

// Reads the word behind the first blank as the status. In "HTTP/1.1 200 OK" the blanks are at 8
// and 12, and the difference of 4 is the largest allowed, so the status has at most three digits.
// Anything else leaves it at 0, which counts as a refusal.
bool CHttpProxy::IsValidOK(const std::string& reply) {
  int status = 0;
  size_t space = reply.find(' ');
  if (space != std::string::npos) {
    size_t end = reply.find_first_of(" \r\n", space + 1);
    if (end != std::string::npos && end > space + 1 && end - space <= 4) {
      std::string digits = reply.substr(space + 1, end - space - 1);
      if (digits.find_first_not_of("0123456789") == std::string::npos) status = atoi(digits.c_str());
    }
  }
  bool ok = status == 200;
  if (!ok) lastError_ = status == 403 || status == 405 ? kNetErrProxyRefusedConnect : kNetErrProxyStatus;
  LogInfo(L"CHttpProxy::IsValidOK() %s\n", Outcome(ok));
  return ok;
}

// Adds to the offers of earlier replies and removes none, so a scheme named once stays open to
// later attempts.
void CHttpProxy::NoteOffers(const std::string& reply) {
  ForEachHeader(reply, [&](const std::string& line) {
    std::string value;
    if (!HeaderValue(line, "Proxy-Authenticate:", &value)) return;
    if (StartsWithNoCase(value, 0, "Basic")) offered_ |= kOfferBasic;
    if (StartsWithNoCase(value, 0, "NTLM")) offered_ |= kOfferNtlm;
  });
}

void CHttpProxy::OnReceived(const char* data, i32 length) {
  VOREL_CALL_GUARD();
  if (data == nullptr || length < 1) return;
  if (workingMethod_ != -1 && passThrough_) {
    FireOnReceived(data, length);
    return;
  }
  reply_.append(data, static_cast<size_t>(length));
  // JudgeReply can end this attempt or start another from inside the loop; comparing the numbers
  // then stops it before it reads a new attempt's data.
  u32 attempt = attempt_;
  while (attempt_ == attempt && inner_ != nullptr && !passThrough_ && !reply_.empty()) {
    // The body of the challenge reply comes before the next head and may arrive in pieces. With
    // 300 bytes to skip and 120 here, 180 remain for the next call.
    if (skipBody_ != 0) {
      size_t n = skipBody_ < reply_.size() ? skipBody_ : reply_.size();
      reply_.erase(0, n);
      skipBody_ -= n;
      continue;
    }
    size_t end = reply_.find("\r\n\r\n");
    // An unfinished head waits for more data, but only up to kMaxReplyHead, so a proxy that sends
    // no blank line cannot make the buffer grow without end.
    if (end == std::string::npos && reply_.size() <= kMaxReplyHead) return;
    std::string head;
    if (end == std::string::npos) {
      // The oversized text is handed over whole, and JudgeReply refuses it because of its size.
      head.swap(reply_);
    } else {
      // Keeps the line end of the last header and drops the blank line. For "HTTP/1.1 200 OK", a
      // blank line and "ab", end is 15: the head gets 17 characters, 19 are removed and "ab"
      // remains.
      head = reply_.substr(0, end + 2);
      reply_.erase(0, end + 4);
    }
    JudgeReply(head);
  }
  // Bytes behind the 200 reply are already the destination's.
  if (attempt_ == attempt && passThrough_ && !reply_.empty()) {
    std::string rest;
    // Emptied before the handler runs, so the same bytes cannot be delivered again if the handler
    // causes another call here.
    rest.swap(reply_);
    FireOnReceived(rest.data(), static_cast<i32>(rest.size()));
  }
}

void CHttpProxy::JudgeReply(const std::string& head) {
  bool whole = head.size() <= kMaxReplyHead;
  // Noted before the verdict, because the retry decision further down looks at the offers.
  NoteOffers(head);
  bool accepted = false;
  bool authenticateSent = false;
  if (m_iAuthMethod == AUTH_NONE || m_iAuthMethod == AUTH_BASE) {
    LogInfo(L"CHttpProxy::OnReceived(), m_iAuthMethod=[AUTH_NONE or AUTH_BASE], invoke IsValidOK()\n");
    accepted = IsValidOK(head);
  } else if (m_iAuthMethod == AUTH_NTLM && m_iNtlmStep == AUTH_NTLM_STEP1) {
    // A 200 to the first NTLM message ends the exchange at once; any other status is treated as
    // the challenge.
    accepted = IsValidOK(head);
    if (!accepted && whole) {
      LogInfo(L"CHttpProxy::OnReceived(), m_iAuthMethod=[AUTH_NTLM], invoke AutoNtlmSend2()\n");
      authenticateSent = AutoNtlmSend2(head);
    }
  } else if (m_iAuthMethod == AUTH_NTLM && m_iNtlmStep == AUTH_NTLM_STEP2) {
    accepted = IsValidOK(head);
  }
  // Overrules a 200 found in a head that is too long.
  if (!whole) {
    accepted = false;
    lastError_ = kNetErrProxyStatus;
  }
  if (accepted) {
    if (workingMethod_ == -1) workingMethod_ = m_iAuthMethod;
    // Set before the owner is told, so that whatever its handler triggers already sees an open
    // tunnel.
    passThrough_ = 1;
    LogInfo(L"CHttpProxy::OnReceived(), everything is ok, invoke FireOnConnectSuccess() \n");
    FireOnConnectSuccess();
    return;
  }
  if (authenticateSent) {
    // The connection stays open for the second NTLM reply, so the body of this one must be skipped
    // to find where that reply starts.
    skipBody_ = ContentLength(head);
    return;
  }
  LogInfo(L"CHttpProxy::OnReceived(), something is wrong,invoke ContinueTry()\n");
  Self()->Disconnect();
  // Stops the loop in OnReceived, also when no further method is left.
  ++attempt_;
  reply_.clear();
  if (IsNeedContinueTry()) {
    ContinueTry();
  } else {
    FireOnConnectFail(static_cast<i32>(lastError_));
  }
}

// The proxy itself could not be reached, so another authentication method would not help. The
// owner gets 5 whatever code came in.
void CHttpProxy::OnConnectFail(i32) {
  VOREL_CALL_GUARD();
  LogInfo(L"CHttpProxy::OnConnectFail()\n");
  FireOnConnectFail(5);
}

void CHttpProxy::OnClosed(i32 error) {
  VOREL_CALL_GUARD();
  if (passThrough_) {
    FireOnClosed(error);
    return;
  }
  // A proxy may close the connection before the tunnel stands; this too moves on to the next
  // method if one is allowed.
  if (IsNeedContinueTry()) {
    LogInfo(L"CHttpProxy::OnClosed(), need to ContinueTry() \n");
    ContinueTry();
    return;
  }
  LogInfo(L"CHttpProxy::OnClosed(), not need to ContinueTry(), FireOnClosed() \n");
  FireOnClosed(error);
}

// Runs inside a callback of the inner client it releases; that client's call guard keeps it
// alive until the callback returns.
void CHttpProxy::ContinueTry() {
  DeleteSocket();
  // Passes the stored proxy data and handler back in. The next method is not chosen here but in
  // OnConnectSuccess, once the new connection stands.
  Self()->Create(&proxy_, handler_);
  Self()->Connect(destHost_, destPort_);
  LogInfo(L"CHttpProxy::ContinueTry(), DeleteSocket(), Create(), Connect()\n");
}

// Like the other three Fire methods, does nothing once the inner socket is released, so a
// finalised component no longer calls its owner.
void CHttpProxy::FireOnConnectSuccess() {
  if (inner_ != nullptr && handler_ != nullptr) handler_->OnConnectSuccess();
}

void CHttpProxy::FireOnConnectFail(i32 error) {
  if (inner_ != nullptr && handler_ != nullptr) handler_->OnConnectFail(error);
}

void CHttpProxy::FireOnReceived(const char* data, i32 length) {
  if (inner_ != nullptr && handler_ != nullptr && data != nullptr) handler_->OnReceived(data, length);
}

void CHttpProxy::FireOnClosed(i32 error) {
  if (inner_ != nullptr && handler_ != nullptr) handler_->OnClosed(error);
}

VOREL_REGISTER_COMPONENT(CHttpProxy);

}  // namespace Vorel
