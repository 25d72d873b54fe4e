#pragma once
// The stand-in COM download engine of "vavodadado.dll". It reads every record by byte offset and
// logs what it read (never a password, only its length); a started task really downloads its
// ANSI URL on a thread of its own and notifies from there: 2 (login), 73 (size), 91 (the 60-byte
// progress record), 89 (the result). Script lines (VORELDL_SCRIPT, shared with "VorelDL.dll"):
//   no class object        DllGetClassObject gives none
//   com fail NAME          the operation NAME (Init, SetParams, CreateTask, StartTask, StopTask,
//                          DeleteTask, SetProxy, SetTaskDownloadLimit, ...) answers E_FAIL
//   com result N           the result of 89 (default 0 when the file is whole, 1 when not)
//   com result null        89 without a result
//   com progress 1500      a first 91 with this progress value
//   com first id 0         the first task id is 0
//   release crash          the last Release faults
#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vorel/P2PComEngine.h"

namespace vavodadado {

class ComEngine : public Vorel::IP2PComEngine {
 public:
  ComEngine() = default;

  HRESULT __stdcall QueryInterface(REFIID iid, void** out) override;
  ULONG __stdcall AddRef() override;
  ULONG __stdcall Release() override;
  HRESULT __stdcall Init(const void* initRecord) override;
  HRESULT __stdcall Uninit() override;
  HRESULT __stdcall CreateTask(const void* taskRecord, Vorel::i32* taskId) override;
  HRESULT __stdcall StartTask(const char* url) override;
  HRESULT __stdcall DeleteTask(const char* url) override;
  HRESULT __stdcall SetTaskOption(const char* url, Vorel::u32 value) override;
  HRESULT __stdcall SetTaskUploadLimit(const char* url, Vorel::u32 kbps) override;
  HRESULT __stdcall SetTaskDownloadLimit(const char* url, Vorel::u32 kbps) override;
  HRESULT __stdcall StopTask(const char* url) override;
  HRESULT __stdcall SetProxy(const void* proxyRecord) override;
  HRESULT __stdcall SetDownloadLimit(Vorel::u32 kbps) override;
  HRESULT __stdcall SetParams(const void* params, Vorel::u32 size) override;
#define VAVODADADO_UNUSED(n) \
  HRESULT __stdcall Operation##n() override { return E_NOTIMPL; }
  VAVODADADO_UNUSED(7) VAVODADADO_UNUSED(9) VAVODADADO_UNUSED(10) VAVODADADO_UNUSED(14) VAVODADADO_UNUSED(16)
  VAVODADADO_UNUSED(17) VAVODADADO_UNUSED(18) VAVODADADO_UNUSED(20) VAVODADADO_UNUSED(21) VAVODADADO_UNUSED(22)
  VAVODADADO_UNUSED(24) VAVODADADO_UNUSED(25) VAVODADADO_UNUSED(26) VAVODADADO_UNUSED(27) VAVODADADO_UNUSED(28)
  VAVODADADO_UNUSED(29) VAVODADADO_UNUSED(30) VAVODADADO_UNUSED(31) VAVODADADO_UNUSED(32) VAVODADADO_UNUSED(33)
  VAVODADADO_UNUSED(34) VAVODADADO_UNUSED(35) VAVODADADO_UNUSED(36) VAVODADADO_UNUSED(37) VAVODADADO_UNUSED(38)
  VAVODADADO_UNUSED(39) VAVODADADO_UNUSED(40) VAVODADADO_UNUSED(41) VAVODADADO_UNUSED(42) VAVODADADO_UNUSED(43)
  VAVODADADO_UNUSED(44) VAVODADADO_UNUSED(45) VAVODADADO_UNUSED(46) VAVODADADO_UNUSED(47)
#undef VAVODADADO_UNUSED

 private:
  struct Task {
    Vorel::i32 id = 0;
    std::wstring path;
    std::atomic<Vorel::u32> limitKbps{0};
    std::atomic<bool> stop{false};
    HANDLE thread = nullptr;
  };

  virtual ~ComEngine();
  static DWORD WINAPI TaskThread(void* context);
  void RunTask(const std::string& url, Task* task);
  void Notify(Vorel::i32 event, Vorel::i32 taskId, intptr_t param);
  std::shared_ptr<Task> Find(const char* url);
  bool Halt(const char* url, bool erase);
  void HaltAll();

  std::atomic<LONG> references_{1};
  std::atomic<Vorel::DlCallBack*> callback_{nullptr};
  std::atomic<Vorel::u32> limitKbps_{0};
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<Task>> tasks_;
  Vorel::i32 nextId_ = -1;
};

}  // namespace vavodadado
