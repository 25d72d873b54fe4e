#include <winsock2.h>

#include "download/HttpProtocolHandler.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <memory>

#include "framework/HiddenWindowPool.h"
#include "framework/KeptConnections.h"
#include "vorel/IBase64Crypt.h"

namespace Vorel {
namespace {

const char kHeaderEnd[] = "\r\n\r\n";
const char kLineEnd[] = "\r\n";
const char kLocation[] = "Location: ";
enum : i32 { kHeaderEndBytes = 4, kStatusOffset = 9, kStatusDigits = 3, kShortHeaderBytes = 11, kNoEmptyLineBytes = 3 };

const char kProxyRequest[] =
    "GET http://%s:%u%s HTTP/1.0\r\nAccept: */*\r\nAccept-Language: zh-cn\r\nUser-Agent: Kivaro\r\nHost: "
    "%s:%d\r\nConnection: Keep-Alive\r\n\r\n";
const char kProxyRangeRequest[] =
    "GET http://%s:%u%s HTTP/1.0\r\nHost: %s\r\nAccept: */*\r\nUser-Agent: Kivaro\r\nPragma: no-cache\r\n"
    "Cache-Control: no-cache\r\nConnection: keep-alive\r\nRange: bytes=%u-\r\n\r\n";
const char kDirectRequest[] =
    "GET %s HTTP/1.0\r\nAccept: */*\r\nAccept-Language: zh-cn\r\nUser-Agent: Kivaro\r\nHost: %s:%d\r\n"
    "Connection: Keep-Alive\r\n\r\n";
const char kDirectRangeRequest[] =
    "GET %s HTTP/1.0\r\nHost: %s\r\nAccept: */*\r\nUser-Agent: Kivaro\r\nPragma: no-cache\r\n"
    "Cache-Control: no-cache\r\nConnection: keep-alive\r\nRange: bytes=%u-\r\n\r\n";

bool HasControl(const wchar_t* text) {
  for (; *text; ++text) {
    if (*text < 0x20 || *text == 0x7F) return true;
  }
  return false;
}

// The text in the ANSI code page, refused when a character has no exact counterpart there: a
// best-fit substitute could turn into a separator or another host.
bool ToAnsiExact(const wchar_t* text, std::string* out) {
  out->clear();
  if (text[0] == L'\0') return true;
  BOOL lossy = FALSE;
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, -1, nullptr, 0, nullptr, &lossy);
  if (n <= 0 || lossy) return false;
  out->resize(n);
  lossy = FALSE;
  if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, -1, &(*out)[0], n, nullptr, &lossy) != n || lossy) {
    return false;
  }
  out->resize(n - 1);
  return true;
}

std::wstring FromAnsi(const char* bytes, i32 length) {
  if (length <= 0) return std::wstring();
  int n = MultiByteToWideChar(CP_ACP, 0, bytes, length, nullptr, 0);
  std::wstring text(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, bytes, length, &text[0], n);
  // A NUL inside the bytes would end the logged text early, not wrongly.
  return text;
}

const char* FindBytes(const char* from, const char* end, const char* needle) {
  size_t n = strlen(needle);
  for (const char* p = from; p + n <= end; ++p) {
    if (memcmp(p, needle, n) == 0) return p;
  }
  return nullptr;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A header line "name: value" with the name matched without regard to case; the value without
// the blanks around it. Only whole lines after the status line are looked at.
bool FindField(const char* header, i32 length, const char* name, std::string* value) {
  const char* end = header + length;
  size_t nameLength = strlen(name);
  const char* line = FindBytes(header, end, kLineEnd);
  while (line != nullptr) {
    line += 2;
    const char* next = FindBytes(line, end, kLineEnd);
    const char* lineEnd = next != nullptr ? next : end;
    if (static_cast<size_t>(lineEnd - line) > nameLength && _strnicmp(line, name, nameLength) == 0) {
      const char* p = line + nameLength;
      while (p < lineEnd && IsBlank(*p)) ++p;
      if (p < lineEnd && *p == ':') {
        ++p;
        while (p < lineEnd && IsBlank(*p)) ++p;
        const char* q = lineEnd;
        while (q > p && IsBlank(q[-1])) --q;
        value->assign(p, q);
        return true;
      }
    }
    line = next;
  }
  return false;
}

// Decimal digits only, at least one, the value within 32 bits.
bool ParseU32(const char* p, const char* end, u32* out, const char** stop) {
  uint64_t value = 0;
  const char* start = p;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<u32>(*p - '0');
    if (value > 0xFFFFFFFFull) return false;
  }
  if (p == start) return false;
  *out = static_cast<u32>(value);
  if (stop != nullptr) *stop = p;
  return true;
}

// Bytes from 0x80, blanks and control characters as "%XX" of the same byte, which the server
// decodes back; a "%" stays as the host wrote it.
std::string EncodeTarget(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool SameTextNoCase(const std::string& a, const char* b) {
  return a.size() == strlen(b) && _strnicmp(a.c_str(), b, a.size()) == 0;
}

// One of the comma-separated tokens of a field value, without regard to case.
bool HasToken(const std::string& value, const char* token) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    size_t end = comma == std::string::npos ? value.size() : comma;
    size_t a = start, b = end;
    while (a < b && IsBlank(value[a])) ++a;
    while (b > a && IsBlank(value[b - 1])) --b;
    if (SameTextNoCase(value.substr(a, b - a), token)) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

// A ServerInfo for a host text: a dotted address goes to the address field, a name to the name.
bool FillServer(const wchar_t* host, u16 port, ServerInfo* server) {
  memset(server, 0, sizeof *server);
  std::string ansi;
  u32 address = INADDR_NONE;
  if (host[0] != L'\0' && ToAnsiExact(host, &ansi)) address = inet_addr(ansi.c_str());
  bool dotted = address != INADDR_NONE || ansi == "255.255.255.255";
  size_t room = dotted ? sizeof server->ip / sizeof server->ip[0] : sizeof server->host / sizeof server->host[0];
  if (host[0] == L'\0' || (dotted && address == 0) || wcslen(host) >= room) return false;
  wcscpy(dotted ? server->ip : server->host, host);
  server->port = port;
  return true;
}

}  // namespace

CHttpProtocolHandler::CHttpProtocolHandler() {
  memset(&m_DownloadParam, 0, sizeof m_DownloadParam);
  m_DownloadParam.dwVersion = kCacheNoVersion;
  m_DownloadParam.dwBandWidth = kDefaultBandWidthKBps;
  m_DownloadParam.dwTimeOut = kDefaultTimeOutSeconds;
  m_DownloadParam.dwNoDataArriveTimeOut = kDefaultNoDataSeconds;
  LogInfo(L"[Download][CHttpProtocolHandler::CHttpProtocolHandler]this %p, thread 0x%x", this,
          static_cast<u32>(GetCurrentThreadId()));
  LogInfo(L"[Download][CHttpProtocolHandler::CHttpProtocolHandler]this = [ 0x%x ]", this);
}

CHttpProtocolHandler::~CHttpProtocolHandler() {
  LogInfo(L"[Download][~CHttpProtocolHandler]this %p, thread 0x%x", this, static_cast<u32>(GetCurrentThreadId()));
}

i32 CHttpProtocolHandler::SetBandWidth(i32 kbps) {
  VOREL_CALL_GUARD();
  if (kbps <= 0) return 0;
  m_DownloadParam.dwBandWidth = static_cast<u32>(kbps);
  if (m_pConnector == nullptr) {
    Initialize();
  } else if (m_bDownloading) {
    m_pConnector->SetOptionValue(static_cast<u32>(kbps));
  }
  return 1;
}

i32 CHttpProtocolHandler::SetProxy(const ProxyInfo* proxy) {
  VOREL_CALL_GUARD();
  if (proxy == nullptr || m_enumDownloadState >= kStateConnected) return 0;
  memcpy(&m_DownloadParam.proxy, proxy, sizeof m_DownloadParam.proxy);
  return 1;
}

void CHttpProtocolHandler::SetTimeOut(u32 timeOutSeconds, u32 noDataTimeOutSeconds) {
  VOREL_CALL_GUARD();
  if (timeOutSeconds != 0) m_DownloadParam.dwTimeOut = timeOutSeconds;
  if (noDataTimeOutSeconds != 0) m_DownloadParam.dwNoDataArriveTimeOut = noDataTimeOutSeconds;
}

void CHttpProtocolHandler::SetHostName(const wchar_t* name) {
  VOREL_CALL_GUARD();
  if (name != nullptr) SafeStrCopy(m_DownloadParam.szHostName, kHostNameChars, name);
}

void CHttpProtocolHandler::EnableProgressEvent(u32 flag) {
  VOREL_CALL_GUARD();
  m_bNotifyProgress = flag;
}

i32 CHttpProtocolHandler::Initialize() {
  LogInfo(L"[Download][CHttpProtocolHandler::Initialize]enter;");
  if (m_pConnector == nullptr) CreateComponent(&m_pConnector);
  // Also after an earlier download of this handler, whose end unregistered the sink.
  if (m_pConnector != nullptr) m_pConnector->AddEventSink(static_cast<IConnectorEvent*>(this), 0);
  if (m_pCacheManager == nullptr) CreateComponent(&m_pCacheManager);
  if (m_hWindow == nullptr) CreateHttpProtocolWindow();
  memset(&m_SocketParam, 0, sizeof m_SocketParam);
  m_nLastPercent = 0;
  m_dwFileSize = 0;
  m_bSizeKnown = false;
  m_dwFinishedSize = 0;
  m_nNoDataTimeCounter = 0;
  m_dwResumeOffset = 0;
  m_bRecvBody = 0;
  // A redirect of an earlier download must not silence this one.
  m_bRedirected = 0;
  m_header.clear();
  m_bChunked = false;
  m_chunked.Reset();
  m_bProxyForward = false;
  m_bKeptConnection = false;
  m_bAnswerBytes = false;
  m_bKeepAlive = false;
  m_bExcess = false;
  m_dwAfterHeader = 0;
  ++m_dwDownloadNumber;
  m_enumDownloadState = kStateReady;
  m_DownloadParam.szPath[0] = L'\0';
  m_DownloadParam.szSaveFilename[0] = L'\0';
  CloseDownloadFile();
  i32 result = m_pConnector != nullptr && m_pCacheManager != nullptr ? 1 : 0;
  LogInfo(L"[Download][CHttpProtocolHandler::Initialize]Result(BOOL  %d ) : exit;", result);
  return result;
}

i32 CHttpProtocolHandler::Download(const wchar_t* url, const wchar_t* saveFileName, u32 version) {
  VOREL_CALL_GUARD();
  if (url == nullptr || saveFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (m_bDownloading || (m_enumDownloadState != kStateReady && m_enumDownloadState != kStateDisconnected &&
                         m_enumDownloadState != kStateFinished)) {
    SetLastError(ERROR_BUSY);
    return -1;
  }
  if (!Initialize()) {
    SetLastError(ERROR_NOT_READY);
    return -1;
  }
  LogInfo(L"[Download][CHttpProtocolHandler::Download](LPCTSTR  %s, LPCTSTR  %s): enter;", url, saveFileName);
  if (IsAlreadyDownloaded(saveFileName, version)) return 0;

  m_dwStartTick = GetTickCount();
  LogInfo(L"[Download][CHttpProtocolHandler::Download]启动下载. URL : %s, time: %d ms", url, m_dwStartTick);
  m_DownloadParam.dwVersion = version;
  // Every file operation and the record use one name: a relative one belongs to the host folder,
  // as for the cache manager, not to whatever the current folder is.
  wchar_t full[kNameChars];
  if (IsShorterThan(saveFileName, kNameChars) && GetFullPath(saveFileName, full, kNameChars)) {
    SafeStrCopy(m_DownloadParam.szSaveFilename, kNameChars, full);
  }

  u32 scheme = kSchemeUnknown;
  if (!ParseURL(url, m_DownloadParam.szHost, &scheme, &m_DownloadParam.nPort, m_DownloadParam.szPath) ||
      scheme != kSchemeHttp || !RequestTextIsSafe()) {
    LogInfo(L"[Download][CHttpProtocolHandler::Download]协议类型不对!");
    m_dwLastError = kHttpErrBadUrl;
    SetLastError(m_dwLastError);  // after the log line, which may change it
    return -1;
  }
  ShowDownloadTrace();

  m_bTimerSet = 1;
  if (m_hWindow == nullptr || SetTimer(m_hWindow, kTimerId, kTimerPeriodMs, nullptr) == 0) {
    LogInfo(L"[Download][CHttpProtocolHandler::Download]Error : Set timer fail!\n Try to Download!");
  }
  ApplyConnectorOptions();

  m_bDownloading = BuildConnection();
  i32 result = 1;
  if (!m_bDownloading) {
    result = -1;
    // No connection was started, so nothing may report later: the timer goes too.
    KillResponseTimer();
  }
  LogInfo(L"[Download][CHttpProtocolHandler::Download]nResult( %d ) : exit;", result);
  if (result == -1) SetLastError(m_dwLastError);
  return result;
}

i32 CHttpProtocolHandler::ParseURL(const wchar_t* url, wchar_t* host, u32* scheme, u16* port, wchar_t* path) {
  i32 result = 0;
  *scheme = kSchemeUnknown;
  host[0] = L'\0';
  path[0] = L'\0';
  const wchar_t* p = IsShorterThan(url, kPathChars) ? wcsstr(url, L"://") : nullptr;
  const wchar_t* e = p != nullptr ? wcschr(p + 3, L'/') : nullptr;
  if (e != nullptr) {
    std::wstring schemeText(url, p);
    if (_wcsicmp(schemeText.c_str(), L"HTTP") == 0) {
      *scheme = kSchemeHttp;
      *port = kHttpPort;
    } else if (_wcsicmp(schemeText.c_str(), L"FTP") == 0) {
      *scheme = kSchemeFtp;
      *port = kFtpPort;
    }
    std::wstring hostPart(p + 3, e);
    size_t colon = hostPart.find(L':');
    if (colon != std::wstring::npos && colon > 0) {
      const wchar_t* digits = hostPart.c_str() + colon + 1;
      while (iswspace(*digits)) ++digits;
      u32 value = 0;
      for (; *digits >= L'0' && *digits <= L'9'; ++digits) value = value * 10 + static_cast<u32>(*digits - L'0');
      *port = static_cast<u16>(value & 0xFFFF);
      hostPart.resize(colon);
    }
    if (hostPart.size() < kHostChars) SafeStrCopy(host, kHostChars, hostPart.c_str());
    if (IsShorterThan(e, kPathChars)) SafeStrCopy(path, kPathChars, e);
    result = 1;
  }
  if (!result) m_dwLastError = kHttpErrBadHost;
  LogInfo(L"[Download][CHttpProtocolHandler::ParseURL]Result(%d)", result);
  return result;
}

// The request is built from the URL and the host name: a control character in a host would start
// a line of its own (the path's are percent-encoded), and a character without an ANSI
// counterpart would be sent as another one.
bool CHttpProtocolHandler::RequestTextIsSafe() {
  const wchar_t* parts[] = {m_DownloadParam.szPath, m_DownloadParam.szHost, m_DownloadParam.szHostName};
  std::string ansi;
  for (const wchar_t* part : parts) {
    if ((part != m_DownloadParam.szPath && HasControl(part)) || !ToAnsiExact(part, &ansi)) {
      LogError(L"[Download][CHttpProtocolHandler::Download]Error : request text refused, it holds a control "
               L"character or a character outside the ANSI code page");
      return false;
    }
  }
  return true;
}

i32 CHttpProtocolHandler::BuildConnection(bool mayTakeKept) {
  LogInfo(L"[Download][CHttpProtocolHandler::BuildConnection]enter;");
  i32 result = 0;
  ServerInfo server;
  const wchar_t* host = m_DownloadParam.szHost;
  if (!FillServer(host, m_DownloadParam.nPort, &server)) {
    LogInfo(L"[Download][CHttpProtocolHandler::BuildConnection]Host : %s Invalid!", host);
    m_dwLastError = kHttpErrBadHost;
  } else {
    memset(&m_SocketParam, 0, sizeof m_SocketParam);
    m_SocketParam.Proxy = &m_DownloadParam.proxy;
    bool supported = true;
    switch (m_DownloadParam.proxy.ProxyType) {
      case kProxyNone: m_SocketParam.SocketType = kSocketTCP; break;
      case kProxySocks5: m_SocketParam.SocketType = kSocketSocks5; break;
      case kProxyHttp: m_SocketParam.SocketType = kSocketHttpProxy; break;
      default: supported = false; break;
    }
    if (!supported) {
      LogInfo(L"[Download][CHttpProtocolHandler::BuildConnection]nProxyType=[%d] error,not support",
              m_DownloadParam.proxy.ProxyType);
      m_dwLastError = kHttpErrProxyType;
    } else if (m_pConnector != nullptr) {
      if (mayTakeKept && TakeKeptConnection()) {
        result = 1;
      } else if (m_pConnector != nullptr) {
        m_pConnector->SetSocketParam(&m_SocketParam);
        m_pConnector->Connect(&server);
        result = 1;
      }
    }
  }
  LogInfo(L"[Download][CHttpProtocolHandler::BuildConnection]Result(BOOL  %d ) : exit;", result);
  return result;
}

// A connection an earlier download to the same server left open, when this thread keeps them. The
// request goes out at once; only a failure to make it waits for the handler's window, so that no
// event comes before Download has returned.
bool CHttpProtocolHandler::TakeKeptConnection() {
  if (m_DownloadParam.proxy.ProxyType != kProxyNone || m_hWindow == nullptr) return false;
  IConnector* kept = KeptConnections::Take(m_DownloadParam.szHost, m_DownloadParam.nPort);
  if (kept == nullptr) return false;
  m_pConnector->RemoveEventSink(static_cast<IConnectorEvent*>(this));
  ReleaseComponent(&m_pConnector);
  m_pConnector = kept;
  m_pConnector->AddEventSink(static_cast<IConnectorEvent*>(this), 0);
  ApplyConnectorOptions();
  m_bKeptConnection = true;
  m_enumDownloadState = kStateConnected;
  LogInfo(L"[Download][CHttpProtocolHandler::BuildConnection]kept connection to %s:%u", m_DownloadParam.szHost,
          static_cast<u32>(m_DownloadParam.nPort));
  if (ResumeAndRequest() || PostMessageW(m_hWindow, kKeptMessage, m_dwDownloadNumber, 0)) return true;
  // Nothing could report the failure later: the download starts over on a connection of its own.
  if (!DropKeptConnection()) m_dwLastError = kHttpErrConnectFailed;
  return false;
}

// The request on a kept connection could not be made.
void CHttpProtocolHandler::OnKeptConnection(u32 download) {
  VOREL_CALL_GUARD();
  if (download != m_dwDownloadNumber || !m_bDownloading || !m_bKeptConnection || m_enumDownloadState != kStateConnected) {
    return;
  }
  ReportRequestFailed();
}

// The rate limit and the batch size of this download, on a new connector or one kept from another.
void CHttpProtocolHandler::ApplyConnectorOptions() {
  if (m_DownloadParam.dwBandWidth != 0) m_pConnector->SetOptionValue(m_DownloadParam.dwBandWidth);
  m_pConnector->SetOptionByte(kBatchUnits);
}

bool CHttpProtocolHandler::NewConnector() {
  if (!CreateComponent(&m_pConnector)) m_pConnector = nullptr;
  if (m_pConnector == nullptr) return false;
  m_pConnector->AddEventSink(static_cast<IConnectorEvent*>(this), 0);
  ApplyConnectorOptions();
  return true;
}

// The kept connection goes and a new connector takes its place, not yet connected; false when
// none could be made.
bool CHttpProtocolHandler::DropKeptConnection() {
  m_bKeptConnection = false;
  m_pConnector->RemoveEventSink(static_cast<IConnectorEvent*>(this));
  m_pConnector->Disconnect();
  ReleaseComponent(&m_pConnector);
  m_enumDownloadState = kStateReady;
  m_header.clear();
  return NewConnector();
}

// The server ended a kept connection before it answered (it closes idle ones when it likes): the
// request was never served, so it goes out again on a connection of its own.
void CHttpProtocolHandler::ReopenConnection() {
  LogInfo(L"[Download][CHttpProtocolHandler::OnClosed]kept connection ended before the answer, connecting anew");
  if (!DropKeptConnection()) {
    m_dwLastError = kHttpErrConnectFailed;
    FireOnDownloadError();
  } else if (!BuildConnection(false)) {
    FireOnDownloadError();
  }
}

i32 CHttpProtocolHandler::SendHttpRequest(u32 offset) {
  i32 result = 0;
  const wchar_t* requestHost =
      m_DownloadParam.szHostName[0] != L'\0' ? m_DownloadParam.szHostName : m_DownloadParam.szHost;
  std::string host, path;
  if (m_DownloadParam.szPath[0] == L'\0' || m_DownloadParam.szHost[0] == L'\0') {
    // nothing to ask for
  } else if (!RequestTextIsSafe() || !ToAnsiExact(requestHost, &host) || !ToAnsiExact(m_DownloadParam.szPath, &path)) {
    m_dwLastError = kHttpErrBadUrl;
  } else {
    path = EncodeTarget(path);
    char text[kRequestBytes];
    unsigned port = m_DownloadParam.nPort;
    bool proxy = m_DownloadParam.proxy.ProxyType == kProxyHttp;
    if (proxy && offset == 0) {
      _snprintf(text, kRequestBytes - 1, kProxyRequest, host.c_str(), port, path.c_str(), host.c_str(), port);
    } else if (proxy) {
      _snprintf(text, kRequestBytes - 1, kProxyRangeRequest, host.c_str(), port, path.c_str(), host.c_str(), offset);
    } else if (offset == 0) {
      _snprintf(text, kRequestBytes - 1, kDirectRequest, path.c_str(), host.c_str(), port);
    } else {
      _snprintf(text, kRequestBytes - 1, kDirectRangeRequest, path.c_str(), host.c_str(), offset);
    }
    text[kRequestBytes - 1] = '\0';
    std::string request = text, shown = text;
    if (m_bProxyForward) AddProxyCredential(&request, &shown);
    LogLevel500(L"%s", FromAnsi(shown.data(), static_cast<i32>(shown.size())).c_str());
    LogInfo(L"[Download][CHttpProtocolHandler::FormatRequest]Result(%d)", 1);
    if (m_pConnector != nullptr) {
      m_pConnector->Send(request.data(), static_cast<i32>(request.size()));
      m_dwResumeOffset = offset;
      result = 1;
    }
    SecureZeroMemory(&request[0], request.size());
  }
  LogInfo(L"[Download][CHttpProtocolHandler::SendHttpRequest]Result(%d)", result);
  return result;
}

// A request sent to the proxy itself carries the proxy's Basic credential, when one is set; the
// logged text leaves its value out.
bool CHttpProtocolHandler::AddProxyCredential(std::string* request, std::string* shown) {
  const ProxyInfo& proxy = m_DownloadParam.proxy;
  const size_t userChars = sizeof proxy.UserName / sizeof proxy.UserName[0];
  const size_t passwordChars = sizeof proxy.Password / sizeof proxy.Password[0];
  if (proxy.UserName[0] == L'\0' || wcsnlen(proxy.UserName, userChars) == userChars ||
      wcsnlen(proxy.Password, passwordChars) == passwordChars || request->size() < 2) {
    return false;
  }
  std::string user, password;
  bool ok = ToAnsiExact(proxy.UserName, &user) && ToAnsiExact(proxy.Password, &password);
  std::string credential = user + ":" + password;
  std::wstring encoded(4 * ((credential.size() + 2) / 3) + 1, L'\0');
  IBase64Crypt* base64 = nullptr;
  ok = ok && CreateComponent(&base64) && base64 != nullptr &&
       base64->Encode(credential.data(), static_cast<u32>(credential.size()), &encoded[0],
                      static_cast<i32>(encoded.size())) != 0;
  if (base64 != nullptr) ReleaseComponent(&base64);
  if (ok) {
    const char kField[] = "Proxy-Authorization: Basic ";
    std::string value(encoded.begin(), encoded.begin() + wcslen(encoded.c_str()));
    // Before the empty line that ends the request.
    request->insert(request->size() - 2, kField + value + "\r\n");
    shown->insert(shown->size() - 2, std::string(kField) + "\r\n");
    SecureZeroMemory(&value[0], value.size());
  }
  for (std::string* secret : {&user, &password, &credential}) {
    if (!secret->empty()) SecureZeroMemory(&(*secret)[0], secret->size());
  }
  if (!encoded.empty()) SecureZeroMemory(&encoded[0], encoded.size() * sizeof(wchar_t));
  return ok;
}

// The proxy denied the tunnel (as a stock squid does for every port but 443): it is asked for
// the file itself, the request in the absolute form it already has.
void CHttpProtocolHandler::ForwardToProxy(u32 download) {
  VOREL_CALL_GUARD();
  if (download != m_dwDownloadNumber || !m_bProxyForward) return;  // posted for an earlier download
  ServerInfo server;
  wchar_t proxyHost[sizeof m_DownloadParam.proxy.ProxyIP / sizeof m_DownloadParam.proxy.ProxyIP[0] + 1] = {};
  wmemcpy(proxyHost, m_DownloadParam.proxy.ProxyIP, sizeof proxyHost / sizeof proxyHost[0] - 1);
  if (!m_bDownloading || m_pConnector == nullptr || !FillServer(proxyHost, m_DownloadParam.proxy.ProxyPort, &server)) {
    if (m_bDownloading) FireOnDownloadError();
    return;
  }
  LogInfo(L"[Download][CHttpProtocolHandler::ForwardToProxy]the proxy refused CONNECT, asking it for file [%s] itself",
          m_DownloadParam.szPath);
  m_pConnector->Disconnect();
  m_SocketParam.SocketType = kSocketTCP;
  m_SocketParam.Proxy = nullptr;
  m_pConnector->SetSocketParam(&m_SocketParam);
  m_pConnector->Connect(&server);
}

void CHttpProtocolHandler::OnConnectFail(i32 error) {
  VOREL_CALL_GUARD();
  if (static_cast<u32>(error) == kNetErrProxyRefusedConnect && m_DownloadParam.proxy.ProxyType == kProxyHttp &&
      !m_bProxyForward && m_bDownloading) {
    m_bProxyForward = true;
    m_dwLastError = kHttpErrConnectFailed;
    // From the handler's own window: the proxy socket that reported this is still on the stack.
    if (m_hWindow == nullptr || !PostMessageW(m_hWindow, kForwardMessage, m_dwDownloadNumber, 0)) {
      ForwardToProxy(m_dwDownloadNumber);
    }
    return;
  }
  LogInfo(L"[Download][CHttpProtocolHandler::OnConnectFail]error : file [%s] 连接失败", m_DownloadParam.szPath);
  m_dwLastError = kHttpErrConnectFailed;
  FireOnDownloadError();
}

void CHttpProtocolHandler::OnConnectSuccess() {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CHttpProtocolHandler::OnConnectSuccess]");
  DecideResume();
}

void CHttpProtocolHandler::OnDataArrive(const char* data, i32 length) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CHttpProtocolHandler::OnDataArrive]this = 0x%p", this);
  m_nNoDataTimeCounter = 0;
  if (data != nullptr && length > 0) {
    m_bAnswerBytes = true;
    if (m_bRedirected) {
      // The body of a redirect is not the file; following it is the listener's part.
      LogInfo(L"[Download][CHttpProtocolHandler::OnDataArrive]redirected, %d bytes dropped", length);
    } else if (m_enumDownloadState < kStateReceiving) {
      TakeHeaderBytes(data, length);
    } else if (m_enumDownloadState == kStateReceiving) {
      m_bRecvBody = 1;
      OnHTTPRecvPackets(data, length);
    } else {
      LogError(L"[Download][CHttpProtocolHandler::OnDataArrive]m_enumDownloadState must <= 4, actual is [%d]",
               m_enumDownloadState);
    }
  }
  LogInfo(L"[Download][CHttpProtocolHandler::OnDataArrive]out");
}

// Joins the header over deliveries (a slow server, a proxy or the connector's batching may
// split it) up to kMaxHeaderBytes; only the bytes up to its empty line are kept, the rest of the
// chunk goes straight to the body.
void CHttpProtocolHandler::TakeHeaderBytes(const char* data, i32 length) {
  size_t before = m_header.size();
  size_t room = kMaxHeaderBytes + kHeaderEndBytes - before;
  size_t take = static_cast<size_t>(length) < room ? static_cast<size_t>(length) : room;
  // Copied only up to the header's end: the first chunk of a small file usually carries the
  // whole body behind it, and under Wine a large block is slow to find in a crowded heap.
  size_t tail = before < static_cast<size_t>(kHeaderEndBytes - 1) ? before : kHeaderEndBytes - 1;
  size_t seamBytes = take < static_cast<size_t>(kHeaderEndBytes - 1) ? take : kHeaderEndBytes - 1;
  std::string seam = m_header.substr(before - tail) + std::string(data, seamBytes);
  size_t inSeam = seam.find(kHeaderEnd);
  if (inSeam != std::string::npos) {
    take = inSeam + kHeaderEndBytes - tail;
  } else {
    const char* found = std::search(data, data + take, kHeaderEnd, kHeaderEnd + kHeaderEndBytes);
    if (found != data + take) take = static_cast<size_t>(found - data) + kHeaderEndBytes;
  }
  m_header.append(data, take);
  size_t from = before >= kHeaderEndBytes - 1 ? before - (kHeaderEndBytes - 1) : 0;
  size_t end = m_header.find(kHeaderEnd, from);
  m_bRecvBody = 0;
  if (end == std::string::npos) {
    if (m_header.size() <= kMaxHeaderBytes) return;  // the rest of the header is still to come
    LogError(L"[Download][CHttpProtocolHandler::OnDataArrive]no empty line within %u header bytes", kMaxHeaderBytes);
    std::string start = m_header.substr(0, kNoEmptyLineBytes);
    m_header.clear();
    OnHTTPReponse(start.data(), static_cast<i32>(start.size()));
    return;
  }
  size_t headerLength = end + kHeaderEndBytes;
  std::string header = m_header.substr(0, headerLength);
  m_header.clear();
  m_bRecvBody = 1;
  size_t used = headerLength - before;
  m_dwAfterHeader = used < static_cast<size_t>(length) ? static_cast<u32>(length - used) : 0;
  OnHTTPReponse(header.data(), static_cast<i32>(headerLength));
  if (Gone() || !m_bRecvBody) return;
  if (used < static_cast<size_t>(length)) OnHTTPRecvPackets(data + used, length - static_cast<i32>(used));
}

i32 CHttpProtocolHandler::OnHTTPReponse(const char* header, i32 length) {
  LogInfo(L"[Download][CHttpProtocolHandler::OnHTTPReponse](LPBYTE lpBytes, int nLen)");
  if (length < 1 || m_pCacheManager == nullptr) {
    LogInfo(L"[Download][CHttpProtocolHandler::OnHTTPReponse]Result(%d)", 0);
    return 0;
  }
  i32 shown = length < static_cast<i32>(kLoggedHeaderBytes) ? length : static_cast<i32>(kLoggedHeaderBytes);
  LogLevel500(L"[Download][CHttpProtocolHandler::OutputHttpResponse]%s", FromAnsi(header, shown).c_str());
  Response response;
  QueryFileSizeAndResponseState(header, length, &response);
  // Only a resumed answer continues what is on disk; asking for the size of a file that is not
  // there is a search of its whole folder under Wine.
  m_dwFinishedSize = response.status == 200 ? 0 : m_pCacheManager->GetCacheSize(m_DownloadParam.szSaveFilename);
  m_bChunked = response.chunked;
  m_bKeepAlive = response.keepAlive;
  m_chunked.Reset();
  if (response.badLength) {
    LogError(L"[Download][CHttpProtocolHandler::OnHTTPReponse]error: file[ %s ] Content-Length is not a size of "
             L"at most 4294967295 bytes",
             m_DownloadParam.szPath);
    m_bRecvBody = 0;
    FailAndDelete(kHttpErrBadStatus);
  } else if (response.badCoding) {
    LogError(L"[Download][CHttpProtocolHandler::OnHTTPReponse]error: file[ %s ] Transfer-Encoding other than chunked",
             m_DownloadParam.szPath);
    m_bRecvBody = 0;
    FailAndDelete(kHttpErrBadStatus);
  } else if (response.status == 407 && m_bProxyForward) {
    // The proxy refused the credential: as for a tunnel it refused, the file on disk stays.
    LogInfo(L"[Download][CHttpProtocolHandler::OnHTTPReponse]error: file[ %s ] the proxy asks for authentication",
            m_DownloadParam.szPath);
    m_bRecvBody = 0;
    m_dwLastError = kHttpErrConnectFailed;
    FireOnDownloadError();
  } else if (response.status == 200) {
    // The whole file follows, also after a Range request the server ignored: what is on disk
    // is not part of it.
    m_dwFinishedSize = 0;
    m_bRecvBody = DoResonseSuccess(true);
    if (!Gone() && m_bRecvBody && m_bSizeKnown && m_dwFileSize == 0) {
      m_bRecvBody = 0;
      m_bExcess = m_bExcess || m_dwAfterHeader > 0;
      DoDownloadSuccessed();
    }
  } else if (response.status == 206) {
    OnPartialContent(response);
  } else if (response.status == 302) {
    m_bRedirected = 1;
    m_bRecvBody = 0;
    QueryRedirectURLs(header, length);
  } else if (response.status == 416) {
    LogInfo(L"[Download][CHttpProtocolHandler::OnHTTPReponse]error: file[ %s ]文件长度改变", m_DownloadParam.szPath);
    m_bRecvBody = 0;
    FailAndDelete(kHttpErrResumeMismatch);
  } else {
    LogInfo(L"[Download][CHttpProtocolHandler::OnHTTPReponse]error: file[ %s ] 收到未知消息", m_DownloadParam.szPath);
    m_bRecvBody = 0;
    FailAndDelete(kHttpErrBadStatus);
  }
  i32 result = Gone() ? 0 : m_bRecvBody;
  LogInfo(L"[Download][CHttpProtocolHandler::OnHTTPReponse]Result(%d)", result);
  return result;
}

void CHttpProtocolHandler::QueryFileSizeAndResponseState(const char* header, i32 length, Response* response) {
  i32 result = 0;
  m_dwFileSize = 0;
  m_bSizeKnown = false;
  if (length >= kShortHeaderBytes) {
    for (i32 i = kStatusOffset; i < kStatusOffset + kStatusDigits && i < length && header[i] >= '0' && header[i] <= '9';
         ++i) {
      response->status = response->status * 10 + static_cast<u32>(header[i] - '0');
    }
    result = 1;
  }
  std::string value;
  // HTTP/1.1 keeps the connection unless it says close; an HTTP/1.0 answer only when it says so.
  bool http11 = length >= 8 && memcmp(header, "HTTP/1.1", 8) == 0;
  bool hasConnection = FindField(header, length, "Connection", &value);
  response->keepAlive =
      !(hasConnection && HasToken(value, "close")) && (http11 || (hasConnection && HasToken(value, "keep-alive")));
  bool success = response->status >= 200 && response->status <= 299;
  if (success && FindField(header, length, "Transfer-Encoding", &value)) {
    // A chunked body's length is its framing's; no Content-Length beside it counts.
    response->chunked = SameTextNoCase(value, "chunked");
    response->badCoding = !response->chunked;
  } else if (success && FindField(header, length, "Content-Length", &value)) {
    const char* stop = nullptr;
    u32 size = 0;
    if (ParseU32(value.data(), value.data() + value.size(), &size, &stop) && stop == value.data() + value.size()) {
      response->hasLength = true;
      response->length = size;
      m_dwFileSize = size;
      m_bSizeKnown = true;
    } else {
      response->badLength = true;
    }
  }
  // "bytes start-end/total", total possibly "*".
  if (response->status == 206 && FindField(header, length, "Content-Range", &value) &&
      _strnicmp(value.c_str(), "bytes ", 6) == 0) {
    const char* p = value.c_str() + 6;
    const char* end = value.c_str() + value.size();
    while (p < end && IsBlank(*p)) ++p;
    const char* stop = nullptr;
    if (ParseU32(p, end, &response->rangeStart, &stop) && stop < end && *stop == '-' &&
        ParseU32(stop + 1, end, &response->rangeEnd, &stop) && stop < end && *stop == '/') {
      response->hasRange = true;
      const char* total = stop + 1;
      if (total + 1 == end && *total == '*') {
        response->rangeTotalKnown = false;
      } else if (ParseU32(total, end, &response->rangeTotal, &stop) && stop == end) {
        response->rangeTotalKnown = true;
      } else {
        response->hasRange = false;
      }
    }
  }
  LogInfo(L"[Download][CHttpProtocolHandler::QueryFileSizeAndResponseState]Result(%d)FileSize = %u,  nResponseState = %d",
          result, m_dwFileSize, response->status);
}

void CHttpProtocolHandler::QueryRedirectURLs(const char* header, i32 length) {
  std::unique_ptr<RedirectList> list(new (std::nothrow) RedirectList());
  if (list == nullptr) return;
  const char* end = header + length;
  const char* p = header;
  while (list->count < kMaxRedirects) {
    const char* name = FindBytes(p, end, kLocation);
    if (name == nullptr) break;
    const char* value = name + strlen(kLocation);
    const char* lineEnd = FindBytes(value, end, kLineEnd);
    if (lineEnd == nullptr) break;
    i32 bytes = static_cast<i32>(lineEnd - value);
    if (bytes > 0 && bytes < static_cast<i32>(kRedirectUrlChars)) {
      int n = MultiByteToWideChar(CP_ACP, 0, value, bytes, list->url[list->count], kRedirectUrlChars - 1);
      list->url[list->count][n > 0 ? n : 0] = L'\0';
      ++list->count;
    }
    p = lineEnd + 2;
  }
  LogInfo(L"[Download][CDownloadSocketBase::FireOnRedirect]");
  LogInfo(L"[Download][CDownloadSocketBase::FireOnRedirect]URL Count : [%d]", list->count);
  Fire(&IHttpProtocolHandlerEvent::OnRedirect, static_cast<const RedirectList*>(list.get()));
}

i32 CHttpProtocolHandler::CreateHttpProtocolWindow() {
  m_hWindow = HiddenWindowPool::Take(L"DOWNLOADHTTPPROTWINDOWS", &HttpProtocolWindowProc, this, &m_pPreviousProc);
  i32 result = m_hWindow != nullptr ? 1 : 0;
  LogInfo(L"[Download][CHttpProtocolHandler::CreateHttpProtocolWindow]Result(%d)", result);
  return result;
}

LRESULT CALLBACK CHttpProtocolHandler::HttpProtocolWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if ((message == WM_TIMER && wParam == kTimerId) || message == kForwardMessage || message == kKeptMessage) {
    CHttpProtocolHandler* self = static_cast<CHttpProtocolHandler*>(HiddenWindowPool::Owner(window));
    if (self != nullptr && message == kForwardMessage) {
      self->ForwardToProxy(static_cast<u32>(wParam));
    } else if (self != nullptr && message == kKeptMessage) {
      self->OnKeptConnection(static_cast<u32>(wParam));
    } else if (self != nullptr) {
      self->OnTimer();
    }
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void CHttpProtocolHandler::ComponentFinalize() {
  LogInfo(L"[Download][CHttpProtocolHandler::ComponentFinalize]this = 0x%p", this);
  KillResponseTimer();
  // A timer already killed is not killed again: each kill is a round trip to the server.
  HiddenWindowPool::GiveBack(&m_hWindow, m_pPreviousProc, m_bTimerSet ? kTimerId : 0);
  m_bTimerSet = 0;
  if (m_pConnector != nullptr) {
    m_pConnector->RemoveEventSink(static_cast<IConnectorEvent*>(this));
    ReleaseComponent(&m_pConnector);
  }
  if (m_pFileOperator != nullptr) ReleaseComponent(&m_pFileOperator);
  if (m_pCacheManager != nullptr) ReleaseComponent(&m_pCacheManager);
  CloseDownloadFile();
}

VOREL_REGISTER_COMPONENT(CHttpProtocolHandler);

}  // namespace Vorel
