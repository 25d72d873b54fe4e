// The preload queue on its own, and the preload thread as a host sees it through the manager:
// states 1-3, failed loads, two openers of one path, references and the end of the manager.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FileSysMgrSupport.h"
#include "framework/CSWrapper.h"
#include "vfs/PackageBlocks.h"
#include "vfs/PackageDirectory.h"
#include "vfs/PackageHeader.h"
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
  // The line comes before the thread enters the file: the open may still find it loading and
  // wait. Either way it takes the thread's file, and the earlier load's reference is gone by then.
  EXPECT_TRUE(Logged(L"Open \"m\\a.txt\" State : 3") || Logged(L"Open \"m\\a.txt\" State : 2")) << host.LogText();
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

// A package, made through the package writer, whose one file "big.bin" lies in `blocks` blocks of
// one 20-byte unit (4 data bytes each): small files written and deleted in one session leave their
// blocks free at the commit, and the big file then takes them all from the free list.
enum : u32 { kSmallUnit = 20, kBytesPerSmallBlock = kSmallUnit - kFileBlockHeaderSize };
void WriteManyBlockPackage(const std::wstring& path, u32 blocks) {
  PackageHeader header;
  InitPackageHeader(&header);
  header.unitSize = kSmallUnit;
  header.dataFilter = kDataFilterNone;
  header.fdtFilterId = kFdtFilterNone;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  ASSERT_TRUE(WritePackageHeader(h, header));
  CCSWrapper lock;
  CPackageBlocks writer(lock, nullptr, nullptr);
  CPackageDirectory directory(lock, writer);
  OpenPackage package;
  package.file.reset(new CPackageFile(h));
  package.mode = kOpenReadWrite;
  package.path = path;
  package.root.header = header;
  Held small(CreateBuffer(kBytesPerSmallBlock, 0));
  Held big(CreateBuffer(static_cast<i32>(blocks * kBytesPerSmallBlock), 0));
  ASSERT_TRUE(small.buffer && big.buffer);
  memset(big->GetData(), 'b', blocks * kBytesPerSmallBlock);
  for (u32 i = 0; i < blocks; ++i) {
    FdtEntry* entry = directory.FindFdtEntry(&package.root, L"t", 1);
    ASSERT_TRUE(entry && writer.WriteFileData(&package, entry, small) == 1) << i;
    ASSERT_EQ(1, directory.FreeFdtEntry(&package, entry, 1)) << i;
  }
  ASSERT_EQ(1, directory.WriteFDT(package.file.get(), &package.root));
  ASSERT_EQ(blocks, package.root.header.freeUnits);
  FdtEntry* entry = directory.FindFdtEntry(&package.root, L"big.bin", 1);
  ASSERT_TRUE(entry && writer.WriteFileData(&package, entry, big) == 1);
  ASSERT_EQ(1, directory.WriteFDT(package.file.get(), &package.root));
  EXPECT_EQ(0u, package.root.header.freeUnits) << "every block went to the big file";
}

// The manager's last release stops the thread within its 10 s however long the file's read would
// last: the read gives up between chunks or blocks, and what the thread uses is freed only after it.
TEST_F(Preload, TheManagersEndStopsTheThreadsReadAndWaitsForTheThread) {
  // Read whole, the package's file lasts about a second or more (the writer takes twice as long to
  // make it); the plain one may be read before the release on a fast disk.
  enum : u32 { kManyBlocks = 400000 };
  WriteManyBlockPackage(dir / L"many.vfs", kManyBlocks);
  ASSERT_NE(kInvalidHandle, mgr->MountRoot((dir / L"many.vfs").c_str(), L"p"));
  const struct {
    const char* name;
    const wchar_t* path;
    bool givesUp;
  } rows[] = {
      {"plain file in chunks", L"m\\big.bin", false},
      {"package file in many blocks", L"p\\big.bin", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host.Clear();
    ASSERT_EQ(1, mgr->PreloadFile(row.path, 0));
    ASSERT_EQ(1, mgr->PreloadFile(L"m\\a.txt", 0));
    ASSERT_TRUE(AwaitLine(L"Start To Load : \"" + std::wstring(row.path) + L"\""));
    DWORD start = GetTickCount();
    host.ReleaseSingletons();
    DWORD took = GetTickCount() - start;
    EXPECT_FALSE(Logged(L"Preload Thread Still Running")) << "the release took " << took << " ms";
    EXPECT_EQ(1, host.VorelDllCanUnloadNow()) << "the thread was gone before the release returned";
    if (row.givesUp) {
      EXPECT_TRUE(Logged(L"[vfs][Release] Preload Given Up : \"" + std::wstring(row.path) + L"\""));
      EXPECT_EQ(0u, Count(L"Start To Load : \"m\\a.txt\"")) << "nothing more is loaded once the stop is seen";
    }
    mgr = host.Create<IFileSysMgr>(260);
    ASSERT_EQ(1, mgr->Init());
    ASSERT_NE(kInvalidHandle, mgr->MountRoot((dir / L"f").c_str(), L"m"));
    ASSERT_NE(kInvalidHandle, mgr->MountRoot((dir / L"many.vfs").c_str(), L"p"));
    EXPECT_EQ("a bytes", OpenRead(L"m\\a.txt")) << "a fresh manager serves files";
  }
  u32 file = mgr->OpenFile(L"p\\big.bin", 0);
  EXPECT_EQ(static_cast<i32>(kManyBlocks * kBytesPerSmallBlock), mgr->GetFileSize(file)) << "the package reads whole when let";
  mgr->CloseFile(file);
}

}  // namespace
