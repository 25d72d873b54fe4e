#pragma once
// The engine object of the stand-in library, at the positions its callers reach: 0 Init,
// 1 SetCallback, 3 CreateTask, 4 StartTask, 5 StopTask, 6 DeleteTask, 7 SetDownloadMode,
// 8 SetSpeedLimit, 10 Uninit, 11 Exit. Every call goes to the call log. Records are read by
// byte offset, as the outside engine knows them, not through the library's headers.
//
// Tasks really download: StartTask runs a thread that GETs the URL from the origin port of the
// script ("port N"; the center's URLs carry none) into the task's path, resuming an existing
// file with Range, and reports through the callback from that thread only: states 2, 101 (size),
// 3 (each new percent), 4, or 5 and OnDownloadTaskFail. Script lines (see StandinLog.h):
//   port N                 the origin port
//   first id 0             the first task id is 0 (then 1, 2, ...)
//   create fail            CreateTask gives -1
//   start fail             StartTask gives 0
//   fail N                 every task fails with engine error N before it downloads
//   state5 alone           every task reports state 5 and nothing more
//   progress before size   a state 3 report comes before the size
//   zr N                   OnSwitchToZRDownload once N bytes of a task are done
#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

typedef int i32;
typedef unsigned int u32;

namespace voreldl {

// The center's callback interface, by position.
struct Callback {
  virtual void OnDownloadTaskProgress(i32 taskId, i32 state, const void* info) = 0;  // 0
  virtual void OnDownloadTaskFail(i32 taskId, i32 error) = 0;                         // 1
  virtual void OnSwitchToZRDownload(i32 unused) = 0;                                  // 2
};

class Engine {
 public:
  explicit Engine(HMODULE library) : library_(library) {}
  virtual i32 Init(const void* record);                              // 0
  virtual void SetCallback(void* callback);                          // 1
  virtual i32 Operation2();                                          // 2
  virtual i32 CreateTask(const char* utf8Url, const char* utf8Path);  // 3
  virtual i32 StartTask(i32 taskId);                                 // 4
  virtual i32 StopTask(i32 taskId);                                  // 5
  virtual i32 DeleteTask(i32 taskId);                                // 6
  virtual i32 SetDownloadMode(i32 mode);                             // 7
  virtual i32 SetSpeedLimit(i32 zero, u32 kbps);                     // 8
  virtual i32 Operation9();                                          // 9
  virtual i32 Uninit();                                              // 10
  virtual void Exit();                                               // 11

 private:
  struct Task {
    std::string url;
    std::wstring path;
    HANDLE thread = nullptr;
    std::atomic<bool> stop{false};
  };

  // Starts "VorelDL.exe" from the library's folder; it runs until Exit or until it is killed.
  void StartProcess();
  void EndProcess();
  static DWORD WINAPI TaskThread(void* context);
  void RunTask(i32 taskId, Task* task);
  // Ends a task's thread; true when the id is known.
  bool Halt(i32 taskId, bool erase);
  void HaltAll();

  HMODULE library_;
  std::atomic<Callback*> callback_{nullptr};
  std::atomic<u32> limitKbps_{0};
  HANDLE process_ = nullptr;
  HANDLE exitEvent_ = nullptr;
  std::mutex lock_;
  std::map<i32, std::shared_ptr<Task>> tasks_;
  i32 nextId_ = -1;
};

}  // namespace voreldl
