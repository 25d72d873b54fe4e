/*
 * Answers a COM download interface by logging the arguments it gets and really downloading the
 * tasks that are started. CreateTask files a task under its URL, StartTask gives it a thread, and
 * RunTask there runs the shared HTTP fetch and turns its callbacks into notifications. lock_
 * guards the task map and the next id, and isn't held during a notification or a wait for a
 * thread. Limits, stop flags and the callback pointer are atomics, since running threads read
 * them. Init has to store a callback before notifications reach anyone.
 */
#include "ComEngine.h"

#include <stdio.h>
#include <string.h>

#include <sstream>

#include "../VorelDL/StandinLog.h"
#include "../common/HttpGet.h"

using Vorel::i32;
using Vorel::u32;
using voreldl::LogCall;
using voreldl::ScriptHas;

namespace vavodadado {
namespace {

enum : size_t {
  kInitCallback = 0x12,
  kTaskUrl = 0x0004, kTaskPath = 0x1008, kTaskFlagsFrom = 0x3168, kTaskFlagsTo = 0x3179,
  kProxyHost = 0x0004, kProxyPort = 0x1008, kProxyUser = 0x100A, kProxyPassword = 0x102A, kProxyDomain = 0x104A,
  kProgressBytes = 60, kProgressDown = 0x04, kProgressUp = 0x08, kProgressValue = 0x0C,
};
enum : unsigned int { kUnmappedAddress = 8 };

// Uses memcpy because fields such as the one at 0x12 aren't aligned to their size.
u32 U32(const void* record, size_t at) {
  u32 v = 0;
  memcpy(&v, static_cast<const unsigned char*>(record) + at, sizeof v);
  return v;
}

unsigned U16(const void* record, size_t at) {
  unsigned short v = 0;
  memcpy(&v, static_cast<const unsigned char*>(record) + at, sizeof v);
  return v;
}

// A text field of the record, up to its zero or its capacity.
std::string Text(const void* record, size_t at, size_t capacity) {
  const char* p = static_cast<const char*>(record) + at;
  return std::string(p, strnlen(p, capacity));
}

bool Fails(const char* operation) { return ScriptHas((std::string("com fail ") + operation).c_str()); }

// Logs before it decides, so a call the script makes fail still shows in the log. The line "com
// fail StartTask" turns that operation's answer into E_FAIL.
HRESULT Answer(const char* operation, const std::string& details) {
  LogCall(std::string("Com") + operation, details);
  return Fails(operation) ? E_FAIL : S_OK;
}

std::wstring WideAnsi(const std::string& text) {
  int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &out[0], n);
  return out;
}

// Handed to the new thread, which deletes it. engine is a bare pointer without a reference, so the
// engine must outlive the thread; the destructor's HaltAll sees to that by waiting.
struct TaskStart {
  ComEngine* engine;
  std::string url;
};

}  // namespace

ComEngine::~ComEngine() { HaltAll(); }

HRESULT __stdcall ComEngine::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, Vorel::kP2PComEngineInterfaceId)) {
    *out = this;
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG __stdcall ComEngine::AddRef() { return static_cast<ULONG>(++references_); }

ULONG __stdcall ComEngine::Release() {
  LONG left = --references_;
  LogCall("ComRelease", "left=" + std::to_string(left));
  if (left == 0) {
    if (ScriptHas("release crash")) *reinterpret_cast<volatile int*>(kUnmappedAddress) = 1;
    delete this;
  }
  return static_cast<ULONG>(left);
}

// The highest byte read is at 0xB67, so a record needs at least 0xB68 bytes. The callback is taken
// as a 32-bit address and is stored even when the script makes Init answer E_FAIL.
HRESULT __stdcall ComEngine::Init(const void* r) {
  if (r == nullptr) return Answer("Init", "record=null");
  callback_ = reinterpret_cast<Vorel::DlCallBack*>(static_cast<uintptr_t>(U32(r, kInitCallback)));
  std::ostringstream d;
  d << "@4=" << U16(r, 0x004) << " @6=" << U32(r, 0x006) << " @a=" << U32(r, 0x00A) << " @e=" << U32(r, 0x00E)
    << " callback=" << (U32(r, kInitCallback) != 0 ? "set" : "null") << " @16=" << U32(r, 0x016)
    << " local=" << std::hex << U32(r, 0x22A) << std::dec << " portA=" << U16(r, 0x22E) << " portB=" << U16(r, 0x234)
    << " udp=" << Text(r, 0x236, 256) << ":" << U16(r, 0x336) << " tcp=" << Text(r, 0x338, 256) << ":"
    << U16(r, 0x438) << " stun=" << Text(r, 0x43B, 256) << ":" << U16(r, 0x53B) << " netudp=" << Text(r, 0x53D, 256)
    << ":" << U16(r, 0x63D) << " nettcp=" << Text(r, 0x63F, 256) << ":" << U16(r, 0x73F)
    << " online=" << Text(r, 0x741, 256) << ":" << U16(r, 0x841) << "/" << U16(r, 0x843)
    << " url2hash=" << Text(r, 0x845, 256) << ":" << U16(r, 0x945) << " hash2url=" << Text(r, 0x947, 256) << ":"
    << U16(r, 0xA47) << " stat=" << Text(r, 0xA49, 256) << ":" << U16(r, 0xB49) << " @b5c=" << U32(r, 0xB5C)
    << " @b60=" << U32(r, 0xB60) << " @b67=" << static_cast<unsigned>(static_cast<const unsigned char*>(r)[0xB67])
    << " udplen=" << strnlen(static_cast<const char*>(r) + 0x236, 256);
  return Answer("Init", d.str());
}

HRESULT __stdcall ComEngine::Uninit() {
  HaltAll();
  return Answer("Uninit", "");
}

HRESULT __stdcall ComEngine::SetParams(const void* p, u32 size) {
  std::ostringstream d;
  d << "size=" << size;
  if (p != nullptr) d << " values=" << U32(p, 0) << "," << U32(p, 4) << "," << U32(p, 8) << "," << U32(p, 12);
  return Answer("SetParams", d.str());
}

// The URL's 4100 bytes end exactly where the path begins (0x0004 + 0x1004 = 0x1008). The 17 flag
// bytes are logged as 34 hex digits. A scripted failure returns before a task is stored or taskId
// is set.
HRESULT __stdcall ComEngine::CreateTask(const void* r, i32* taskId) {
  if (r == nullptr || taskId == nullptr) return Answer("CreateTask", "record=null");
  std::string url = Text(r, kTaskUrl, 4100), path = Text(r, kTaskPath, 260);
  std::ostringstream d;
  d << "url=" << url << " path=" << path << " bytes=";
  char hex[4];
  for (size_t at = kTaskFlagsFrom; at < kTaskFlagsTo; ++at) {
    snprintf(hex, sizeof hex, "%02x", static_cast<const unsigned char*>(r)[at]);
    d << hex;
  }
  d << " customid=" << U32(r, kTaskFlagsTo);
  HRESULT result = Answer("CreateTask", d.str());
  if (result != S_OK) return result;
  std::lock_guard<std::mutex> hold(lock_);
  // nextId_ is -1 until the first task, when the script chooses 0 or 1; later ids count up from
  // there.
  if (nextId_ < 0) nextId_ = ScriptHas("com first id 0") ? 0 : 1;
  std::shared_ptr<Task> task = std::make_shared<Task>();
  task->id = nextId_++;
  task->path = WideAnsi(path);
  tasks_[url] = task;
  *taskId = task->id;
  return S_OK;
}

std::shared_ptr<ComEngine::Task> ComEngine::Find(const char* url) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = tasks_.find(url != nullptr ? url : "");
  return it == tasks_.end() ? nullptr : it->second;
}

HRESULT __stdcall ComEngine::StartTask(const char* url) {
  HRESULT result = Answer("StartTask", std::string("url=") + (url ? url : "null"));
  if (result != S_OK) return result;
  // Held across CreateThread: the new thread's Find waits on the same lock, so the handle is
  // stored before the task can run.
  std::lock_guard<std::mutex> hold(lock_);
  auto it = tasks_.find(url != nullptr ? url : "");
  // The handle stays set after a stop, so a task starts once; running its URL again takes a new
  // CreateTask.
  if (it == tasks_.end() || it->second->thread != nullptr) return E_INVALIDARG;
  it->second->thread = CreateThread(nullptr, 0, &ComEngine::TaskThread, new TaskStart{this, url}, 0, nullptr);
  return it->second->thread != nullptr ? S_OK : E_FAIL;
}

// Sets the stop flag and waits until the thread has ended, so no notification of that task
// follows. The wait comes after the lock is released, since the thread may need lock_ in Find or
// in a callback that calls back into the engine.
bool ComEngine::Halt(const char* url, bool erase) {
  std::shared_ptr<Task> task;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = tasks_.find(url != nullptr ? url : "");
    if (it == tasks_.end()) return false;
    task = it->second;
    if (erase) tasks_.erase(it);
  }
  task->stop = true;
  // A callback may stop its own task. Waiting for the current thread would never end, so the call
  // returns first and the download stops at its next check.
  if (task->thread != nullptr && GetThreadId(task->thread) != GetCurrentThreadId()) {
    WaitForSingleObject(task->thread, INFINITE);
  }
  return true;
}

void ComEngine::HaltAll() {
  std::map<std::string, std::shared_ptr<Task>> all;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The local map keeps the tasks alive while their threads are waited for. There is no check
    // for the current thread as in Halt, so callers must be outside the task threads.
    all.swap(tasks_);
  }
  for (auto& task : all) {
    task.second->stop = true;
    if (task.second->thread != nullptr) WaitForSingleObject(task.second->thread, INFINITE);
  }
}

HRESULT __stdcall ComEngine::StopTask(const char* url) {
  HRESULT result = Answer("StopTask", std::string("url=") + (url ? url : "null"));
  if (result != S_OK) return result;
  return Halt(url, false) ? S_OK : E_INVALIDARG;
}

HRESULT __stdcall ComEngine::DeleteTask(const char* url) {
  HRESULT result = Answer("DeleteTask", std::string("url=") + (url ? url : "null"));
  if (result != S_OK) return result;
  return Halt(url, true) ? S_OK : E_INVALIDARG;
}

// The URL isn't looked up, so an unknown task is answered like a known one.
HRESULT __stdcall ComEngine::SetTaskOption(const char* url, u32 value) {
  return Answer("SetTaskOption", std::string("url=") + (url ? url : "null") + " value=" + std::to_string(value));
}

HRESULT __stdcall ComEngine::SetTaskUploadLimit(const char* url, u32 kbps) {
  return Answer("SetTaskUploadLimit", std::string("url=") + (url ? url : "null") + " kbps=" + std::to_string(kbps));
}

HRESULT __stdcall ComEngine::SetTaskDownloadLimit(const char* url, u32 kbps) {
  HRESULT result =
      Answer("SetTaskDownloadLimit", std::string("url=") + (url ? url : "null") + " kbps=" + std::to_string(kbps));
  std::shared_ptr<Task> task = Find(url);
  if (result != S_OK || !task) return result == S_OK ? E_INVALIDARG : result;
  task->limitKbps = kbps;
  return S_OK;
}

HRESULT __stdcall ComEngine::SetDownloadLimit(u32 kbps) {
  // Stored before the answer, so the limit holds even when E_FAIL is given; running tasks read it
  // at their next piece.
  limitKbps_ = kbps;
  return Answer("SetDownloadLimit", "kbps=" + std::to_string(kbps));
}

HRESULT __stdcall ComEngine::SetProxy(const void* r) {
  if (r == nullptr) return Answer("SetProxy", "record=null");
  std::ostringstream d;
  d << "type=" << U32(r, 0) << " host=" << Text(r, kProxyHost, 4100) << " port=" << U16(r, kProxyPort)
    << " user=" << Text(r, kProxyUser, 32) << " password-length=" << Text(r, kProxyPassword, 32).size()
    << " domain=" << Text(r, kProxyDomain, 256);
  return Answer("SetProxy", d.str());
}

void ComEngine::Notify(i32 event, i32 taskId, intptr_t param) {
  if (Vorel::DlCallBack* cb = callback_.load()) cb->OnNotify(event, taskId, param);
}

// The shared pointer keeps the task alive through RunTask even if DeleteTask erases it meanwhile.
// If it was erased before Find, the thread ends without a notification.
DWORD WINAPI ComEngine::TaskThread(void* context) {
  TaskStart* start = static_cast<TaskStart*>(context);
  std::shared_ptr<Task> task = start->engine->Find(start->url.c_str());
  if (task) start->engine->RunTask(start->url, task.get());
  delete start;
  return 0;
}

// Notifies login first, then size and progress as far as the transfer gets, and the result last.
// record and code live on this stack, so a receiver must copy what it needs before OnNotify
// returns.
void ComEngine::RunTask(const std::string& url, Task* task) {
  Notify(Vorel::kP2PComNotifyLogin, task->id, 1);
  long above = voreldl::ScriptNumber("com progress", 0);
  unsigned char record[kProgressBytes] = {};
  auto progress = [&](u32 value, u32 down) {
    memcpy(record + kProgressDown, &down, sizeof down);
    u32 up = down / 2;
    memcpy(record + kProgressUp, &up, sizeof up);
    memcpy(record + kProgressValue, &value, sizeof value);
    Notify(Vorel::kP2PComNotifyProgress, task->id, reinterpret_cast<intptr_t>(record));
  };
  standin::Fetch fetch;
  fetch.url = url;
  fetch.path = task->path;
  fetch.stop = &task->stop;
  fetch.limitKbps = [this, task]() {
    // A task's own limit replaces the engine's even when it is higher: own 200 and engine 50 give
    // 200, own 0 gives 50.
    u32 own = task->limitKbps.load();
    return static_cast<unsigned long>(own != 0 ? own : limitKbps_.load());
  };
  fetch.onSize = [&](unsigned long long total) {
    Notify(Vorel::kP2PComNotifyFileSize, task->id, static_cast<intptr_t>(total));
    // The scripted value goes out ahead of the first piece and leaves last at 0, so real progress
    // follows as usual.
    if (above != 0) progress(static_cast<u32>(above), 0);
  };
  u32 last = 0;
  fetch.onProgress = [&](unsigned long long done, unsigned long long total, unsigned long rate) {
    // Progress is in thousandths: 250 KB of 1000 KB gives 250. Comparing tenths limits
    // notifications to one per whole percent, so 251 to 259 stay quiet after 250. With an unknown
    // total the value stays 0 and nothing is sent.
    u32 value = total > 0 ? static_cast<u32>(done * 1000 / total) : 0;
    if (value / 10 > last / 10 || (value == 1000 && last != 1000)) {
      last = value;
      progress(value, static_cast<u32>(rate));
    }
  };
  DWORD started = GetTickCount();
  standin::FetchResult result = standin::Run(fetch);
  LogCall("ComTaskEnd", std::to_string(task->id) + " result=" + std::to_string(static_cast<int>(result)) +
                            " status=" + std::to_string(fetch.status) + " ms=" + std::to_string(GetTickCount() - started));
  // A stopped task ends without a Finished notification.
  if (result == standin::FetchResult::Stopped) return;
  if (ScriptHas("com result null")) {
    Notify(Vorel::kP2PComNotifyFinished, task->id, 0);
    return;
  }
  u32 code = static_cast<u32>(voreldl::ScriptNumber("com result", result == standin::FetchResult::Complete ? 0 : 1));
  Notify(Vorel::kP2PComNotifyFinished, task->id, reinterpret_cast<intptr_t>(&code));
}

}  // namespace vavodadado
