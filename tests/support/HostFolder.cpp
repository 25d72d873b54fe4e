/*
 * Runs scenarios of this test program as child processes in a temporary folder and brings their
 * failed checks back to the parent. The parent names the scenario on the command line and hands
 * over the argument and a report path in two environment variables, which the child inherits. In
 * the child, ChildFail collects failures in a locked list, and ChildFinish writes them to the
 * report file and returns their number. Wait, or RunDebugged for a debugged child, then joins the
 * exit code and the report text into a Result.
 */
#include "support/HostFolder.h"
#include "support/Scenario.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

namespace {

const wchar_t kArgumentVariable[] = L"DRUBASE_CHILD_ARGUMENT";
const wchar_t kReportVariable[] = L"DRUBASE_CHILD_REPORT";
const wchar_t* const kLibraries[] = {L"DruBase.dll", L"DruFact.dll", L"TinyXMLParser.dll"};

std::wstring ProgramPath() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::wstring(self, n);
}

std::wstring FolderOf(const std::wstring& file) { return file.substr(0, file.rfind(L'\\')); }

// Without a backslash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name.
std::wstring NameOf(const std::wstring& file) { return file.substr(file.rfind(L'\\') + 1); }

// A hard link where the file system allows one: the test programs are large.
bool LinkOrCopy(const std::wstring& from, const std::wstring& to) {
  // Hard links cannot cross volumes, so the copy covers a temporary folder on another drive.
  return CreateHardLinkW(to.c_str(), from.c_str(), nullptr) || CopyFileW(from.c_str(), to.c_str(), FALSE);
}

std::wstring Variable(const wchar_t* name) {
  wchar_t value[1024];
  DWORD n = GetEnvironmentVariableW(name, value, 1024);
  // On success n is the length without the terminator. A value that does not fit gives the size
  // needed instead, 1024 or more, and reads as empty here, just like a missing variable.
  return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

std::vector<std::string>& Failures() {
  static std::vector<std::string> failures;
  return failures;
}

CRITICAL_SECTION* FailureLock() {
  static CRITICAL_SECTION lock;
  // The initializer of a local static runs once even when several threads arrive together, so the
  // lock is made before anyone can enter it.
  static bool made = (InitializeCriticalSection(&lock), true);
  (void)made;
  return &lock;
}

}  // namespace

bool HostFolder::AddFromProgramFolder(const std::wstring& name) const {
  return LinkOrCopy(FolderOf(ProgramPath()) + L"\\" + name, *this / name);
}

std::string Narrow(const std::wstring& text) {
  // WideCharToMultiByte treats a length of 0 as an error, so empty text must not reach it. The
  // first call below measures and the second converts; with explicit lengths no terminator is
  // counted.
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

HostFolder::HostFolder() : HostFolder(L"") {}

// home_ is built from dir_, so dir_ must stay declared before home_ in the class.
HostFolder::HostFolder(const std::wstring& subfolder)
    : home_(subfolder.empty() ? dir_.path() : dir_ / subfolder) {
  if (!subfolder.empty()) CreateDirectoryW(home_.c_str(), nullptr);
  std::wstring program = ProgramPath();
  ok_ = LinkOrCopy(program, *this / NameOf(program));
  for (const wchar_t* library : kLibraries) {
    // The link comes before "&& ok_" so that each library is still tried after an earlier one
    // failed, while ok_ stays false once anything failed.
    ok_ = LinkOrCopy(FolderOf(program) + L"\\" + library, *this / library) && ok_;
  }
}

// Returns the process handle, which Wait closes, or null when the process could not be created.
// The two variables belong to the whole parent process while they are set, so two threads must not
// start children at the same time.
HANDLE HostFolder::Start(const char* scenario, const std::wstring& argument) {
  // The counter gives each child its own report file, so several can run at once: report-1.txt,
  // report-2.txt and so on.
  std::wstring report = reportDir_ / (L"report-" + std::to_wstring(++started_) + L".txt");
  std::wstring command = L"\"" + (*this / NameOf(ProgramPath())) + L"\" --scenario=";
  for (const char* p = scenario; *p; ++p) command += static_cast<wchar_t>(*p);
  SetEnvironmentVariableW(kArgumentVariable, argument.c_str());
  SetEnvironmentVariableW(kReportVariable, report.c_str());
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  // A null environment block makes the child copy the parent's variables at this moment, so they
  // can be cleared right afterwards. CreateProcessW may write into the command line, hence the
  // mutable buffer.
  BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, home_.c_str(), &si, &pi);
  SetEnvironmentVariableW(kArgumentVariable, nullptr);
  SetEnvironmentVariableW(kReportVariable, nullptr);
  if (!started) return nullptr;
  CloseHandle(pi.hThread);
  // Wait gets only a handle; this pair lets it find the report path the child was given.
  reports_.push_back({pi.hProcess, report});
  return pi.hProcess;
}

HostFolder::Result HostFolder::Wait(HANDLE child, unsigned long timeoutMs) {
  Result result;
  // Run passes on whatever Start returned, so a failed start ends here, with exitCode still
  // 0xFFFFFFFF.
  if (child == nullptr) {
    result.report = "the child did not start";
    return result;
  }
  if (WaitForSingleObject(child, timeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(child, 1);
    result.report = "the child did not end in time\n";
  }
  GetExitCodeProcess(child, &result.exitCode);
  CloseHandle(child);
  for (auto& entry : reports_) {
    // Appended, so that a child killed for taking too long keeps that message ahead of whatever it
    // managed to write.
    if (entry.first == child) result.report += TempDir::Read(entry.second);
  }
  return result;
}

HostFolder::Result HostFolder::Run(const char* scenario, const std::wstring& argument, unsigned long timeoutMs) {
  return Wait(Start(scenario, argument), timeoutMs);
}

HostFolder::Result HostFolder::RunDebugged(const char* scenario, const std::wstring& argument, std::wstring* debugText,
                                           unsigned long timeoutMs) {
  std::wstring report = reportDir_ / (L"report-" + std::to_wstring(++started_) + L".txt");
  std::wstring command = L"\"" + (*this / NameOf(ProgramPath())) + L"\" --scenario=";
  for (const char* p = scenario; *p; ++p) command += static_cast<wchar_t>(*p);
  SetEnvironmentVariableW(kArgumentVariable, argument.c_str());
  SetEnvironmentVariableW(kReportVariable, report.c_str());
  // The child is created inside this call, so the variables must stay set until it returns.
  // RunAsDebugger also closes the process handle itself, which is why this path adds no entry to
  // reports_.
  ChildRun run = RunAsDebugger(command, home_.c_str(), timeoutMs);
  SetEnvironmentVariableW(kArgumentVariable, nullptr);
  SetEnvironmentVariableW(kReportVariable, nullptr);
  Result result;
  result.exitCode = run.exitCode;
  if (!run.finished) result.report = "the child did not end in time\n";
  result.report += TempDir::Read(report);
  if (debugText != nullptr) *debugText = run.AllDebugText();
  return result;
}

void ExpectScenarioPasses(const char* scenario) {
  HostFolder folder;
  // A failed ASSERT_TRUE returns from this function, so no child is started in an incomplete
  // folder.
  ASSERT_TRUE(folder.ok());
  HostFolder::Result run = folder.Run(scenario);
  EXPECT_EQ(0u, run.exitCode) << run.report;
}

std::wstring HostPath(const std::wstring& relative) { return FolderOf(ProgramPath()) + L"\\" + relative; }

std::wstring ChildArgument() { return Variable(kArgumentVariable); }

void ChildFail(const char* file, int line, const std::string& what) {
  const char* name = strrchr(file, '/');
  EnterCriticalSection(FailureLock());
  Failures().push_back(std::string(name != nullptr ? name + 1 : file) + ":" + std::to_string(line) + ": " + what);
  LeaveCriticalSection(FailureLock());
}

int ChildFinish() {
  std::string text;
  EnterCriticalSection(FailureLock());
  for (const std::string& failure : Failures()) text += failure + "\n";
  int count = static_cast<int>(Failures().size());
  LeaveCriticalSection(FailureLock());
  std::wstring report = Variable(kReportVariable);
  // Without a report path, as when the scenario is started by hand, nothing is written and the
  // count alone tells the result.
  if (!report.empty()) {
    HANDLE file = CreateFileW(report.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (file != INVALID_HANDLE_VALUE) {
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
      CloseHandle(file);
    }
  }
  return count;
}
