// A task strategy of a sibling library (id kScriptedStrategyId, outside DruBase.dll): it fires
// the events a control file names and logs every call in the call log ("Strategy ...").
// DRUFACT_STRATEGY_SCRIPT names the file, read at each call; one line per call:
//   <n|*> <start|update> <event>[;<event>...]
// n is the dwAppID of the task's first package. Events:
//   started | success | downloaded | ask | nullinfo | info TOTAL SINGLE | file TEXT |
//   size A B C | fail CODE PROCESS [TEXT] | return N
// IsZRDownload sets its flag and returns 3, GetCurrentFileName writes "scripted.zip" and returns 4,
// GetStrategyData gives a block of the strategy's own; each is logged.
// CODE may be hexadecimal (0x...); PROCESS is a handle value passed as is. StartTaskStrategy
// returns 1 unless a "return" says otherwise.
#include <windows.h>

#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "CallLog.h"
#include "StandinFactory.h"
#include "vorel/ITaskStrategy.h"

using namespace Vorel;

namespace {

LONG g_created = 0;

std::wstring ReadScript() {
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"DRUFACT_STRATEGY_SCRIPT", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::wstring();
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::wstring();
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  int chars = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring text(chars, L'\0');
  if (chars > 0) MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), &text[0], chars);
  return text;
}

std::vector<std::wstring> Split(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> parts;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(separator, at);
    if (end == std::wstring::npos) end = text.size();
    parts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

std::wstring Trim(const std::wstring& text) {
  size_t b = text.find_first_not_of(L" \t\r");
  if (b == std::wstring::npos) return std::wstring();
  return text.substr(b, text.find_last_not_of(L" \t\r") - b + 1);
}

u32 Number(const std::wstring& text) { return static_cast<u32>(wcstoul(text.c_str(), nullptr, 0)); }

class CScriptedStrategy final : public ITaskStrategy {
 public:
  CScriptedStrategy() : number_(InterlockedIncrement(&g_created)) { Log(L"created"); }

  u32 GetComponentID() override { return kScriptedStrategyId; }
  u32 GetImplFlag() override { return 1; }
  void Release(i32) override {
    Log(L"Release");
    if (depth_ > 0) {
      releasePending_ = true;
      return;
    }
    delete this;
  }
  i32 IsAutoRelease() override { return autoRelease_; }
  void SetAutoRelease(i32 flag) override { autoRelease_ = flag; }
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}

  void AddEventSink(IEvent* sink, u32 cookie) override {
    Log(L"AddEventSink " + std::to_wstring(cookie));
    sinks_[static_cast<ITaskStrategyEvent*>(sink)] = cookie;
  }
  i32 RemoveEventSink(IEvent* sink) override {
    Log(L"RemoveEventSink");
    return sinks_.erase(static_cast<ITaskStrategyEvent*>(sink)) ? 1 : 0;
  }

  i32 StartTaskStrategy(const VECPACKAGESINFO* packages) override {
    Log(L"StartTaskStrategy " + std::to_wstring(packages ? packages->size() : 0));
    if (packages != nullptr && !packages->empty()) appId_ = packages->front().dwAppID;
    return Play(L"start", 1);
  }
  i32 StartUpdateClient() override {
    Log(L"StartUpdateClient");
    return Play(L"update", 1);
  }
  // The pass-through operations answer in ways a caller can tell apart.
  i32 IsZRDownload(i32* out) override {
    Log(L"IsZRDownload");
    if (out != nullptr) *out = 1;
    return 3;
  }
  i32 GetCurrentFileName(wchar_t* buffer, i32 length) override {
    Log(L"GetCurrentFileName " + std::to_wstring(length));
    if (buffer != nullptr && length > 0) lstrcpynW(buffer, L"scripted.zip", length);
    return 4;
  }
  void BuildPackageUrl(PackageCheckReport* report) override {
    Log(std::wstring(L"BuildPackageUrl ") + (report != nullptr ? L"report" : L"null"));
  }
  void* GetStrategyData() override {
    Log(L"GetStrategyData");
    return data_;
  }

 private:
  void Log(const std::wstring& what) { CallLogAdd(L"Strategy " + std::to_wstring(number_) + L" " + what); }

  // Fires the events of the script's line for this strategy and call; released inside them, it
  // goes once the call returns.
  i32 Play(const wchar_t* op, i32 result) {
    ++depth_;
    for (const std::wstring& raw : Split(ReadScript(), L'\n')) {
      std::wstring line = Trim(raw);
      size_t a = line.find(L' '), b = a == std::wstring::npos ? a : line.find(L' ', a + 1);
      if (b == std::wstring::npos) continue;
      std::wstring who = line.substr(0, a), what = line.substr(a + 1, b - a - 1);
      if ((who != L"*" && Number(who) != appId_) || what != op) continue;
      for (const std::wstring& event : Split(line.substr(b + 1), L';')) {
        if (releasePending_) break;
        FireOne(Trim(event), &result);
      }
      break;
    }
    --depth_;
    if (releasePending_ && depth_ == 0) {
      delete this;
    }
    return result;
  }

  template <class Callback, class... Args>
  void Fire(Callback callback, Args... args) {
    std::map<ITaskStrategyEvent*, u32> snapshot(sinks_);
    for (auto& sink : snapshot) {
      if (releasePending_) return;
      if (sinks_.count(sink.first)) (sink.first->*callback)(args...);
    }
  }

  void FireOne(const std::wstring& event, i32* result) {
    std::vector<std::wstring> words = Split(event, L' ');
    const std::wstring& verb = words[0];
    Log(L"fire " + event);
    if (verb == L"started") {
      Fire(&ITaskStrategyEvent::OnTaskStarted);
    } else if (verb == L"success") {
      Fire(&ITaskStrategyEvent::OnTaskSuccess);
    } else if (verb == L"downloaded") {
      Fire(&ITaskStrategyEvent::OnTaskDownloadFinished);
    } else if (verb == L"ask") {
      i32 choice = 1;
      Fire(&ITaskStrategyEvent::OnTaskAskUser, appId_, &choice);
      Log(L"answer " + std::to_wstring(choice));
    } else if (verb == L"nullinfo") {
      Fire(&ITaskStrategyEvent::OnStrategyLiveUpdateInfo, static_cast<stFreshUIData*>(nullptr));
    } else if (verb == L"info" && words.size() >= 3) {
      stFreshUIData data = {};
      data.TotalProcess = Number(words[1]);
      data.SingleProcess = Number(words[2]);
      Fire(&ITaskStrategyEvent::OnStrategyLiveUpdateInfo, &data);
      Log(L"info after bShowUI=" + std::to_wstring(data.bShowUI) + L" strategy=" + std::to_wstring(data.dwUpdateStrategy));
    } else if (verb == L"file" && words.size() >= 2) {
      Fire(&ITaskStrategyEvent::OnTaskFileName, words[1].c_str());
    } else if (verb == L"size" && words.size() >= 4) {
      Fire(&ITaskStrategyEvent::OnTaskSizeNotice, Number(words[1]), Number(words[2]), Number(words[3]));
    } else if (verb == L"fail" && words.size() >= 3) {
      std::wstring text = words.size() >= 4 ? words[3] : std::wstring();
      Fire(&ITaskStrategyEvent::OnTaskFail, Number(words[1]), 0u, Number(words[2]), text.c_str());
    } else if (verb == L"return" && words.size() >= 2) {
      *result = static_cast<i32>(Number(words[1]));
    }
  }

  const LONG number_;
  std::map<ITaskStrategyEvent*, u32> sinks_;
  u32 appId_ = 0;
  i32 autoRelease_ = 0;
  int depth_ = 0;
  bool releasePending_ = false;
  char data_[256] = {};
};

}  // namespace

IComponent* ScriptedStrategyCreate() { return new CScriptedStrategy(); }
