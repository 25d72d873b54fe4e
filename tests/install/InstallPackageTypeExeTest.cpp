// The installer package type (1233) against the stand-in installer, which reports from its own
// process through the monitor window. Each case runs in a host folder of its own, so that its
// "config\updateconfig.cfg" and its window title belong to it alone. Cases on the 30-second check
// use this program's own objects, whose period is shortened by the test hook.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "InstallTestSupport.h"
#include "install/InstallType.h"
#include "support/Pump.h"
#include "vorel/Exports.h"

using namespace Vorel;

namespace {

const unsigned long kWaitMs = 60000;  // a loaded machine starts the installer slowly
// A check every 300 ms lets a case with four starts finish in seconds, where the real period would
// take minutes.
const u32 kShortPeriodMs = 300;
// Cast to i32 because the events print codes as signed numbers, as in "fail -2147483648 x".
const std::wstring kGone = std::to_wstring(static_cast<i32>(kInstallErrInstallerGone));

// Changes the letters A to Z and leaves all others alone; 32 is the distance from 'A' (65) to 'a'
// (97).
std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
  }
  return text;
}

bool Contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

// Counts matches that do not overlap, as the search goes on behind the last match: "aa" is found
// once in "aaa". The part must not be empty, or the search would never move on.
size_t Count(const std::wstring& text, const std::wstring& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// One install in a child: the libraries loaded as a host loads them, the configuration written,
// one component of 1233 with a recording sink. With shortCheck the component is this program's
// own, with the installer check every 300 ms.
class ExeInstall {
 public:
  // The configuration is written before the component is created. If a step fails, ok() answers
  // false and exe may be null, so callers check ok() first. The short check needs a component made
  // by this program's own factory, because the period hook acts on this program's objects and not
  // on those inside the loaded library.
  explicit ExeInstall(const wchar_t* installRelative = nullptr, bool shortCheck = false) {
    ok_ = host_.Load() && WriteUpdateConfig(&host_, ProjectName(), installRelative);
    if (!ok_) return;
    if (shortCheck) {
      ForwardFactoryToThisProgram();
      SetInstallCheckPeriodForTest(kShortPeriodMs);
      exe = static_cast<IInstallPackageType*>(::CreateComponent(kInstallPackageTypeExeId, 0));
    } else {
      exe = host_.Create<IInstallPackageType>(kInstallPackageTypeExeId);
    }
    ok_ = exe != nullptr;
    if (ok_) exe->AddEventSink(&sink, 0);
  }
  ~ExeInstall() {
    // Releases the component unless someone else does: a sink with releaseOnEnd set, or a caller
    // that used Release or Forget. It happens in the destructor's body, while host_ and sink still
    // exist; members are destroyed only afterwards.
    if (exe != nullptr && sink.releaseOnEnd == nullptr && !released_) exe->Release(0);
  }
  bool ok() const { return ok_; }
  // The component is gone: the sink released it, or the caller did.
  void Forget() { released_ = true; }
  // For cases that look at what remains after the release. The flag keeps the destructor from
  // releasing a second time.
  void Release() {
    exe->Release(0);
    released_ = true;
  }
  std::wstring Log() const { return host_.LogText(); }
  HostLibrary& host() { return host_; }

  IInstallPackageType* exe = nullptr;
  InstallSink sink;

 private:
  HostLibrary host_;
  bool ok_ = false;
  bool released_ = false;
};

// The two events that open each start of the installer. With times = 4 the list holds 8 events,
// for cases in which the check starts the installer again.
std::vector<std::wstring> Started(const std::wstring& path, int times = 1) {
  std::vector<std::wstring> events;
  for (int i = 0; i < times; ++i) {
    events.push_back(L"progress 0");
    events.push_back(L"file " + path);
  }
  return events;
}

// Takes the first list by value, so the caller's own list stays as it was and calls can be nested.
std::vector<std::wstring> Plus(std::vector<std::wstring> events, const std::vector<std::wstring>& more) {
  events.insert(events.end(), more.begin(), more.end());
  return events;
}

// A run is over when the installer has logged an exit or a crash. The test is "at least", so that
// an unexpected extra run ends the wait and shows up in the later checks.
bool InstallerExited(const InstallerScript& script, int runs) {
  return static_cast<int>(script.Lines("exit ").size() + script.Lines("crash").size()) >= runs;
}

// ---- reports ----------------------------------------------------------------------------------

TEST_SCENARIO(exe_report_table) {
  ExeInstall install;
  CHILD_CHECK(install.ok(), "host");
  if (!install.ok()) return ChildFinish();
  // Fifteen reports, of which four become events: 1 and 100 as progress, -13 as "vfs" and -15 with
  // -1 as success. Progress 0, 101, -2 and 2147483647 raise nothing, nor do the codes -14, -17,
  // -11 and 0. Error 257 is logged but does not end the install, otherwise the success after it
  // could not be taken. The last two reports come after the success and must change nothing.
  InstallerScript script(
      "report -15 0 - z 0\n"
      "report -15 1 - z 0\n"
      "report -15 100 - z 0\n"
      "report -15 101 - z 0\n"
      "report -15 -2 - z 0\n"
      "report -15 2147483647 - z 0\n"
      "report -14 5 - z 0\n"
      "report -17 3 - z 0\n"
      "report -11 3 - z 0\n"
      "report 0 3 - z 0\n"
      "report -13 0 - z 0\n"
      "report -16 257 ignored z 0\n"
      "report -15 -1 - z 0\n"
      "report -16 5 late z 0\n"
      "report -15 50 - z 0\n"
      "exit 0\n");
  std::wstring path = StandinInstallerPath();
  CHILD_CHECK(install.exe->StartIntall(path.c_str()) == 1, "StartIntall");
  CHILD_CHECK(install.exe->GetInstallProcessHandle() != nullptr, "a running installer's handle");
  // The reports are window messages sent by another process, and they are delivered while messages
  // are handled here. The wait therefore has to pump; a plain sleep would leave the installer
  // hanging in its first report.
  CHILD_CHECK(PumpUntil([&] { return InstallerExited(script, 1); }, kWaitMs), script.Log());
  PumpFor(100);
  // The "progress 0" in this list comes from the start itself; the installer's own report of 0
  // adds no second one.
  CHECK_EVENTS(Plus(Started(path), {L"progress 1", L"progress 100", L"vfs", L"success"}), install.sink.events);
  std::vector<std::string> reports = script.Lines("report ");
  CHILD_CHECK(reports.size() == 15, script.Log());
  // The installer gets 1 for the reports that were ignored as well, so it cannot tell from the
  // answer whether a report counted.
  for (const std::string& r : reports) CHILD_CHECK(r.find("answer=1") != std::string::npos, r);
  std::wstring log = install.Log();
  // All 15 are logged, including the two after the success, because the value is logged before the
  // decision to ignore a report.
  CHILD_CHECK(Count(log, L"[Update][TInstallType::InstallerCopyDataInfo]Value = ") == 15, Narrow(log));
  CHILD_CHECK(Contains(log, L"[Update][TInstallType::InstallerCopyDataInfo]NSIS_ERR = 257, this = 0x"), Narrow(log));
  CHILD_CHECK(Contains(log, L"[Update][TInstallType::InstallerCopyDataInfo]Sucess " + path + L", this = "), Narrow(log));
  CHILD_CHECK(Contains(log, L"[Update][TInstallType::InstallerCopyDataInfo]NSIS_INSTALL_VFS, this = 0x"), Narrow(log));
  CHILD_CHECK(Count(log, L"ignored: no install of this") == 2, "the two reports after success");

  // A message without its record is ignored before anything is read.
  HWND window = FindWindowW(nullptr, MonitorTitle().c_str());
  CHILD_CHECK(window != nullptr, "monitor window " + Narrow(MonitorTitle()));
  // The last argument would point to the COPYDATASTRUCT. Here it is null, and reading through it
  // would crash the program.
  CHILD_CHECK(SendMessageW(window, WM_COPYDATA, static_cast<WPARAM>(kReportInstallerError), 0) == 1, "answer");
  CHILD_CHECK(SendMessageW(window, WM_USER, 0, 0) == 1, "every message answers 1");
  // The log is read again, as the copy above was taken before these messages. The count has to
  // stay at 15.
  CHILD_CHECK(Count(install.Log(), L"InstallerCopyDataInfo]Value = ") == 15, "null record logged");
  return ChildFinish();
}

// One report and the single event it must lead to.
struct FailRow {
  const char* name;
  const char* report;
  std::wstring event;
};

// Each report that ends an install, then one success report that must be ignored.
TEST_SCENARIO(exe_failure_reports) {
  // The fourth word of a script line sets how the text is sent: z with its NUL, n without, a
  // number as the byte count itself. So "abcdef" with 2 arrives as "ab", and a count of 0 gives
  // the text "null". A '~' stands for a space, since spaces separate the words. The 1 MB text is
  // cut to 259 characters, which with the NUL fill 260. The report -12 drops its own value and
  // text and ends with 268 and nothing behind it.
  const std::vector<FailRow> rows = {
      {"error with text", "report -16 5 disk~full z 0", L"fail 5 disk full"},
      {"error without text", "report -16 9 - 0 0", L"fail 9 null"},
      {"text without NUL", "report -16 7 abc n 0", L"fail 7 abc"},
      {"cbData shorter than the text", "report -16 7 abcdef 2 0", L"fail 7 ab"},
      {"1 MB text", "report -16 11 big:1048576 z 0", L"fail 11 " + std::wstring(259, L'x')},
      {"huge value", "report -16 -2147483648 x z 0", L"fail -2147483648 x"},
      {"vfs stage fails", "report -12 0 whatever z 0", L"fail 268 "},
  };
  HostLibrary probe;
  for (const FailRow& row : rows) {
    // A new component for each row, because the report under test ends its install.
    ExeInstall install;
    CHILD_CHECK(install.ok(), row.name);
    if (!install.ok()) break;
    // The second report would be a success if it were taken; the events must show the failure
    // alone.
    InstallerScript script(std::string(row.report) + "\nreport -15 -1 - z 0\nexit 0\n");
    std::wstring path = StandinInstallerPath();
    install.exe->StartIntall(path.c_str());
    CHILD_CHECK(PumpUntil([&] { return InstallerExited(script, 1); }, kWaitMs), row.name);
    // The installer may log its exit before the last events have been handled here, so a little
    // more time is given.
    PumpFor(50);
    std::vector<std::wstring> expected = Plus(Started(path), {row.event});
    if (install.sink.events != expected) {
      ChildFail(__FILE__, __LINE__, std::string(row.name) + ": " + Joined(install.sink.events));
    }
    // Proves that the success report was really sent. Without this, a missing second event could
    // also mean that the installer stopped early.
    CHILD_CHECK(script.Lines("report ").size() == 2, std::string(row.name) + ": " + script.Log());
  }
  return ChildFinish();
}

TEST(InstallPackageTypeExe, ReportTableFromTheInstallerProcess) { ExpectInstallScenario("exe_report_table"); }

TEST(InstallPackageTypeExe, FailureReportsEndTheInstallAndLaterReportsAreIgnored) {
  ExpectInstallScenario("exe_failure_reports");
}

// ---- command lines ----------------------------------------------------------------------------

struct LineRow {
  const char* name;
  const wchar_t* installRelative;  // null: not configured
  std::wstring folder;             // below the host folder; "-" for no /D= at all
};

// Shared by the test and the scenario: the test passes a row's name to the child, which looks the
// row up again. Names must be unique, since the last match would win. The expected folders show
// that '/' becomes '\\', "." and ".." are resolved and capitals become small: "A\\B\\..\\C" gives
// "\\a\\c".
const std::vector<LineRow>& LineRows() {
  static const std::vector<LineRow> rows = {
      {"not configured: the host folder", nullptr, L""},
      {"slashes and capitals", L"Sub/Game Dir/./X", L"\\sub\\game dir\\x"},
      {"parent steps", L"A\\B\\..\\C", L"\\a\\c"},
      {"empty install folder", nullptr, L"-"},
  };
  return rows;
}

TEST_SCENARIO(exe_command_line) {
  std::wstring name = ChildArgument();
  const LineRow* row = nullptr;
  for (const LineRow& r : LineRows()) {
    if (Narrow(name) == r.name) row = &r;
  }
  // An unknown name must fail the test and not pass with nothing checked.
  if (row == nullptr) return 99;
  // A setting that makes the install folder longer than its 259 characters leaves it empty.
  std::wstring tooLong(240, L'a');
  ExeInstall install(row->folder == L"-" ? tooLong.c_str() : row->installRelative);
  CHILD_CHECK(install.ok(), "host");
  if (!install.ok()) return ChildFinish();
  // The path is relative, so the file lands below the folder the installer was given with /D=.
  InstallerScript script("write made\\by\\installer.txt done\nexit 0\n");
  install.exe->StartIntall(StandinInstallerPath().c_str());
  CHILD_CHECK(PumpUntil([&] { return InstallerExited(script, 1); }, kWaitMs), script.Log());
  std::wstring host = HostPath(L"");
  // HostPath(L"") ends with a separator, while the row's folder starts with one or is empty.
  // Dropping it avoids a doubled separator, and in the first row a trailing one.
  host.pop_back();
  std::wstring folder = Lower(host) + row->folder;
  // The window title keeps its capitals, while the folder is in small letters. /D= comes last and
  // has no quotes even for "game dir", since an NSIS installer takes the rest of the line as the
  // folder.
  std::string expected = "cmdline=/user " + Narrow(MonitorTitle()) + " /S";
  if (row->folder != L"-") expected += " /D=" + Narrow(folder);
  std::vector<std::string> lines = script.Lines("cmdline=");
  // Compared as a whole, so that an additional switch or a changed order is noticed too.
  CHILD_CHECK(lines.size() == 1 && lines[0] == expected, "expected " + expected + "\n" + script.Log());
  CHILD_CHECK(script.Lines("title=" + Narrow(MonitorTitle()) + " silent=1").size() == 1, script.Log());
  if (row->folder != L"-") {
    CHILD_CHECK(GetFileAttributesW((folder + L"\\made\\by\\installer.txt").c_str()) != INVALID_FILE_ATTRIBUTES,
                "the installer wrote under /D");
  }
  CHILD_CHECK(Contains(install.Log(), L"[Update][CInstallPackageTypeExe::GetCommonLine]CommonLine = " +
                                          std::wstring(expected.begin() + 8, expected.end())),
              Narrow(install.Log()));
  return ChildFinish();
}

TEST(InstallPackageTypeExe, CommandLineReachesTheInstallerAsGiven) {
  for (const LineRow& row : LineRows()) {
    SCOPED_TRACE(row.name);
    std::string n = row.name;
    // The name is widened character by character, which is right as long as the row names stay
    // plain ASCII.
    ExpectInstallScenario("exe_command_line", std::wstring(n.begin(), n.end()));
  }
}

// ---- starts that fail -------------------------------------------------------------------------

TEST_SCENARIO(exe_missing_installer) {
  ExeInstall install;
  CHILD_CHECK(install.ok(), "host");
  if (!install.ok()) return ChildFinish();
  std::wstring missing = HostPath(L"missing.exe");
  CHILD_CHECK(install.exe->StartIntall(missing.c_str()) == 1, "TRUE whatever happened");
  // The start is announced before the process is created, so both opening events are there even
  // though nothing ran. E:2 is the Windows error for a file that was not found.
  CHECK_EVENTS(Plus(Started(missing), {L"fail 266 F:" + missing + L"E:2"}), install.sink.events);
  CHILD_CHECK(install.exe->GetInstallProcessHandle() == nullptr, "no handle");
  CHILD_CHECK(Contains(install.Log(), L"[Update][CInstallPackageTypeExe::CreateInstallProcess]FALSE, \t\t\t\t"
                                      L"InstallPackageFullName = " + missing),
              Narrow(install.Log()));

  // The window stays, but no installer of this component runs: a report from any other process
  // is not taken.
  InstallerScript script("report -15 -1 - z 0\nexit 0\n");
  // The same command line the component would build, so the report reaches the right window. The
  // one difference is who started the process.
  std::wstring command = L"/user " + MonitorTitle() + L" /S";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  std::wstring installer = StandinInstallerPath();
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant.
  CHILD_CHECK(CreateProcessW(installer.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi),
              "foreign sender");
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CHILD_CHECK(PumpUntil([&] { return InstallerExited(script, 1); }, kWaitMs), script.Log());
  // The message did arrive and was answered with 1. Its text is empty, so cb=1 is just the NUL.
  // Only the unchanged event count below shows that the success was refused.
  CHILD_CHECK(script.Lines("report code=-15 value=-1 cb=1 answer=1").size() == 1, script.Log());
  CHILD_CHECK(install.sink.events.size() == 3, Joined(install.sink.events));

  // A path longer than the field is not cut to another program's name.
  ExeInstall second;
  CHILD_CHECK(second.ok(), "second host");
  if (!second.ok()) return ChildFinish();
  // 270 letters and ".exe" are more than the 259 characters that fit, whatever the host folder is.
  std::wstring longPath = HostPath(std::wstring(270, L'p') + L".exe");
  CHILD_CHECK(second.exe->StartIntall(longPath.c_str()) == 1, "TRUE");
  std::string got = Joined(second.sink.events);
  CHILD_CHECK(second.sink.events.size() == 3 && second.sink.events[2].compare(0, 11, L"fail 266 F:") == 0, got);
  // "fail 266 " has 9 characters, and the text behind it is cut to 259. The path uses up that
  // room, so no "E:" part can follow as it does in the case above.
  CHILD_CHECK(second.sink.events.size() == 3 && second.sink.events[2].size() == 9 + 259, got);
  return ChildFinish();
}

TEST(InstallPackageTypeExe, MissingInstallerFailsWith266AndStillAnswersTrue) {
  ExpectInstallScenario("exe_missing_installer");
}

TEST_SCENARIO(exe_second_initialize) {
  ExeInstall install;
  CHILD_CHECK(install.ok(), "host");
  if (!install.ok()) return ChildFinish();
  InstallerScript script("exit 0\n");
  std::wstring path = StandinInstallerPath();
  install.exe->StartIntall(path.c_str());
  // The second call starts another installer but finds the monitor window already there. Its
  // attempt to create one is logged as failed, and the first window stays in use.
  install.exe->StartIntall(path.c_str());
  std::wstring log = install.Log();
  CHILD_CHECK(Count(log, L"[Update][TInstallType::CreateInstallMonitorWindow]窗口创建成功") == 1, Narrow(log));
  CHILD_CHECK(Count(log, L"[Update][TInstallType::CreateInstallMonitorWindow]窗口创建失败") == 1, Narrow(log));
  int windows = 0;
  // Each search continues behind the window found last, so a second window with the same title
  // would be counted.
  for (HWND w = FindWindowExW(nullptr, nullptr, nullptr, MonitorTitle().c_str()); w != nullptr;
       w = FindWindowExW(nullptr, w, nullptr, MonitorTitle().c_str())) {
    ++windows;
  }
  CHILD_CHECK(windows == 1, "one monitor window, " + std::to_string(windows) + " found");
  // Both installers must be gone before the component is released, so that neither is still
  // looking for the window.
  CHILD_CHECK(PumpUntil([&] { return InstallerExited(script, 2); }, kWaitMs), script.Log());
  install.Release();
  CHILD_CHECK(FindWindowW(nullptr, MonitorTitle().c_str()) == nullptr, "the window goes with the component");
  return ChildFinish();
}

TEST(InstallPackageTypeExe, SecondInitializeKeepsTheWindow) { ExpectInstallScenario("exe_second_initialize"); }

// The package's file is held as a proof of its checksum would hold it: read sharing only.
TEST_SCENARIO(exe_starts_under_a_held_package) {
  ExeInstall install;
  CHILD_CHECK(install.ok(), "host");
  if (!install.ok()) return ChildFinish();
  std::wstring package = HostPath(L"package.exe"), other = HostPath(L"other.exe");
  CopyFileW(StandinInstallerPath().c_str(), package.c_str(), FALSE);
  CopyFileW(StandinInstallerPath().c_str(), other.c_str(), FALSE);
  // Sharing reads alone means that opening the file for writing or deleting fails while this
  // handle is open. The installer must still start, so the component may ask for no more than read
  // access.
  HANDLE hold = CreateFileW(package.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  CHILD_CHECK(hold != INVALID_HANDLE_VALUE, "hold");
  // The installer stays alive for 1.5 seconds before it reports, which leaves time for the
  // attempts below while it runs.
  InstallerScript script("live 1500\nreport -15 -1 - z 0\nexit 0\n");
  install.exe->StartIntall(package.c_str());
  CHILD_CHECK(PumpUntil([&] { return script.Runs() == 1; }, kWaitMs), "started: " + Joined(install.sink.events));
  // Replacing the file needs the right to delete the old one, which the hold denies.
  CHILD_CHECK(!MoveFileExW(other.c_str(), package.c_str(), MOVEFILE_REPLACE_EXISTING), "replaced while it runs");
  CHILD_CHECK(!DeleteFileW(package.c_str()), "deleted while it runs");
  // This open shares everything a writer could share, so a refusal comes from the handles already
  // open and not from its own mode.
  HANDLE write = CreateFileW(package.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             0, nullptr);
  CHILD_CHECK(write == INVALID_HANDLE_VALUE, "opened for writing while it runs");
  if (write != INVALID_HANDLE_VALUE) CloseHandle(write);
  CHILD_CHECK(PumpUntil([&] { return install.sink.Ended(); }, kWaitMs), Joined(install.sink.events));
  CHECK_EVENTS(Plus(Started(package), {L"success"}), install.sink.events);
  // Closed after the install has ended, so the whole run takes place under the hold.
  CloseHandle(hold);
  return ChildFinish();
}

TEST(InstallPackageTypeExe, StartsUnderAHoldThatDeniesWriteAndDelete) {
  ExpectInstallScenario("exe_starts_under_a_held_package");
}

// ---- the installer check ----------------------------------------------------------------------

struct GoneRow {
  const char* name;
  const char* script;
  const wchar_t* logged;  // a line the check must have logged
  bool releaseOnEnd;
};

// The logged texts show the counting: at 0, 1 and 2 the installer is started again, and at 3 the
// check gives up, which makes 1 + 3 = 4 starts. -1073741819 is 0xC0000005, the Windows access
// violation, read as a signed number. In the row without a monitor window the installer looks for
// another title, so its success report never arrives here.
const std::vector<GoneRow>& GoneRows() {
  static const std::vector<GoneRow> rows = {
      {"exits at once", "exit 0\n", L"GetExitCodeProcess handler 0x", false},
      {"exits with a code", "exit 5\n", L"Success!ExitCode 5", false},
      {"crashes", "report -15 30 - z 0\ncrash\n", L"Success!ExitCode -1073741819", false},
      {"no monitor window", "title Nowhere_INSTALL_MONITOR_WINDOW\nreport -15 -1 - z 0\nexit 0\n",
       L"m_nInstallTimeoutTryCount = 3 >= INSTALL_TIMEOUT_TRYCOUNT", false},
      {"released inside the failure", "exit 0\n", L"m_nInstallTimeoutTryCount = 2 < INSTALL_TIMEOUT_TRYCOUNT", true},
  };
  return rows;
}

TEST_SCENARIO(exe_installer_gone) {
  const GoneRow* row = nullptr;
  for (const GoneRow& r : GoneRows()) {
    if (Narrow(ChildArgument()) == r.name) row = &r;
  }
  if (row == nullptr) return 99;
  ExeInstall install(nullptr, true);
  CHILD_CHECK(install.ok(), "host");
  if (!install.ok()) return ChildFinish();
  // The sink then releases the component from inside the failure event, while the check that
  // raised the event is still on the stack.
  if (row->releaseOnEnd) install.sink.releaseOnEnd = install.exe;
  InstallerScript script(row->script);
  std::wstring path = StandinInstallerPath();
  install.exe->StartIntall(path.c_str());
  CHILD_CHECK(PumpUntil([&] { return install.sink.Ended(); }, kWaitMs), script.Log());
  std::vector<std::wstring> expected = Started(path, 4);
  if (std::string(row->name) == "crashes") {
    // Here each of the four runs also reports 30 before it crashes, giving 4 * 3 = 12 events
    // before the failure instead of 8.
    expected = Plus(Started(path), {L"progress 30"});
    for (int i = 0; i < 3; ++i) expected = Plus(Plus(expected, Started(path)), {L"progress 30"});
  }
  // The failure is reported once, after the last run, and the restarts before it show only as
  // repeated opening events.
  CHECK_EVENTS(Plus(expected, {L"fail " + kGone + L" ;"}), install.sink.events);
  // The check stops: no fifth start.
  PumpFor(4 * kShortPeriodMs);
  CHILD_CHECK(script.Runs() == 4, script.Log());
  CHILD_CHECK(install.sink.ends == 1, Joined(install.sink.events));
  std::wstring log = install.Log();
  CHILD_CHECK(Contains(log, row->logged), Narrow(log));
  CHILD_CHECK(Contains(log, L"[Update][TInstallType::OnInstallTimeout]\t\t\t\t\t\t\t\tm_nInstallTimeoutTryCount = 0 < "
                            L"INSTALL_TIMEOUT_TRYCOUNT, this = 0x"),
              Narrow(log));
  CHILD_CHECK(Count(log, L"[Update][CInstallPackageTypeExe::CreateInstallProcess]TRUE, \t\t\t\t") == 4, Narrow(log));
  if (row->releaseOnEnd) {
    install.Forget();
    CHILD_CHECK(FindWindowW(nullptr, MonitorTitle().c_str()) == nullptr, "released: the window is gone");
  }
  SetInstallCheckPeriodForTest(0);
  return ChildFinish();
}

TEST(InstallPackageTypeExe, InstallerGoneWithoutAReportIsStartedFourTimesThenFails) {
  for (const GoneRow& row : GoneRows()) {
    SCOPED_TRACE(row.name);
    std::string n = row.name;
    ExpectInstallScenario("exe_installer_gone", std::wstring(n.begin(), n.end()));
  }
}

TEST_SCENARIO(exe_vanishes_once) {
  ExeInstall install(L"Game", true);
  CHILD_CHECK(install.ok(), "host");
  if (!install.ok()) return ChildFinish();
  install.sink.releaseOnEnd = install.exe;
  // A line with "@1" or "@2" applies to that run alone. The first run ends with code 3 and no
  // report; the second does the work. It lives on for 200 ms after its success, so the component
  // is released while its installer is still running.
  InstallerScript script(
      "@1 exit 3\n"
      "@2 write data\\file.txt second run\n"
      "@2 report -15 60 - z 0\n"
      "@2 report -15 -1 - z 0\n"
      "@2 live 200\n");
  std::wstring path = StandinInstallerPath();
  install.exe->StartIntall(path.c_str());
  CHILD_CHECK(PumpUntil([&] { return install.sink.Ended(); }, kWaitMs), script.Log());
  install.Forget();
  // One restart shows as a second pair of opening events, and the lost first run leaves no failure
  // behind.
  CHECK_EVENTS(Plus(Started(path, 2), {L"progress 60", L"success"}), install.sink.events);
  PumpFor(4 * kShortPeriodMs);
  // A check that went on after the success would find the second installer gone and start a third.
  CHILD_CHECK(script.Runs() == 2, script.Log());
  // "Game" was configured and "game" is read, as the folder reaches the installer in small
  // letters. The content proves that the restarted run got the same install folder.
  CHILD_CHECK(TempDir::Read(HostPath(L"game\\data\\file.txt")) == "second run", "the second run's file");
  CHILD_CHECK(FindWindowW(nullptr, MonitorTitle().c_str()) == nullptr, "released inside the success");
  SetInstallCheckPeriodForTest(0);
  return ChildFinish();
}

TEST(InstallPackageTypeExe, OneVanishingThenSuccessStopsTheCheck) { ExpectInstallScenario("exe_vanishes_once"); }

}  // namespace
