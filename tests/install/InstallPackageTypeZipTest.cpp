// The zip install type (1232) over the unzip worker (355), through the library's exports, on
// archives written by Python's zipfile into each case's host folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "InstallTestSupport.h"
#include "support/LinuxProcess.h"
#include "support/LinuxShell.h"
#include "support/Pump.h"

using namespace Vorel;

namespace {

// The limit for one install. PumpUntil's result is dropped in Install, so a run that outlasts it
// shows up as an event list without an outcome.
const unsigned long kWaitMs = 60000;  // a loaded machine starts the installer slowly
// InstallSink writes codes with std::to_wstring of an i32. The cast gives the expected text the
// same signed form, so a code with its top bit set reads as a negative number on both sides.
const std::wstring kUnzipFail = std::to_wstring(static_cast<i32>(kInstallErrUnzipFail));

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// good.zip (two files, one in a folder), damaged.zip (cut in its data), empty.zip (no entries),
// traversal.zip (names that climb out), big.zip (1 MiB that does not compress).
const char kMakeZips[] =
    "import os, zipfile, sys\n"
    "d = sys.argv[1]\n"
    "with zipfile.ZipFile(os.path.join(d, 'good.zip'), 'w', zipfile.ZIP_DEFLATED) as z:\n"
    "    z.writestr('a.txt', 'alpha\\n')\n"
    "    z.writestr('dir/b.txt', 'beta\\n' * 1000)\n"
    "data = open(os.path.join(d, 'good.zip'), 'rb').read()\n"
    "open(os.path.join(d, 'damaged.zip'), 'wb').write(data[:40] + data[60:])\n"
    "zipfile.ZipFile(os.path.join(d, 'empty.zip'), 'w').close()\n"
    "with zipfile.ZipFile(os.path.join(d, 'traversal.zip'), 'w') as z:\n"
    "    z.writestr('../evil.txt', 'out')\n"
    "    z.writestr('..\\\\..\\\\evil2.txt', 'out')\n"
    "    z.writestr('ok/fine.txt', 'in')\n"
    "with zipfile.ZipFile(os.path.join(d, 'big.zip'), 'w', zipfile.ZIP_STORED) as z:\n"
    "    z.writestr('big.bin', os.urandom(1 << 20))\n";

// Runs in the parent before the child starts. The quoted 'EOF' stops the shell from expanding
// anything in the script, so its backslashes reach Python unchanged. A failure is recorded with
// EXPECT, so the scenario still runs and reports its own checks.
void MakeZips(const HostFolder& folder) {
  TempDir scratch;
  std::string script = "cat > make.py <<'EOF'\n" + std::string(kMakeZips) + "EOF\npython3 make.py '" +
                       UnixPath(folder.path()) + "'\n";
  ShellRun run = RunLinuxShell(scratch, script);
  EXPECT_TRUE(run.finished && run.exitCode == 0) << "python3 (package python3): " << run.output;
}

// One loaded library and one configuration serve all installs of a scenario. The sink starts
// afresh with each Install, while handles adds up over all of them.
class ZipInstall {
 public:
  explicit ZipInstall(const wchar_t* installRelative) {
    // Without a loaded library the && skips the configuration. The scenario has to look at ok()
    // before it creates components.
    ok_ = host.Load() && WriteUpdateConfig(&host, ProjectName(), installRelative);
  }
  bool ok() const { return ok_; }
  // The caller owns the result and ends it with Release(0), unless the sink was told to release
  // it. Null means the component could not be made.
  IInstallPackageType* Create() {
    IInstallPackageType* zip = host.Create<IInstallPackageType>(kInstallPackageTypeZipId);
    if (zip != nullptr) zip->AddEventSink(&sink, 0);
    return zip;
  }
  // Installs one archive and waits for the outcome; the result of StartIntall.
  i32 Install(const std::wstring& archive, bool releaseOnEnd = false) {
    // Drops the events and the count of the run before. With the old count Ended() would be true
    // at once and the wait below would not wait.
    sink = InstallSink();
    IInstallPackageType* zip = Create();
    // -1 differs from both results the rows expect, 0 and 1, so a component that cannot be made
    // fails the caller's check.
    if (zip == nullptr) return -1;
    // Set before the start, so that the sink already knows the component when the outcome arrives.
    if (releaseOnEnd) sink.releaseOnEnd = zip;
    i32 started = zip->StartIntall(archive.c_str());
    // Read before the wait, because with releaseOnEnd the final event has released the component
    // by the time the wait returns.
    handles += zip->GetInstallProcessHandle() != nullptr ? 1 : 0;
    PumpUntil([&] { return sink.Ended(); }, kWaitMs);
    // With releaseOnEnd the pointer is dead here: InstallSink::End gave up the reference, and a
    // second Release would hit a destroyed object.
    if (!releaseOnEnd) {
      handles += zip->GetInstallProcessHandle() != nullptr ? 1 : 0;
      zip->Release(0);
    }
    return started;
  }

  HostLibrary host;
  InstallSink sink;
  int handles = 0;

 private:
  bool ok_ = false;
};

// A null archive stands for the overlong path built in the loop. started is the result of
// StartIntall, which can be 1 for an install that later fails.
struct ZipRow {
  const char* name;
  const wchar_t* archive;
  i32 started;
  bool succeeds;
};

TEST_SCENARIO(zip_archives) {
  ZipInstall install(L"Game");
  CHILD_CHECK(install.ok(), "host");
  if (!install.ok()) return ChildFinish();
  // The setting says "Game" and the checks read "game"; Windows file names match without regard to
  // case.
  std::wstring game = HostPath(L"game");
  // damaged.zip lacks 20 bytes of good.zip from offset 40 on, so the positions in its directory no
  // longer fit. It still starts with 1 and fails through the event, as the missing file does. The
  // last row unpacks good.zip over the files of the first.
  const std::vector<ZipRow> rows = {
      {"good", L"good.zip", 1, true},
      {"damaged", L"damaged.zip", 1, false},
      {"empty", L"empty.zip", 1, false},
      {"missing", L"missing.zip", 1, false},
      {"path of 260+ characters", nullptr, 0, false},
      {"released inside the success", L"good.zip", 1, true},
  };
  for (const ZipRow& row : rows) {
    // The name alone has 270 + 4 = 274 characters, past MAX_PATH (260) however short the host
    // folder's path is.
    std::wstring archive = row.archive != nullptr ? HostPath(row.archive) : HostPath(std::wstring(270, L'z') + L".zip");
    // The row is found by its name, so renaming it in the table would quietly turn the release
    // off.
    i32 started = install.Install(archive, std::string(row.name) == "released inside the success");
    CHILD_CHECK(started == row.started, row.name);
    // The failure text is the archive's full path, uncut even for the overlong one.
    std::vector<std::wstring> expected = {L"progress 0", row.succeeds ? L"success" : L"fail " + kUnzipFail + L" " + archive};
    if (install.sink.events != expected) {
      ChildFail(__FILE__, __LINE__, std::string(row.name) + ": " + Joined(install.sink.events));
    }
  }
  // Read after all rows, so the failed archives between the two good ones must not have left these
  // files changed.
  CHILD_CHECK(TempDir::Read(game + L"\\a.txt") == "alpha\n", "a.txt");
  // "beta\n" is 5 bytes, written 1000 times. Exactly 5000 also rules out line ends turned into CR
  // LF.
  CHILD_CHECK(TempDir::Read(game + L"\\dir\\b.txt").size() == 5000, "dir\\b.txt");
  // The sum over all six rows, read right after each start and, where the component is still held,
  // after the outcome as well.
  CHILD_CHECK(install.handles == 0, "an installer handle from the zip type");
  CHILD_CHECK(install.host.LogText().find(L"[Update][CInstallPackageTypeZip::OnDecompressSuccess]ZipFile = " +
                                          HostPath(L"good.zip") + L", OnInstallSuccess") != std::wstring::npos,
              "log");

  // Names that climb out of the archive stay inside the install folder, whatever the outcome.
  install.Install(HostPath(L"traversal.zip"));
  CHILD_CHECK(install.sink.ends == 1 && install.sink.events.size() == 2, Joined(install.sink.events));
  // From the install folder "..\" leads to the host folder and "..\..\" to its parent. Both names
  // are looked for here, and again one level higher below.
  CHILD_CHECK(!Exists(HostPath(L"evil.txt")) && !Exists(HostPath(L"evil2.txt")), "a file outside the install folder");
  std::wstring parent = HostPath(L"");
  // Takes HostPath(L"") to end in a separator and starts the search before it: "C:\t\host\" has 10
  // characters, the search from index 8 finds the backslash at 4, and "C:\t" is left.
  parent.resize(parent.rfind(L'\\', parent.size() - 2));
  CHILD_CHECK(!Exists(parent + L"\\evil.txt") && !Exists(parent + L"\\evil2.txt"), "a file beside the host folder");
  // This entry comes last in the archive, so the two climbing names before it must not stop the
  // unpacking.
  CHILD_CHECK(TempDir::Read(game + L"\\ok\\fine.txt") == "in", "ok\\fine.txt");

  // Without an unzip component the start fails, and says so through the event.
  install.host.Control(L"refuse 355");
  // Install still waits for the outcome after a 0, so the failure event is in the sink for the
  // next check.
  CHILD_CHECK(install.Install(HostPath(L"good.zip")) == 0, "started without an unzip component");
  CHECK_EVENTS((std::vector<std::wstring>{L"progress 0", L"fail " + kUnzipFail + L" " + HostPath(L"good.zip")}),
               install.sink.events);
  // Lifts the refusal before another component is made from the same library.
  install.host.Control(L"reset");

  IInstallPackageType* zip = install.Create();
  wchar_t type[8] = L"";
  zip->GetPackageType(type, 8);
  CHILD_CHECK(std::wstring(type) == L"zlib", Narrow(type));
  zip->SetVersion(L"1.2.3.4", L"second");
  // Read after SetVersion: neither the version nor its second text becomes the product name, which
  // is an empty string and not null.
  CHILD_CHECK(zip->GetProductName() != nullptr && zip->GetProductName()[0] == L'\0', "product name stays empty");
  zip->Release(0);
  return ChildFinish();
}

TEST(InstallPackageTypeZip, ArchivesGiveProgressZeroThenOneOutcome) { ExpectInstallScenario("zip_archives", L"", &MakeZips); }

// The install folder cannot be made: a file stands where its parent would be.
TEST_SCENARIO(zip_unwritable_folder) {
  ZipInstall install(L"blocker\\game");
  CHILD_CHECK(install.ok(), "host");
  // An empty file is enough, as its name alone keeps a folder "blocker" from being made. It has to
  // exist before the install starts.
  HANDLE file = CreateFileW(HostPath(L"blocker").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(file);
  // The archive is the one that installs in zip_archives, so the failure comes from the folder.
  install.Install(HostPath(L"good.zip"));
  CHECK_EVENTS((std::vector<std::wstring>{L"progress 0", L"fail " + kUnzipFail + L" " + HostPath(L"good.zip")}),
               install.sink.events);
  return ChildFinish();
}

TEST(InstallPackageTypeZip, UnwritableFolderFails) { ExpectInstallScenario("zip_unwritable_folder", L"", &MakeZips); }

// The install folder on a full disk: a 256 KiB tmpfs against 1 MiB of stored data.
TEST_SCENARIO(zip_full_disk) {
  // The argument is an absolute path on the small disk, given where the other scenarios give a
  // relative one.
  ZipInstall install(ChildArgument().c_str());
  CHILD_CHECK(install.ok(), "host");
  // The data is random and stored, so unpacking needs four times the room of the disk.
  install.Install(HostPath(L"big.zip"));
  CHECK_EVENTS((std::vector<std::wstring>{L"progress 0", L"fail " + kUnzipFail + L" " + HostPath(L"big.zip")}),
               install.sink.events);
  // The same folder takes a small archive afterwards. That works only if the failed run left room
  // for its two files of 6 and 5000 bytes.
  install.Install(HostPath(L"good.zip"));
  CHECK_EVENTS((std::vector<std::wstring>{L"progress 0", L"success"}), install.sink.events);
  return ChildFinish();
}

TEST(InstallPackageTypeZip, FullDiskFails) {
  TempDir scratch;
  std::string disk = UnixPath(scratch.path()) + "/disk";
  ShellRun mounted = RunLinuxShell(scratch, "mkdir -p '" + disk + "' && mount -t tmpfs -o size=256k tmpfs '" + disk + "'\n");
  // Without the right to mount there is no full disk to test, so the test is skipped and not
  // failed.
  if (!mounted.finished || mounted.exitCode != 0) GTEST_SKIP() << "mounting a tmpfs needs root: " << mounted.output;
  // Wine shows the Unix root as drive Z:, so "/tmp/x/disk" becomes "Z:\tmp\x\disk". The bytes are
  // widened one by one, which suits ASCII paths.
  std::wstring folder = L"Z:" + std::wstring(disk.begin(), disk.end());
  for (wchar_t& c : folder) {
    if (c == L'/') c = L'\\';
  }
  ExpectInstallScenario("zip_full_disk", folder + L"\\game", &MakeZips);
  // An ASSERT inside ExpectInstallScenario leaves that function alone, so this line is reached
  // after a failure too. The mount point lies in scratch and is freed before scratch goes out of
  // scope.
  RunLinuxShell(scratch, "umount '" + disk + "'\n");
}

}  // namespace
