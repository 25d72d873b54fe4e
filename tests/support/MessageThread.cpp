/*
 * Runs functions on a second thread that has its own message loop. Run and Post wrap the function
 * in a Task and post a pointer to it as a thread message; Main takes it from the queue, calls it
 * and signals the task's event if it has one. Waiting callers keep pumping their own messages, so
 * calls between the two threads do not lock up.
 */
#include "support/MessageThread.h"

#include <memory>

#include "support/Pump.h"

namespace {

const UINT kRunMessage = WM_APP + 0x3F00;

struct Task {
  std::function<void()> fn;
  HANDLE done = nullptr;  // owned by the task; null for a posted task
  ~Task() {
    if (done != nullptr) CloseHandle(done);
  }
};

}  // namespace

bool PumpUntilSignaled(HANDLE handle, unsigned long timeoutMs) {
  return PumpUntil([handle] { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }, timeoutMs);
}

MessageThread::MessageThread() {
  ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ = CreateThread(nullptr, 0, &MessageThread::Main, this, 0, &id_);
  // Messages can be posted to the thread only once its queue exists, so the constructor waits for
  // Main to signal that.
  PumpUntilSignaled(ready_, 5000);
}

MessageThread::~MessageThread() {
  PostThreadMessageW(id_, WM_QUIT, 0, 0);
  PumpUntilSignaled(thread_, 10000);
  CloseHandle(thread_);
  CloseHandle(ready_);
}

DWORD WINAPI MessageThread::Main(void* self) {
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before anyone posts
  SetEvent(static_cast<MessageThread*>(self)->ready_);
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Thread messages carry no window; the check keeps a window's message with the same number out
    // of the task path.
    if (msg.hwnd == nullptr && msg.message == kRunMessage) {
      auto* task = reinterpret_cast<std::shared_ptr<Task>*>(msg.lParam);
      (*task)->fn();
      if ((*task)->done != nullptr) SetEvent((*task)->done);
      delete task;
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

bool MessageThread::Run(const std::function<void()>& fn, unsigned long timeoutMs) {
  // Caller and thread each hold a reference, so after a time-out the task and its event live on
  // until the thread is done with them. The function may then still run later, so whatever it
  // refers to must outlive the wait.
  auto task = std::make_shared<Task>();
  task->fn = fn;
  task->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto* posted = new std::shared_ptr<Task>(task);
  if (!PostThreadMessageW(id_, kRunMessage, 0, reinterpret_cast<LPARAM>(posted))) {
    // Main frees the posted pointer; when the post fails it will never see it, so it is freed
    // here.
    delete posted;
    return false;
  }
  return PumpUntilSignaled(task->done, timeoutMs);
}

void MessageThread::Post(const std::function<void()>& fn) {
  auto* posted = new std::shared_ptr<Task>(std::make_shared<Task>());
  (*posted)->fn = fn;
  if (!PostThreadMessageW(id_, kRunMessage, 0, reinterpret_cast<LPARAM>(posted))) delete posted;
}
