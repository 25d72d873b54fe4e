// The handle allocator of the virtual file system.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <vector>

#include "support/HostLibrary.h"
#include "vorel/IHandleAlloc.h"

using namespace Vorel;

namespace {
// One per thread: the allocator is shared, but each thread fills its own list, so the lists need
// no lock.
struct AllocRun {
  IHandleAlloc* handles;
  std::vector<u32> got;
};

DWORD WINAPI AllocAndFree(void* p) {
  AllocRun* run = static_cast<AllocRun*>(p);
  for (int i = 0; i < 2000; ++i) {
    u32 h = run->handles->AllocHandle();
    // Freeing every third handle mixes reuse with fresh allocation. Of 2000 rounds, i = 0, 3, ...
    // 1998 free 667 handles and 1333 are kept.
    if (i % 3 == 0) {
      run->handles->FreeHandle(h);
    } else {
      run->got.push_back(h);
    }
  }
  return 0;
}

class HandleAllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.Load());
    ForwardFactoryToThisProgram();
    handles = CreateHandleAlloc();
    ASSERT_NE(nullptr, handles);
  }
  void TearDown() override {
    if (handles) handles->Release();
  }
  // Keeps the order of allocation, which the tests compare as well as the values.
  std::vector<u32> Take(int n) {
    std::vector<u32> got;
    for (int i = 0; i < n; ++i) got.push_back(handles->AllocHandle());
    return got;
  }
  HostLibrary host;
  IHandleAlloc* handles = nullptr;
};
}  // namespace

TEST_F(HandleAllocTest, ReusesFreedHandlesLastInFirstOut) {
  EXPECT_EQ((std::vector<u32>{0, 1, 2}), Take(3));
  handles->FreeHandle(1);
  EXPECT_EQ(1u, handles->AllocHandle());
  handles->FreeHandle(2);  // the highest lowers the counter instead of being stacked
  EXPECT_EQ(2u, handles->AllocHandle());
  handles->FreeHandle(0);
  // Handle 2 is still out, so neither 0 nor 1 is the highest and both are stacked. They come back
  // as 1, 0, and then the counter supplies 3.
  handles->FreeHandle(1);
  EXPECT_EQ((std::vector<u32>{1, 0, 3}), Take(3));
}

TEST_F(HandleAllocTest, InvalidHandleIsRefusedWithTheLine) {
  Take(2);
  handles->FreeHandle(0xFFFFFFFFu);
  // The refused value was neither stacked nor counted: after 0 and 1 the next handle is still 2.
  EXPECT_EQ(2u, handles->AllocHandle());
  EXPECT_NE(std::wstring::npos, host.LogText().find(L" 300 [P"));
  EXPECT_NE(std::wstring::npos, host.LogText().find(L"[vfs][CHandleAlloc::FreeHandle] Param Error!\n"));
}

TEST_F(HandleAllocTest, ResetStartsOverWithAnEmptyStack) {
  Take(4);
  handles->FreeHandle(1);
  handles->Reset();
  // Had the freed 1 survived the reset, it would come out first.
  EXPECT_EQ((std::vector<u32>{0, 1, 2}), Take(3));
}

// The allocator does not detect a double free: 0 is stacked twice and two callers then share it.
// Each owner must free a handle once.
TEST_F(HandleAllocTest, HandleFreedTwiceIsHandedOutTwice) {
  Take(3);
  handles->FreeHandle(0);
  handles->FreeHandle(0);
  EXPECT_EQ((std::vector<u32>{0, 0, 3}), Take(3));
}

// Each freed handle is the highest one still out, so the counter goes from 3 down to 0 and
// numbering restarts there.
TEST_F(HandleAllocTest, FreeingTheLastOnesWalksTheCounterBack) {
  Take(3);
  handles->FreeHandle(2);
  handles->FreeHandle(1);
  handles->FreeHandle(0);
  EXPECT_EQ((std::vector<u32>{0, 1}), Take(2));
}

TEST_F(HandleAllocTest, ThreadsNeverGetTheSameHandle) {
  AllocRun runs[4] = {{handles, {}}, {handles, {}}, {handles, {}}, {handles, {}}};
  HANDLE threads[4];
  for (int i = 0; i < 4; ++i) threads[i] = CreateThread(nullptr, 0, AllocAndFree, &runs[i], 0, nullptr);
  WaitForMultipleObjects(4, threads, TRUE, 30000);
  std::vector<u32> all;
  for (int i = 0; i < 4; ++i) {
    CloseHandle(threads[i]);
    all.insert(all.end(), runs[i].got.begin(), runs[i].got.end());
  }
  std::sort(all.begin(), all.end());
  // Kept handles are never freed, so a value found twice was given to two holders. Sorting puts
  // equal values side by side, where adjacent_find sees them.
  EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
  EXPECT_EQ(4u * 1333u, all.size());
}
