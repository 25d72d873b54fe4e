// The package mutex "UPDATE_VFS_OPERATION_MUTEX" against a second process that holds it, on this
// program's own library objects, where the test hook of its 30-minute wait reaches.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CommandTestSupport.h"
#include "support/HostLibrary.h"
#include "update/CommandInterpreter.h"
#include "vorel/Exports.h"

using namespace Vorel;
using namespace cmdtest;

namespace {

class PackageMutex : public ::testing::Test {
 protected:
  void SetUp() override {
    ForwardFactoryToThisProgram();
    host.fact = LoadLibraryW(L"DruFact.dll");
    host.Clear();
    interpreter = static_cast<ICommandInterpreter*>(::CreateComponent(278, 0));
    ASSERT_NE(nullptr, interpreter);
    interpreter->SetTaskID(3);
    dir.Write(L"new.bin", "N");
    before = ManifestOf(dir.path());
  }
  void TearDown() override {
    SetPackageMutexWaitForTest(0);
    if (interpreter != nullptr) interpreter->Release(0);
    SetPackageMutexNameForTest(nullptr);
    host.ReleaseSingletons();
  }
  // From here on a mutex of this program's own: another test program that takes the machine's
  // mutex between a holder and the interpreter (an abandoned mutex goes to whoever waits first)
  // cannot change what the interpreter sees.
  void UseOwnMutex() {
    mutexName = std::wstring(kPackageMutexName) + L"_" + std::to_wstring(GetCurrentProcessId());
    SetPackageMutexNameForTest(mutexName.c_str());
    interpreter->Release(0);
    interpreter = static_cast<ICommandInterpreter*>(::CreateComponent(278, 0));
    ASSERT_NE(nullptr, interpreter);
    interpreter->SetTaskID(3);
  }
  Outcome Insert() { return RunCommand(interpreter, L"INSERT", dir / L"new.bin" + L" " + (dir / L"p.vfs"), 1); }
  Outcome DeleteInside() { return RunCommand(interpreter, L"DELETE", dir / L"p.vfs\\new.bin", 1); }
  static bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
  // Whether another thread can take the mutex: the interpreter let it go. An interpreter that
  // never lets go fails the wait.
  bool FreeForOthers() const {
    enum : DWORD { kFreeWaitMs = 10000 };
    bool free = false;
    std::thread([&] {
      HANDLE h = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, mutexName.c_str());
      if (h == nullptr) return;
      DWORD wait = WaitForSingleObject(h, kFreeWaitMs);
      free = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
      if (free) ReleaseMutex(h);
      CloseHandle(h);
    }).join();
    return free;
  }
  void WaitThatRunsOut();
  void AbandonedMutex();
  void HeldMutex();
  HostLibrary host;
  std::wstring mutexName = kPackageMutexName;
  TempDir dir;
  Manifest before;
  ICommandInterpreter* interpreter = nullptr;
};

// The three holds run one after another in one test: the first on the one mutex of the machine.
// A wait that runs out is no success: the command fails with its own code and does nothing.
void PackageMutex::WaitThatRunsOut() {
  enum : u32 { kShortWaitMs = 300, kSlackMs = 20 };
  SetPackageMutexWaitForTest(kShortWaitMs);
  Holder holder(L"mutex", kPackageMutexName);
  ASSERT_TRUE(holder.started());
  for (bool insert : {true, false}) {
    DWORD start = GetTickCount();
    Outcome outcome = insert ? Insert() : DeleteInside();
    DWORD waited = GetTickCount() - start;
    EXPECT_EQ(-1, outcome.result);
    EXPECT_EQ("fail 3 0x2C00018E", outcome.event);
    EXPECT_GE(waited + kSlackMs, static_cast<DWORD>(kShortWaitMs));
    EXPECT_EQ(Describe(before), Describe(ManifestOf(dir.path())));
  }
  EXPECT_TRUE(Contains(host.LogText(), L"[Download][CCommandInterpreter::VFSInsertFile]Error : Wait For Mutex "
                                       L"UPDATE_VFS_OPERATION_MUTEX Fail, Wait = 258"));
  SetPackageMutexWaitForTest(0);
}

// A holder that ended without letting go leaves the mutex to the next waiter, which runs its
// operation and then lets go itself. The holder mostly ends while the operation waits; ended
// before it, the mutex waits abandoned for the operation all the same.
void PackageMutex::AbandonedMutex() {
  UseOwnMutex();
  Holder holder(L"abandon", mutexName);
  ASSERT_TRUE(holder.started());
  Outcome outcome = {};
  std::thread worker([&] { outcome = Insert(); });
  Sleep(300);
  holder.Finish();
  worker.join();
  EXPECT_EQ("success 3", outcome.event) << "the operation ran";
  EXPECT_FALSE(Exists(dir / L"new.bin")) << "moved into the package";
  EXPECT_TRUE(Contains(host.LogText(), L"Mutex " + mutexName + L" was abandoned by its holder, taken over"));
  EXPECT_TRUE(FreeForOthers());
  EXPECT_EQ("success 3", DeleteInside().event);
  EXPECT_TRUE(FreeForOthers());
}

// With the full wait a held mutex is waited for, and the operation runs once the holder lets go.
void PackageMutex::HeldMutex() {
  enum : DWORD { kHoldMs = 1000 };
  dir.Write(L"new.bin", "N");
  UseOwnMutex();
  Holder holder(L"mutex", mutexName);
  ASSERT_TRUE(holder.started());
  std::atomic<bool> done{false};
  Outcome outcome = {};
  std::thread worker([&] {
    outcome = Insert();
    done = true;
  });
  Sleep(kHoldMs);
  EXPECT_FALSE(done) << "still waiting while the holder holds";
  holder.Finish();
  worker.join();
  EXPECT_EQ("success 3", outcome.event);
  EXPECT_FALSE(Exists(dir / L"new.bin"));
  EXPECT_TRUE(FreeForOthers());
}

TEST_F(PackageMutex, ASecondProcessHoldsTheMutex) {
  {
    SCOPED_TRACE("the wait runs out");
    WaitThatRunsOut();
  }
  {
    SCOPED_TRACE("the holder ends holding it");
    AbandonedMutex();
  }
  {
    SCOPED_TRACE("the holder lets go during the wait");
    HeldMutex();
  }
}

}  // namespace
