// Stand-in of the outside message box 1378. It logs every call with all five arguments, holds
// a real modal loop on the calling thread for the scripted delay and gives the scripted answer.
// QELTBOX_LOG: file the calls are appended to (UTF-8, one line each).
// QELTBOX_ANSWER: answers, comma separated, one per call in turn (the last repeats); 1 when unset.
// QELTBOX_DELAY: how long the box stays, in ms (50 when unset).
#include <windows.h>

#include <stdlib.h>

#include <string>

#include "vorel/IComponent.h"

using namespace Vorel;

namespace {

enum : DWORD { kDefaultDelayMs = 50 };
LONG g_calls = 0;

std::wstring Variable(const wchar_t* name) {
  wchar_t value[2048];
  DWORD n = GetEnvironmentVariableW(name, value, 2048);
  return n > 0 && n < 2048 ? std::wstring(value, n) : std::wstring();
}

void Append(const std::wstring& line) {
  std::wstring path = Variable(L"QELTBOX_LOG");
  if (path.empty()) return;
  int n = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), &bytes[0], n, nullptr, nullptr);
  bytes += "\n";
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

i32 AnswerOfCall(LONG call) {
  std::wstring list = Variable(L"QELTBOX_ANSWER");
  if (list.empty()) return 1;
  i32 answer = 1;
  size_t at = 0;
  for (LONG i = 0; i <= call && at != std::wstring::npos; ++i) {
    answer = _wtoi(list.c_str() + at);
    at = list.find(L',', at);
    if (at != std::wstring::npos) ++at;
  }
  return answer;
}

// The box: a window owned by the caller's, the owner disabled while it stands, and a loop that
// dispatches the thread's messages until the delay ends. The end is read from the clock, not
// from a timer message: a box whose window could not be made (an owner that is gone), or a
// nested loop that took the message, would otherwise never close.
void HoldModal(HWND owner, const wchar_t* caption, DWORD delayMs) {
  HWND box = CreateWindowExW(0, L"static", caption, WS_POPUP, 0, 0, 10, 10, owner, nullptr, nullptr, nullptr);
  bool ownerEnabled = owner != nullptr && IsWindow(owner) && EnableWindow(owner, FALSE) == 0;
  DWORD start = GetTickCount();
  bool quit = false;
  for (DWORD spent = 0; spent < delayMs && !quit; spent = GetTickCount() - start) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, delayMs - spent, QS_ALLINPUT);
    MSG msg;
    while (!quit && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        quit = true;
      } else {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
  }
  if (ownerEnabled) EnableWindow(owner, TRUE);
  if (box != nullptr) DestroyWindow(box);
}

struct IQeltMessageBoxStandin : IComponent {
  virtual i32 ShowMessageBox(u32 owner, const wchar_t* text, const wchar_t* caption, u32 type, u32 flag) = 0;
};

class CQeltMessageBox final : public IQeltMessageBoxStandin {
 public:
  u32 GetComponentID() override { return 1378; }
  u32 GetImplFlag() override { return 1; }
  void Release(i32) override { delete this; }
  i32 IsAutoRelease() override { return autoRelease_; }
  void SetAutoRelease(i32 flag) override { autoRelease_ = flag; }
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}

  i32 ShowMessageBox(u32 owner, const wchar_t* text, const wchar_t* caption, u32 type, u32 flag) override {
    LONG call = InterlockedIncrement(&g_calls) - 1;
    i32 answer = AnswerOfCall(call);
    Append(L"ShowMessageBox owner=" + std::to_wstring(owner) + L" type=" + std::to_wstring(type) + L" flag=" +
           std::to_wstring(flag) + L" thread=" + std::to_wstring(GetCurrentThreadId()) + L" caption=" +
           (caption ? caption : L"(null)") + L" text=" + (text ? text : L"(null)"));
    std::wstring delay = Variable(L"QELTBOX_DELAY");
    HoldModal(reinterpret_cast<HWND>(static_cast<UINT_PTR>(owner)), caption ? caption : L"",
              delay.empty() ? kDefaultDelayMs : static_cast<DWORD>(_wtoi(delay.c_str())));
    Append(L"Answer " + std::to_wstring(answer));
    return answer;
  }

 private:
  i32 autoRelease_ = 0;
};

}  // namespace

extern "C" IComponent* CreateComponent(u32 id, u32) { return id == 1378 ? new CQeltMessageBox : nullptr; }
