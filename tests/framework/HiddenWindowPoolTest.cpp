// Hidden windows handed from one owner to the next on a thread that keeps them: each owner sees
// its own title, procedure and user data, and no message meant for an earlier owner reaches a
// later one.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "framework/HiddenWindowPool.h"
#include "support/Pump.h"

using namespace Vorel;

namespace {

const UINT kProbe = WM_APP + 7;

struct Seen {
  char proc;
  void* owner;
};
std::vector<Seen> g_seen;

template <char Name>
LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kProbe) g_seen.push_back({Name, HiddenWindowPool::Owner(window)});
  return DefWindowProcW(window, message, wParam, lParam);
}

std::wstring Title(HWND window) {
  wchar_t text[64] = L"";
  GetWindowTextW(window, text, 64);
  return text;
}

struct Owner {
  HWND window = nullptr;
  WNDPROC previous = nullptr;
};

// Runs on a thread of its own: keeping windows is a lasting property of the thread.
DWORD WINAPI KeptThread(void*) {
  HiddenWindowPool::KeepOnThisThread();
  int a = 0, b = 0, c = 0;
  Owner first;
  first.window = HiddenWindowPool::Take(L"TCPModuleWindow", &Proc<'A'>, &a, &first.previous);
  EXPECT_NE(nullptr, first.window);
  EXPECT_EQ(L"TCPModuleWindow", Title(first.window));
  HWND window = first.window;
  WNDPROC original = first.previous;
  // A message still queued when the owner gives the window back is handed over without it.
  PostMessageW(window, kProbe, 0, 0);
  HiddenWindowPool::GiveBack(&first.window, first.previous);
  EXPECT_EQ(nullptr, first.window);
  EXPECT_TRUE(IsWindow(window));
  // One that comes while the window is parked finds no owner either.
  PostMessageW(window, kProbe, 0, 0);
  PumpFor(20);

  Owner same;
  same.window = HiddenWindowPool::Take(L"TCPModuleWindow", &Proc<'A'>, &b, &same.previous);
  EXPECT_EQ(window, same.window);
  EXPECT_EQ(L"TCPModuleWindow", Title(same.window));
  EXPECT_EQ(original, same.previous);
  SendMessageW(same.window, kProbe, 0, 0);
  HiddenWindowPool::GiveBack(&same.window, same.previous);

  // Another kind of owner gets the parked window with its own title and procedure.
  Owner other;
  other.window = HiddenWindowPool::Take(L"HTTPDOWNLOADWINDOWS", &Proc<'B'>, &c, &other.previous);
  EXPECT_EQ(window, other.window);
  EXPECT_EQ(L"HTTPDOWNLOADWINDOWS", Title(other.window));
  EXPECT_EQ(original, other.previous);
  SendMessageW(other.window, kProbe, 0, 0);
  // Two at once: the second is a new window, and an untitled owner gets an untitled one back.
  Owner untitled;
  untitled.window = HiddenWindowPool::Take(L"", &Proc<'C'>, &a, &untitled.previous);
  EXPECT_NE(window, untitled.window);
  EXPECT_EQ(L"", Title(untitled.window));
  HiddenWindowPool::GiveBack(&other.window, other.previous);
  HiddenWindowPool::GiveBack(&untitled.window, untitled.previous);
  Owner again;
  again.window = HiddenWindowPool::Take(L"", &Proc<'C'>, &b, &again.previous);
  EXPECT_EQ(L"", Title(again.window));
  SendMessageW(again.window, kProbe, 0, 0);
  Owner retitled;
  retitled.window = HiddenWindowPool::Take(L"", &Proc<'A'>, &c, &retitled.previous);
  EXPECT_EQ(L"", Title(retitled.window));
  SendMessageW(retitled.window, kProbe, 0, 0);
  HiddenWindowPool::GiveBack(&again.window, again.previous);
  HiddenWindowPool::GiveBack(&retitled.window, retitled.previous);

  std::vector<Seen> expected = {{'A', nullptr}, {'A', nullptr}, {'A', &b}, {'B', &c}, {'C', &b}, {'A', &c}};
  EXPECT_EQ(expected.size(), g_seen.size());
  for (size_t i = 0; i < expected.size() && i < g_seen.size(); ++i) {
    EXPECT_EQ(expected[i].proc, g_seen[i].proc) << i;
    EXPECT_EQ(expected[i].owner, g_seen[i].owner) << i;
  }
  return 0;
}

DWORD WINAPI PlainThread(void* out) {
  WNDPROC previous = nullptr;
  int owner = 0;
  HWND window = HiddenWindowPool::Take(L"TCPModuleWindow", &Proc<'A'>, &owner, &previous);
  HWND copy = window;
  HiddenWindowPool::GiveBack(&window, previous);
  *static_cast<bool*>(out) = copy != nullptr && !IsWindow(copy);
  return 0;
}

}  // namespace

TEST(HiddenWindowPool, OwnersOfAKeptThreadEachSeeTheirOwnTitleProcedureAndData) {
  g_seen.clear();
  HANDLE thread = CreateThread(nullptr, 0, &KeptThread, nullptr, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 30000));
  CloseHandle(thread);
}

TEST(HiddenWindowPool, AThreadThatKeepsNoWindowsDestroysWhatIsGivenBack) {
  bool destroyed = false;
  HANDLE thread = CreateThread(nullptr, 0, &PlainThread, &destroyed, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 30000));
  CloseHandle(thread);
  EXPECT_TRUE(destroyed);
}
