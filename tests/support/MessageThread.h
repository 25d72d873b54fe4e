#pragma once
#include <windows.h>

#include <functional>

// Waits for a handle while dispatching this thread's messages.
bool PumpUntilSignaled(HANDLE handle, unsigned long timeoutMs);

// A second thread with its own message loop, for components that must live on a thread other
// than the test's: its timers and windows are served by that loop.
class MessageThread {
 public:
  MessageThread();
  // Ends the loop and waits for the thread, pumping the caller's messages.
  ~MessageThread();
  MessageThread(const MessageThread&) = delete;
  MessageThread& operator=(const MessageThread&) = delete;

  // Runs fn on the thread and waits until it returned, pumping the caller's messages meanwhile.
  bool Run(const std::function<void()>& fn, unsigned long timeoutMs = 5000);
  // Runs fn on the thread later, without waiting.
  void Post(const std::function<void()>& fn);
  DWORD id() const { return id_; }

 private:
  static DWORD WINAPI Main(void* self);

  HANDLE thread_ = nullptr;
  HANDLE ready_ = nullptr;
  DWORD id_ = 0;
};
