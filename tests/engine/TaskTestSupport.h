#pragma once
// Test tasks and sinks for the task managers: every call is recorded with the thread it ran on.
#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vorel/ITaskExecutor.h"
#include "vorel/ITaskManager.h"

namespace tasktest {

using namespace Vorel;

// What a task does after Execute returned 1: each step fires on a timer of the thread that ran
// Execute, in order.
struct Step {
  enum Kind { kSuccess, kFail, kProgress, kCustom } kind;
  u32 a = 0, b = 0;  // fail: code; progress: total, done
  std::function<void(ITaskExecutorEvent* sink, i32 id)> custom;
};
inline Step Success() { return {Step::kSuccess}; }
inline Step Fail(u32 code) { return {Step::kFail, code}; }
inline Step Progress(u32 total, u32 done) { return {Step::kProgress, total, done}; }
inline Step Custom(std::function<void(ITaskExecutorEvent*, i32)> fn) { return {Step::kCustom, 0, 0, fn}; }

struct Call {
  std::string what;
  DWORD thread;
};

// The common operations of a component the test owns: releasing it does nothing.
template <class I, u32 kId>
class TTestComponent : public I {
 public:
  u32 GetComponentID() override { return kId; }
  u32 GetImplFlag() override { return 1; }
  void Release(i32) override {}
  i32 IsAutoRelease() override { return 0; }
  void SetAutoRelease(i32) override {}
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}
};

class TestTask : public TTestComponent<ITaskExecutor, 0x7E001001> {
 public:
  explicit TestTask(i32 executeResult = kExecuteStarted) : executeResult_(executeResult) {}
  ~TestTask();

  // Script, set before the task is added.
  std::vector<Step> steps;
  UINT stepMs = 20;
  u32 syncFailCode = 0x2C000167;
  // Execute 0 / -1 fires the matching event first, as a task run on a worker must.
  bool fireOnSyncEnd = true;
  i32 isFinished = 0;
  float progress = 0.0f;
  // Execute blocks its thread until Unblock (a task that never lets its worker go).
  bool blockInExecute = false;
  // Stop reports the end at once, from inside the call.
  bool endInsideStop = false;
  void Unblock() { SetEvent(unblock_); }
  std::atomic<int> executes{0};

  i32 id() const { return id_; }
  std::vector<Call> Calls();
  int Count(const std::string& what);
  DWORD ThreadOf(const std::string& what);  // of the last such call, 0 when none
  HRESULT comInExecute() const { return comInExecute_; }
  HRESULT comInFinalize() const { return comInFinalize_; }
  bool WindowAlive() const { return window_ != nullptr; }

  // IEventProducer
  void AddEventSink(IEvent* sink, u32 cookie) override;
  i32 RemoveEventSink(IEvent* sink) override;
  // ITaskExecutor
  i32 GetTaskID() override { return id_; }
  void SetTaskID(i32 id) override;
  i32 Execute() override;
  i32 Cancel() override;
  i32 Stop() override;
  i32 Suspend() override;
  i32 Resume() override;
  i32 IsFinished() override;
  float GetProgressRate() override;
  i32 Finalize() override;

 private:
  void Note(const char* what);
  void FireNext();
  void FireStep(const Step& step);
  static void CALLBACK OnTimer(HWND window, UINT, UINT_PTR, DWORD);

  i32 executeResult_;
  i32 id_ = -1;
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::set<ITaskExecutorEvent*> sinks_;
  size_t nextStep_ = 0;
  HWND window_ = nullptr;
  HRESULT comInExecute_ = E_FAIL;
  HRESULT comInFinalize_ = E_FAIL;
  HANDLE unblock_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

// A sink that records every event as text with the thread it arrived on.
class RecordingSink : public ITaskExecutorEvent {
 public:
  i32 GetEventVersion() override { return 1; }
  void OnTaskSuccess(i32 id) override;
  void OnTaskFail(i32 id, u32 code) override;
  void OnProgressChanged(i32 id, u32 total, u32 done) override;
  std::vector<std::string> events;
  std::set<DWORD> threads;
  // Runs after each event is recorded, inside the event call.
  std::function<void(const std::string&)> then;
  size_t Ends() const;

 private:
  void Add(const std::string& e) {
    events.push_back(e);
    threads.insert(GetCurrentThreadId());
    if (then) then(e);
  }
};

std::string SuccessText(i32 id);
std::string FailText(i32 id, u32 code);
std::string ProgressText(i32 id, u32 total, u32 done);

// The ids the manager's enumeration returns, in order.
std::vector<i32> Enumerate(ITaskManager* manager);

bool Contains(const std::wstring& text, const std::wstring& part);
size_t CountOf(const std::wstring& text, const std::wstring& part);

}  // namespace tasktest
