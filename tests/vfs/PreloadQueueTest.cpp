// The preload queue on its own, and the preload thread as a host sees it through the manager:
// states 1-3, failed loads, two openers of one path, references and the end of the manager.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FileSysMgrSupport.h"
#include "vfs/PreloadQueue.h"

using namespace Vorel;

namespace {

TEST(PreloadQueue, StatesFollowTheListTheCurrentPathAndTheTable) {
  CPreloadQueue q;
  ASSERT_TRUE(q.Created());
  EXPECT_EQ(nullptr, q.PopNext());
  EXPECT_EQ(kPreloadNotQueued, q.GetState(L"a"));
  q.Push(L"a");
  q.Push(L"b");
  q.Push(L"a");
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(q.WorkEvent(), 0));
  EXPECT_EQ(kPreloadQueued, q.GetState(L"a"));
  EXPECT_EQ(kPreloadNotQueued, q.GetState(L"A")) << "exact texts";
  SetEvent(q.LoadedEvent());
  EXPECT_STREQ(L"a", q.PopNext());
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(q.LoadedEvent(), 0)) << "reset as the path becomes current";
  EXPECT_EQ(kPreloadLoading, q.GetState(L"a")) << "loading comes before queued";
  std::vector<u32> toClose;
  q.SetLoaded(7, &toClose);
  EXPECT_TRUE(toClose.empty());
  EXPECT_EQ(kPreloadLoaded, q.GetState(L"a"));
  EXPECT_EQ(1, q.Remove(L"a")) << "the second entry";
  EXPECT_EQ(0, q.Remove(L"a"));
  EXPECT_STREQ(L"b", q.PopNext());
  q.SetLoaded(kInvalidHandle, &toClose);
  EXPECT_EQ(kPreloadNotQueued, q.GetState(L"b")) << "a failed load leaves nothing";
  EXPECT_EQ(kInvalidHandle, q.TakeHandle(L"b"));

  q.Push(L"a");
  q.PopNext();
  q.SetLoaded(7, &toClose);
  ASSERT_EQ(1u, toClose.size()) << "the replaced handle is given back";
  EXPECT_EQ(7u, toClose[0]);
  EXPECT_EQ(7u, q.TakeHandle(L"a"));
  EXPECT_EQ(kInvalidHandle, q.TakeHandle(L"a"));
  EXPECT_EQ(kPreloadNotQueued, q.GetState(L"a"));
}

TEST(PreloadQueue, LoadedFilesNobodyTakesAreBounded) {
  CPreloadQueue q;
  std::vector<u32> toClose;
  for (u32 i = 0; i < CPreloadQueue::kMaxLoaded + 3; ++i) {
    q.Push(std::to_wstring(i).c_str());
    q.PopNext();
    q.SetLoaded(100 + i, &toClose);
  }
  EXPECT_EQ((std::vector<u32>{100, 101, 102}), toClose) << "the oldest go first";
  EXPECT_EQ(kInvalidHandle, q.TakeHandle(L"0"));
  EXPECT_EQ(103u, q.TakeHandle(L"3"));
  q.DropLoaded();
  EXPECT_EQ(kInvalidHandle, q.TakeHandle(L"4"));
}

class Preload : public FileSysMgrTest {
 protected:
  enum : int { kBigBytes = 160 << 20 };
  void SetUp() override {
    FileSysMgrTest::SetUp();
    dir.Write(L"f\\a.txt", "a bytes");
    dir.Write(L"f\\small.txt", "small bytes");
    dir.Write(L"f\\gone.txt", "gone");
    // A large file, so that the thread is still reading it while the test goes on.
    HANDLE big = CreateFileW((dir / L"f\\big.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, big);
    LARGE_INTEGER size;
    size.QuadPart = kBigBytes;
    SetFilePointerEx(big, size, nullptr, FILE_BEGIN);
    SetEndOfFile(big);
    CloseHandle(big);
    ASSERT_NE(kInvalidHandle, mgr->MountRoot((dir / L"f").c_str(), L"m"));
    host.Clear();
  }
};

TEST_F(Preload, ALoadedPathIsTakenOnceAndAPathLoadedTwiceHoldsNoExtraReference) {
  ASSERT_EQ(1, mgr->PreloadFile(L"M/A.txt", 0));
  ASSERT_EQ(1, mgr->PreloadFile(L"m\\a.txt", 0));
  EXPECT_TRUE(Logged(L"[vfs][PreloadFile] Preload : \"m\\a.txt\""));
  ASSERT_TRUE(AwaitLine(L"Load Finished : \"m\\a.txt\"", 10000, 2));
  u32 file = mgr->OpenFile(L"m\\a.txt", 0);
  EXPECT_TRUE(Logged(L"Open \"m\\a.txt\" State : 3"));
  EXPECT_EQ(2u, Count(L"Start To Load : \"m\\a.txt\"")) << "no third read";
  EXPECT_EQ("a bytes", Served(file));
  EXPECT_EQ(file, mgr->OpenFile(L"m\\a.txt", 0));
  EXPECT_TRUE(Logged(L"Open \"m\\a.txt\" State : 0"));
  EXPECT_EQ(-1, mgr->CloseFile(file));
  EXPECT_EQ(0, mgr->CloseFile(file)) << "the second load's reference went back";
  EXPECT_EQ(0, mgr->PreloadFile(L"m\\none.txt", 0));
  EXPECT_TRUE(Logged(L"[vfs][PreloadFile] File Not Exist : \"m\\none.txt\""));
  EXPECT_EQ(0, mgr->PreloadFile(nullptr, 0));
}

TEST_F(Preload, QueuedPathsLoadOnTheCallerAndALoadingOneIsWaitedFor) {
  ASSERT_EQ(1, mgr->PreloadFile(L"m\\big.bin", 0));
  ASSERT_TRUE(AwaitLine(L"Start To Load : \"m\\big.bin\""));
  ASSERT_EQ(1, mgr->PreloadFile(L"m\\small.txt", 0));
  u32 small = mgr->OpenFile(L"m\\small.txt", 0);
  EXPECT_EQ("small bytes", Served(small));
  u32 big = mgr->OpenFile(L"m\\big.bin", 0);
  bool loading = Logged(L"Open \"m\\big.bin\" State : 2");
  EXPECT_TRUE(Logged(L"Open \"m\\small.txt\" State : 1")) << host.LogText();
  EXPECT_TRUE(loading) << "the read ended before the open; a slower disk shows it";
  EXPECT_EQ(kBigBytes, mgr->GetFileSize(big)) << "the thread's whole read";
  EXPECT_EQ(1u, Count(L"Start To Load : \"m\\big.bin\"")) << "read once, by the thread";
  EXPECT_EQ(0, mgr->CloseFile(big));
  EXPECT_EQ(0, mgr->CloseFile(small));
  // The small file never reached the thread.
  Sleep(50);
  EXPECT_EQ(1u, Count(L"Start To Load : \"m\\small.txt\""));
}

TEST_F(Preload, AFailedLoadGivesTheWaiterMinusOne) {
  ASSERT_EQ(1, mgr->PreloadFile(L"m\\big.bin", 0));
  ASSERT_TRUE(AwaitLine(L"Start To Load : \"m\\big.bin\""));
  ASSERT_TRUE(DeleteFileW((dir / L"f\\gone.txt").c_str()));
  ASSERT_EQ(1, mgr->PreloadFile(L"m\\gone.txt", 0)) << "still mapped";
  EXPECT_EQ(kInvalidHandle, mgr->OpenFile(L"m\\gone.txt", 0)) << "queued, loaded here, fails";
  ASSERT_EQ(1, mgr->PreloadFile(L"m\\gone.txt", 0));
  ASSERT_TRUE(AwaitLine(L"Load Finished : \"m\\gone.txt\" hfile = -1", 20000, 2));
  EXPECT_EQ(kInvalidHandle, mgr->OpenFile(L"m\\gone.txt", 0));
  u32 big = mgr->OpenFile(L"m\\big.bin", 0);
  EXPECT_EQ(0, mgr->CloseFile(big));
}

TEST_F(Preload, TwoOpenersOfOneLoadedPathBothGetTheFile) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    host.Clear();
    ASSERT_EQ(1, mgr->PreloadFile(L"m\\a.txt", 0));
    ASSERT_TRUE(AwaitLine(L"Load Finished : \"m\\a.txt\""));
    u32 got[2] = {kInvalidHandle, kInvalidHandle};
    std::thread other([&] { got[1] = mgr->OpenFile(L"m\\a.txt", 0); });
    got[0] = mgr->OpenFile(L"m\\a.txt", 0);
    other.join();
    ASSERT_NE(kInvalidHandle, got[0]);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(-1, mgr->CloseFile(got[0]));
    EXPECT_EQ(0, mgr->CloseFile(got[1]));
  }
}

TEST_F(Preload, TheIdleThreadReadsItsListAtLeastOnceASecond) {
  Sleep(2500);
  DWORD start = GetTickCount();
  ASSERT_EQ(1, mgr->PreloadFile(L"m\\a.txt", 0));
  ASSERT_TRUE(AwaitLine(L"Load Finished : \"m\\a.txt\"", 1000));
  EXPECT_LT(GetTickCount() - start, 1000u);
}

TEST_F(Preload, TheManagerEndsOnlyAfterTheThreadWhileItReads) {
  ASSERT_EQ(1, mgr->PreloadFile(L"m\\big.bin", 0));
  ASSERT_EQ(1, mgr->PreloadFile(L"m\\a.txt", 0));
  ASSERT_TRUE(AwaitLine(L"Start To Load : \"m\\big.bin\""));
  host.ReleaseSingletons();
  EXPECT_EQ(1, host.VorelDllCanUnloadNow());
  IFileSysMgr* fresh = host.Create<IFileSysMgr>(260);
  ASSERT_EQ(1, fresh->Init());
  ASSERT_NE(kInvalidHandle, fresh->MountRoot((dir / L"f").c_str(), L"m"));
  EXPECT_EQ("a bytes", [&] {
    u32 file = fresh->OpenFile(L"m\\a.txt", 0);
    IBuffer* b = fresh->GetFileBuffer(file);
    std::string text = b ? Text(b) : "<none>";
    fresh->CloseFile(file);
    return text;
  }());
}

}  // namespace
