/*
 * Hands out small numbers as handles, taking the most recently freed one from a stack before
 * counting next_ upwards, with lock_ guarding both.
 */
#include "vfs/HandleAlloc.h"

#include <new>

#include "framework/Locker.h"

namespace Vorel {

void CHandleAlloc::Reset() {
  CLocker<CCSWrapper> hold(lock_);
  freeStack_.clear();
  next_ = 0;
}

void CHandleAlloc::Release() { delete this; }

u32 CHandleAlloc::AllocHandle() {
  CLocker<CCSWrapper> hold(lock_);
  if (!freeStack_.empty()) {
    u32 handle = freeStack_.back();
    freeStack_.pop_back();
    return handle;
  }
  return next_++;
}

void CHandleAlloc::FreeHandle(u32 handle) {
  if (handle == kInvalidHandle) {
    LogError(L"[vfs][CHandleAlloc::FreeHandle] Param Error!");
    return;
  }
  CLocker<CCSWrapper> hold(lock_);
  // Freeing the highest number just steps the counter back. With 0, 1 and 2 out, freeing 1 and
  // then 2 leaves 1 stacked and next_ at 2.
  if (next_ != 0 && handle == next_ - 1) {
    --next_;
    return;
  }
  try {
    freeStack_.push_back(handle);
  } catch (const std::bad_alloc&) {
    // Out of memory: the handle is not reused, which is harmless.
  }
}

IHandleAlloc* CreateHandleAlloc() { return new (std::nothrow) CHandleAlloc(); }

}  // namespace Vorel
