/*
 * Builds the data, peers and proxies of the HTTP download tests, drives a handler through one
 * download and reads back what it left behind. A test starts a peer and gives it bytes, usually
 * from Pattern, then calls Run, which starts the download and pumps messages while the sink
 * records the events. The outcome is checked against the sink, the library's log, the file on disk
 * and the cache registry. StoreRecord plants a registry entry before a download, and
 * ReadRegistryEntry finds one afterwards without going through the library.
 */
#include "HttpTestSupport.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>

namespace httptest {

// One period is built on the first call and slices of it are copied out, so large files cost
// little. Offset 65520 with n = 3 takes the last byte of the block, then two from its start.
std::string Pattern(size_t offset, size_t n) {
  const size_t period = 65521;
  static std::string block;
  if (block.empty()) {
    block.resize(period);
    // With j * 7 alone the bytes would repeat every 256, and a piece misplaced by a multiple of
    // 256 would pass unseen; j / 251 breaks that.
    for (size_t j = 0; j < period; ++j) block[j] = static_cast<char>((j * 7 + j / 251) & 0xFF);
  }
  std::string out;
  out.reserve(n);
  size_t at = offset % period;
  while (out.size() < n) {
    size_t take = std::min(period - at, n - out.size());
    out.append(block, at, take);
    at = 0;
  }
  return out;
}

std::string Pct(const std::string& bytes) { return PeerPct(bytes); }

std::string Fail(u32 code) {
  char text[32];
  snprintf(text, sizeof text, "fail 0x%08X", code);
  return text;
}

// owner_ is the thread that constructed the sink, so an event arriving on another thread sets
// offThread for good.
void HandlerSink::Note(const std::string& what) {
  events.push_back(what);
  if (GetCurrentThreadId() != owner_) offThread = true;
}

void HandlerSink::OnDownloadSuccess() {
  ++successes;
  Note("success");
}

// The callback runs last because a test may release the handler inside it; by then the failure is
// fully recorded.
void HandlerSink::OnDownloadFail(u32 code) {
  ++fails;
  failCode = code;
  Note(Fail(code));
  if (onFail) onFail(code);
}

// Progress stays out of events, so tests can compare that list exactly; the thread check of Note
// is therefore repeated here.
void HandlerSink::OnProgressChanged(u32 total, u32 done) {
  if (GetCurrentThreadId() != owner_) offThread = true;
  progress.push_back({total, done});
  if (onProgress) onProgress(total, done);
}

// Copying stops at kRedirectSlots, while the event text gives the count as received.
void HandlerSink::OnRedirect(const RedirectList* urls) {
  redirects.clear();
  for (u16 i = 0; i < urls->count && i < kRedirectSlots; ++i) redirects.push_back(urls->url[i]);
  Note("redirect " + std::to_string(urls->count));
}

Handler::Handler() {
  EXPECT_TRUE(host.Load());
  host.Clear();
  h = host.Create<IHttpProtocolHandler>(IHttpProtocolHandler::DefaultComponentID);
  EXPECT_NE(nullptr, h);
  if (h != nullptr) {
    h->AddEventSink(&sink, 0);
    h->EnableProgressEvent(1);
  }
}

// A test that releases the handler inside an event sets h to null, which prevents a second release
// here. The host member is declared first and so is destroyed last, after this release.
Handler::~Handler() {
  if (h != nullptr) {
    h->RemoveEventSink(&sink);
    h->Release(0);
  }
}

// Meant for one outcome per handler: events add up across calls and the first success or failure
// is returned, with redirects skipped. "none" means the wait ran out.
std::string Handler::Run(const std::wstring& url, const std::wstring& file, u32 version, unsigned long ms) {
  SetLastError(0);
  result = h->Download(url.c_str(), file.c_str(), version);
  // Read at once, before another call can replace the error code.
  lastError = GetLastError();
  if (result != 1) return "";
  PumpUntil([&] { return sink.Ended(); }, ms);
  for (const std::string& e : sink.events) {
    if (e == "success" || e.compare(0, 4, "fail") == 0) return e;
  }
  return "none";
}

bool Handler::LogHas(const std::wstring& text) const { return host.LogText().find(text) != std::wstring::npos; }

// The counter separates folders made within the same clock tick.
RunDir::RunDir() {
  static LONG counter;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  wchar_t text[64];
  _snwprintf(text, 64, L"r%08lx%08lx-%ld-", now.dwHighDateTime, now.dwLowDateTime, InterlockedIncrement(&counter));
  prefix = text;
}

bool StartNginx(Peer& peer) {
  bool ok = peer.StartProgram("nginx-light", {"/usr/sbin/nginx", "-p", "{dir}", "-c", "{dir}/nginx-download.conf"},
                              "nginx-download.conf.in");
  EXPECT_TRUE(ok) << peer.error();
  if (ok) CreateDirectoryW(peer.WinPath("www").c_str(), nullptr);
  return ok;
}

// Folders are split at backslashes only: "a\\b.bin" creates www, then www\a. Creating one that
// exists fails harmlessly.
void ServeFile(const Peer& nginx, const std::string& relative, const std::string& bytes) {
  std::string path = "www\\" + relative;
  for (size_t at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 1)) {
    CreateDirectoryW(nginx.WinPath(path.substr(0, at)).c_str(), nullptr);
  }
  WriteBytes(nginx.WinPath(path), bytes);
}

bool StartHttpPeer(Peer& peer, const std::vector<std::string>& scripts) {
  bool ok = peer.StartScript("http_peer.py", scripts);
  EXPECT_TRUE(ok) << peer.error();
  return ok;
}

int Connections(const Peer& peer) { return atoi(peer.ReadFile("count").c_str()); }

std::string Request(const Peer& peer, int connection) {
  return peer.ReadFile("conn-" + std::to_string(connection) + ".bin");
}

bool StartTinyproxy(Peer& peer) {
  bool ok = peer.StartProgram("tinyproxy", {"/usr/bin/tinyproxy", "-d", "-c", "{dir}/tinyproxy.conf"}, "tinyproxy.conf.in");
  EXPECT_TRUE(ok) << peer.error();
  return ok;
}

bool StartMicrosocks(Peer& peer) {
  bool ok = peer.StartProgram("microsocks", {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "{port}"});
  EXPECT_TRUE(ok) << peer.error();
  return ok;
}

bool StartSquid(Peer& peer, const std::string& rules) {
  bool ok = peer.StartSquid(rules);
  EXPECT_TRUE(ok) << peer.error();
  return ok;
}

// Zeroing leaves the user name and password empty; a test that needs a credential fills them in
// afterwards.
ProxyInfo MakeProxy(u32 type, u16 port) {
  ProxyInfo p = {};
  p.ProxyType = type;
  wcscpy(p.ProxyIP, L"127.0.0.1");
  p.ProxyPort = port;
  return p;
}

std::wstring Url(u16 port, const std::wstring& path) {
  return L"http://127.0.0.1:" + std::to_wstring(port) + path;
}

// Each char becomes one wchar_t without a code page, so the text must be ASCII.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Each line in fields must bring its own CRLF; the last one added here is the blank line that ends
// the head.
std::string Head200(const std::string& fields) { return "HTTP/1.0 200 OK\r\n" + fields + "\r\n"; }

// The size is that of the whole file; paired with a shorter part on disk, it sets up a resume.
bool StoreRecord(HostLibrary& host, const std::wstring& file, u32 version, u32 size) {
  ICacheManager* cache = host.Create<ICacheManager>(ICacheManager::DefaultComponentID);
  if (cache == nullptr) return false;
  CacheFileRecord r = {};
  // copy adds no terminator; the zeroed record supplies it.
  file.copy(r.name, 259);
  r.version = version;
  r.size = size;
  bool ok = cache->UpdateCache(&r) == 1;
  cache->Release(0);
  return ok;
}

// The entry as the registry holds it, then as the changes in its log (one tab-separated line
// each: "U" or "D", version, time, size, name, check) left it.
namespace {

// Compares the same three values that the head of the log carries.
bool SameStamp(const WIN32_FILE_ATTRIBUTE_DATA& a, const WIN32_FILE_ATTRIBUTE_DATA& b) {
  return a.nFileSizeLow == b.nFileSizeLow && a.nFileSizeHigh == b.nFileSizeHigh &&
         CompareFileTime(&a.ftLastWriteTime, &b.ftLastWriteTime) == 0 &&
         CompareFileTime(&a.ftCreationTime, &b.ftCreationTime) == 0;
}

}  // namespace

// Test programs running at once share the registry beside them: another one's whole save between
// the reads of the file and of its log would pair an old file with a new log, so the two are read
// again until the file stayed the same across both.
bool ReadRegistryEntry(const std::wstring& file, std::string* version, std::string* size) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring program(self, n);
  std::wstring registry = program.substr(0, program.rfind(L'\\')) + L"\\config\\CacheConfig.xml";
  std::string text, log;
  WIN32_FILE_ATTRIBUTE_DATA d = {};
  bool stamped = false;
  for (int attempt = 0; attempt < 20; ++attempt) {
    WIN32_FILE_ATTRIBUTE_DATA before = {}, after = {};
    stamped = GetFileAttributesExW(registry.c_str(), GetFileExInfoStandard, &before) != 0;
    text = ReadBytes(registry);
    log = ReadBytes(registry + L".log");
    bool again = GetFileAttributesExW(registry.c_str(), GetFileExInfoStandard, &after) != 0;
    d = after;
    // A file missing at both looks also counts as settled. After 20 attempts the last reading is
    // used.
    if (stamped == again && (!stamped || SameStamp(before, after))) break;
    Sleep(10);
  }
  std::string name;
  for (wchar_t c : file) name += static_cast<char>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c);
  bool found = false;
  size_t at = text.find("name=\"" + name + "\"");
  if (at != std::string::npos) {
    size_t end = text.find("/>", at);
    std::string element = text.substr(at, end - at);
    auto attribute = [&](const std::string& key) {
      // The leading space keeps a key from matching the tail of a longer attribute name.
      size_t p = element.find(" " + key + "=\"");
      if (p == std::string::npos) return std::string();
      p += key.size() + 3;
      return element.substr(p, element.find('"', p) - p);
    };
    *version = attribute("version");
    *size = attribute("size");
    found = true;
  }
  // A log counts only while its head names the registry file as it is now.
  char head[96] = "";
  if (stamped) {
    snprintf(head, sizeof head, "DruBase cache registry log 1 %08lX%08lX %08lX%08lX %08lX%08lX\n", d.nFileSizeHigh,
             d.nFileSizeLow, d.ftLastWriteTime.dwHighDateTime, d.ftLastWriteTime.dwLowDateTime,
             d.ftCreationTime.dwHighDateTime, d.ftCreationTime.dwLowDateTime);
  }
  if (head[0] == '\0' || log.compare(0, strlen(head), head) != 0) log.clear();
  // pos is the newline before a line and end the one closing it, so a last line without its
  // newline is ignored.
  for (size_t pos = log.find('\n'), end; pos != std::string::npos && (end = log.find('\n', pos + 1)) != std::string::npos;
       pos = end) {
    std::string line = log.substr(pos + 1, end - pos - 1);
    std::vector<std::string> f;
    // Empty fields are kept, because the positions carry the meaning.
    for (size_t a = 0, b = 0; b != std::string::npos; a = b + 1) {
      b = line.find('\t', a);
      f.push_back(line.substr(a, b == std::string::npos ? std::string::npos : b - a));
    }
    if (f.size() != 6 || f[4] != name) continue;
    if (f[0] == "D") {
      found = false;
      continue;
    }
    // An empty field leaves the earlier value: version 4, size 100, then a "U" line with only size
    // 200 gives 4 and 200. After a "D" the entry starts blank.
    if (!found) *version = *size = std::string();
    if (!f[1].empty()) *version = f[1];
    if (!f[3].empty()) *size = f[3];
    found = true;
  }
  return found;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A missing file gives the largest value, which tells it from an empty one.
unsigned long long FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return ~0ull;
  return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// A missing file and an empty one both give ""; Exists tells them apart.
std::string ReadBytes(const std::wstring& path) {
  if (!Exists(path)) return "";
  return TempDir::Read(path);
}

void WriteBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD n = 0;
  if (f != INVALID_HANDLE_VALUE) {
    if (!bytes.empty()) WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(f);
  }
}

}  // namespace httptest
