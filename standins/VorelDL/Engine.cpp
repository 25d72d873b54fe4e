#include "Engine.h"

#include <string.h>

#include <sstream>
#include <string>

#include "StandinLog.h"

namespace voreldl {
namespace {

enum : size_t { kRecordBytes = 828, kRecordBusinessId = 0, kRecordSecond = 4, kRecordReserved = 8 };
enum : DWORD { kProcessEndWaitMs = 5000 };
enum : UINT_PTR { kUnmappedAddress = 8 };

u32 ReadU32(const unsigned char* bytes, size_t offset) {
  u32 value = 0;
  memcpy(&value, bytes + offset, sizeof value);
  return value;
}

std::string Number(long long n) { return std::to_string(n); }

}  // namespace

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
  callback_ = callback;
  LogCall("SetCallback", callback == nullptr ? "null" : "set");
}

i32 Engine::Operation2() {
  LogCall("Operation2");
  return 0;
}

i32 Engine::CreateTask(const char* utf8Url, const char* utf8Path) {
  LogCall("CreateTask", std::string("url=") + (utf8Url ? utf8Url : "null") + " path=" + (utf8Path ? utf8Path : "null"));
  return -1;
}

i32 Engine::StartTask(i32 taskId) {
  LogCall("StartTask", Number(taskId));
  return 0;
}

i32 Engine::StopTask(i32 taskId) {
  LogCall("StopTask", Number(taskId));
  return 0;
}

i32 Engine::DeleteTask(i32 taskId) {
  LogCall("DeleteTask", Number(taskId));
  return 0;
}

i32 Engine::SetDownloadMode(i32 mode) {
  LogCall("SetDownloadMode", Number(mode));
  return 1;
}

i32 Engine::SetSpeedLimit(i32 zero, u32 kbps) {
  LogCall("SetSpeedLimit", Number(zero) + " " + Number(kbps));
  return 1;
}

i32 Engine::Operation9() {
  LogCall("Operation9");
  return 0;
}

i32 Engine::Uninit() {
  LogCall("Uninit");
  return 1;
}

void Engine::Exit() {
  LogCall("Exit");
  if (ScriptHas("exit crash")) {
    // A page that is never mapped: a real fault, not a raised exception.
    *reinterpret_cast<volatile int*>(kUnmappedAddress) = 1;
  }
  EndProcess();
}

void Engine::StartProcess() {
  if (process_ != nullptr) return;
  std::wstring program = ModuleFolder(library_) + L"\\VorelDL.exe";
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
  DWORD waited = WaitForSingleObject(process_, kProcessEndWaitMs);
  LogCall("EndProcess", waited == WAIT_OBJECT_0 ? "ended" : "still-running");
  CloseHandle(process_);
  CloseHandle(exitEvent_);
  process_ = nullptr;
  exitEvent_ = nullptr;
}

}  // namespace voreldl
