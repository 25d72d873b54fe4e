#pragma once
// An interpreter registered with the resource updater whose answers come from its parameter:
// "fail..." fails at once, "later..." returns 1 and reports success on a timer of the thread that
// ran it, "laterfail..." reports a failure so, "hold..." reports success once Release is called;
// anything else succeeds at once. Every call is recorded, and two commands in it at once are
// noticed.
#include <windows.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vorel/ICommandInterpreter.h"

namespace updtest {

using namespace Vorel;

enum : u32 { kScriptedFailCode = 0x2C0001AB };

class ScriptedInterpreter : public ICommandInterpreter {
 public:
  ScriptedInterpreter();
  ~ScriptedInterpreter();
  // "type|parameter|mode" of every Execute, "cancel|parameter" of every Cancel, in order.
  std::vector<std::string> Calls();
  std::set<DWORD> ExecuteThreads();
  bool Overlapped() const { return overlapped_ != 0; }
  void Release() { SetEvent(released_); }
  bool WaitForCall(const std::string& call, DWORD timeoutMs);

  u32 GetComponentID() override { return 0x7E002001; }
  u32 GetImplFlag() override { return 1; }
  void Release(i32) override {}
  i32 IsAutoRelease() override { return 0; }
  void SetAutoRelease(i32) override {}
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}
  void AddEventSink(IEvent* sink, u32) override;
  i32 RemoveEventSink(IEvent* sink) override;
  i32 GetTaskID() override { return id_; }
  void SetTaskID(i32 id) override { id_ = id; }
  i32 Execute() override;
  i32 Cancel() override;
  i32 Stop() override { return Cancel(); }
  i32 Suspend() override { return 0; }
  i32 Resume() override { return Execute(); }
  i32 IsFinished() override { return 1; }
  float GetProgressRate() override { return 1.0f; }
  i32 Finalize() override { return 1; }
  i32 SetCommand(const wchar_t* type, const wchar_t* parameter) override;
  i32 SetMode(u32 flags) override {
    mode_ = flags;
    return 1;
  }
  i32 GetCopyPairs(CopyPairList*) override { return 0; }
  void SetCopyPairs(const CopyPairList*) override {}

 private:
  static void CALLBACK OnTimer(HWND, UINT, UINT_PTR timer, DWORD);
  void Later(UINT_PTR timer);
  void Leave();
  void Fire(bool success);

  i32 id_ = -1;
  u32 mode_ = 0;
  std::string type_, parameter_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::set<DWORD> threads_;
  std::set<ITaskExecutorEvent*> sinks_;
  volatile LONG inside_ = 0;
  volatile LONG overlapped_ = 0;
  HANDLE released_;
  bool holding_ = false;
  bool laterFails_ = false;
};

}  // namespace updtest
