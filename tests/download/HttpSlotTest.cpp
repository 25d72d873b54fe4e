// The HTTP protocol handler's interfaces as a host compiled elsewhere sees them: slot numbers,
// every operation called by its slot through DruBase.dll, the redirect record's layout and the
// handler's hidden window.
#include <gtest/gtest.h>
#include <stddef.h>

#include "HttpTestSupport.h"
#include "support/Slots.h"

using namespace httptest;

namespace {
struct TitleSearch {
  const wchar_t* title;
  int found;
};

BOOL CALLBACK CountTitled(HWND window, LPARAM param) {
  TitleSearch* search = reinterpret_cast<TitleSearch*>(param);
  wchar_t text[64] = L"";
  GetWindowTextW(window, text, 64);
  if (wcscmp(text, search->title) == 0) ++search->found;
  return TRUE;
}

// This thread's windows of that title: other test programs on the desktop have their own.
int ThreadWindowsTitled(const wchar_t* title) {
  TitleSearch search = {title, 0};
  EnumThreadWindows(GetCurrentThreadId(), &CountTitled, reinterpret_cast<LPARAM>(&search));
  return search.found;
}
}  // namespace

TEST(HttpSlots, InterfacesDeclareTheirSlots) {
  ExpectSlotOf({
      {"SetBandWidth", SlotOf(&IHttpProtocolHandler::SetBandWidth), 8},
      {"SetProxy", SlotOf(&IHttpProtocolHandler::SetProxy), 9},
      {"SetTimeOut", SlotOf(&IHttpProtocolHandler::SetTimeOut), 10},
      {"SetHostName", SlotOf(&IHttpProtocolHandler::SetHostName), 11},
      {"EnableProgressEvent", SlotOf(&IHttpProtocolHandler::EnableProgressEvent), 12},
      {"Download", SlotOf(&IHttpProtocolHandler::Download), 13},
      {"CancelDownload", SlotOf(&IHttpProtocolHandler::CancelDownload), 14},
      {"GetEventVersion", SlotOf(&IHttpProtocolHandlerEvent::GetEventVersion), 0},
      {"OnDownloadSuccess", SlotOf(&IHttpProtocolHandlerEvent::OnDownloadSuccess), 1},
      {"OnDownloadFail", SlotOf(&IHttpProtocolHandlerEvent::OnDownloadFail), 2},
      {"OnProgressChanged", SlotOf(&IHttpProtocolHandlerEvent::OnProgressChanged), 3},
      {"OnRedirect", SlotOf(&IHttpProtocolHandlerEvent::OnRedirect), 4},
  });
  EXPECT_EQ(0u, offsetof(RedirectList, count));
  EXPECT_EQ(2u, offsetof(RedirectList, url));
  EXPECT_EQ(2u + 1024u * 2u, offsetof(RedirectList, url[1]));
  EXPECT_EQ(32770u, sizeof(RedirectList));
}

TEST(HttpSlots, EveryOperationAnswersAtItsSlot) {
  HostLibrary host;
  ASSERT_TRUE(host.Load());
  IComponent* handler = host.CreateComponent(IHttpProtocolHandler::DefaultComponentID, 0);
  ASSERT_NE(nullptr, handler);
  EXPECT_EQ(142u, CallSlot<u32>(handler, 0));
  RunDir dir;
  std::wstring file = dir / L"f.bin";
  ProxyInfo proxy = MakeProxy(kProxySocks5, 1080);
  std::vector<SlotCase> cases = {
      {8, SLOT_OF(IHttpProtocolHandler, SetBandWidth),
       [&](unsigned s) { return CallSlot<i32>(handler, s, 0) == 0 && CallSlot<i32>(handler, s, 64) == 1; }},
      {9, SLOT_OF(IHttpProtocolHandler, SetProxy),
       [&](unsigned s) {
         return CallSlot<i32>(handler, s, static_cast<const ProxyInfo*>(nullptr)) == 0 &&
                CallSlot<i32>(handler, s, static_cast<const ProxyInfo*>(&proxy)) == 1;
       }},
      {10, SLOT_OF(IHttpProtocolHandler, SetTimeOut),
       [&](unsigned s) {
         CallSlot<void>(handler, s, 5u, 0u);
         return true;
       }},
      {11, SLOT_OF(IHttpProtocolHandler, SetHostName),
       [&](unsigned s) {
         CallSlot<void>(handler, s, L"files.example");
         return true;
       }},
      {12, SLOT_OF(IHttpProtocolHandler, EnableProgressEvent),
       [&](unsigned s) {
         CallSlot<void>(handler, s, 1u);
         return true;
       }},
      {13, SLOT_OF(IHttpProtocolHandler, Download),
       [&](unsigned s) {
         SetLastError(0);
         i32 r = CallSlot<i32>(handler, s, L"http://0.0.0.0:1/x", file.c_str(), 1u);
         return r == -1 && GetLastError() == kHttpErrBadHost;
       }},
      {14, SLOT_OF(IHttpProtocolHandler, CancelDownload), [&](unsigned s) { return CallSlot<i32>(handler, s) == 1; }},
  };
  ExpectSlots("142", cases);
  // The trace of the refused download shows the proxy set through slot 9, without its password.
  EXPECT_NE(std::wstring::npos, host.LogText().find(L"Sock5代理, 127.0.0.1:1080"));
  // The hidden window exists on this thread from the first preparation and goes with the handler.
  EXPECT_EQ(1, ThreadWindowsTitled(L"DOWNLOADHTTPPROTWINDOWS"));
  handler->Release(0);
  EXPECT_EQ(0, ThreadWindowsTitled(L"DOWNLOADHTTPPROTWINDOWS"));
}
