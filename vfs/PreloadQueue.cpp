/*
 * Hands paths from callers to a preload thread and keeps the resulting handles until someone takes
 * them. A path goes from Push into pending_ and through PopNext into current_; SetLoaded then
 * files its handle or, for an invalid one, just ends the load. loadedOrder_ holds the handles by
 * age and loadedTable_ finds them by path, so both must change together under lock_. No file
 * handle is closed here; closing is left to the caller.
 */
#include "vfs/PreloadQueue.h"

#include <algorithm>

#include "framework/Locker.h"
#include "vorel/IHandleAlloc.h"

namespace Vorel {

namespace {
typedef CLocker<CCSWrapper> Hold;
}  // namespace

// Both events are manual-reset and start unsignalled; a failed creation leaves null, which
// Created() reports and the other methods tolerate.
CPreloadQueue::CPreloadQueue()
    : work_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), loadedEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CPreloadQueue::~CPreloadQueue() { Release(); }

void CPreloadQueue::Release() {
  Hold hold(lock_);
  if (work_ != nullptr) CloseHandle(work_);
  if (loadedEvent_ != nullptr) CloseHandle(loadedEvent_);
  // Cleared so that a second Release, such as the destructor's, does not close them twice.
  work_ = loadedEvent_ = nullptr;
  pending_.clear();
  loadedOrder_.clear();
  loadedTable_.clear();
  current_.clear();
  loading_ = false;
}

void CPreloadQueue::Push(const wchar_t* path) {
  if (path == nullptr) return;
  Hold hold(lock_);
  pending_.emplace_back(path);
  if (work_ != nullptr) SetEvent(work_);
}

i32 CPreloadQueue::Remove(const wchar_t* path) {
  if (path == nullptr) return 0;
  Hold hold(lock_);
  size_t before = pending_.size();
  // Takes out every waiting copy of the path, since Push does not filter duplicates; a load
  // already running goes on.
  pending_.erase(std::remove(pending_.begin(), pending_.end(), std::wstring(path)), pending_.end());
  return pending_.size() != before ? 1 : 0;
}

// The loaded event is reset in the same step that makes the path current, so a caller that saw
// this path loading is woken only once it (or a later one) has finished.
const wchar_t* CPreloadQueue::PopNext() {
  Hold hold(lock_);
  if (pending_.empty()) return nullptr;
  current_ = pending_.front();
  pending_.pop_front();
  loading_ = true;
  if (loadedEvent_ != nullptr) ResetEvent(loadedEvent_);
  return current_.c_str();
}

i32 CPreloadQueue::GetState(const wchar_t* path) {
  if (path == nullptr) return kPreloadNotQueued;
  Hold hold(lock_);
  if (loading_ && current_ == path) return kPreloadLoading;
  // Tested before the queue, so a path loaded and then pushed again reports as loaded.
  if (loadedTable_.count(path) != 0) return kPreloadLoaded;
  if (std::find(pending_.begin(), pending_.end(), std::wstring(path)) != pending_.end()) return kPreloadQueued;
  return kPreloadNotQueued;
}

void CPreloadQueue::SetLoaded(u32 handle, std::vector<u32>* toClose) {
  Hold hold(lock_);
  if (loading_ && handle != kInvalidHandle) {
    auto old = loadedTable_.find(current_);
    if (old != loadedTable_.end()) {
      // Loaded twice: the second load added a reference that nobody would give back.
      toClose->push_back(old->second->second);
      loadedOrder_.erase(old->second);
      loadedTable_.erase(old);
    }
    loadedOrder_.emplace_back(current_, handle);
    // List iterators stay valid while other nodes come and go, so the table can store them.
    loadedTable_[current_] = std::prev(loadedOrder_.end());
    while (loadedOrder_.size() > kMaxLoaded) {
      toClose->push_back(loadedOrder_.front().second);
      // The table key is read from the front node, so the node goes last.
      loadedTable_.erase(loadedOrder_.front().first);
      loadedOrder_.pop_front();
    }
  }
  current_.clear();
  loading_ = false;
}

u32 CPreloadQueue::TakeHandle(const wchar_t* path) {
  if (path == nullptr) return kInvalidHandle;
  Hold hold(lock_);
  auto it = loadedTable_.find(path);
  if (it == loadedTable_.end()) return kInvalidHandle;
  u32 handle = it->second->second;
  loadedOrder_.erase(it->second);
  loadedTable_.erase(it);
  return handle;
}

void CPreloadQueue::DropLoaded() {
  Hold hold(lock_);
  loadedOrder_.clear();
  loadedTable_.clear();
}

std::vector<u32> CPreloadQueue::TakeAllLoaded() {
  Hold hold(lock_);
  std::vector<u32> handles;
  for (const auto& entry : loadedOrder_) handles.push_back(entry.second);
  loadedOrder_.clear();
  loadedTable_.clear();
  return handles;
}

}  // namespace Vorel
