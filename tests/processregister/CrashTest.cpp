// Other processes on the same file: writers killed at random moments, two writers and a reader
// at once, and a process that ends without flushing.
#include <gtest/gtest.h>
#include <windows.h>

#include <random>
#include <string>

#include "RegisterTestSupport.h"
#include "support/Pump.h"

using namespace Vorel;

namespace {

class Helper {
 public:
  explicit Helper(const std::wstring& arguments) {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring folder(exe);
    folder = folder.substr(0, folder.find_last_of(L'\\'));
    std::wstring line = L"\"" + folder + L"\\pr_writer.exe\" " + arguments;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si, &pi)) {
      CloseHandle(pi.hThread);
      process_ = pi.hProcess;
    }
  }
  ~Helper() {
    Kill();
    if (process_ != nullptr) CloseHandle(process_);
  }
  bool started() const { return process_ != nullptr; }
  void Kill() {
    if (process_ == nullptr) return;
    TerminateProcess(process_, 9);
    WaitForSingleObject(process_, 10000);
  }
  DWORD Wait(DWORD ms) {
    PumpUntil([&] { return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }, ms);
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  HANDLE process_ = nullptr;
};

std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

class OtherProcesses : public RegisterTest {
 protected:
  // The register as a later host finds it: the writer's counter and text, from one flush.
  u32 CheckWrittenTogether(const wchar_t* sub) {
    Restart();
    u32 key = Key(kPRKeyRoot, sub, kPRStoreNormal);
    EXPECT_NE(0u, key) << "the file loads";
    u32 counter = Number(key, L"counter");
    if (counter != ~0u) {
      EXPECT_EQ(L"value " + std::to_wstring(counter), Text(key, L"text"));
    }
    return counter;
  }
};

TEST_F(OtherProcesses, AWriterKilledAtRandomLeavesALoadableFile) {
  std::mt19937 random(GetTickCount());
  u32 last = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Helper writer(L"loop " + Quoted(file) + L" w");
    ASSERT_TRUE(writer.started());
    PumpFor(round == 0 ? 1000 : 30 + random() % 300);
    writer.Kill();
    u32 counter = CheckWrittenTogether(L"w");
    EXPECT_FALSE(FileExists(file + L".bad")) << "the file always loaded";
    if (round == 0) {
      EXPECT_NE(~0u, counter) << "the first writer ran long enough to flush";
    }
    if (counter != ~0u) last = counter;
    host.ReleaseSingletons();
    pr = host.Create<IProcessRegister>(991);
  }
  EXPECT_GT(last, 0u);
}

TEST_F(OtherProcesses, TwoWritersAndAReaderNeverSeeATornFile) {
  {
    Helper first(L"loop " + Quoted(file) + L" a");
    ASSERT_TRUE(first.started());
    PumpFor(500);
    Helper second(L"loop " + Quoted(file) + L" b");
    std::wstring result = dir / L"reads.txt";
    Helper reader(L"read " + Quoted(file) + L" 3000 " + Quoted(result));
    ASSERT_TRUE(second.started() && reader.started());
    EXPECT_EQ(0u, reader.Wait(30000));
    unsigned reads = 0, failures = 0;
    ASSERT_EQ(2, sscanf(TempDir::Read(result).c_str(), "%u %u", &reads, &failures));
    EXPECT_GT(reads, 10u);
    EXPECT_EQ(0u, failures) << "of " << reads << " reads";
  }
  u32 a = CheckWrittenTogether(L"a");
  u32 b = CheckWrittenTogether(L"b");
  EXPECT_TRUE(a != ~0u || b != ~0u) << "the last whole-file save holds one writer's values";
}

TEST_F(OtherProcesses, AProcessThatEndsWithoutFlushingStillWritesItsValues) {
  Helper child(L"unflushed " + Quoted(file));
  ASSERT_TRUE(child.started());
  EXPECT_EQ(0u, child.Wait(30000));
  u32 key = Key(kPRKeyRoot, L"end", kPRStoreNormal);
  EXPECT_EQ(L"written at unload", Text(key, L"late"));
}

}  // namespace
