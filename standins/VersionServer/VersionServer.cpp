// Stand-in of the outside version-server library. Update returns at once; the scripted events
// follow from a hidden window of the calling thread, or with "thread" from a thread of its own.
// The branch walk serves the scripted branches and packages. Records are written by byte
// offset, as the real library knows them.
//
// VERSERVER_SCRIPT: a file, or an "http://" address whose answer is the script, fetched by a
// thread of the library after Update returned. A server that cannot be reached, or answers
// other than 200, gives one error event (code kServerDown, or the HTTP status) and nothing else.
// A script of lines
//   thread                      events from a thread of the library
//   refuse CODE TEXT            Update fails and fills the error record
//   event connected | update | nochange | predl TEXT | error CODE TEXT | rollback LOW HIGH TEXT
//   text TEXT / value N         GetServerText / GetServerValue
//   branch APPID STATUS NAME
//   package STRATEGY SIZEKB VERSION FILE URL MD5 [SPEEDKB]  (of the last branch; SPEEDKB the
//                                                            package's HTTP speed limit)
//   lie count | overfill | nonul | firstfails
// VERSERVER_LOG: file every call is appended to (UTF-8, one line each).
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "../common/HttpGet.h"

typedef unsigned int u32;
typedef int i32;

// The caller implements the event interface: outside an anonymous namespace, so that the
// compiler does not take calls through it for calls no class here can answer.
struct IServerEvent;

struct IServer {
  virtual i32 Update(u32 uin, u32 world, u32 min, u32 max, void* error) = 0;
  virtual i32 SetClientInfo(void* proxy) = 0;
  virtual i32 SetConfig(const wchar_t* path) = 0;
  virtual i32 Subscribe(IServerEvent* sink) = 0;
  virtual i32 GetFirstBranchInfo(void* base, void* packages, i32* count, i32 take) = 0;
  virtual i32 GetNextBranchInfo(void* base, void* packages, i32* count, i32 take) = 0;
  virtual void Release() = 0;
  virtual i32 GetServerText(wchar_t* out, i32 length) = 0;
  virtual i32 GetServerValue(u32* out) = 0;
  virtual i32 ServerCall1(u32 a, u32 b) = 0;
  virtual i32 ServerCall2(u32 a) = 0;
  virtual i32 ServerCall3() = 0;
  virtual i32 ServerCall4(u32 a) = 0;
};

struct IServerEvent {
  virtual void OnConneted(IServer* server) = 0;
  virtual void OnGetPreDlPackage(IServer* server, const wchar_t* text) = 0;
  virtual void OnUpdateRequest(IServer* server) = 0;
  virtual void OnRollBack(IServer* server, u32 low, u32 high, const wchar_t* version, u32 a, u32 b) = 0;
  virtual void OnNoChange(IServer* server) = 0;
  virtual void OnError(IServer* server, u32 code, const wchar_t* text) = 0;
};

namespace {

typedef unsigned long long u64;

// Byte layout of the records the caller hands over.
enum : size_t {
  kBaseName = 4, kBaseNameChars = 260, kBaseStatus = 524,
  kPackageSize = 6344, kPkgFile = 8, kPkgFileChars = 128, kPkgDescription = 264, kPkgDescriptionChars = 254,
  kPkgSizeKB = 772, kPkgMd5 = 776, kPkgMd5Chars = 34, kPkgStrategy = 844, kPkgUrl = 852, kPkgUrlChars = 512, kPkgSpeedLimit = 4432,
  kProxyHost = 4, kProxyPort = 68, kProxyUser = 70, kProxyPassword = 590, kProxyTextChars = 260,
  kErrorCode = 4, kErrorText = 8, kErrorTextChars = 259,
};
enum : UINT { kFireMessage = WM_APP + 33 };
// The error code of a server that refused the connection (the socket error of a refusal).
enum : u32 { kServerDown = 10061 };
enum : u32 { kLyingCount = 0x7FFFFFFF, kOverfill = 3 };

std::wstring Variable(const wchar_t* name) {
  wchar_t value[2048];
  DWORD n = GetEnvironmentVariableW(name, value, 2048);
  return n > 0 && n < 2048 ? std::wstring(value, n) : std::wstring();
}

std::string Utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
  return s;
}

std::wstring Wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), &w[0], n);
  return w;
}

void Log(const std::wstring& line) {
  std::wstring path = Variable(L"VERSERVER_LOG");
  if (path.empty()) return;
  std::string bytes = Utf8(line) + "\n";
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

// Bounded text of a caller's field.
std::wstring Field(const void* record, size_t offset, size_t chars) {
  const wchar_t* text = reinterpret_cast<const wchar_t*>(static_cast<const char*>(record) + offset);
  return std::wstring(text, wcsnlen(text, chars));
}

void PutU32(void* record, size_t offset, u32 value) { memcpy(static_cast<char*>(record) + offset, &value, 4); }

// With terminate false the field is filled to its end without a NUL, as a broken server does.
void PutText(void* record, size_t offset, size_t chars, const std::wstring& text, bool terminate) {
  wchar_t* out = reinterpret_cast<wchar_t*>(static_cast<char*>(record) + offset);
  if (!terminate) {
    for (size_t i = 0; i < chars; ++i) out[i] = i < text.size() ? text[i] : L'x';
    return;
  }
  size_t n = text.size() < chars - 1 ? text.size() : chars - 1;
  wmemcpy(out, text.c_str(), n);
  out[n] = L'\0';
}

struct Package {
  u32 strategy = 0, sizeKB = 0, speedLimit = 0;
  u64 version = 0;
  std::wstring file, url, md5;
};
struct Branch {
  u32 appId = 0, status = 0;
  std::wstring name;
  std::vector<Package> packages;
};
struct Event {
  std::wstring kind, text;
  u32 a = 0, b = 0;
};

struct Script {
  bool ownThread = false, refuse = false, lieCount = false, overfill = false, noNul = false, firstFails = false;
  u32 refuseCode = 0, value = 0;
  std::wstring refuseText, serverText;
  std::vector<Event> events;
  std::vector<Branch> branches;
};

std::wstring Rest(std::wistringstream& in) {
  std::wstring rest;
  std::getline(in, rest);
  size_t first = rest.find_first_not_of(L' ');
  return first == std::wstring::npos ? L"" : rest.substr(first);
}

std::string ReadAll(const std::wstring& path) {
  std::string bytes;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

bool IsAddress(const std::wstring& source) { return _wcsnicmp(source.c_str(), L"http://", 7) == 0; }

Script ParseScript(const std::string& bytes) {
  Script s;
  std::wistringstream lines(Wide(bytes));
  std::wstring line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    std::wistringstream in(line);
    std::wstring verb;
    in >> verb;
    if (verb == L"thread") {
      s.ownThread = true;
    } else if (verb == L"refuse") {
      s.refuse = true;
      in >> s.refuseCode;
      s.refuseText = Rest(in);
    } else if (verb == L"text") {
      s.serverText = Rest(in);
    } else if (verb == L"value") {
      in >> s.value;
    } else if (verb == L"event") {
      Event e;
      in >> e.kind;
      if (e.kind == L"error") in >> e.a;
      if (e.kind == L"rollback") in >> e.a >> e.b;
      e.text = Rest(in);
      s.events.push_back(e);
    } else if (verb == L"branch") {
      Branch b;
      in >> b.appId >> b.status;
      b.name = Rest(in);
      s.branches.push_back(b);
    } else if (verb == L"package" && !s.branches.empty()) {
      Package p;
      in >> p.strategy >> p.sizeKB >> p.version >> p.file >> p.url >> p.md5;
      if (!(in >> p.speedLimit)) p.speedLimit = 0;
      s.branches.back().packages.push_back(p);
    } else if (verb == L"lie") {
      std::wstring kind;
      in >> kind;
      s.lieCount = s.lieCount || kind == L"count";
      s.overfill = s.overfill || kind == L"overfill";
      s.noNul = s.noNul || kind == L"nonul";
      s.firstFails = s.firstFails || kind == L"firstfails";
    }
  }
  return s;
}

// The script the address answers, fetched into a file of the temporary folder.
Script FetchScript(const std::wstring& address, const std::atomic<bool>* stop) {
  wchar_t folder[MAX_PATH], file[MAX_PATH];
  Script down;
  Event error;
  error.kind = L"error";
  error.a = kServerDown;
  error.text = L"server unreachable";
  if (!GetTempPathW(MAX_PATH, folder) || !GetTempFileNameW(folder, L"vsr", 0, file)) {
    down.events.push_back(error);
    return down;
  }
  // The empty file keeps its name ours until the end: deleted now, another process could be
  // given the same name and the two fetches would write into one file. An empty file is
  // fetched whole, not resumed.
  standin::Fetch fetch;
  fetch.url = Utf8(address);
  fetch.path = file;
  fetch.stop = stop;
  standin::FetchResult result = standin::Run(fetch);
  std::string bytes = ReadAll(file);
  DeleteFileW(file);
  Log(L"Fetch " + address + L" result=" + std::to_wstring(static_cast<int>(result)) + L" status=" +
      std::to_wstring(fetch.status));
  if (result == standin::FetchResult::Complete) return ParseScript(bytes);
  if (result == standin::FetchResult::Status) {
    error.a = static_cast<u32>(fetch.status);
    error.text = L"server answered " + std::to_wstring(fetch.status);
  }
  down.events.push_back(error);
  return down;
}

const wchar_t kWindowClass[] = L"StandinVersionServer";

class CServer final : public IServer {
 public:
  i32 Update(u32 uin, u32 world, u32 min, u32 max, void* error) override {
    Log(L"Update " + std::to_wstring(uin) + L" " + std::to_wstring(world) + L" " + std::to_wstring(min) + L" " +
        std::to_wstring(max) + L" thread=" + std::to_wstring(GetCurrentThreadId()));
    address_ = Variable(L"VERSERVER_SCRIPT");
    if (IsAddress(address_)) {
      // The answer comes later, from the window of this thread unless it says "thread".
      if (!MakeWindow()) return 0;
      thread_ = CreateThread(nullptr, 0, &CServer::FetchMain, this, 0, &threadId_);
      return thread_ != nullptr;
    }
    script_ = ParseScript(address_.empty() ? std::string() : ReadAll(address_));
    if (script_.refuse) {
      if (error != nullptr) {
        PutU32(error, 0, min);
        PutU32(error, kErrorCode, script_.refuseCode);
        PutText(error, kErrorText, kErrorTextChars, script_.refuseText, true);
      }
      return 0;
    }
    if (script_.ownThread) {
      thread_ = CreateThread(nullptr, 0, &CServer::ThreadMain, this, 0, &threadId_);
      return thread_ != nullptr;
    }
    if (!MakeWindow()) return 0;
    PostMessageW(window_, kFireMessage, 0, 0);
    return 1;
  }
  i32 SetClientInfo(void* proxy) override {
    if (proxy == nullptr) {
      Log(L"SetClientInfo null");
      return 0;
    }
    u32 type = 0;
    unsigned short port = 0;
    memcpy(&type, proxy, 4);
    memcpy(&port, static_cast<char*>(proxy) + kProxyPort, 2);
    Log(L"SetClientInfo type=" + std::to_wstring(type) + L" host=" + Field(proxy, kProxyHost, 32) + L" port=" +
        std::to_wstring(port) + L" user=" + Field(proxy, kProxyUser, kProxyTextChars) + L" passwordLength=" +
        std::to_wstring(Field(proxy, kProxyPassword, kProxyTextChars).size()));
    return 1;
  }
  i32 SetConfig(const wchar_t* path) override {
    Log(L"SetConfig " + std::wstring(path ? path : L"(null)"));
    return 1;
  }
  i32 Subscribe(IServerEvent* sink) override {
    Log(sink ? L"Subscribe sink" : L"Subscribe null");
    sink_ = sink;
    return 1;
  }
  i32 GetFirstBranchInfo(void* base, void* packages, i32* count, i32 take) override {
    if (!take) next_ = 0;
    Log(L"GetFirstBranchInfo take=" + std::to_wstring(take));
    if (script_.firstFails) return 5;
    return Serve(base, packages, count, take);
  }
  i32 GetNextBranchInfo(void* base, void* packages, i32* count, i32 take) override {
    Log(L"GetNextBranchInfo take=" + std::to_wstring(take));
    return Serve(base, packages, count, take);
  }
  // Inside one of its own events the object only stops firing; it goes when the event returns.
  void Release() override {
    Log(L"Release");
    sink_ = nullptr;
    released_ = true;
    stop_ = true;
    if (firing_ == 0) Destroy();
  }
  i32 GetServerText(wchar_t* out, i32 length) override {
    Log(L"GetServerText");
    if (out == nullptr || length < 1) return 0;
    PutText(out, 0, static_cast<size_t>(length), script_.serverText, true);
    return 1;
  }
  i32 GetServerValue(u32* out) override {
    Log(L"GetServerValue");
    if (out != nullptr) *out = script_.value;
    return 1;
  }
  i32 ServerCall1(u32 a, u32 b) override {
    Log(L"ServerCall1 " + std::to_wstring(a) + L" " + std::to_wstring(b));
    return 11;
  }
  i32 ServerCall2(u32 a) override {
    Log(L"ServerCall2 " + std::to_wstring(a));
    return 12;
  }
  i32 ServerCall3() override {
    Log(L"ServerCall3");
    return 13;
  }
  i32 ServerCall4(u32 a) override {
    Log(L"ServerCall4 " + std::to_wstring(a));
    return 14;
  }

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == kFireMessage) {
      auto* self = reinterpret_cast<CServer*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      if (self != nullptr) self->FireAll();
      return 0;
    }
    return DefWindowProcW(window, message, w, l);
  }

 private:
  static DWORD WINAPI ThreadMain(void* self) {
    Sleep(20);
    static_cast<CServer*>(self)->FireAll();
    return 0;
  }

  static DWORD WINAPI FetchMain(void* param) {
    auto* self = static_cast<CServer*>(param);
    Script script = FetchScript(self->address_, &self->stop_);
    if (self->stop_) return 0;  // released meanwhile: Release waits for this thread
    self->script_ = script;
    if (self->script_.ownThread) {
      self->FireAll();
    } else {
      PostMessageW(self->window_, kFireMessage, 0, 0);
    }
    return 0;
  }

  bool MakeWindow() {
    window_ = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (window_ == nullptr) return false;
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return true;
  }

  void Destroy() {
    if (thread_ != nullptr) {
      // From the library's own thread (a release inside its event) there is nothing to wait for.
      if (threadId_ != GetCurrentThreadId()) WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
    }
    if (window_ != nullptr) {
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      DestroyWindow(window_);
    }
    delete this;
  }

  void FireAll() {
    std::vector<Event> events = script_.events;
    ++firing_;
    for (const Event& e : events) {
      if (released_) break;
      IServerEvent* sink = sink_;
      Log(L"Fire " + e.kind + L" thread=" + std::to_wstring(GetCurrentThreadId()));
      if (sink == nullptr) continue;
      if (e.kind == L"connected") sink->OnConneted(this);
      if (e.kind == L"predl") sink->OnGetPreDlPackage(this, e.text.c_str());
      if (e.kind == L"update") sink->OnUpdateRequest(this);
      if (e.kind == L"nochange") sink->OnNoChange(this);
      if (e.kind == L"error") sink->OnError(this, e.a, e.text.c_str());
      if (e.kind == L"rollback") sink->OnRollBack(this, e.a, e.b, e.text.c_str(), 1, 2);
    }
    if (--firing_ == 0 && released_) Destroy();
  }

  // The branch at next_: with take 0 its record and package count; with take 1 its packages
  // (as many as the caller's count says), and the walk moves on.
  i32 Serve(void* base, void* packages, i32* count, i32 take) {
    if (next_ >= script_.branches.size()) return 1;
    const Branch& b = script_.branches[next_];
    const bool terminate = !script_.noNul;
    if (base != nullptr) {
      PutU32(base, 0, b.appId);
      PutText(base, kBaseName, kBaseNameChars, b.name, terminate);
      PutU32(base, kBaseStatus, b.status);
    }
    const i32 n = static_cast<i32>(b.packages.size());
    if (!take) {
      if (count != nullptr) *count = script_.lieCount && n > 0 ? static_cast<i32>(kLyingCount) : n;
      return 0;
    }
    if (packages != nullptr && count != nullptr) {
      i32 room = *count;
      for (i32 i = 0; i < n && i < room; ++i) FillPackage(static_cast<char*>(packages) + i * kPackageSize, b.packages[i], terminate);
      *count = script_.overfill ? n + static_cast<i32>(kOverfill) : n;
    }
    ++next_;
    return 0;
  }

  static void FillPackage(char* record, const Package& p, bool terminate) {
    memcpy(record, &p.version, 8);
    PutText(record, kPkgFile, kPkgFileChars, p.file, terminate);
    PutText(record, kPkgDescription, kPkgDescriptionChars, L"description of " + p.file, terminate);
    PutU32(record, kPkgSizeKB, p.sizeKB);
    PutText(record, kPkgMd5, kPkgMd5Chars, p.md5, terminate);
    PutU32(record, kPkgStrategy, p.strategy);
    PutText(record, kPkgUrl, kPkgUrlChars, p.url, terminate);
    PutU32(record, kPkgSpeedLimit, p.speedLimit);
  }

  Script script_;
  std::wstring address_;
  std::atomic<bool> stop_{false};
  std::atomic<int> firing_{0};
  DWORD threadId_ = 0;
  std::atomic<bool> released_{false};
  IServerEvent* volatile sink_ = nullptr;
  size_t next_ = 0;
  HWND window_ = nullptr;
  HANDLE thread_ = nullptr;
};

void RegisterWindowClass() {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = &CServer::WindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  RegisterClassW(&wc);
}

}  // namespace

extern "C" i32 Invoke(u32 id, IServer** out) {
  Log(L"Invoke " + std::to_wstring(id));
  if (out == nullptr) return 0;
  *out = nullptr;
  if (id != 1014) return 0;
  static bool registered = (RegisterWindowClass(), true);
  (void)registered;
  *out = new CServer;
  return 1;
}

extern "C" i32 VersionInt2String(u32 low, u32 high, wchar_t* out, i32 outLen) {
  if (out == nullptr || outLen < 1) return 0;
  u64 v = (static_cast<u64>(high) << 32) | low;
  int n = _snwprintf(out, outLen, L"%u.%u.%u.%u", static_cast<u32>(v >> 48), static_cast<u32>((v >> 32) & 0xFFFF),
                     static_cast<u32>((v >> 16) & 0xFFFF), static_cast<u32>(v & 0xFFFF));
  if (n < 0 || n >= outLen) {
    out[0] = L'\0';
    return 0;
  }
  return 1;
}

extern "C" i32 GetVersionByVersionString(u32, const wchar_t* text, u64* out) {
  if (text == nullptr || out == nullptr) return 0;
  u32 part[4];
  wchar_t tail = 0;
  if (swscanf(text, L"%u.%u.%u.%u%lc", &part[0], &part[1], &part[2], &part[3], &tail) != 4) return 0;
  u64 v = 0;
  for (u32 p : part) {
    if (p > 0xFFFF) return 0;
    v = (v << 16) | p;
  }
  *out = v;
  return 1;
}
