/*
 * Runs downloads as numbered tasks, each on a thread of its own, and reports their course through
 * one callback pointer. StartTask passes an id to TaskThread, which looks the task up again and
 * lets RunTask drive standin::Run, turning its size, progress and result into numbered states. The
 * mutex guards the task map and the id counter; the callback, speed limit and stop flags are
 * atomics used without it. Halt and HaltAll set a stop flag and wait for the thread only after
 * releasing the mutex. Init can also launch a child process, which Exit ends through an inherited
 * event.
 */
#include "Engine.h"

#include <string.h>

#include <sstream>
#include <string>

#include "../common/HttpGet.h"
#include "StandinLog.h"

namespace voreldl {
namespace {

// Two 32-bit values sit at offsets 0 and 4; the reserved tail is bytes 8 to 827, 820 in all.
enum : size_t { kRecordBytes = 828, kRecordBusinessId = 0, kRecordSecond = 4, kRecordReserved = 8 };
enum : DWORD { kProcessEndWaitMs = 5000 };
enum : UINT_PTR { kUnmappedAddress = 8 };

u32 ReadU32(const unsigned char* bytes, size_t offset) {
  u32 value = 0;
  memcpy(&value, bytes + offset, sizeof value);
  return value;
}

std::string Number(long long n) { return std::to_string(n); }

// The engine's progress information: downloaded bytes, file size, speed in KB/s.
struct Info {
  u32 done, size, kbps;
};

// Whether keyid is the MD5 of the URL before its '?' (without the keyid part).
std::string KeyIdVerdict(const std::string& url) {
  // The keyid must be the last parameter, since the comparison runs to the end of the URL. For
  // "a/b?x=1&keyid=K" the hash is taken of "a/b" and compared, case included, with "K".
  size_t at = url.find("keyid=");
  if (at == std::string::npos) return "none";
  std::string hashed = url.substr(0, url.find('?'));
  return url.compare(at + 6, std::string::npos, standin::Md5Hex(hashed)) == 0 ? "ok" : "bad";
}

std::wstring Wide(const char* utf8) {
  // Length -1 makes the count include the terminating null: "abc" gives n = 4 and a string of 3.
  // Empty or unconvertible text gives an empty string.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &out[0], n);
  return out;
}

// CreateThread passes a single pointer, so this travels on the heap; TaskThread copies and deletes
// it.
struct TaskStart {
  Engine* engine;
  i32 id;
};

}  // namespace

// A record that is not null must have 828 readable bytes. The result is 1 even when the child
// process can't be started.
i32 Engine::Init(const void* record) {
  std::ostringstream details;
  if (record == nullptr) {
    details << "record=null";
  } else {
    const unsigned char* bytes = static_cast<const unsigned char*>(record);
    size_t nonZero = 0;
    for (size_t i = kRecordReserved; i < kRecordBytes; ++i) nonZero += bytes[i] != 0 ? 1 : 0;
    details << "@0=" << ReadU32(bytes, kRecordBusinessId) << " @4=" << ReadU32(bytes, kRecordSecond)
            << " reserved-nonzero=" << nonZero;
  }
  LogCall("Init", details.str());
  if (!ScriptHas("noprocess")) StartProcess();
  return 1;
}

void Engine::SetCallback(void* callback) {
  // The cast from void* adjusts nothing, so the caller must pass exactly a Callback pointer. Null
  // silences later reports, also those of running tasks.
  callback_ = static_cast<Callback*>(callback);
  LogCall("SetCallback", callback == nullptr ? "null" : "set");
}

i32 Engine::Operation2() {
  LogCall("Operation2");
  return 0;
}

i32 Engine::CreateTask(const char* utf8Url, const char* utf8Path) {
  std::string url = utf8Url ? utf8Url : "";
  LogCall("CreateTask", "url=" + (utf8Url ? url : "null") + " path=" + (utf8Path ? utf8Path : "null") +
                            " keyid=" + KeyIdVerdict(url));
  if (utf8Url == nullptr || utf8Path == nullptr || ScriptHas("create fail")) return -1;
  std::lock_guard<std::mutex> hold(lock_);
  // The first id is settled by the first task that gets this far, not at construction. Ids only
  // count up, so a deleted task's id is not given out again.
  if (nextId_ < 0) nextId_ = ScriptHas("first id 0") ? 0 : 1;
  i32 id = nextId_++;
  std::shared_ptr<Task> task = std::make_shared<Task>();
  task->url = url;
  task->path = Wide(utf8Path);
  tasks_[id] = task;
  return id;
}

i32 Engine::StartTask(i32 taskId) {
  LogCall("StartTask", Number(taskId));
  if (ScriptHas("start fail")) return 0;
  // Held across CreateThread, so the new thread, which needs the same mutex for its lookup, can't
  // go on before its handle is stored. The handle is never reset, so a task starts once; a second
  // call gives 0, even after StopTask.
  std::lock_guard<std::mutex> hold(lock_);
  auto it = tasks_.find(taskId);
  if (it == tasks_.end() || it->second->thread != nullptr) return 0;
  it->second->thread = CreateThread(nullptr, 0, &Engine::TaskThread, new TaskStart{this, taskId}, 0, nullptr);
  return it->second->thread != nullptr ? 1 : 0;
}

i32 Engine::StopTask(i32 taskId) {
  LogCall("StopTask", Number(taskId));
  return Halt(taskId, false) ? 1 : 0;
}

i32 Engine::DeleteTask(i32 taskId) {
  LogCall("DeleteTask", Number(taskId));
  return Halt(taskId, true) ? 1 : 0;
}

// The shared pointer keeps the task alive after it is erased from the map. Waiting inside the
// mutex would deadlock with a thread still at its lookup in TaskThread.
bool Engine::Halt(i32 taskId, bool erase) {
  std::shared_ptr<Task> task;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = tasks_.find(taskId);
    if (it == tasks_.end()) return false;
    task = it->second;
    if (erase) tasks_.erase(it);
  }
  task->stop = true;
  HANDLE thread = task->thread;
  // A callback may stop or delete its own task from the task's thread; waiting there would be
  // waiting for itself.
  if (thread != nullptr && GetThreadId(thread) != GetCurrentThreadId()) WaitForSingleObject(thread, INFINITE);
  return true;
}

void Engine::HaltAll() {
  std::map<i32, std::shared_ptr<Task>> all;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Emptying the map first makes every id unknown to other calls while the threads are being
    // waited for.
    all.swap(tasks_);
  }
  for (auto& task : all) {
    task.second->stop = true;
    if (task.second->thread != nullptr) WaitForSingleObject(task.second->thread, INFINITE);
  }
}

DWORD WINAPI Engine::TaskThread(void* context) {
  TaskStart start = *static_cast<TaskStart*>(context);
  delete static_cast<TaskStart*>(context);
  // Stays empty if the task was deleted before this thread got the mutex; nothing is reported
  // then. Otherwise it keeps the task alive for the raw pointer given to RunTask.
  std::shared_ptr<Task> task;
  {
    std::lock_guard<std::mutex> hold(start.engine->lock_);
    auto it = start.engine->tasks_.find(start.id);
    if (it != start.engine->tasks_.end()) task = it->second;
  }
  if (task) start.engine->RunTask(start.id, task.get());
  return 0;
}

// Every report is read from callback_ when made: a center that cleared it gets none.
void Engine::RunTask(i32 id, Task* task) {
  auto report = [this, id](i32 state, const Info* info) {
    // One load serves both the test and the call, so a callback cleared in between can't become a
    // null call.
    if (Callback* cb = callback_.load()) cb->OnDownloadTaskProgress(id, state, info);
  };
  auto fail = [this, id](i32 error) {
    LogCall("TaskFail", Number(id) + " error=" + Number(error));
    if (Callback* cb = callback_.load()) cb->OnDownloadTaskFail(id, error);
  };
  report(2, nullptr);
  if (ScriptHas("state5 alone")) {
    LogCall("TaskState5", Number(id));
    report(5, nullptr);
    return;
  }
  // With "fail 9" the callback sees state 2, state 5, then error 9, and nothing is fetched. A
  // missing line and "fail 0" both mean no scripted failure.
  long scriptedError = ScriptNumber("fail", 0);
  if (scriptedError != 0) {
    report(5, nullptr);
    fail(static_cast<i32>(scriptedError));
    return;
  }
  bool progressFirst = ScriptHas("progress before size");
  long zrBytes = ScriptNumber("zr", -1);
  bool zrDone = false;
  // Starting below zero lets 0 percent be reported too.
  int lastPercent = -1;
  standin::Fetch fetch;
  fetch.url = task->url;
  fetch.port = static_cast<unsigned short>(ScriptNumber("port", 0));
  fetch.path = task->path;
  fetch.stop = &task->stop;
  fetch.limitKbps = [this]() { return static_cast<unsigned long>(limitKbps_.load()); };
  fetch.onSize = [&](unsigned long long total) {
    Info info = {0, static_cast<u32>(total), 0};
    if (progressFirst) report(3, &info);
    report(101, &info);
  };
  fetch.onProgress = [&](unsigned long long done, unsigned long long total, unsigned long rate) {
    // Whole percents, rounded down: 1500 of 4000 bytes is 37, and the next report comes at 1520,
    // which is 38. An unknown total counts as 0 percent, so it is reported once.
    int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
    if (percent > lastPercent) {
      lastPercent = percent;
      Info info = {static_cast<u32>(done), static_cast<u32>(total), static_cast<u32>(rate / 1024)};
      report(3, &info);
    }
    if (!zrDone && zrBytes >= 0 && done >= static_cast<unsigned long long>(zrBytes)) {
      zrDone = true;
      LogCall("SwitchToZR", Number(id));
      if (Callback* cb = callback_.load()) cb->OnSwitchToZRDownload(0);
    }
  };
  DWORD started = GetTickCount();
  standin::FetchResult result = standin::Run(fetch);
  LogCall("TaskEnd", Number(id) + " result=" + Number(static_cast<int>(result)) + " status=" + Number(fetch.status) +
                         " ms=" + Number(GetTickCount() - started));
  // A stopped task ends without a final state. A write failure gives error 4, any other failure 7.
  switch (result) {
    case standin::FetchResult::Complete: report(4, nullptr); break;
    case standin::FetchResult::Stopped: break;
    case standin::FetchResult::Write: report(5, nullptr); fail(4); break;
    default: report(5, nullptr); fail(7); break;
  }
}

i32 Engine::SetDownloadMode(i32 mode) {
  LogCall("SetDownloadMode", Number(mode));
  return 1;
}

i32 Engine::SetSpeedLimit(i32 zero, u32 kbps) {
  LogCall("SetSpeedLimit", Number(zero) + " " + Number(kbps));
  // Running downloads see the new value too, because they read it through the limitKbps function.
  limitKbps_ = kbps;
  return 1;
}

i32 Engine::Operation9() {
  LogCall("Operation9");
  return 0;
}

i32 Engine::Uninit() {
  LogCall("Uninit");
  // The child process is left running; only Exit ends it.
  HaltAll();
  return 1;
}

void Engine::Exit() {
  LogCall("Exit");
  HaltAll();
  if (ScriptHas("exit crash")) {
    // A page that is never mapped: a real fault, not a raised exception.
    *reinterpret_cast<volatile int*>(kUnmappedAddress) = 1;
  }
  EndProcess();
}

void Engine::StartProcess() {
  if (process_ != nullptr) return;
  std::wstring program = ModuleFolder(library_) + L"\\VorelDL.exe";
  // The event must be inheritable, and CreateProcessW must be told to inherit, for the handle
  // number on the command line to mean the same event in the child.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  exitEvent_ = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  std::wstring command = L"\"" + program + L"\" " + std::to_wstring(GetCurrentProcessId()) + L" " +
                         std::to_wstring(reinterpret_cast<UINT_PTR>(exitEvent_));
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    LogCall("StartProcess", "failed=" + Number(GetLastError()) + " path=" + Utf8(program));
    return;
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  LogCall("StartProcess", "child=" + Number(pi.dwProcessId) + " path=" + Utf8(program));
}

void Engine::EndProcess() {
  if (process_ == nullptr) return;
  SetEvent(exitEvent_);
  // A child that outlasts the 5 seconds is logged, not killed. Clearing the handles lets a later
  // Init start another.
  DWORD waited = WaitForSingleObject(process_, kProcessEndWaitMs);
  LogCall("EndProcess", waited == WAIT_OBJECT_0 ? "ended" : "still-running");
  CloseHandle(process_);
  CloseHandle(exitEvent_);
  process_ = nullptr;
  exitEvent_ = nullptr;
}

}  // namespace voreldl
