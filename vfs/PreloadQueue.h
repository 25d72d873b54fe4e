#pragma once
#include <windows.h>

#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/CSWrapper.h"
#include "vorel/Types.h"

namespace Vorel {

// States of a path on the preload queue, as GetState reports them.
enum : i32 { kPreloadNotQueued = 0, kPreloadQueued = 1, kPreloadLoading = 2, kPreloadLoaded = 3 };

// The paths the preload thread is to open, the one it opens now, and the handles it obtained
// until a caller takes them. Paths compare as exact texts. Every operation holds the queue's own
// lock only, never while another lock is taken.
class CPreloadQueue {
 public:
  // Files the thread loaded and nobody took yet each hold a cache reference; past this many the
  // oldest is given back, so preloads that are never opened cannot pin memory beyond the caps.
  enum : u32 { kMaxLoaded = 1024 };

  CPreloadQueue();
  virtual ~CPreloadQueue();
  CPreloadQueue(const CPreloadQueue&) = delete;
  CPreloadQueue& operator=(const CPreloadQueue&) = delete;

  virtual void Release();                            // 0
  virtual void Push(const wchar_t* path);            // 1
  virtual i32 Remove(const wchar_t* path);           // 2
  // The front path becomes the current one; valid until SetLoaded. null when nothing waits.
  virtual const wchar_t* PopNext();                  // 3
  virtual i32 GetState(const wchar_t* path);         // 4
  // Files the caller must close: a handle the new one replaces, one pushed out by the bound.
  virtual void SetLoaded(u32 handle, std::vector<u32>* toClose);  // 5
  virtual u32 TakeHandle(const wchar_t* path);       // 6: 0xFFFFFFFF when none

  // Forgets every loaded handle without closing it (their files went with the caches).
  void DropLoaded();
  // The handles loaded and not taken, taken out of the table (for closing at the end).
  std::vector<u32> TakeAllLoaded();
  bool Created() const { return work_ != nullptr && loadedEvent_ != nullptr; }
  HANDLE WorkEvent() const { return work_; }
  HANDLE LoadedEvent() const { return loadedEvent_; }

 private:
  typedef std::list<std::pair<std::wstring, u32>> LoadedList;

  CCSWrapper lock_;
  std::deque<std::wstring> pending_;
  std::wstring current_;
  bool loading_ = false;
  LoadedList loadedOrder_;  // oldest first
  std::unordered_map<std::wstring, LoadedList::iterator> loadedTable_;
  HANDLE work_ = nullptr;
  HANDLE loadedEvent_ = nullptr;
};

}  // namespace Vorel
