// The critical-section wrapper and its scoped lock.
#include <gtest/gtest.h>

#include <windows.h>

#include "framework/CSWrapper.h"
#include "framework/Locker.h"
#include "support/Pump.h"

using namespace Vorel;

namespace {
struct Shared {
  CCSWrapper lock;
  volatile LONG entered = 0;
};

DWORD WINAPI EnterOnce(void* p) {
  Shared* shared = static_cast<Shared*>(p);
  // Blocks here while another thread holds the lock, so entered turns 1 only once this thread has
  // it.
  CLocker<CCSWrapper> hold(shared->lock);
  InterlockedExchange(&shared->entered, 1);
  return 0;
}
}  // namespace

TEST(Lock, NestedLockersCountDepthAndHoldOtherThreadsOff) {
  Shared shared;
  HANDLE thread = nullptr;
  {
    CLocker<CCSWrapper> outer(shared.lock);
    {
      CLocker<CCSWrapper> inner(shared.lock);  // reentrant
      EXPECT_EQ(2, shared.lock.Depth());
      // Built with false, this locker leaves the depth at 2 instead of raising it to 3.
      CLocker<CCSWrapper> idle(shared.lock, false);
      EXPECT_EQ(2, shared.lock.Depth());
    }
    EXPECT_EQ(1, shared.lock.Depth());
    thread = CreateThread(nullptr, 0, EnterOnce, &shared, 0, nullptr);
    // This wait should run out: depth is still 1, so the new thread cannot get in.
    EXPECT_FALSE(PumpUntil([&] { return shared.entered != 0; }, 100));
    EXPECT_EQ(0, shared.entered);
  }
  // Must follow the end of outer's scope, as the thread can finish only after that release.
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(thread, 5000));
  EXPECT_EQ(1, shared.entered);
  EXPECT_EQ(0, shared.lock.Depth());
  CloseHandle(thread);
}
