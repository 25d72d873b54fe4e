/*
 * Exchanges byte blocks between processes through hidden top-level windows that are found by
 * title. Send hands a WM_COPYDATA record to each window titled with the peer name; on the other
 * side WindowProc passes it to OnCopyData, which copies the bytes and either fires the sinks at
 * once or posts the copy to its own window for OnQueued. Both ways end in Deliver, which frees the
 * copy. Open comes before Send, and queued_ holds the copies still waiting for their posted
 * message.
 */
#include "framework/IPCChannel.h"

#include <string.h>
#include <wchar.h>

namespace Vorel {

namespace {
u32 g_sendTimeoutMs = kIPCSendTimeoutMs;

// The longest name that fits has kIPCNameChars - 1 characters; a longer one leaves the field as it
// was.
bool CopyName(wchar_t* field, const wchar_t* name) {
  size_t length = wcsnlen(name, kIPCNameChars);
  if (length >= kIPCNameChars) return false;
  memcpy(field, name, (length + 1) * sizeof(wchar_t));
  return true;
}
}  // namespace

void SetIPCSendTimeoutForTest(u32 ms) { g_sendTimeoutMs = ms; }

CIPCChannel::CIPCChannel() {
  memset(ownName_, 0, sizeof(ownName_));
  memset(peerName_, 0, sizeof(peerName_));
}

i32 CIPCChannel::Open(const IPCChannelNames* names) {
  VOREL_CALL_GUARD();
  if (names == nullptr) return open_;
  if (CopyName(ownName_, names->ownName)) CopyName(peerName_, names->peerName);
  open_ = ownName_[0] != L'\0' ? 1 : 0;
  if (open_ && window_ == nullptr) CreateReceiverWindow();
  return open_;
}

void CIPCChannel::CreateReceiverWindow() {
  HWND window = CreateWindowExW(0, L"static", ownName_, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) {
    LogError(L"Create static Window %s fail", ownName_);
    LogInfo(L"Result(%d) : CIPCChannel::CreateReceiverWindow()", 0);
    return;
  }
  window_ = window;
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  previous_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CIPCChannel::WindowProc)));
  LogInfo(L"Result(%d) : CIPCChannel::CreateReceiverWindow()", 1);
}

LRESULT CALLBACK CIPCChannel::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  CIPCChannel* self = reinterpret_cast<CIPCChannel*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  WNDPROC previous = self->previous_;
  // A sink may release the channel here: self is not touched afterwards.
  if (message == WM_COPYDATA) {
    self->OnCopyData(reinterpret_cast<const COPYDATASTRUCT*>(lParam));
  } else if (message == IPCChannelQueuedMessage) {
    self->OnQueued(reinterpret_cast<void*>(wParam));
  }
  if (!IsWindow(window)) return 0;
  if (previous == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  return CallWindowProcW(previous, window, message, wParam, lParam);
}

void CIPCChannel::OnCopyData(const COPYDATASTRUCT* record) {
  VOREL_CALL_GUARD();
  if (record == nullptr) return;
  u32 size = record->cbData;
  if (size > 0 && record->lpData == nullptr) return;
  // lpData is valid only while the sender's call lasts, so anything kept longer has to be a copy.
  void* buffer = nullptr;
  if (!Alloc(&buffer, size, 1, 1068)) return;
  if (size > 0) memcpy(buffer, record->lpData, size);
  // A tag other than 0 fires the sinks while the sender still waits in its call; tag 0 lets the
  // sender go on first.
  if (record->dwData != 0) {
    Deliver(buffer, size);
    return;
  }
  if (window_ != nullptr && IsWindow(window_)) {
    queued_[buffer] = size;
    if (PostMessageW(window_, IPCChannelQueuedMessage, reinterpret_cast<WPARAM>(buffer),
                     static_cast<LPARAM>(size))) {
      return;
    }
    queued_.erase(buffer);
  }
  Free(buffer);
}

void CIPCChannel::OnQueued(void* buffer) {
  VOREL_CALL_GUARD();
  auto it = queued_.find(buffer);
  if (it == queued_.end()) return;  // not posted by this channel
  u32 size = it->second;
  // Taken off the map before the sinks run, so that a finalize from inside one does not free the
  // buffer again.
  queued_.erase(it);
  Deliver(buffer, size);
}

void CIPCChannel::Deliver(void* buffer, u32 size) {
  if (buffer == nullptr) return;
  // The sinks see the buffer only during this call and must copy what they keep; an empty block is
  // freed without an event.
  if (size > 0) Fire(&IIPCChannelEvent::OnReceiveData, static_cast<const void*>(buffer), size);
  Free(buffer);
}

void CIPCChannel::Send(const void* data, u32 size, u32 tag) {
  VOREL_CALL_GUARD();
  if (data == nullptr || size == 0 || open_ != 1) return;
  COPYDATASTRUCT record;
  record.dwData = tag;
  record.cbData = size;
  record.lpData = const_cast<void*>(data);
  HWND target = nullptr;
  while ((target = FindWindowExW(nullptr, target, L"static", peerName_)) != nullptr) {
    // With equal own and peer names the search also finds this channel's window.
    if (target == window_) continue;
    DWORD_PTR answer = 0;
    // The wait applies per window, so two silent windows can hold the caller for twice the
    // time-out.
    if (!SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record),
                             SMTO_NORMAL | SMTO_ABORTIFHUNG, g_sendTimeoutMs, &answer)) {
      LogError(L"[CIPCChannel::Send] window %p of \"%s\" did not answer", target, peerName_);
    }
  }
}

void CIPCChannel::ComponentFinalize() {
  // Closing dispatches the messages still pending, which delivers queued blocks; the loop below
  // frees only what is left.
  CloseReceiverWindow();
  for (auto& item : queued_) Free(item.first);
  queued_.clear();
  open_ = 0;
}

void CIPCChannel::CloseReceiverWindow() {
  if (window_ == nullptr || !IsWindow(window_)) {
    window_ = nullptr;
    return;
  }
  MSG message;
  while (PeekMessageW(&message, window_, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_));
  DestroyWindow(window_);
  window_ = nullptr;
  previous_ = nullptr;
}

VOREL_REGISTER_COMPONENT(CIPCChannel);

}  // namespace Vorel
