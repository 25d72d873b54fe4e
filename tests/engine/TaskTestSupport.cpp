/*
 * Plays a scripted task against the task manager under test. Execute either ends at once or opens
 * a hidden window whose timer plays the remaining steps, so the thread that ran Execute must pump
 * messages. Timer steps, synchronous ends and an end from inside Stop all go through FireStep to
 * the registered sinks. One mutex guards the call log and the sink set; the other fields are
 * unguarded.
 */
#include "TaskTestSupport.h"

#include <objbase.h>

namespace tasktest {

namespace {
const UINT_PTR kStepTimer = 1;
}

TestTask::~TestTask() {
  // A window can only be destroyed by the thread that created it, so on another thread it is left
  // alone.
  if (window_ != nullptr && GetWindowThreadProcessId(window_, nullptr) == GetCurrentThreadId()) DestroyWindow(window_);
  CloseHandle(unblock_);
}

void TestTask::Note(const char* what) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({what, GetCurrentThreadId()});
}

std::vector<Call> TestTask::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

int TestTask::Count(const std::string& what) {
  int n = 0;
  for (const Call& c : Calls()) n += c.what == what ? 1 : 0;
  return n;
}

DWORD TestTask::ThreadOf(const std::string& what) {
  DWORD thread = 0;
  for (const Call& c : Calls()) {
    // No break on a match: a later call overwrites an earlier one, so the last wins.
    if (c.what == what) thread = c.thread;
  }
  return thread;
}

void TestTask::AddEventSink(IEvent* sink, u32) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.insert(static_cast<ITaskExecutorEvent*>(sink));
}

i32 TestTask::RemoveEventSink(IEvent* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  return sinks_.erase(static_cast<ITaskExecutorEvent*>(sink)) ? 1 : 0;
}

void TestTask::SetTaskID(i32 id) {
  Note("SetTaskID");
  id_ = id;
}

i32 TestTask::Execute() {
  Note("Execute");
  ++executes;
  // 1 (S_FALSE) when the thread has COM already.
  comInExecute_ = CoInitialize(nullptr);
  // S_FALSE counts as success and needs its own CoUninitialize; a failed call must not be
  // balanced.
  if (SUCCEEDED(comInExecute_)) CoUninitialize();
  // The event is manual-reset, so an Unblock that comes before Execute still lets it through.
  if (blockInExecute) WaitForSingleObject(unblock_, INFINITE);
  if (executeResult_ == kExecuteDone) {
    if (fireOnSyncEnd) FireStep(Success());
    return kExecuteDone;
  }
  if (executeResult_ == kExecuteFailed) {
    if (fireOnSyncEnd) FireStep(Fail(syncFailCode));
    // Set after the sinks have run, as their calls could overwrite the thread's last error.
    SetLastError(syncFailCode);
    return kExecuteFailed;
  }
  window_ = CreateWindowExW(0, L"static", L"test task", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  // Without steps no timer starts, and the task stays started without reporting anything.
  if (!steps.empty()) SetTimer(window_, kStepTimer, stepMs, &TestTask::OnTimer);
  return executeResult_;
}

void CALLBACK TestTask::OnTimer(HWND window, UINT, UINT_PTR, DWORD) {
  auto* self = reinterpret_cast<TestTask*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self != nullptr) self->FireNext();
}

void TestTask::FireNext() {
  if (nextStep_ >= steps.size()) return;
  Step step = steps[nextStep_++];
  // The index has already moved on, so with two steps the second call stops the timer before it
  // fires the last step. A sink that pumps messages then gets no repeat.
  if (nextStep_ >= steps.size() && window_ != nullptr) KillTimer(window_, kStepTimer);
  FireStep(step);
}

void TestTask::FireStep(const Step& step) {
  std::set<ITaskExecutorEvent*> sinks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Sinks are called from a copy with the mutex free: it isn't recursive, so a sink that removes
    // itself or calls Stop would otherwise deadlock.
    sinks = sinks_;
  }
  for (ITaskExecutorEvent* sink : sinks) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Skips a sink that an earlier sink removed during this same step.
      if (!sinks_.count(sink)) continue;
    }
    switch (step.kind) {
      case Step::kSuccess: sink->OnTaskSuccess(id_); break;
      case Step::kFail: sink->OnTaskFail(id_, step.a); break;
      case Step::kProgress: sink->OnProgressChanged(id_, step.a, step.b); break;
      case Step::kCustom: step.custom(sink, id_); break;
    }
  }
}

i32 TestTask::Cancel() {
  Note("Cancel");
  return 1;
}

i32 TestTask::Stop() {
  Note("Stop");
  if (endInsideStop) FireStep(Success());
  return 1;
}

i32 TestTask::Suspend() {
  Note("Suspend");
  return 1;
}

i32 TestTask::Resume() {
  Note("Resume");
  return 1;
}

i32 TestTask::IsFinished() {
  Note("IsFinished");
  return isFinished;
}

float TestTask::GetProgressRate() { return progress; }

i32 TestTask::Finalize() {
  Note("Finalize");
  comInFinalize_ = CoInitialize(nullptr);
  if (SUCCEEDED(comInFinalize_)) CoUninitialize();
  if (window_ != nullptr) {
    KillTimer(window_, kStepTimer);
    DestroyWindow(window_);
    // Makes a second Finalize, and the destructor, skip the window.
    window_ = nullptr;
  }
  return 1;
}

std::string SuccessText(i32 id) { return "success " + std::to_string(id); }
std::string FailText(i32 id, u32 code) { return "fail " + std::to_string(id) + " " + std::to_string(code); }
std::string ProgressText(i32 id, u32 total, u32 done) {
  return "progress " + std::to_string(id) + " " + std::to_string(total) + "/" + std::to_string(done);
}

void RecordingSink::OnTaskSuccess(i32 id) { Add(SuccessText(id)); }
void RecordingSink::OnTaskFail(i32 id, u32 code) { Add(FailText(id, code)); }
void RecordingSink::OnProgressChanged(i32 id, u32 total, u32 done) { Add(ProgressText(id, total, done)); }

size_t RecordingSink::Ends() const {
  size_t n = 0;
  // Success and fail texts both count, as only the first eight characters are compared.
  for (const std::string& e : events) n += e.compare(0, 8, "progress") != 0 ? 1 : 0;
  return n;
}

std::vector<i32> Enumerate(ITaskManager* manager) {
  std::vector<i32> ids;
  for (ITaskExecutor* t = manager->GetFirstTask(); t != nullptr; t = manager->GetNextTask()) ids.push_back(t->GetTaskID());
  return ids;
}

bool Contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

size_t CountOf(const std::wstring& text, const std::wstring& part) {
  size_t n = 0;
  // Matches don't overlap: "aa" is found twice in "aaaa". The part must not be empty, or the
  // search would never advance.
  for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace tasktest
