#pragma once
// Shared pieces of the HTTP download tests: a handler (142) created through DruBase.dll with a
// recording sink, and the peers it downloads from.
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/EventImpl.h"
#include "support/HostLibrary.h"
#include "support/Peer.h"
#include "support/Pump.h"
#include "support/TempDir.h"
#include "vorel/ICacheManager.h"
#include "vorel/IHttpProtocolHandler.h"

namespace httptest {
using namespace Vorel;

// The bytes http_peer.py sends from pattern offset `offset`: b(i % 65521), b(j) = (j * 7 + j / 251) & 0xFF.
std::string Pattern(size_t offset, size_t n);
// Percent-encodes bytes for a script step of http_peer.py.
std::string Pct(const std::string& bytes);

class HandlerSink : public IEventImpl<IHttpProtocolHandlerEvent, 1> {
 public:
  void OnDownloadSuccess() override;
  void OnDownloadFail(u32 code) override;
  void OnProgressChanged(u32 total, u32 done) override;
  void OnRedirect(const RedirectList* urls) override;

  bool Ended() const { return successes + fails > 0; }
  // "success", "fail 0x2C00015A", "redirect 3": every event but progress, in order.
  std::vector<std::string> events;
  int successes = 0, fails = 0;
  u32 failCode = 0;
  std::vector<std::pair<u32, u32>> progress;
  std::vector<std::wstring> redirects;
  bool offThread = false;
  std::function<void(u32 total, u32 done)> onProgress;
  std::function<void(u32 code)> onFail;

 private:
  void Note(const std::string& what);
  DWORD owner_ = GetCurrentThreadId();
};

std::string Fail(u32 code);

// One handler of DruBase.dll on this thread, its sink registered and progress events on.
struct Handler {
  HostLibrary host;
  HandlerSink sink;
  IHttpProtocolHandler* h = nullptr;
  Handler();
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  // Download, then pump until the handler reports; "" when it did not start (see the result).
  std::string Run(const std::wstring& url, const std::wstring& file, u32 version = kCacheNoVersion,
                  unsigned long ms = 30000);
  i32 result = 0;
  u32 lastError = 0;
  bool LogHas(const std::wstring& text) const;
};

// A fresh folder whose names never repeat across runs: the records of "config\CacheConfig.xml"
// outlive the test programs, and temporary folder names come back with reused process ids.
struct RunDir {
  RunDir();
  TempDir dir;
  std::wstring prefix;
  std::wstring operator/(const std::wstring& name) const { return dir / (prefix + name); }
};

bool StartNginx(Peer& peer);
// Writes a file below nginx's document root.
void ServeFile(const Peer& nginx, const std::string& relative, const std::string& bytes);
bool StartHttpPeer(Peer& peer, const std::vector<std::string>& scripts);
int Connections(const Peer& peer);
std::string Request(const Peer& peer, int connection);
bool StartTinyproxy(Peer& peer);
bool StartMicrosocks(Peer& peer);
bool StartSquid(Peer& peer, const std::string& rules);
ProxyInfo MakeProxy(u32 type, u16 port);

std::wstring Url(u16 port, const std::wstring& path);
std::wstring Widen(const std::string& text);
// A 200 head with the given header lines.
std::string Head200(const std::string& fields);

// Records through a cache manager of the library, as another download of the host would leave them.
bool StoreRecord(HostLibrary& host, const std::wstring& file, u32 version, u32 size);
// The entry of a file in the host's "config\CacheConfig.xml", as its text holds it: the
// attribute values of version and size ("" when absent); false when there is no entry.
bool ReadRegistryEntry(const std::wstring& file, std::string* version, std::string* size);

bool Exists(const std::wstring& path);
// The size on disk, readable while the handler holds the file open.
unsigned long long FileSize(const std::wstring& path);
std::string ReadBytes(const std::wstring& path);
void WriteBytes(const std::wstring& path, const std::string& bytes);

}  // namespace httptest
