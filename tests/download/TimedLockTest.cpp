// The downloaders' lock: taken again by its owner, refused to another thread once the wait runs
// out, and handed to a waiter only when the owner has let go as often as it took it.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "download/DownloaderWindow.h"

using namespace Vorel;

TEST(TimedLock, OwnerTakesItAgainOthersWaitUntilItIsWhollyFree) {
  TimedLock lock;
  ASSERT_TRUE(lock.Acquire(0));
  ASSERT_TRUE(lock.Acquire(0)) << "the owner takes it again";

  DWORD waited = 0;
  bool refused = false;
  std::thread([&] {
    DWORD start = GetTickCount();
    refused = !lock.Acquire(200);
    waited = GetTickCount() - start;
  }).join();
  EXPECT_TRUE(refused);
  EXPECT_GE(waited + 20, 200u) << "gave up before its time";
  EXPECT_LT(waited, 2000u);

  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    taken = lock.Acquire(10000);
    if (taken) lock.Release();
  });
  lock.Release();
  Sleep(100);
  EXPECT_FALSE(taken) << "taken while its owner still held it once";
  lock.Release();
  waiter.join();
  EXPECT_TRUE(taken);

  lock.Release();  // a release without a hold changes nothing
  std::thread([&] { EXPECT_TRUE(lock.Acquire(0)); lock.Release(); }).join();
}

TEST(TimedLock, GuardSkipsItsStepWhenTheWaitFails) {
  TimedLock lock;
  ASSERT_TRUE(lock.Acquire(0));
  std::thread([&] {
    TimedMutexGuard guard(lock, 50);
    EXPECT_FALSE(guard.owns());
  }).join();
  lock.Release();
  std::thread([&] {
    TimedMutexGuard guard(lock, 50);
    EXPECT_TRUE(guard.owns());
  }).join();
  std::thread([&] {
    TimedMutexGuard guard(lock, 0);
    EXPECT_TRUE(guard.owns()) << "the last guard let go";
  }).join();
}
