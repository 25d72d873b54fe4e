// The window-message dispatcher 33 through DruBase.dll, on real Wine windows.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <vector>

#include "support/HostLibrary.h"
#include "support/MessageThread.h"
#include "support/Pump.h"
#include "support/Windows.h"
#include "vorel/IWindowMessageDispatcher.h"

using namespace Vorel;

namespace {

// Creates real windows through the dispatcher and sends or posts messages to them, to show how a
// handler's answer becomes the window's result. Handler records messages from WM_APP upward and
// takes just kTaken; the rest go on to the default procedure. Window lifetime is checked by
// listing the current thread's windows before and after, so the tests compare counts instead of
// expecting none. Releasing the dispatcher destroys its windows, and a test that does so itself
// must set dispatcher_ to null so that TearDown does not release it again.
const UINT kTaken = WM_APP + 1;

// Takes kTaken with the result 42; leaves every other message to the default procedure.
class Handler : public IWindowMessageDispatcherEvent {
 public:
  i32 GetEventVersion() override { return 1; }
  i32 OnWindowMessage(HWND window, u32 message, WPARAM wParam, LPARAM, LRESULT* result) override {
    // Windows sends messages of its own while a window is created and destroyed. Leaving them out
    // keeps the recorded list to what a test sent.
    if (message < WM_APP) return 0;
    seen.push_back(message);
    lastWindow = window;
    lastThread = GetCurrentThreadId();
    lastWParam = wParam;
    // The callback may release the dispatcher, so the code after it uses just the message and the
    // result pointer.
    if (then) then();
    if (message != kTaken) return 0;
    *result = 42;
    return 1;
  }
  std::vector<u32> seen;
  HWND lastWindow = nullptr;
  DWORD lastThread = 0;
  WPARAM lastWParam = 0;
  std::function<void()> then;
};

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Load());
    host_.Clear();
    dispatcher_ = host_.Create<IWindowMessageDispatcher>(33);
    ASSERT_NE(nullptr, dispatcher_);
  }
  void TearDown() override {
    if (dispatcher_ != nullptr) dispatcher_->Release(0);
    EXPECT_EQ(1, host_.VorelDllCanUnloadNow());
  }
  std::vector<HWND> Mine() { return ThreadWindows(GetCurrentThreadId(), L"ClassName"); }
  HostLibrary host_;
  IWindowMessageDispatcher* dispatcher_ = nullptr;
};

TEST_F(Dispatcher, MissingHandlerOrOutCreatesNothing) {
  HWND window = nullptr;
  Handler handler;
  size_t before = Mine().size();
  EXPECT_EQ(0, dispatcher_->CreateDispatchWindow(&window, nullptr));
  EXPECT_EQ(0, dispatcher_->CreateDispatchWindow(nullptr, &handler));
  EXPECT_EQ(0, dispatcher_->CreateDispatchWindowEx(0, 0, nullptr, nullptr, &window, nullptr));
  EXPECT_EQ(nullptr, window);
  EXPECT_EQ(before, Mine().size());
}

TEST_F(Dispatcher, TakenMessagesReturnTheHandlersResultOthersTheDefault) {
  HWND window = nullptr;
  Handler handler;
  ASSERT_EQ(1, dispatcher_->CreateDispatchWindow(&window, &handler));
  ASSERT_TRUE(IsWindow(window));
  std::wstring name = WindowClassName(window);
  EXPECT_EQ(0u, name.find(L"ClassName"));
  // The prefix has nine characters, so index 9 is the first one after it and must be a digit.
  EXPECT_NE(std::wstring::npos, std::wstring(L"0123456789").find(name[9]));
  wchar_t title[100] = L"";
  GetWindowTextW(window, title, 100);
  EXPECT_EQ(name, title);
  EXPECT_FALSE(IsWindowVisible(window));

  EXPECT_EQ(42, SendMessageW(window, kTaken, 0, 0));
  // The handler sees this message but returns 0, so the result is the default procedure's.
  EXPECT_EQ(0, SendMessageW(window, kTaken + 1, 0, 0));
  // WM_GETTEXTLENGTH is left to the handler's default: the title's length comes back.
  EXPECT_EQ(static_cast<LRESULT>(name.size()), SendMessageW(window, WM_GETTEXTLENGTH, 0, 0));
  EXPECT_EQ((std::vector<u32>{kTaken, kTaken + 1}), handler.seen);
  EXPECT_EQ(window, handler.lastWindow);
}

TEST_F(Dispatcher, StyleRectangleAndPostedMessages) {
  HWND first = nullptr, second = nullptr;
  Handler a, b;
  // The order is left, top, right, bottom: 110 - 10 gives the width 100 and 70 - 20 the height 50.
  const i32 rect[4] = {10, 20, 110, 70};
  ASSERT_EQ(1, dispatcher_->CreateDispatchWindowEx(WS_POPUP, WS_EX_TOOLWINDOW, nullptr, rect, &first, &a));
  ASSERT_EQ(1, dispatcher_->CreateDispatchWindow(&second, &b));
  RECT r;
  GetWindowRect(first, &r);
  EXPECT_EQ(10, r.left);
  EXPECT_EQ(20, r.top);
  EXPECT_EQ(100, r.right - r.left);
  EXPECT_EQ(50, r.bottom - r.top);
  EXPECT_TRUE(GetWindowLongW(first, GWL_STYLE) & WS_POPUP);
  EXPECT_TRUE(GetWindowLongW(first, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
  PostMessageW(first, kTaken, 1, 0);
  PostMessageW(second, kTaken, 2, 0);
  // Posted messages stay in this thread's queue until it pumps them, unlike the sent ones in the
  // test above.
  ASSERT_TRUE(PumpUntil([&] { return !a.seen.empty() && !b.seen.empty(); }, 1000));
  // The different wParam values show that each handler got the message of its own window.
  EXPECT_EQ(1u, a.lastWParam);
  EXPECT_EQ(2u, b.lastWParam);
  EXPECT_EQ(1u, a.seen.size());
  EXPECT_EQ(GetCurrentThreadId(), a.lastThread);
}

TEST_F(Dispatcher, FailedCreationLogsAndRecordsNothing) {
  HWND window = nullptr;
  Handler handler;
  // A handle that names no window, so creating a child of it fails.
  HWND bogusParent = reinterpret_cast<HWND>(static_cast<UINT_PTR>(0x7FF0));
  EXPECT_EQ(0, dispatcher_->CreateDispatchWindowEx(WS_CHILD, 0, bogusParent, nullptr, &window, &handler));
  EXPECT_EQ(nullptr, window);
  EXPECT_NE(std::wstring::npos, host_.LogText().find(L"]创建窗口失败\n")) << host_.LogText();
  EXPECT_NE(std::wstring::npos, host_.LogText().find(L"0 300 [P"));
}

TEST_F(Dispatcher, FinalisationDestroysEveryWindowAndNothingReachesTheHandlerAfterwards) {
  HWND a = nullptr, b = nullptr, gone = nullptr;
  Handler handler;
  size_t before = Mine().size();
  ASSERT_EQ(1, dispatcher_->CreateDispatchWindow(&a, &handler));
  ASSERT_EQ(1, dispatcher_->CreateDispatchWindow(&b, &handler));
  ASSERT_EQ(1, dispatcher_->CreateDispatchWindow(&gone, &handler));
  // The class name has to be read while the window exists; it is needed at the end, after the
  // window is gone.
  std::wstring name = WindowClassName(a);
  DestroyWindow(gone);  // destroyed by other means: stays in the map until finalisation
  EXPECT_EQ(before + 2, Mine().size());
  // The message is not pumped before the release, so it is still queued when its window is
  // destroyed and must not reach the handler.
  PostMessageW(a, kTaken, 0, 0);
  dispatcher_->Release(0);
  dispatcher_ = nullptr;
  EXPECT_FALSE(IsWindow(a));
  EXPECT_FALSE(IsWindow(b));
  EXPECT_EQ(before, Mine().size());
  EXPECT_EQ(0, PostMessageW(b, kTaken, 0, 0));
  EXPECT_EQ(0, SendMessageW(a, kTaken, 0, 0));
  // Pumping for a while gives a stray message the chance to arrive before the list is checked.
  PumpFor(50);
  EXPECT_TRUE(handler.seen.empty());
  // The class went with its windows.
  WNDCLASSEXW info;
  info.cbSize = sizeof(info);
  // The class is looked up under the library's module handle and then under none, so it must be
  // gone from both.
  EXPECT_FALSE(GetClassInfoExW(host_.base, name.c_str(), &info));
  EXPECT_FALSE(GetClassInfoExW(nullptr, name.c_str(), &info));
}

TEST_F(Dispatcher, HandlerReleasingTheDispatcherInsideAMessage) {
  HWND window = nullptr;
  Handler handler;
  // The release comes while the dispatcher is still delivering a message. The handler's 42 must
  // come back all the same, and the window must be gone once SendMessageW has returned.
  handler.then = [&] {
    dispatcher_->Release(0);
    dispatcher_ = nullptr;
  };
  ASSERT_EQ(1, dispatcher_->CreateDispatchWindow(&window, &handler));
  EXPECT_EQ(42, SendMessageW(window, kTaken, 0, 0));
  EXPECT_FALSE(IsWindow(window));
}

TEST_F(Dispatcher, WindowsBelongToTheCreatingThread) {
  MessageThread worker;
  Handler handler;
  // Atomic because the worker thread writes it while this thread polls it.
  std::atomic<DWORD> handledOn{0};
  handler.then = [&] { handledOn = GetCurrentThreadId(); };
  HWND window = nullptr;
  // A window belongs to the thread that creates it, so creating it on the worker has its messages
  // handled there.
  ASSERT_TRUE(worker.Run([&] { dispatcher_->CreateDispatchWindow(&window, &handler); }));
  ASSERT_NE(nullptr, window);
  EXPECT_EQ(worker.id(), GetWindowThreadProcessId(window, nullptr));
  PostMessageW(window, kTaken, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return handledOn.load() != 0; }, 3000));
  EXPECT_EQ(worker.id(), handledOn.load());
  // Finalised on the thread that owns the window, as the component's owner would.
  worker.Run([&] {
    // DestroyWindow fails on a thread that does not own the window, so a release on the test's own
    // thread would leave it behind.
    dispatcher_->Release(0);
    dispatcher_ = nullptr;
  });
  EXPECT_FALSE(IsWindow(window));
}

}  // namespace
