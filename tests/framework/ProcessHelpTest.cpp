// The process checks by executable path, against a real child program run from a temporary
// folder, and the free-space and file-name helpers of the path mixin.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "framework/FileManipulate.h"
#include "framework/ProcessHelp.h"
#include "support/HostLibrary.h"
#include "support/Pump.h"
#include "support/TempDir.h"

using namespace Vorel;

namespace {

class CUser : public ProcessHelp<CUser>, public FileManipulate<CUser> {};

// The child program is expected beside the test program, and SetUp copies it from this folder.
std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring self(path, n);
  return self.substr(0, self.find_last_of(L'\\'));
}

std::wstring Upper(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), towupper);
  return text;
}

// One copy of the child program, started with a mode; ended by its stop event.
class Child {
 public:
  Child(const std::wstring& exe, const std::wstring& mode) {
    // The process id and a running count make the event names unique among the children of this
    // run and of test programs running at the same time. The child learns both names from its
    // command line.
    std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++s_count);
    std::wstring readyName = L"process_child_ready_" + tag, stopName = L"process_child_stop_" + tag;
    // Both events exist before the process is created, so the child can find them by name. They
    // are manual-reset and stay signalled once set, so a signal sent before the other side waits
    // is not lost.
    ready_ = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
    stop_ = CreateEventW(nullptr, TRUE, FALSE, stopName.c_str());
    std::wstring command = L"\"" + exe + L"\" " + readyName + L" " + stopName + L" " + mode;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant.
    if (CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      process_ = pi.hProcess;
      CloseHandle(pi.hThread);
      // The process handle is waited on as well, so a child that dies early ends the wait at once
      // instead of after ten seconds. Only the first handle, the ready event, counts as started.
      HANDLE both[2] = {ready_, process_};
      started_ = WaitForMultipleObjects(2, both, FALSE, 10000) == WAIT_OBJECT_0;
    }
  }
  ~Child() {
    // The stop event must be set before the wait, because the child runs until it sees it. Tests
    // keep a Child as a local, so it has ended before the fixture's folder object is destroyed.
    SetEvent(stop_);
    if (process_ != nullptr) {
      WaitForSingleObject(process_, 10000);
      CloseHandle(process_);
    }
    CloseHandle(ready_);
    CloseHandle(stop_);
  }
  bool started() const { return started_; }
  // The exit code once it ended within ms, else STILL_ACTIVE.
  DWORD ExitCode(DWORD ms) const {
    DWORD code = STILL_ACTIVE;
    // A wait of 0 only looks at the current state. The code is fetched only after the process has
    // ended; otherwise the starting value STILL_ACTIVE is returned.
    if (WaitForSingleObject(process_, ms) == WAIT_OBJECT_0) GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  static int s_count;
  HANDLE ready_ = nullptr, stop_ = nullptr, process_ = nullptr;
  bool started_ = false;
};
int Child::s_count;

class ProcessChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    ForwardFactoryToThisProgram();
    host.fact = LoadLibraryW(L"DruFact.dll");
    host.Clear();
    // An image name of this test process's own, so that parallel tests never see each other's.
    image = L"child_" + std::to_wstring(GetCurrentProcessId()) + L".exe";
    // Both copies carry the same image name in different folders, so only a comparison of the
    // whole path can tell them apart. The space in the folder name checks that such a path
    // survives the command line.
    exe = dir / (L"run dir\\" + image);
    other = dir / (L"other\\" + image);
    for (const std::wstring& copy : {exe, other}) {
      CreateDirectoryW(copy.substr(0, copy.find_last_of(L'\\')).c_str(), nullptr);
      ASSERT_TRUE(CopyFileW((ProgramFolder() + L"\\process_child.exe").c_str(), copy.c_str(), FALSE));
    }
  }
  // The switch applies to the whole process. Resetting it here works even after a failed
  // assertion, so later tests can open processes again.
  void TearDown() override { SetProcessOpenFailsForTest(false); }
  HostLibrary host;
  TempDir dir;
  std::wstring image, exe, other;
};

TEST_F(ProcessChecks, RunningProgramIsFoundByItsPathInAnyCase) {
  // The copy exists on disk but does not run yet, so a file of that name alone must not count as a
  // running process.
  EXPECT_EQ(0, CUser::CheckProcessIsRuningByName(exe.c_str()));
  Child child(exe, L"plain");
  ASSERT_TRUE(child.started());
  // Both checks have to agree on each row. They compare the whole path without regard to case, so
  // the bare image name gives 0 although a process of that name is running.
  struct Row {
    const char* name;
    std::wstring path;
    i32 expected;
  } rows[] = {
      {"its path", exe, 1},
      {"upper case", Upper(exe), 1},
      {"same name in another folder", other, 0},
      {"another name", dir / L"run dir\\none.exe", 0},
      {"no folder", image, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.expected, CUser::CheckProcessIsRuningByName(row.path.c_str()));
    EXPECT_EQ(row.expected, CUser::CheckProcessIsRuningByName_AddShell(row.path.c_str()));
  }
  EXPECT_EQ(0, CUser::CheckProcessIsRuningByName(nullptr));
  std::wstring log = host.LogText();
  EXPECT_NE(std::wstring::npos, log.find(L"CheckProcessIsRuningByName " + exe + L"\n")) << log;
  EXPECT_NE(std::wstring::npos, log.find(L"CheckProcessIsRuningByName " + exe + L", return 1\n"));
  EXPECT_NE(std::wstring::npos, log.find(L"CheckProcessIsRuningByName_AddShell " + other + L", return 0\n"));
}

// A process that cannot be opened answers through the path it publishes.
TEST_F(ProcessChecks, UnopenableProcessIsJudgedByItsPublishedPath) {
  SetProcessOpenFailsForTest(true);
  std::wstring longText(600, L'B');
  // The child runs in each row, yet only a published text equal to its path, case ignored, gives
  // 1. A missing, foreign, cut, endless or overlong text must give 0 and must not be read past its
  // bounds.
  struct Row {
    const char* name;
    std::wstring mode;
    i32 expected;
  } rows[] = {
      {"publishes nothing", L"plain", 0},
      {"publishes its path", L"self 520", 1},
      {"publishes its path in upper case", L"text 520 \"" + Upper(exe) + L"\"", 1},
      {"publishes another path", L"text 520 \"" + other + L"\"", 0},
      {"mapping too small for the path", L"self 8", 0},
      {"text without an end", L"fill 4096", 0},
      {"text longer than a path", L"text 1024 " + longText, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Created inside the loop, so each child ends before the next one starts and what it published
    // cannot answer for a later row.
    Child child(exe, row.mode);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(row.expected, CUser::CheckProcessIsRuningByName_AddShell(exe.c_str()));
  }
}

// The second child has the same image name in another folder. It has to survive, which shows that
// the stop goes by path and not by name.
TEST_F(ProcessChecks, StopByPathTerminatesTheRunningCopyOnly) {
  Child child(exe, L"plain");
  Child bystander(other, L"plain");
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(bystander.started());
  DWORD start = GetTickCount();
  EXPECT_EQ(1, CUser::StopProcessByPath(exe.c_str(), 50));
  EXPECT_GE(GetTickCount() - start, 50u);  // the pause after the end
  // The stopped process reports exit code 0. The bystander is asked with a wait of 0, which
  // returns STILL_ACTIVE at once while it runs.
  EXPECT_EQ(0u, child.ExitCode(1000));
  EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), bystander.ExitCode(0));
  EXPECT_EQ(0, CUser::CheckProcessIsRuningByName(exe.c_str()));
  // Nothing left to stop: three quick checks and no pause, which would take kPauseMs.
  enum : DWORD { kPauseMs = 60000 };
  host.Clear();
  start = GetTickCount();
  // Having nothing to stop is a success too: the result says that the program is not running, not
  // that one was ended.
  EXPECT_EQ(1, CUser::StopProcessByPath(exe.c_str(), kPauseMs));
  // Half the pause is 30 seconds, far more than the checks need on a busy machine and far less
  // than the pause itself, so the test does not depend on exact timing.
  EXPECT_LT(GetTickCount() - start, kPauseMs / 2);
  EXPECT_NE(std::wstring::npos, host.LogText().find(L"CheckProcessIsRuningByName_AddShell " + exe + L", return 0\n"));
}

// A backslash takes precedence: when the path has one, the name starts behind the last one, so
// C:\a\b/c gives "b/c". Forward slashes split only a path without backslashes. GetParentFolder
// differs, as it cuts at either kind. A path that ends in a backslash succeeds with an empty name.
TEST(FileMixin, FileNamePart) {
  struct Row {
    const wchar_t* path;
    const wchar_t* name;
  } rows[] = {
      {L"C:\\a\\b.txt", L"b.txt"}, {L"a/b/c.dat", L"c.dat"}, {L"C:\\a/b\\c", L"c"},
      {L"C:\\a\\b/c", L"b/c"},     {L"plain", L"plain"},     {L"C:\\dir\\", L""},
  };
  for (const Row& row : rows) {
    wchar_t out[MAX_PATH] = L"x";
    EXPECT_EQ(1, CUser::GetFileNamePart(row.path, out, MAX_PATH)) << row.path;
    EXPECT_STREQ(row.name, out) << row.path;
  }
  wchar_t small[4] = L"old";
  // The name has 8 characters and the buffer 4 places, so the call fails and the old text stays.
  EXPECT_EQ(0, CUser::GetFileNamePart(L"C:\\a\\long.txt", small, 4));
  EXPECT_STREQ(L"old", small);
  EXPECT_EQ(0, CUser::GetFileNamePart(nullptr, small, 4));
}

TEST(FileMixin, FreeSpaceMustExceedTheCount) {
  ULARGE_INTEGER free = {};
  // A null folder means the drive of the current directory. Half and double the count keep a wide
  // margin, because other programs may change the free space between this call and the checks.
  ASSERT_TRUE(GetDiskFreeSpaceExW(nullptr, &free, nullptr, nullptr));
  ASSERT_GT(free.QuadPart, 2u);
  EXPECT_EQ(1, CUser::HasFreeSpaceFor(0));
  EXPECT_EQ(1, CUser::HasFreeSpaceFor(free.QuadPart / 2));
  EXPECT_EQ(0, CUser::HasFreeSpaceFor(free.QuadPart * 2));
  EXPECT_EQ(0, CUser::HasFreeSpaceFor(0xFFFFFFFFFFFFFFFFull));
  // Past 4 GiB the count must not be cut to 32 bits.
  EXPECT_EQ(0, CUser::HasFreeSpaceFor(free.QuadPart + 0x100000000ull));
}

}  // namespace
