#pragma once
// The engine object of the stand-in library, at the positions its callers reach: 0 Init,
// 1 SetCallback, 3 CreateTask, 4 StartTask, 5 StopTask, 6 DeleteTask, 7 SetDownloadMode,
// 8 SetSpeedLimit, 10 Uninit, 11 Exit. Every call goes to the call log. Records are read by
// byte offset, as the outside engine knows them, not through the library's headers.
#include <windows.h>

typedef int i32;
typedef unsigned int u32;

namespace voreldl {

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
  // Starts "VorelDL.exe" from the library's folder; it runs until Exit or until it is killed.
  void StartProcess();
  void EndProcess();

  HMODULE library_;
  void* callback_ = nullptr;
  HANDLE process_ = nullptr;
  HANDLE exitEvent_ = nullptr;
};

}  // namespace voreldl
