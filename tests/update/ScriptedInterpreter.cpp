/*
 * Plays scripted commands and reports their ends to the registered sinks, at once or from a timer.
 * SetCommand counts a caller in and keeps the text; Execute records the call and picks the way to
 * finish by the parameter's prefix. Both ways go through Leave before Fire, so a next command set
 * off by the report does not count as an overlap. Delayed ends find their object through a global
 * map from timer id to interpreter, as a timer callback gets no pointer of its own.
 */
#include "ScriptedInterpreter.h"

#include <map>

#include "support/HostFolder.h"

namespace updtest {

namespace {
enum : UINT { kLaterMs = 30, kHoldPollMs = 20 };
std::mutex g_timersMutex;
std::map<UINT_PTR, ScriptedInterpreter*> g_timers;

bool StartsWith(const std::string& text, const char* start) { return text.compare(0, strlen(start), start) == 0; }
}  // namespace

ScriptedInterpreter::ScriptedInterpreter() : released_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

ScriptedInterpreter::~ScriptedInterpreter() { CloseHandle(released_); }

std::vector<std::string> ScriptedInterpreter::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::set<DWORD> ScriptedInterpreter::ExecuteThreads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

bool ScriptedInterpreter::WaitForCall(const std::string& call, DWORD timeoutMs) {
  DWORD start = GetTickCount();
  for (;;) {
    for (const std::string& c : Calls()) {
      if (c == call) return true;
    }
    // The unsigned difference stays right when the tick count wraps round to 0.
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(10);
  }
}

void ScriptedInterpreter::AddEventSink(IEvent* sink, u32) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.insert(static_cast<ITaskExecutorEvent*>(sink));
}

i32 ScriptedInterpreter::RemoveEventSink(IEvent* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  return sinks_.erase(static_cast<ITaskExecutorEvent*>(sink)) ? 1 : 0;
}

i32 ScriptedInterpreter::SetCommand(const wchar_t* type, const wchar_t* parameter) {
  // A second command before the first one reported: two updaters called this one object at once.
  if (InterlockedIncrement(&inside_) > 1) InterlockedExchange(&overlapped_, 1);
  type_ = Narrow(type != nullptr ? type : L"");
  parameter_ = Narrow(parameter != nullptr ? parameter : L"");
  return 1;
}

void ScriptedInterpreter::Leave() { InterlockedDecrement(&inside_); }

i32 ScriptedInterpreter::Execute() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(type_ + "|" + parameter_ + "|" + std::to_string(mode_));
    threads_.insert(GetCurrentThreadId());
  }
  bool later = StartsWith(parameter_, "later") || StartsWith(parameter_, "hold");
  if (!later) {
    // Give a second caller the chance to come in while this one is inside.
    Sleep(2);
    bool success = !StartsWith(parameter_, "fail");
    Leave();
    Fire(success);
    return success ? 0 : -1;
  }
  holding_ = StartsWith(parameter_, "hold");
  laterFails_ = StartsWith(parameter_, "laterfail");
  // The entry in g_timers may follow SetTimer: the callback runs on this same thread, and not
  // before it dispatches messages again.
  UINT_PTR timer = SetTimer(nullptr, 0, holding_ ? kHoldPollMs : kLaterMs, &OnTimer);
  std::lock_guard<std::mutex> lock(g_timersMutex);
  g_timers[timer] = this;
  return 1;
}

i32 ScriptedInterpreter::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("cancel|" + parameter_);
  return 1;
}

void CALLBACK ScriptedInterpreter::OnTimer(HWND, UINT, UINT_PTR timer, DWORD) {
  ScriptedInterpreter* self = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_timersMutex);
    auto found = g_timers.find(timer);
    if (found != g_timers.end()) self = found->second;
  }
  if (self != nullptr) self->Later(timer);
}

void ScriptedInterpreter::Later(UINT_PTR timer) {
  // The timer repeats, so a held command looks again every 20 ms until Release has set the event.
  if (holding_ && WaitForSingleObject(released_, 0) != WAIT_OBJECT_0) return;
  KillTimer(nullptr, timer);
  {
    std::lock_guard<std::mutex> lock(g_timersMutex);
    g_timers.erase(timer);
  }
  Leave();
  Fire(!laterFails_);
}

void ScriptedInterpreter::Fire(bool success) {
  // Works on a copy because a sink may come back into this object from its callback, and the mutex
  // cannot be locked twice by one thread.
  std::set<ITaskExecutorEvent*> sinks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks = sinks_;
  }
  for (ITaskExecutorEvent* sink : sinks) {
    if (success) {
      sink->OnTaskSuccess(id_);
    } else {
      sink->OnTaskFail(id_, kScriptedFailCode);
    }
  }
}

}  // namespace updtest
