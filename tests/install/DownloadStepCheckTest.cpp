// The download step's package check and progress through the library's exports, against the
// scripted engine: progress per mille, the security verifier's part, files that cannot be
// deleted or read, pre-downloaded packages, a worker stopped mid-hash, the keyed URL of the
// check report against md5sum, and releases inside the final events.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "DownloadStepSupport.h"
#include "install/RestorePreDownLoadPackage.h"
#include "vorel/ISecurityVerifier.h"
#include "support/LinuxProcess.h"
#include "support/LinuxShell.h"
#include "support/Pump.h"

using namespace Vorel;

namespace {

// Being u32, whole multiples stay exact for these sizes: 8 * kMiB is 8388608. Multiplying a done
// count by 1000 is what no longer fits.
const u32 kMiB = 1024 * 1024;

// The URL always ends in the package name, so one name ties together the listed package, the file
// on disk and the body registered in driver.goods.
VECPACKAGESINFO OnePackage(const std::wstring& name, const std::string& hash) {
  return {Package(name, hash, L"http://127.0.0.1:8080/d/" + name)};
}

// Progress on an 8 MiB package whose size the server did not send: 64-bit products, the size
// filled in from the first event, OnProgressChanged never lowering what it showed.
TEST_SCENARIO(step_progress) {
  StepHost host;
  CHILD_CHECK(host.ok(), "host");
  // CHILD_CHECK records a failure and carries on, so a scenario has to leave by itself when what
  // follows depends on the condition.
  if (!host.ok()) return ChildFinish();
  const std::string body = Content('p', 3000);
  StepSink sink;
  IDownloadStep* step = host.Create(&sink);
  Driver driver{&host};
  driver.goods[L"big.vfs"] = body;
  // "keep" leaves the download pending, which gives the test time to fire progress events by hand
  // before the package ends.
  driver.script = {"keep"};
  VECPACKAGESINFO packages = OnePackage(L"big.vfs", Md5Sums({body})[0]);
  driver.Run(step, &sink, packages);
  CHILD_CHECK(Engines().pending.size() == 1, "a pending download");
  // Calling front() on an empty list is undefined, so the scenario stops here when nothing is
  // pending.
  if (Engines().pending.size() != 1) return ChildFinish();
  EngineDownload d = Engines().pending.front();
  struct Event {
    int kind;
    u32 done;
    // Per mille, rounded down. 50 KB of 8 MiB is 51200 * 1000 / 8388608 = 6.1, shown as 6; 2 MiB
    // gives 250 and 7 MiB gives 875.
    u32 single;  // what the record shows
    u32 step;
  };
  // The order matters. The 3 MiB event must follow the 6 MiB one to show that 750 is held, and the
  // last event of kind 0 must still rise to 875 after the others have shown 250.
  const std::vector<Event> events = {
      {0, 50 * 1024, 6, 1},    // below 101 KB: a speed guess
      {0, 6 * kMiB, 750, 1},   // 6 MiB x 1000 would wrap in 32 bits (238)
      {0, 3 * kMiB, 750, 1},   // lower: OnProgressChanged keeps 750
      {1, 2 * kMiB, 250, 4},   // the sisters show what they get
      {2, 2 * kMiB, 250, 5},
      {3, 2 * kMiB, 250, 6},
      {0, 7 * kMiB, 875, 1},
  };
  // Starting the task has already produced records, so the events are matched from this offset on.
  size_t before = sink.fresh.size();
  for (const Event& e : events) d.engine->FireProgress(e.kind, d.taskId, 8 * kMiB, e.done);
  CHILD_CHECK(sink.fresh.size() == before + events.size(), "one record per event");
  // The second condition keeps the index inside sink.fresh if fewer records arrived than events
  // were fired; the count check above does not stop the scenario.
  for (size_t i = 0; i < events.size() && before + i < sink.fresh.size(); ++i) {
    const stFreshUIData& r = sink.fresh[before + i];
    std::string what = "event " + std::to_string(i) + ": single " + std::to_string(r.SingleProcess) + " total " +
                       std::to_string(r.TotalProcess) + " step " + std::to_string(r.CurrentStep);
    // With a single package in the task, the total progress has to equal the progress of that
    // package.
    CHILD_CHECK(r.SingleProcess == events[i].single && r.TotalProcess == events[i].single &&
                    r.CurrentStep == events[i].step,
                what);
    // The two sizes use different units: dwTotalFileSize is in KB (8388608 / 1024 = 8192),
    // CurrentFileSize in bytes.
    CHILD_CHECK(r.dwTotalFileSize == 8192 && r.CurrentFileSize == 8 * kMiB, what + ": sizes");
    CHILD_CHECK(std::wstring(r.CurrentFileName) == L"big.vfs", what);
    // Only event 0 lies below 101 KB, and its speed is a guess, so a range is checked instead of
    // one value.
    if (i == 0) CHILD_CHECK(r.DownloadSpeed >= 100 && r.DownloadSpeed <= 229, "speed guess " + std::to_string(r.DownloadSpeed));
    if (i == 1) CHILD_CHECK(r.DownloadSize == 6144, "download size in KB");
  }
  // The script is replaced and its position set back to 0, so the pending download is now answered
  // with "good" and the task can end.
  driver.script = {"good"};
  driver.next = 0;
  driver.Continue(&sink);
  // The name line is reported once per attempt. No file was on disk and the first download
  // succeeds, so there is one attempt and one name line.
  CHECK_EVENTS((std::vector<std::wstring>{L"name F:big.vfsT:x", L"all"}), sink.events);
  CHILD_CHECK(sink.fresh.size() >= 2, "final records");
  if (sink.fresh.size() >= 2) {
    const stFreshUIData& last = sink.fresh.back();
    CHILD_CHECK(last.SingleProcess == 1000 && last.TotalProcess == 1000, "1000 at the end");
  }
  // The first record of a task is a fresh one of the download step.
  CHILD_CHECK(!sink.fresh.empty() && sink.fresh[0].CurrentStep == 1 && sink.fresh[0].SingleProcess == 0, "first record");
  step->Release(0);
  return ChildFinish();
}

// The text must equal the name given to TEST_SCENARIO above. It is a plain string, so renaming a
// scenario means changing both places.
TEST(DownloadStepCheck, ProgressPerMilleOnEightMiB) { ExpectStepScenario("step_progress"); }

// The verifier is created, kept and let go; its verdicts count only while a check is pending, and
// a valid verdict never passes a package without its MD5.
TEST_SCENARIO(step_verifier) {
  StepHost host;
  CHILD_CHECK(host.ok(), "host");
  if (!host.ok()) return ChildFinish();
  const std::string body = Content('v', 4000);
  const std::string hash = Md5Sums({body})[0];
  const std::wstring path = host.PatchPath(L"v.vfs");
  struct Row {
    const char* name;
    // Chooses what lies in the patch folder before the start: the right body, or kBadBody, whose
    // MD5 does not match the package.
    bool presentGood;
    u32 state;  // fired while the check is pending
    // One in every row: each verdict leads to the package on disk being rejected once, and the
    // served copy then passes.
    int downloads;
  };
  const std::vector<Row> rows = {
      {"a valid verdict does not pass a wrong file", false, ESS_VALID, 1},
      {"an invalid verdict fails a right file", true, ESS_INVALID, 1},
      {"an unknown verdict fails a right file", true, ESS_UNKNOWN, 1},
  };
  for (const Row& row : rows) {
    host.ClearPatchFolder();
    // Clearing the engines' record makes Count(L"download") cover this row alone.
    Engines().Clear();
    StepSink sink;
    IDownloadStep* step = host.Create(&sink);
    Driver driver{&host};
    driver.goods[L"v.vfs"] = body;
    driver.script = {"good"};
    WriteFileBytes(host.PatchFile(L"v.vfs"), row.presentGood ? body : kBadBody);
    VECPACKAGESINFO packages = OnePackage(L"v.vfs", hash);
    // The step is started directly and not through driver.Run, because the verdict has to be fired
    // before this thread's loop delivers the worker's result.
    step->StartDownload(&packages);
    Sleep(300);  // the worker posts its verdict, which waits for this thread's loop
    host.VerifierFire(path, row.state);
    driver.Continue(&sink);
    // The first name line belongs to the check of the file on disk, the second to the download
    // that replaces it. No verdict is fired for the second check, so its MD5 alone decides.
    CHECK_EVENTS((std::vector<std::wstring>{L"name F:v.vfsT:x", L"name F:v.vfsT:x", L"all"}), sink.events);
    CHILD_CHECK(Engines().Count(L"download") == row.downloads, row.name);
    // Nothing is pending now: a verdict changes nothing.
    host.VerifierFire(path, ESS_INVALID);
    // Pumping gives a wrongly accepted verdict the chance to show itself as a further event or
    // download before the counts are compared.
    PumpFor(50);
    CHILD_CHECK(Engines().Count(L"download") == row.downloads && sink.events.size() == 3, row.name);
    step->Release(0);
  }
  std::wstring log = host.VerifierLog();
  // The log is never cleared between the rows, so it covers the verifier's whole life. Each search
  // text spans two lines, which also proves that they follow each other directly.
  CHILD_CHECK(log.find(L"create\nadd sink cookie 0\n") != std::wstring::npos, Narrow(log));
  // "sinks 0" on the release line shows that the step took its sink away before letting the
  // verifier go.
  CHILD_CHECK(log.find(L"remove sink 1\nrelease 0 sinks 0\n") != std::wstring::npos, Narrow(log));

  // Without a verifier the step works the same.
  host.host.Control(L"refuse 1185");
  host.ClearPatchFolder();
  WriteFileBytes(host.PatchFile(L"v.vfs"), body);
  StepSink sink;
  IDownloadStep* step = host.Create(&sink);
  VECPACKAGESINFO packages = OnePackage(L"v.vfs", hash);
  step->StartDownload(&packages);
  PumpUntil([&] { return sink.ends > 0; }, kStepWaitMs);
  // The right file is already on disk, so the MD5 check alone ends the task: one name line and no
  // download, hence no driver here.
  CHECK_EVENTS((std::vector<std::wstring>{L"name F:v.vfsT:x", L"all"}), sink.events);
  step->Release(0);
  host.host.Control(L"reset");
  return ChildFinish();
}

TEST(DownloadStepCheck, SecurityVerifierCountsOnlyWhileACheckIsPending) { ExpectStepScenario("step_verifier"); }

// A read-only mismatching file, a package another handle holds, and a success without a file.
TEST_SCENARIO(step_file_faults) {
  StepHost host;
  CHILD_CHECK(host.ok(), "host");
  if (!host.ok()) return ChildFinish();
  const std::string body = Content('f', 2000);
  const std::string hash = Md5Sums({body})[0];
  const std::wstring file = host.PatchFile(L"f.vfs"), path = host.PatchPath(L"f.vfs");
  {
    Engines().Clear();
    host.host.Clear();
    WriteFileBytes(file, kBadBody);
    // DeleteFileW refuses a file with the read-only attribute, so the step can find the mismatch
    // but cannot remove the file.
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
    StepSink sink;
    IDownloadStep* step = host.Create(&sink);
    VECPACKAGESINFO packages = OnePackage(L"f.vfs", hash);
    step->StartDownload(&packages);
    PumpUntil([&] { return sink.ends > 0; }, kStepWaitMs);
    CHECK_EVENTS((std::vector<std::wstring>{L"name F:f.vfsT:x", FailLine(kStepErrMd5Mismatch, path)}), sink.events);
    // The order is delete first, then download. When the deletion fails the task ends with the
    // mismatch error, and the engine is never asked.
    CHILD_CHECK(FileExists(file) && Engines().Count(L"download") == 0, "read-only: kept, no download");
    std::wstring log = host.host.LogText();
    size_t failures = 0;
    // Each failed deletion leaves one such line in the host's log. Searching on from at + 1 moves
    // past the match just counted, and npos ends the loop.
    for (size_t at = log.find(L"is FALSE, LastErrorCode"); at != std::wstring::npos;
         at = log.find(L"is FALSE, LastErrorCode", at + 1)) {
      ++failures;
    }
    CHILD_CHECK(failures == 5, "delete attempts: " + std::to_string(failures));
    step->Release(0);
    // Back to normal, as the next block writes to the same path and a read-only file cannot be
    // opened for writing.
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  {
    Engines().Clear();
    WriteFileBytes(file, body);
    // Share mode 0 makes every other open of the file fail with ERROR_SHARING_VIOLATION for as
    // long as this handle is open.
    HANDLE lock = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(lock != INVALID_HANDLE_VALUE, "lock");
    StepSink sink;
    IDownloadStep* step = host.Create(&sink);
    VECPACKAGESINFO packages = OnePackage(L"f.vfs", hash);
    step->StartDownload(&packages);
    PumpUntil([&] { return sink.ends > 0; }, kStepWaitMs);
    CHECK_EVENTS((std::vector<std::wstring>{L"name F:f.vfsT:x", FailLine(kStepErrFileAccess, path)}), sink.events);
    PackageCheckReport report = {};
    step->BuildPackageUrl(&report);
    CHILD_CHECK(report.dwAccessError == ERROR_SHARING_VIOLATION, "access error " + std::to_string(report.dwAccessError));
    CHILD_CHECK(report.szComputedHash[0] == L'\0', "a hash from an earlier check");
    // The handle must be closed before the file is read back, or the read would meet the same
    // sharing violation.
    CloseHandle(lock);
    // An unreadable package is not treated as a wrong one: it has been neither deleted nor
    // replaced.
    CHILD_CHECK(TempDir::Read(file) == body, "the locked package");
    step->Release(0);
  }
  {
    // The engine reports success but no file is there: a non-zero access error, never a pass.
    host.ClearPatchFolder();
    Engines().Clear();
    StepSink sink;
    IDownloadStep* step = host.Create(&sink);
    Driver driver{&host};
    // One entry for the first download and one for the retry. Both leave no file, so the name is
    // reported twice before the task fails.
    driver.script = {"ghost", "ghost"};
    driver.Run(step, &sink, OnePackage(L"f.vfs", hash));
    CHECK_EVENTS((std::vector<std::wstring>{L"name F:f.vfsT:x", L"name F:f.vfsT:x", FailLine(kStepErrFileAccess, path)}),
                 sink.events);
    PackageCheckReport report = {};
    step->BuildPackageUrl(&report);
    CHILD_CHECK(report.dwAccessError == ERROR_FILE_NOT_FOUND, "access error " + std::to_string(report.dwAccessError));
    step->Release(0);
  }
  return ChildFinish();
}

TEST(DownloadStepCheck, FilesThatCannotBeDeletedOrReadEndTheTask) { ExpectStepScenario("step_file_faults"); }

// A package of strategy 8 or 9 with its header blanked: restored and checked on the worker; a
// restore that fails its MD5 is deleted and downloaded once more instead of failing every run.
TEST_SCENARIO(step_predownload) {
  StepHost host;
  CHILD_CHECK(host.ok(), "host");
  if (!host.ok()) return ChildFinish();
  // Gives two forms of the same package: full is what must come out, blanked is what lies on disk
  // before the restore. The offset 0x1A2B has to agree with the offset texts written into the
  // packages below.
  const PreDownloaded predownloaded('r', 400, 0x1A2B);
  const std::string& full = predownloaded.full;
  const std::string& blanked = predownloaded.blanked;
  std::vector<std::string> sums = Md5Sums({full, "other"});
  std::string upper = sums[0];
  // The server's hash text may come in upper case; the first row and the direct calls at the end
  // use this form.
  for (char& c : upper) c = static_cast<char>(toupper(c));
  struct Row {
    const char* name;
    u32 strategy;
    std::string present;
    std::string restoreMd5;
    // Its length is also the number of downloads expected, so a row with an empty script must pass
    // from the file on disk alone.
    std::vector<std::string> script;
    std::vector<std::wstring> events;
  };
  const std::wstring path = host.PatchPath(L"r.vfs");
  const std::vector<Row> rows = {
      {"blanked header, right restore MD5 (upper case, blanks)", 8, blanked, "  " + upper + " ", {},
       {L"name F:r.vfsT:x", L"all"}},
      {"strategy 9", 9, blanked, sums[0], {}, {L"name F:r.vfsT:x", L"all"}},
      {"a header shorter than 156 bytes, then the served copy", 8, blanked.substr(0, 100), sums[0], {"good"},
       {L"name F:r.vfsT:x", L"name F:r.vfsT:x", L"all"}},
      {"a wrong restore MD5: deleted, downloaded once, then failed", 8, blanked, sums[1], {"good"},
       {L"name F:r.vfsT:x", L"name F:r.vfsT:x", FailLine(kStepErrCheckNotStarted, path)}},
  };
  for (const Row& row : rows) {
    host.ClearPatchFolder();
    Engines().Clear();
    WriteFileBytes(host.PatchFile(L"r.vfs"), row.present);
    StepSink sink;
    IDownloadStep* step = host.Create(&sink);
    Driver driver{&host};
    driver.goods[L"r.vfs"] = full;
    driver.script = row.script;
    // The package's own MD5 is right in every row and only the restore MD5 varies. That is why the
    // last row fails even after a good download: the served copy is measured against the wrong
    // restore MD5 too.
    VECPACKAGESINFO packages = OnePackage(L"r.vfs", sums[0]);
    packages[0].dwUpdateStrategy = row.strategy;
    strcpy(packages[0].stPreDownloadInfo.szPackageOffset, "0x1A2B");
    // strncpy fills the rest of the field with zeros and never writes beyond it. The longest text
    // here, 32 digits and three blanks, leaves it terminated.
    strncpy(packages[0].stPreDownloadInfo.szPackageMD5, row.restoreMd5.c_str(), PreDownloadBlock::kTextBytes);
    driver.Run(step, &sink, packages);
    // The lists are compared by hand so that the message can name the row that failed.
    if (sink.events != row.events) ChildFail(__FILE__, __LINE__, std::string(row.name) + ": " + Joined(sink.events));
    CHILD_CHECK(Engines().Count(L"download") == static_cast<int>(row.script.size()), row.name);
    if (row.events.back() == L"all") {
      CHILD_CHECK(TempDir::Read(host.PatchFile(L"r.vfs")) == full, std::string(row.name) + ": restored header");
    } else {
      CHILD_CHECK(!FileExists(host.PatchFile(L"r.vfs")), std::string(row.name) + ": the failed file stays");
    }
    step->Release(0);
  }

  // The restorer on its own, as the Part gives it: header and MD5 in one call.
  CRestorePreDownLoadPackage restorer;
  // Takes a copy of the element, because the vector returned by OnePackage is gone at the end of
  // this statement.
  stPackageInfo package = OnePackage(L"r.vfs", sums[0])[0];
  // The same offset as in the rows above, this time without the 0x prefix and padded to eight
  // digits.
  strcpy(package.stPreDownloadInfo.szPackageOffset, "00001A2B");
  strcpy(package.stPreDownloadInfo.szPackageMD5, upper.c_str());
  WriteFileBytes(host.PatchFile(L"r.vfs"), blanked);
  CHILD_CHECK(restorer.CombinePreDownLoadPackage(package) == 1, "combine");
  CHILD_CHECK(TempDir::Read(host.PatchFile(L"r.vfs")) == full, "combined file");
  strcpy(package.stPreDownloadInfo.szPackageMD5, sums[1].c_str());
  CHILD_CHECK(restorer.CombinePreDownLoadPackage(package) == 0, "combine with a wrong MD5");
  // One byte short of the 156-byte header, the nearest length that must be refused. The file is
  // compared afterwards to show that nothing was written before the length was checked.
  WriteFileBytes(host.PatchFile(L"r.vfs"), blanked.substr(0, 155));
  CHILD_CHECK(restorer.CombinePreDownLoadPackage(package) == 0 && TempDir::Read(host.PatchFile(L"r.vfs")) == blanked.substr(0, 155),
              "a short file is left as it was");
  DeleteFileW(host.PatchFile(L"r.vfs").c_str());
  CHILD_CHECK(restorer.CombinePreDownLoadPackage(package) == 0, "combine without a file");
  return ChildFinish();
}

TEST(DownloadStepCheck, PreDownloadedPackagesAreRestoredAndChecked) { ExpectStepScenario("step_predownload"); }

TEST(RestorePreDownLoadPackage, OffsetAndHashTexts) {
  struct Row {
    const char* text;
    u32 offset;
  };
  // Characters that are not hex digits are skipped and at most eight digits count: "00-01-02" is
  // read as 000102, which is 0x102, and "12345678AB" stops after the 8. A text without digits
  // gives 0.
  const std::vector<Row> rows = {
      {"0x1A2B", 0x1A2B}, {"0000FFFF", 65535}, {"12345678AB", 0x12345678}, {"00-01-02", 0x102},
      {"zz0X10", 0x10},   {"", 0},             {"0x", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    char field[PreDownloadBlock::kTextBytes] = {};
    strcpy(field, row.text);
    EXPECT_EQ(row.offset, CRestorePreDownLoadPackage::ParseOffsetText(field));
  }
  // Fields without a terminator are read within their 128 bytes.
  char full[PreDownloadBlock::kTextBytes];
  memset(full, 'f', sizeof(full));
  // All 128 bytes are hex digits, so the first eight give the largest offset. As a hash the same
  // field is no text of 32 digits and yields an empty string.
  EXPECT_EQ(0xFFFFFFFFu, CRestorePreDownLoadPackage::ParseOffsetText(full));
  EXPECT_EQ(L"", CRestorePreDownLoadPackage::ServerHashText(full));
  // Blanks on both sides are dropped and the digits come out in lower case.
  char hash[PreDownloadBlock::kTextBytes] = "  0123456789ABCDEF0123456789abcdef ";
  EXPECT_EQ(L"0123456789abcdef0123456789abcdef", CRestorePreDownLoadPackage::ServerHashText(hash));
  EXPECT_TRUE(CRestorePreDownLoadPackage::HashTextsMatch(L"0123456789abcdef0123456789abcdef",
                                                         L"0123456789ABCDEF0123456789ABCDEF"));
  // The first text has 31 digits: a hash that is merely a prefix of the other one does not match.
  EXPECT_FALSE(CRestorePreDownLoadPackage::HashTextsMatch(L"0123456789abcdef0123456789abcde",
                                                          L"0123456789ABCDEF0123456789ABCDEF"));
  // Two empty texts do not match either, so a missing hash on both sides can never pass a package.
  EXPECT_FALSE(CRestorePreDownLoadPackage::HashTextsMatch(L"", L""));
}

// Uninit while the worker hashes 500 MiB: the worker sees its stop flag between reads and ends
// within the wait, so it is never terminated, and nothing is reported afterwards.
TEST_SCENARIO(step_uninit_mid_hash) {
  StepHost host;
  CHILD_CHECK(host.ok(), "host");
  if (!host.ok()) return ChildFinish();
  TempDir scratch;
  // truncate only sets the length, so the file appears at once without 500 MiB being written, yet
  // the worker has to read all of it as zeros.
  ShellRun made = RunLinuxShell(scratch, "truncate -s 500M '" + UnixPath(host.PatchFile(L"huge.vfs")) + "'\n");
  CHILD_CHECK(made.finished && made.exitCode == 0, "truncate (coreutils): " + made.output);
  StepSink sink;
  IDownloadStep* step = host.Create(&sink);
  VECPACKAGESINFO packages = OnePackage(L"huge.vfs", "00112233445566778899aabbccddeeff");
  step->StartDownload(&packages);
  // Time for the worker to get into the hashing. Without it Uninit could run before the first
  // read.
  Sleep(200);
  // Cleared just before Uninit, so the search for "terminated" sees only what stopping the worker
  // logs.
  host.host.Clear();
  step->Uninit();
  std::wstring log = host.host.LogText();
  CHILD_CHECK(log.find(L"terminated") == std::wstring::npos, Narrow(log));
  // A result the worker had posted would be delivered here and would show up as an event after the
  // name line.
  PumpFor(300);
  CHECK_EVENTS((std::vector<std::wstring>{L"name F:huge.vfsT:x"}), sink.events);
  // A finished check would have found a mismatch and deleted the file, so its presence shows that
  // the stopped check had no effect.
  CHILD_CHECK(FileExists(host.PatchFile(L"huge.vfs")), "the package");
  step->Release(0);
  CHILD_CHECK(Engines().live == 0, "engine left");
  return ChildFinish();
}

TEST(DownloadStepCheck, UninitMidHashStopsTheWorkerWithoutForce) { ExpectStepScenario("step_uninit_mid_hash"); }

// The keyed URL of the check report, its key computed by md5sum over the ANSI key text.
TEST_SCENARIO(step_report_url) {
  StepHost host;
  CHILD_CHECK(host.ok(), "host");
  if (!host.ok()) return ChildFinish();
  struct Row {
    const char* name;
    const wchar_t* url;
    const char* keyText;  // null: the URL comes back unchanged
    const wchar_t* joiner;
  };
  const std::vector<Row> rows = {
      {"port cut out of the key", L"http://h:8080/d/p.vfs", "http://h/d/p.vfs", L"?keyid="},
      {"query: '&' and the key stops before '?'", L"http://h/d/p.vfs?a=1", "http://h/d/p.vfs", L"&keyid="},
      {"scheme in upper case", L"HTTP://h:81/d/p.vfs", "HTTP://h/d/p.vfs", L"?keyid="},
      {"version list in any case", L"http://h/d/VERSION.List", nullptr, L""},
      {"shorter than 12 characters", L"h/p.vfs", nullptr, L""},
  };
  std::vector<std::string> keys;
  // Rows without a key still put in an entry, so that sums[i] belongs to rows[i]; their sums are
  // not used.
  for (const Row& row : rows) keys.push_back(row.keyText != nullptr ? row.keyText : "");
  std::vector<std::string> sums = Md5Sums(keys);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    Engines().Clear();
    host.ClearPatchFolder();
    StepSink sink;
    IDownloadStep* step = host.Create(&sink);
    VECPACKAGESINFO packages = {Package(L"p.vfs", "00112233445566778899aabbccddeeff", row.url)};
    packages[0].dwFileSize = 77;
    // With the patch folder empty there is nothing to check, so the download is pending as soon as
    // this call returns and the report describes the package in progress.
    step->StartDownload(&packages);
    CHILD_CHECK(Engines().pending.size() == 1, row.name);
    PackageCheckReport report;
    // The pattern makes untouched fields visible: a wide character then reads 0xCCCC and a u32
    // reads 0xCCCCCCCC.
    memset(&report, 0xCC, sizeof(report));
    Engines().zr = 0;
    step->BuildPackageUrl(&report);
    std::wstring expected = row.keyText != nullptr ? std::wstring(row.url) + row.joiner + Wide(sums[i]) : row.url;
    CHILD_CHECK(expected == report.szUrl, std::string(row.name) + ": " + Narrow(report.szUrl));
    CHILD_CHECK(std::wstring(report.szFileName) == L"p.vfs" && report.dwFileSize == 77 && report.dwP2PFlag == 0 &&
                    std::wstring(report.szServerHash) == L"00112233445566778899aabbccddeeff",
                row.name);
    CHILD_CHECK(report.szReserved[0] == 0xCCCC, "the field that is never written");
    Engines().zr = -1;
    step->Release(0);
  }
  // After the last package only the peer-to-peer flag is written.
  host.ClearPatchFolder();
  Engines().Clear();
  const std::string body = Content('k', 100);
  // With the right file in place the task ends without a download, which brings the step to the
  // state after its last package.
  WriteFileBytes(host.PatchFile(L"k.vfs"), body);
  StepSink sink;
  IDownloadStep* step = host.Create(&sink);
  VECPACKAGESINFO packages = OnePackage(L"k.vfs", Md5Sums({body})[0]);
  Engines().zr = 0;
  step->StartDownload(&packages);
  PumpUntil([&] { return sink.ends > 0; }, kStepWaitMs);
  CHECK_EVENTS((std::vector<std::wstring>{L"name F:k.vfsT:t", L"all"}), sink.events);
  PackageCheckReport report;
  memset(&report, 0xCC, sizeof(report));
  step->BuildPackageUrl(&report);
  CHILD_CHECK(report.dwP2PFlag == 0 && report.szUrl[0] == 0xCCCC && report.dwFileSize == 0xCCCCCCCC, "after the last");
  Engines().zr = -1;
  step->Release(0);
  return ChildFinish();
}

TEST(DownloadStepCheck, ReportUrlIsKeyedByTheMd5OfItsText) { ExpectStepScenario("step_report_url"); }

// A sink may release the step inside its final event: the step goes once the event returns.
TEST_SCENARIO(step_release_inside) {
  StepHost host;
  CHILD_CHECK(host.ok(), "host");
  if (!host.ok()) return ChildFinish();
  const std::string body = Content('z', 1000);
  const std::string hash = Md5Sums({body})[0];
  // Both kinds of final event are covered: "good" ends with the whole list done, "bad" with the
  // failure after the retry.
  for (const char* script : {"good", "bad"}) {
    host.ClearPatchFolder();
    Engines().Clear();
    StepSink sink;
    IDownloadStep* step = host.Create(&sink);
    sink.releaseOnEnd = step;
    Driver driver{&host};
    driver.goods[L"z.vfs"] = body;
    // "bad" uses both entries, the first download and the retry; "good" needs only the first.
    driver.script = {script, script};
    // After this call the step pointer must not be used again, as the sink has released it. That
    // is why this loop has no Release of its own.
    driver.Run(step, &sink, OnePackage(L"z.vfs", hash));
    CHILD_CHECK(sink.ends == 1 && sink.releaseOnEnd == nullptr, script);
    // The step goes only after its event has returned, so the loop is run before the live engines
    // are counted.
    PumpFor(100);
    CHILD_CHECK(Engines().live == 0, std::string(script) + ": an engine outlives the step");
  }
  return ChildFinish();
}

TEST(DownloadStepCheck, ReleasedInsideItsFinalEvent) { ExpectStepScenario("step_release_inside"); }

}  // namespace
