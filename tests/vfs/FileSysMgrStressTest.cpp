// Two threads preload, open, read and close while a third mounts, unmounts and shrinks the caches:
// every buffer holds its own path's bytes, nothing hangs, and references return to 0. Seeded
// (VFS_MGR_SEED, default 1; VFS_MGR_STEPS, default 400 per thread) and bounded.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileSysMgrSupport.h"

using namespace Vorel;

namespace {

enum : unsigned { kFilesPerPlace = 40, kUnmountRounds = 60, kWatchdogMs = 180000 };

// Readers and the unmounter take turns through a slim reader/writer lock: the toolchain's
// std::shared_mutex let an exclusive holder and a shared one in at once now and then.
class ReadersLock {
 public:
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  void lock_shared() { AcquireSRWLockShared(&lock_); }
  void unlock_shared() { ReleaseSRWLockShared(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

unsigned Setting(const char* name, unsigned fallback) {
  const char* text = getenv(name);
  return text != nullptr && *text ? static_cast<unsigned>(strtoul(text, nullptr, 10)) : fallback;
}

TEST_F(FileSysMgrTest, StressOfOpensPreloadsAndUnmountsKeepsEveryFileItsOwn) {
  unsigned seed = Setting("VFS_MGR_SEED", 1), steps = Setting("VFS_MGR_STEPS", 400);
  std::printf("seed %u, %u steps per thread\n", seed, steps);
  std::mt19937 make(seed);
  std::map<std::wstring, std::string> expected, packed;
  for (unsigned i = 0; i < kFilesPerPlace; ++i) {
    std::wstring name = L"d" + std::to_wstring(i % 5) + L"\\file" + std::to_wstring(i) + L".txt";
    std::string tail(200 + make() % 20000, static_cast<char>('a' + i % 26));
    std::string narrow(name.begin(), name.end());
    dir.Write(L"f\\" + name, "folder " + narrow + tail);
    expected[L"s\\" + name] = "folder " + narrow + tail;
    packed[name] = "package " + narrow + tail;
    expected[L"p\\" + name] = "package " + narrow + tail;
  }
  std::wstring pack = Package(L"p.vfs", packed);
  std::wstring folder = dir / L"f";
  auto mount = [&] {
    EXPECT_NE(kInvalidHandle, mgr->MountRoot(folder.c_str(), L"s"));
    EXPECT_NE(kInvalidHandle, mgr->MountRoot(pack.c_str(), L"p"));
  };
  mount();
  std::vector<std::wstring> paths;
  for (const auto& e : expected) paths.push_back(e.first);

  // Bytes of an opened file are the caller's until CloseFile or UnMountAll: reads and unmounts
  // take turns here, opens and preloads do not.
  ReadersLock readers;
  std::atomic<unsigned> wrong{0}, served{0}, refused{0};
  std::mutex firstLock;
  std::string first;
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (unsigned waited = 0; waited < kWatchdogMs && !done; waited += 100) Sleep(100);
    if (!done) {
      std::fprintf(stderr, "stress test hangs (seed %u)\n", seed);
      ExitProcess(3);
    }
  });
  auto worker = [&](unsigned id) {
    std::mt19937 rng(seed * 7919 + id);
    for (unsigned step = 0; step < steps; ++step) {
      const std::wstring& path = paths[rng() % paths.size()];
      if (rng() % 3 == 0) {
        mgr->PreloadFile(path.c_str(), 0);
        continue;
      }
      std::shared_lock<ReadersLock> hold(readers);
      u32 file = mgr->OpenFile(path.c_str(), 0);
      if (file == kInvalidHandle) {
        ++refused;
        continue;
      }
      std::string bytes = Served(file);
      if (bytes == expected[path]) {
        ++served;
      } else if (++wrong == 1) {
        std::lock_guard<std::mutex> lock(firstLock);
        first = std::string(path.begin(), path.end()) + " gave " + bytes.substr(0, 60);
      }
      mgr->CloseFile(file);
    }
  };
  std::thread a(worker, 1), b(worker, 2);
  std::thread unmounter([&] {
    std::mt19937 rng(seed * 104729);
    for (unsigned round = 0; round < kUnmountRounds; ++round) {
      Sleep(1 + rng() % 4);
      switch (rng() % 3) {
        case 0:
          mgr->SetCacheSize(static_cast<i32>(rng() % 40000), static_cast<i32>(rng() % 40000));
          break;
        case 1: {
          std::unique_lock<ReadersLock> hold(readers);
          mgr->UnMountAll();
          mount();
          break;
        }
        default:
          mount();  // the same mounts again
      }
    }
  });
  a.join();
  b.join();
  unmounter.join();
  done = true;
  watchdog.join();
  EXPECT_EQ(0u, wrong.load()) << first;
  // How many opens land between unmounts depends on the machine's load; some must.
  EXPECT_GT(served.load(), 0u);
  std::printf("served %u, refused %u while unmounted\n", served.load(), refused.load());

  // Everything queued has been loaded once the queue's last path is; then each file opens and
  // closes with no reference left behind.
  std::wstring last = paths.back();
  size_t before = Count(L"Load Finished : \"" + last + L"\"");
  ASSERT_EQ(1, mgr->PreloadFile(last.c_str(), 0));
  ASSERT_TRUE(AwaitLine(L"Load Finished : \"" + last + L"\"", 20000, before + 1));
  for (const std::wstring& path : paths) {
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    u32 file = mgr->OpenFile(path.c_str(), 0);
    ASSERT_NE(kInvalidHandle, file);
    EXPECT_EQ(expected[path], Served(file));
    EXPECT_EQ(0, mgr->CloseFile(file));
  }
}

}  // namespace
