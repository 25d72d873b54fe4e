/*
 * Runs the timers of many owners on one window. Arming makes the window if needed, takes the next
 * id and files the sink under its owner; WM_TIMER then looks that id up across the owners and
 * calls the sink. Reset and kill find a timer only under the owner that armed it. Once Finalize
 * leaves the table empty it drops dispatcher and window, and a later arming builds both again.
 */
#include "framework/WinTimerCore.h"

namespace Vorel {

static CWinTimerCore s_core;

CWinTimerCore& WinTimerCore() { return s_core; }

CWinTimerCore::~CWinTimerCore() {
  for (auto& owner : timers_) {
    for (auto& timer : owner.second) KillTimer(window_, timer.first);
  }
  timers_.clear();
  window_ = nullptr;
}

// A window that could not be made is tried again on the next arming, with the same dispatcher.
bool CWinTimerCore::EnsureWindow() {
  if (window_ == nullptr) {
    if (dispatcher_ == nullptr) CreateComponent(&dispatcher_, nullptr);
    if (dispatcher_ != nullptr) dispatcher_->CreateDispatchWindow(&window_, this);
  }
  return window_ != nullptr && IsWindow(window_);
}

CWinTimerCore::OwnerTimers* CWinTimerCore::Find(const void* owner) {
  auto it = timers_.find(owner);
  return it != timers_.end() ? &it->second : nullptr;
}

u32 CWinTimerCore::SetWinTimer(const void* owner, u32 ms, u32 param, IWinTimerEvent* sink) {
  if (!EnsureWindow()) return 0;
  u32 id = nextId_++;
  // A failed arming leaves no entry but uses up its id: if 5 fails, the next try gets 6.
  if (SetTimer(window_, id, ms, nullptr) == 0) return 0;
  timers_[owner][id] = Entry{param, sink};
  return id;
}

i32 CWinTimerCore::ResetWinTimer(const void* owner, u32 timerId, u32 ms) {
  OwnerTimers* timers = Find(owner);
  if (timers == nullptr || timers->count(timerId) == 0) return 0;
  // SetTimer with an id already running on this window replaces that timer, so the wait restarts
  // while param and sink stay as armed.
  return SetTimer(window_, timerId, ms, nullptr) != 0 ? 1 : 0;
}

i32 CWinTimerCore::KillWinTimer(const void* owner, u32 timerId) {
  OwnerTimers* timers = Find(owner);
  if (timers == nullptr || timers->count(timerId) == 0) return 0;
  i32 stopped = KillTimer(window_, timerId) ? 1 : 0;
  // The entry goes even when KillTimer fails, so a WM_TIMER still queued for this id finds no
  // sink.
  timers->erase(timerId);
  return stopped;
}

void CWinTimerCore::KillAllWinTimers(const void* owner) {
  OwnerTimers* timers = Find(owner);
  if (timers == nullptr) return;
  for (auto& timer : *timers) KillTimer(window_, timer.first);
  timers_.erase(owner);
}

void CWinTimerCore::Finalize(const void* owner) {
  KillAllWinTimers(owner);
  if (!timers_.empty() || dispatcher_ == nullptr) return;
  ReleaseComponent(&dispatcher_);  // its finalisation destroys the window
  dispatcher_ = nullptr;
  window_ = nullptr;
}

// The sink may kill timers or release its owner: the table is not touched after the call.
i32 CWinTimerCore::OnWindowMessage(HWND window, u32 message, WPARAM wParam, LPARAM, LRESULT*) {
  if (window != window_ || message != WM_TIMER) return 0;
  u32 id = static_cast<u32>(wParam);
  for (auto& owner : timers_) {
    auto it = owner.second.find(id);
    if (it == owner.second.end()) continue;
    // Copied because a sink that kills this timer erases the map node the iterator points to.
    Entry entry = it->second;
    if (entry.sink != nullptr) entry.sink->OnWinTimer(id, entry.param);
    break;
  }
  return 0;
}

}  // namespace Vorel
