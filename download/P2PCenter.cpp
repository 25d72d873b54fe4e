/*
 * Drives a COM download engine loaded from a DLL below the host executable's directory and maps
 * the numeric task ids of its callers to the URLs by which the engine knows its tasks. Download in
 * the base class calls the hooks here in order: create the engine, initialise it, start the task.
 * The returned id becomes a table key, and the later stop, delete and limit calls look the URL up
 * through it. Notifications take the opposite way: OnNotify posts them to the hidden window, and
 * the base class handles them as messages against the same table.
 */
#include "download/P2PCenter.h"

#include <winsock2.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "download/ComUtil.h"
#include "download/P2PComRecords.h"
#include "framework/CrashGuard.h"
#include "framework/PathUtil.h"

namespace Vorel {
namespace {

// Byte offsets into the engine's progress block, used by OnNotify on the raw block and by
// OnProgressMessage on the posted one. All of them lie well inside the kProgressBlockBytes that
// are posted.
enum : size_t { kProgressSpeedDown = 0x04, kProgressSpeedUp = 0x08, kProgressValue = 0x0C };
// Progress is counted in thousandths, so 1000 is a complete file and 375 is 37.5 percent.
enum : u32 { kProgressFull = 1000 };

// Copies the bytes instead of casting the pointer, so the offset needs no alignment. The caller
// must pass a block that has four bytes from that offset on.
u32 ReadU32(const void* block, size_t at) {
  u32 v = 0;
  memcpy(&v, static_cast<const u8*>(block) + at, sizeof v);
  return v;
}

// Asks for the size first, then converts. With a length of -1 the count includes the terminator:
// "abc" gives n = 4 and a string of 3. Empty text gives 1 and a failure gives 0, so both return an
// empty string. Characters the code page lacks are substituted; ToAnsiExact is the strict form.
std::string Ansi(const wchar_t* text) {
  std::string out;
  int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n > 1) {
    out.resize(n - 1);
    WideCharToMultiByte(CP_ACP, 0, text, -1, &out[0], n, nullptr, nullptr);
  }
  return out;
}

// The reverse of Ansi with the same size arithmetic; CreateTask needs it to log its narrow strings
// through a wide format.
std::wstring Wide(const std::string& text) {
  std::wstring out;
  int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (n > 1) {
    out.resize(n - 1);
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &out[0], n);
  }
  return out;
}

// The first address of the local host's list in host byte order; "localhost" when it has none,
// which parses to 0xFFFFFFFF.
u32 LocalAddress() {
  WSADATA data;
  bool started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  std::string text = "localhost";
  char name[256] = {};
  if (started && gethostname(name, sizeof name) == 0) {
    hostent* host = gethostbyname(name);
    if (host != nullptr && host->h_addr_list != nullptr && host->h_addr_list[0] != nullptr) {
      in_addr address;
      memcpy(&address, host->h_addr_list[0], sizeof address);
      // inet_ntoa returns a buffer that belongs to Winsock, so the text is copied out before the
      // cleanup below.
      text = inet_ntoa(address);
    }
  }
  u32 result = ntohl(inet_addr(text.c_str()));
  // Winsock counts startups, so only a startup that succeeded may be matched by a cleanup; an
  // extra one would take away another user's.
  if (started) WSACleanup();
  return result;
}

// Carries the arguments of ReleaseAndFree through the single context pointer of CallGuarded, and
// the result of freeing the library back.
struct EngineEnd {
  IP2PComEngine* engine;
  HMODULE library;
  HRESULT freed;
};

// The order matters: both the engine's Release and the ReleaseCommLib export are code inside the
// library, so they must run before it is unloaded. A library without that export is simply freed.
void ReleaseAndFree(void* context) {
  EngineEnd* end = static_cast<EngineEnd*>(context);
  end->engine->Release();
  P2PComReleaseCommLibFn release = reinterpret_cast<P2PComReleaseCommLibFn>(
      reinterpret_cast<void*>(GetProcAddress(end->library, "ReleaseCommLib")));
  if (release != nullptr) release();
  end->freed = CComUtil::FreeLibrary(&end->library);
}

}  // namespace

bool ToAnsiExact(const wchar_t* text, std::string* out) {
  out->clear();
  BOOL lossy = FALSE;
  // The flag makes a character without an exact form count as a default-character substitution,
  // which sets lossy. This first pass only measures, so on failure out stays empty. Empty text
  // still counts its terminator, gives n = 1 and succeeds.
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, -1, nullptr, 0, nullptr, &lossy);
  if (n <= 0 || lossy) return false;
  out->resize(n);
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, -1, &(*out)[0], n, nullptr, &lossy);
  out->resize(n - 1);
  return !lossy;
}

const wchar_t CP2PCenter::kClassName[] = L"CP2PCenter";
const wchar_t CP2PCenter::kEngineLibrary[] = L"Vorel\\VorelDL\\vavodadado.dll";

CP2PCenter::CP2PCenter() {
  LogInfo(L"[Download][CP2PCenter::CP2PCenter, this = 0x%p]", this);
  // The base constructor has already tried to create the window. A failure is only logged, and
  // construction goes on.
  LogInfo(L"[Download][CP2PCenter::CreateP2PWindow]Result(%d)", windowCreated() ? 1 : 0);
}

CP2PCenter::~CP2PCenter() { LogInfo(L"[Download][CP2PCenter::~CP2PCenter], this = 0x%p", this); }

// InitP2PModule takes no arguments, so the request is kept in a member while the base class runs
// its steps. It is cleared afterwards because it belongs to the caller; outside a Download the
// null pointer makes InitP2PModule do nothing.
i32 CP2PCenter::Download(P2PDownloadRequest* request) {
  request_ = request;
  i32 result = TP2PCenterBase::Download(request);
  request_ = nullptr;
  return result;
}

bool CP2PCenter::TaskUrl(i32 taskId, std::string* url) const {
  auto it = tasks_.find(taskId);
  // Id 0 means a complete file, not an engine task. A true result also promises that engine_ is
  // not null, which the callers rely on when they use it without a check of their own.
  if (taskId == 0 || engine_ == nullptr || it == tasks_.end()) return false;
  *url = Ansi(it->second.Url.c_str());
  return true;
}

i32 CP2PCenter::StopTask(i32 taskId) {
  Guard guard(this);
  std::string url;
  if (!TaskUrl(taskId, &url)) return 0;
  HRESULT stopped = engine_->StopTask(url.c_str());
  // The delete is tried even when the stop failed, and 1 needs both to succeed. The table entry
  // stays; the base class erases it on an end message or during cleanup.
  HRESULT deleted = engine_->DeleteTask(url.c_str());
  return stopped == S_OK && deleted == S_OK ? 1 : 0;
}

i32 CP2PCenter::DeleteTask(i32 taskId) {
  Guard guard(this);
  std::string url;
  // The engine is called only when the URL was found, so 0 stands for an unknown task as well as
  // for a refusal by the engine.
  return TaskUrl(taskId, &url) && engine_->DeleteTask(url.c_str()) == S_OK ? 1 : 0;
}

i32 CP2PCenter::ApplySpeedLimit(i32 taskId, u32 kbps) {
  Guard guard(this);
  std::string url;
  return TaskUrl(taskId, &url) && engine_->SetTaskDownloadLimit(url.c_str(), kbps) == S_OK ? 1 : 0;
}

// Sets the upload side of one task; ApplySpeedLimit sets the download side.
i32 CP2PCenter::SetTaskSpeedLimit(i32 taskId, u32 kbps) {
  Guard guard(this);
  std::string url;
  return TaskUrl(taskId, &url) && engine_->SetTaskUploadLimit(url.c_str(), kbps) == S_OK ? 1 : 0;
}

i32 CP2PCenter::SetTaskOption(i32 taskId, u32 value) {
  Guard guard(this);
  std::string url;
  return TaskUrl(taskId, &url) && engine_->SetTaskOption(url.c_str(), value) == S_OK ? 1 : 0;
}

// Applies both limits to the tasks now in the table, one by one. A refusal is logged and does not
// stop the loop. The third argument is ignored, and an empty table gives 0.
i32 CP2PCenter::SetSpeedLimit(u32 downloadKbps, u32 uploadKbps, i32) {
  Guard guard(this);
  if (engine_ == nullptr) return 0;
  i32 result = 0;
  bool anyDownload = false;
  for (auto& task : tasks_) {
    std::string url = Ansi(task.second.Url.c_str());
    const wchar_t* text = task.second.Url.c_str();
    HRESULT down = engine_->SetTaskDownloadLimit(url.c_str(), downloadKbps);
    if (down == S_OK) {
      anyDownload = true;
      LogInfo(L"[Download][CP2PCenter::SetSpeedLimit]%s -> %d KByte/s success!hr = %d", text, downloadKbps, down);
    } else {
      LogError(L"[Download][CP2PCenter::SetSpeedLimit]%s -> %d KByte/s fail!hr = %d", text, downloadKbps, down);
    }
    HRESULT up = engine_->SetTaskUploadLimit(url.c_str(), uploadKbps);
    if (up == S_OK) {
      LogInfo(L"[Download][CP2PCenter::SetSpeedLimit]%s -> %d KByte/s success!hr = %d", text, uploadKbps, up);
    } else {
      LogError(L"[Download][CP2PCenter::SetSpeedLimit]%s -> %d KByte/s fail!hr = %d", text, uploadKbps, up);
    }
    result = up == S_OK && anyDownload ? 1 : 0;
  }
  return result;
}

i32 CP2PCenter::SetProxy(ProxyInfo* proxy) {
  if (proxy == nullptr) return 0;
  // A proxy identical to the stored one is a success without an engine call. The comparison covers
  // the whole structure, so different bytes behind a string's terminator count as a change too.
  if (memcmp(proxy, &proxy_, sizeof proxy_) == 0) return 1;
  // An empty host does not clear the proxy: the stored one stays in force.
  if (proxy->ProxyIP[0] == L'\0') return 0;
  proxy_ = *proxy;
  // Without an engine this reports success and the proxy is only stored; StartTask sends it once
  // there is an engine.
  return SetProxyImpl();
}

void CP2PCenter::EnableSpeedLimit(i32) {}

void CP2PCenter::IsZRDownload(i32* out) {
  if (out != nullptr) *out = 1;
}

// Loading is driven by Download and release by the base class's Cleanup, so these two calls
// succeed without doing anything.
i32 CP2PCenter::LoadP2PModule() { return 1; }
i32 CP2PCenter::ReleaseP2PModule() { return 1; }

void CP2PCenter::SetClientType(i32 type) { LogInfo(L"[Download][CP2PCenter::SetClientType]type = %d", type); }

// The password goes to the engine in the record only, never to the log.
i32 CP2PCenter::SetProxyImpl() {
  if (engine_ == nullptr || proxy_.ProxyIP[0] == L'\0') return 1;
  if (proxy_.ProxyType > kProxyTypeMax) return 0;
  P2PComProxyRecord record;
  record.PutU32(P2PComProxyRecord::kType, proxy_.ProxyType);
  record.PutText(P2PComProxyRecord::kHost, Ansi(proxy_.ProxyIP), P2PComProxyRecord::kHostCopy);
  record.PutU16(P2PComProxyRecord::kPort, proxy_.ProxyPort);
  record.PutText(P2PComProxyRecord::kUser, Ansi(proxy_.UserName), P2PComProxyRecord::kNameCopy);
  record.PutText(P2PComProxyRecord::kPassword, Ansi(proxy_.Password), P2PComProxyRecord::kNameCopy);
  record.PutText(P2PComProxyRecord::kDomain, Ansi(proxy_.Domain), P2PComProxyRecord::kDomainCopy);
  i32 result = engine_->SetProxy(record.bytes) == S_OK ? 1 : 0;
  // A plain memset on a local about to go out of scope may be optimised away; SecureZeroMemory is
  // not. The length is the copy limit plus one byte for the terminator.
  SecureZeroMemory(record.bytes + P2PComProxyRecord::kPassword, P2PComProxyRecord::kNameCopy + 1);
  if (result) {
    LogInfo(L"[Download][CP2PCenter::SetProxyImpl]P2PCenter SetProxy Success!this = 0x%x", this);
  } else {
    LogError(L"[Download][CP2PCenter::SetProxyImpl]P2PCenter SetProxy Fail!this = 0x%x", this);
  }
  return result;
}

// ---- engine hooks ----

// A library without an engine is given back, so that the next Download loads it afresh.
i32 CP2PCenter::CreateP2PModule() {
  if (engine_ == nullptr && library_ != nullptr) {
    CComUtil::FreeLibrary(&library_);
    library_ = nullptr;
  }
  i32 result = 1;
  if (engine_ == nullptr) {
    wchar_t path[kP2PPathChars] = {};
    std::string ansi;
    // Each step feeds the next: build the path, convert it because CreateInstance takes narrow
    // text, then load the library and get the engine. The exact conversion makes an install path
    // outside the code page fail here instead of naming a different file. A step that fails gives
    // 0.
    result = StringOps::SafeFormat(path, kP2PPathChars, 0, L"%s\\%s", GetHostExeDirectory(), kEngineLibrary) != 0 &&
                     ToAnsiExact(path, &ansi) &&
                     CComUtil::CreateInstance(&library_, ansi.c_str(), nullptr, kP2PComEngineClassId,
                                              kP2PComEngineInterfaceId, reinterpret_cast<void**>(&engine_),
                                              nullptr) == S_OK &&
                     engine_ != nullptr
                 ? 1
                 : 0;
  }
  LogInfo(L"[Download][CP2PCenter::CreateP2PModule]Result(%d)", result);
  return result;
}

i32 CP2PCenter::InitP2PModule() {
  // Returns the current state when there is nothing to do: 1 when already initialised, 0 when the
  // engine or the request is absent. The request is needed because the server addresses come from
  // it.
  if (initialised_ != 0 || engine_ == nullptr || request_ == nullptr) return initialised_;
  const P2PParam& p = request_->P2PParam;
  P2PComInitRecord record;
  typedef P2PComInitRecord R;
  record.PutU16(0x004, 164);
  record.PutU32(0x006, 10);
  record.PutU32(0x00A, 2000);
  record.PutU32(0x00E, 4);
  // The inner cast selects the DlCallBack base, whose address differs from this under multiple
  // inheritance. Converting this directly would give the engine a pointer to the wrong virtual
  // table.
  record.PutU32(R::kCallback, static_cast<u32>(reinterpret_cast<uintptr_t>(static_cast<DlCallBack*>(this))));
  record.PutU32(0x016, 4096);
  u32 local = LocalAddress();
  // The address is mixed into the time so that two centers in one process get different seeds
  // within the same second.
  srand(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
  // The remainder is 0 to 9999, so port B lies in 10000 to 19999 and port A in 20000 to 29999, and
  // the two can never be equal. A rand() of 23456 gives 3456 and so port 13456 for B.
  u16 portB = static_cast<u16>(rand() % 10000 + 10000);
  u16 portA = static_cast<u16>(rand() % 10000 + 20000);
  record.PutU32(R::kLocalAddressA, local);
  record.PutU16(R::kPortA, portA);
  record.PutU32(R::kLocalAddressB, local);
  record.PutU16(R::kPortB, portB);
  // Pairs the record's offsets with the request's values so that one loop fills the address and
  // port slots; a wrong pairing would send a port to another server's slot.
  struct Server {
    size_t text, port;
    const wchar_t* address;
    u16 value;
  } servers[] = {
      {R::kUDPServer, R::kUDPPort, p.UDPServerIP, p.UDPServerPort},
      {R::kTCPServer, R::kTCPPort, p.TCPServerIP, p.TCPServerPort},
      {R::kSTUNServer, R::kSTUNPort, p.STUNServerIP, p.STUNServerPort},
      {R::kNetUDPServer, R::kNetUDPPort, p.P2PNetUDPSvrIP, p.P2PNetUDPPort},
      {R::kNetTCPServer, R::kNetTCPPort, p.P2PNetTCPSvrIP, p.P2PNetTCPPort},
      {R::kOnlineServer, R::kOnlineUdpPort, p.OnlineServerIP, p.OnlineServerUdpPort},
      {R::kUrl2HashServer, R::kUrl2HashPort, p.Url2HashServerIP, p.Url2HashServerPort},
      {R::kHash2UrlServer, R::kHash2UrlPort, p.Hash2UrlServerIP, 0},  // the engine takes no port here
      {R::kStatServer, R::kStatPort, p.StatServerIP, p.StatServerPort},
  };
  for (const Server& s : servers) {
    // wcsnlen bounds the read in case the request's array has no terminator within the limit. The
    // copy adds the terminator that Ansi needs to find the end.
    std::wstring address(s.address, wcsnlen(s.address, R::kServerCopyChars));
    record.PutText(s.text, Ansi(address.c_str()), R::kServerCopyChars);
    record.PutU16(s.port, s.value);
  }
  // The online server has two ports; the table holds its UDP port, so the TCP port is written
  // separately.
  record.PutU16(R::kOnlineTcpPort, p.OnlineServerTcpPort);
  record.PutU32(0xB5C, 800);
  record.PutU32(0xB60, 800);
  record.PutU8(0xB67, 7);
  // Both Init and SetParams must succeed before initialised_ becomes 1. Otherwise the next
  // Download runs this whole step again.
  if (engine_->Init(record.bytes) == S_OK) {
    P2PComParams params;
    params.PutU32(0, 10);
    params.PutU32(4, 20000);
    params.PutU32(8, 5);
    params.PutU32(12, 30);
    if (engine_->SetParams(params.bytes, kParamsBytes) == S_OK) initialised_ = 1;
  }
  LogInfo(L"[Download][CP2PDownloader::InitP2PModule]Result(%d)", initialised_);
  return initialised_;
}

i32 CP2PCenter::StartTask(const P2PDownloadRequest& request, const wchar_t* savePath) {
  if (engine_ == nullptr || request.Url[0] == L'\0' || savePath[0] == L'\0') return kP2PNoTask;
  std::string url, path;
  // A substituted character would name another URL or file, so both texts must convert exactly.
  // Their sizes are compared in ANSI bytes, where a double-byte character counts as two, because
  // the record's slots are measured in bytes.
  if (!ToAnsiExact(request.Url, &url) || !ToAnsiExact(savePath, &path) ||
      url.size() > P2PComTaskRecord::kUrlCopy || path.size() > P2PComTaskRecord::kSavePathCopy) {
    LogError(L"[Download][CP2PCenter::Start]URL or save path has no exact ANSI form: %s", savePath);
    return kP2PNoTask;
  }
  i32 id = CreateTask(request, url, path);
  if (id == 0) {
    // 0 is a complete file to the callers: the engine's next task carries the download.
    engine_->DeleteTask(url.c_str());
    id = CreateTask(request, url, path);
    // A second 0 ends the attempt. That task is deleted as well, since without a table entry no
    // later call could reach it.
    if (id == 0) {
      engine_->DeleteTask(url.c_str());
      id = kP2PNoTask;
    }
  }
  bool created = id != kP2PNoTask;
  u32 bandWidth = request.BandWidth;
  // A flagged request without a limit of its own gets kFlaggedBandWidth: flag 1 with 0 gives
  // 3145728, flag 1 with 500 stays 500. An unflagged 0 makes no limit call at all.
  if (request.P2PParam.P2PFlag != 0 && bandWidth == 0) bandWidth = kFlaggedBandWidth;
  if (bandWidth > 0) {
    // This call takes no URL, unlike the upload limit below, which is set for the one task and
    // therefore has to follow its creation.
    engine_->SetDownloadLimit(bandWidth);
    LogInfo(L"[Download][CP2PCenter::Start]set p2p download bandwidth = [%u]KB/s %s", bandWidth,
            created ? L"success" : L"error");
  }
  if (request.UploadBandWidth > 0) {
    HRESULT up = engine_->SetTaskUploadLimit(url.c_str(), request.UploadBandWidth);
    LogInfo(L"[Download][CP2PCenter::Start]set p2p upload bandwidth = [%u]KB/s %s", request.UploadBandWidth,
            up == S_OK ? L"success" : L"error");
  }
  // The proxy may have been stored before the engine existed, so it is sent before the task
  // starts. Its result is ignored: a refused proxy does not stop the download.
  if (proxy_.ProxyIP[0] != L'\0') SetProxyImpl();
  bool started = created && engine_->StartTask(url.c_str()) == S_OK;
  LogInfo(L"[Download][CP2PCenter::Start]Result(%d)", started ? 1 : 0);
  if (!started) {
    // A task that never runs would keep its batch waiting.
    if (created) engine_->DeleteTask(url.c_str());
    return kP2PNoTask;
  }
  LogInfo(L"[Download][CP2PCenter::Start]P2PTaskID【%d】success start, URL = %s", id, request.Url);
  return id;
}

// Expects both strings to fit their slots, which StartTask has checked. Returns kP2PNoTask when
// the engine refuses, otherwise the engine's id, which may be 0 and is then handled by StartTask.
i32 CP2PCenter::CreateTask(const P2PDownloadRequest& request, const std::string& url, const std::string& path) {
  P2PComTaskRecord record;
  typedef P2PComTaskRecord R;
  record.PutText(R::kUrl, url, R::kUrlCopy);
  record.PutText(R::kSavePath, path, R::kSavePathCopy);
  record.PutU32(0x3110, 5);
  record.PutU32(0x3114, 5);
  record.PutU32(0x3118, 32);
  record.PutU8(R::kP2PFlag, request.P2PParam.P2PFlag != 0 ? 1 : 0);
  record.PutU8(0x3169, 1);
  record.PutU8(0x316A, 1);
  record.PutU8(0x3174, 1);
  record.PutU32(0x3175, 0xFFFFFFFF);
  record.PutU32(R::kCustomId, request.P2PParam.customid);
  // Preset so that a success that writes no id is not taken for task 0.
  i32 id = kP2PNoTask;
  HRESULT result = engine_->CreateTask(record.bytes, &id);
  if (result != S_OK) {
    LogError(L"[Download][CP2PCenter::Start]Create Task fail, URL : %s\n,\t\t\t\t\tSavePath : %s, ErrorCode : [%d]",
             Wide(url).c_str(), Wide(path).c_str(), result);
    return kP2PNoTask;
  }
  return id;
}

// This hook and EngineDeleteTask leave the table alone, so the base class can call them while it
// walks over tasks_.
i32 CP2PCenter::EngineStopTask(i32 taskId) {
  std::string url;
  return TaskUrl(taskId, &url) && engine_->StopTask(url.c_str()) == S_OK ? 1 : 0;
}

i32 CP2PCenter::EngineDeleteTask(i32 taskId) {
  std::string url;
  return TaskUrl(taskId, &url) && engine_->DeleteTask(url.c_str()) == S_OK ? 1 : 0;
}

bool CP2PCenter::IsOwnMessage(UINT message) {
  return message >= kP2PComCenterFirstMsg && message <= kP2PComCenterLastMsg;
}

void CP2PCenter::OnProgressMessage(UINT, i32 taskId, P2PTaskRecord* record, const void* block) {
  if (block == nullptr) return;
  u32 progress = ReadU32(block, kProgressValue);
  LogInfo(L"[Download][CP2PCenter::OnMessage]MESSAGE, WM_DOWNLOAD_ONPROGRESSCHANGED, PERCENT = [ %d ]", progress);
  LogInfo(L"[Download][CP2PCenter::OnMessage]Taskid [%d] download progress changed [ %d ]", taskId, progress);
  u32 size = static_cast<u32>(record->FileSize);
  // Without a file size there is nothing to scale, so updates that arrive before the size message
  // are dropped, as are values above 1000 and reports for a file already counted as complete.
  if (progress > kProgressFull || size == 0 || size <= record->DownloadedSize) return;
  // The floating-point factor avoids a 32-bit product, which would overflow at full progress for
  // files above about 4.29 million bytes. A size of 2000000 with progress 375 gives 750000.
  record->DownloadedSize = static_cast<u32>(size * (progress / 1000.0));
  FireProgress(kP2PMsgProgress, taskId, record->FileSize, record->DownloadedSize, ReadU32(block, kProgressSpeedDown),
               ReadU32(block, kProgressSpeedUp));
}

void CP2PCenter::Uninit() {
  i32 result = 0;
  if (initialised_ == 1 && engine_ != nullptr) {
    result = engine_->Uninit() == S_OK ? 1 : 0;
    // Cleared whatever the engine answers, so the call is not repeated and a later Download has to
    // initialise again.
    initialised_ = 0;
  }
  LogInfo(L"[Download][CP2PCenter::Uninit]Result(%d)", result);
}

// Cleanup's last step, before the window goes: the engine's threads end with it.
void CP2PCenter::ReleaseEngine() {
  i32 result = 0;
  if (engine_ != nullptr && library_ != nullptr) {
    // Needs the live engine, so it comes before the release.
    Uninit();
    EngineEnd end = {engine_, library_, E_FAIL};
    // The engine's own teardown code runs under the guard, so that a crash in it ends in the log
    // line below.
    if (CallGuarded(&ReleaseAndFree, &end, nullptr)) {
      result = end.freed == S_OK ? 1 : 0;
    } else {
      // The library stays loaded: the engine's threads may still run in it.
      LogError(L"[Download][CP2PCenter::ReleaseP2PModule]something crash");
    }
  } else if (library_ != nullptr) {
    CComUtil::FreeLibrary(&library_);
  }
  // Cleared on every path, even after a crash: from here on TaskUrl fails and no call reaches the
  // engine.
  engine_ = nullptr;
  library_ = nullptr;
  LogInfo(L"[Download][CP2PCenter::ReleaseP2PModule]Result(%d)", result);
}

// ---- the engine's threads ----

i32 __stdcall CP2PCenter::OnNotify(i32 event, i32 taskId, intptr_t param) {
  switch (event) {
    case kP2PComNotifyLogin:
      LogInfo(param == 1 ? L"[Download][CP2PCenter::OnNotify]Task %x Login Success! "
                         : L"[Download][CP2PCenter::OnNotify]Task %x Login Fail! ",
              taskId);
      break;
    case kP2PComNotifyFileSize:
      LogInfo(L"[Download][CP2PCenter::OnNotify]TaskID [ %d ] filesize = %d byte!", taskId, static_cast<i32>(param));
      window().Post(kP2PMsgGetFileSize, taskId, static_cast<LPARAM>(param));
      break;
    case kP2PComNotifyFinished: {
      // The engine's result is read here and only the mapped code is posted, since the message is
      // handled later, when the pointer may no longer be valid.
      u32 code = MapComEngineResult(reinterpret_cast<const i32*>(param));
      if (code == 0) {
        LogInfo(L"[Download][CP2PCenter::OnNotify]CP2PCenter::OnNotify, Taskid [ %d ] download success!", taskId);
        window().Post(kP2PMsgSuccess, taskId, 0);
      } else {
        LogError(L"[Download][CP2PCenter::OnNotify]CP2PCenter::OnNotify, Taskid [ %d ] download fail, ErrorCode = %d!",
                 taskId, code);
        window().Post(kP2PMsgError, taskId, static_cast<LPARAM>(code));
      }
      break;
    }
    case kP2PComNotifyProgress: {
      const void* record = reinterpret_cast<const void*>(param);
      // A report without a block or with zero progress has nothing to show and posts no message.
      if (record == nullptr || ReadU32(record, kProgressValue) == 0) break;
      LogInfo(L"[Download][CP2PCenter::OnNotify]Taskid : %x, percent : %d，\t\t\t    Download Speed = %d B/s,\t\t\t\tupload "
              L"Speed = %d B/s",
              taskId, ReadU32(record, kProgressValue) / 10, ReadU32(record, kProgressSpeedDown),
              ReadU32(record, kProgressSpeedUp));
      // Posts the block with the message; OnCenterMessage frees it after use.
      window().PostBlock(kP2PMsgProgress, taskId, record, kProgressBlockBytes);
      break;
    }
    default:
      break;
  }
  return 0;
}

VOREL_REGISTER_COMPONENT(CP2PCenter);

}  // namespace Vorel
