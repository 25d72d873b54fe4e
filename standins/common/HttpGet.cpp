/*
 * Downloads one http URL into a file over a plain Winsock socket, continuing a partial file where
 * it ended. Run measures the file, connects, sends the request and reads the header; the status
 * then decides whether the body is appended, written afresh or not needed. The body passes through
 * one loop that writes a piece, reports it and waits in Pace, where the speed cap and the stop
 * flag take effect. Run blocks until the end and calls the callbacks on its caller's thread.
 * Md5Hex stands apart from the download.
 */
#include "HttpGet.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <wincrypt.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace standin {
namespace {

enum : int { kPiece = 4096, kHeaderMax = 16384 };
enum : DWORD { kSocketTimeoutMs = 20000, kLimitSleepSliceMs = 20 };

struct Url {
  std::string host, path;
  unsigned short port = 80;
};

bool ParseUrl(const std::string& text, Url* out) {
  const std::string scheme = "http://";
  if (text.size() <= scheme.size() || _strnicmp(text.c_str(), scheme.c_str(), scheme.size()) != 0) return false;
  size_t hostStart = scheme.size();
  size_t slash = text.find('/', hostStart);
  std::string authority = text.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
  out->path = slash == std::string::npos ? "/" : text.substr(slash);
  size_t colon = authority.find(':');
  out->host = authority.substr(0, colon);
  if (colon != std::string::npos) out->port = static_cast<unsigned short>(atoi(authority.c_str() + colon + 1));
  return !out->host.empty();
}

// Tries just the first IPv4 address found. The receive timeout keeps a silent server from holding
// one recv, and with it a stop request, beyond 20 seconds.
SOCKET Connect(const std::string& host, unsigned short port) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    return INVALID_SOCKET;
  }
  SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (s != INVALID_SOCKET && connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
    closesocket(s);
    s = INVALID_SOCKET;
  }
  freeaddrinfo(found);
  if (s != INVALID_SOCKET) {
    DWORD timeout = kSocketTimeoutMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  }
  return s;
}

unsigned long long FileBytes(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::string HeaderValue(const std::string& header, const char* name) {
  // The leading line break ties the name to the start of a header line, so it can't match inside a
  // value.
  std::string wanted = std::string("\r\n") + name + ":";
  for (size_t at = 0; (at = header.find("\r\n", at)) != std::string::npos; at += 2) {
    if (_strnicmp(header.c_str() + at, wanted.c_str(), wanted.size()) != 0) continue;
    size_t from = header.find_first_not_of(' ', at + wanted.size());
    size_t end = header.find("\r\n", from);
    return header.substr(from, end - from);
  }
  return std::string();
}

// Holds the transfer under the cap: sleeps until bytes moved since start fit into limit KB/s.
bool Pace(const Fetch& fetch, unsigned long long moved, DWORD started) {
  // The average since the start is what counts: 8192 bytes at 4 KB/s are due after 2000 ms, so if
  // 500 ms have passed, 1500 remain. They are slept in slices of at most 20 ms, so that a stop or
  // a changed limit is noticed soon.
  for (;;) {
    if (fetch.stop != nullptr && fetch.stop->load()) return false;
    unsigned long kbps = fetch.limitKbps ? fetch.limitKbps() : 0;
    if (kbps == 0) return true;
    unsigned long long dueMs = moved * 1000ULL / (kbps * 1024ULL);
    DWORD elapsed = GetTickCount() - started;
    if (elapsed >= dueMs) return true;
    Sleep(static_cast<DWORD>(std::min<unsigned long long>(dueMs - elapsed, kLimitSleepSliceMs)));
  }
}

// The engine starts Winsock for itself: its host may not have.
struct WinsockUse {
  WinsockUse() {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockUse() {
    if (ok) WSACleanup();
  }
  bool ok = false;
};

}  // namespace

FetchResult Run(Fetch& fetch) {
  WinsockUse winsock;
  Url url;
  if (!ParseUrl(fetch.url, &url)) return FetchResult::Connect;
  if (fetch.port != 0) url.port = fetch.port;
  unsigned long long have = FileBytes(fetch.path);
  SOCKET s = Connect(url.host, url.port);
  if (s == INVALID_SOCKET) return FetchResult::Connect;
  std::string request = "GET " + url.path + " HTTP/1.0\r\nHost: " + url.host + "\r\n";
  if (have > 0) request += "Range: bytes=" + std::to_string(have) + "-\r\n";
  request += "\r\n";
  send(s, request.data(), static_cast<int>(request.size()), 0);

  std::string header;
  char piece[kPiece];
  size_t bodyAt = std::string::npos;
  while (bodyAt == std::string::npos && header.size() < kHeaderMax) {
    int n = recv(s, piece, sizeof piece, 0);
    if (n <= 0) break;
    header.append(piece, n);
    bodyAt = header.find("\r\n\r\n");
  }
  if (bodyAt == std::string::npos) {
    closesocket(s);
    return FetchResult::Status;
  }
  std::string body = header.substr(bodyAt + 4);
  // Keeps the line break after the last header line, which HeaderValue needs to find the end of
  // that line's value.
  header.resize(bodyAt + 2);
  fetch.status = header.size() > 12 ? atoi(header.c_str() + 9) : 0;
  unsigned long long length = _strtoui64(HeaderValue(header, "Content-Length").c_str(), nullptr, 10);
  unsigned long long total = 0;
  bool append = false;
  if (fetch.status == 206) {
    std::string range = HeaderValue(header, "Content-Range");
    size_t slash = range.find('/');
    // "bytes 100-999/1000" gives a total of 1000; without a slash it is the 100 bytes held plus
    // the 900 announced.
    total = slash == std::string::npos ? have + length : _strtoui64(range.c_str() + slash + 1, nullptr, 10);
    append = true;
  } else if (fetch.status == 200) {
    total = length;
    // A 200 answer carries the file from its first byte even when a range was asked for, so the
    // count restarts and CREATE_ALWAYS empties the file.
    have = 0;
  } else if (fetch.status == 416 && have > 0) {
    closesocket(s);
    if (fetch.onSize) fetch.onSize(have);
    if (fetch.onProgress) fetch.onProgress(have, have, 0);
    return FetchResult::Complete;  // the file is whole already
  } else {
    closesocket(s);
    return FetchResult::Status;
  }
  if (fetch.onSize) fetch.onSize(total);

  HANDLE file = CreateFileW(fetch.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    closesocket(s);
    return FetchResult::Write;
  }
  if (append) SetFilePointer(file, 0, nullptr, FILE_END);
  FetchResult result = FetchResult::Complete;
  // done includes bytes from earlier runs and feeds the progress; moved counts this connection
  // alone, so resumed bytes affect neither the rate nor the cap.
  unsigned long long done = have, moved = 0;
  DWORD started = GetTickCount();
  for (;;) {
    if (!body.empty()) {
      DWORD written = 0;
      if (!WriteFile(file, body.data(), static_cast<DWORD>(body.size()), &written, nullptr) || written != body.size()) {
        result = FetchResult::Write;
        break;
      }
      done += body.size();
      moved += body.size();
      DWORD elapsed = GetTickCount() - started;
      unsigned long rate = static_cast<unsigned long>(moved * 1000ULL / (elapsed > 0 ? elapsed : 1));
      if (fetch.onProgress) fetch.onProgress(done, total, rate);
      body.clear();
    }
    if (!Pace(fetch, moved, started)) {
      result = FetchResult::Stopped;
      break;
    }
    unsigned long kbps = fetch.limitKbps ? fetch.limitKbps() : 0;
    // Under a cap one read takes about an eighth of a second's worth, between 512 and 4096 bytes:
    // 16 KB/s gives 2048.
    int want = kbps > 0 ? static_cast<int>(std::min<unsigned long>(kPiece, std::max<unsigned long>(kbps * 1024 / 8, 512)))
                        : kPiece;
    int n = recv(s, piece, want, 0);
    if (n <= 0) {
      // A closed connection, an error and a timeout all end here. With a known total a short file
      // is Status; a 200 answer without Content-Length has total 0, and its end counts as
      // Complete.
      if (total != 0 && done < total) result = FetchResult::Status;
      break;
    }
    body.assign(piece, n);
  }
  CloseHandle(file);
  closesocket(s);
  return result;
}

// A failing step gives an empty string, which a caller can tell from a digest of 32 digits.
std::string Md5Hex(const std::string& bytes) {
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  std::string out;
  if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return out;
  if (CryptCreateHash(provider, CALG_MD5, 0, 0, &hash)) {
    BYTE digest[16];
    DWORD size = sizeof digest;
    if (CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), 0) &&
        CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0)) {
      static const char kDigits[] = "0123456789abcdef";
      for (DWORD i = 0; i < size; ++i) {
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 15];
      }
    }
    CryptDestroyHash(hash);
  }
  CryptReleaseContext(provider, 0);
  return out;
}

}  // namespace standin
