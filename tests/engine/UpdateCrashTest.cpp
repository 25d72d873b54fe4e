// A batch cut off by a crash ends as exactly the old tree or exactly the new one. A child process
// resumes a saved two-list batch ("COPY S F;UNZIP F;" with a replaced, a read-only, a new-folder
// entry and one named as the undo's mark; "COPY S2 F2;DELETE X;") and is ended by the stand-in
// log sink right after its Nth file operation, or at a random moment; a second process creates
// the engine, whose update center takes the batch back or finishes its commit, and resumes the
// saved group to the new tree. A file held open forces the undo pass; a full disk makes the
// unpacking fail.
#include <gtest/gtest.h>
#include <windows.h>

#include <random>

#include "EngineTestSupport.h"
#include "TaskTestSupport.h"
#include "support/LinuxShell.h"
#include "support/MessageThread.h"
#include "support/Scenario.h"
#include "support/TempDir.h"
#include "vorel/ICommandInterpreter.h"

using namespace enginetest;

namespace {

const wchar_t kFileOperations[] = L"Move File|MoveFileEx|Delete File|Mark File";
const unsigned long kKilledExitCode = 99;

std::string Sh(const std::string& script) {
  TempDir dir;
  ShellRun run = RunLinuxShell(dir, "(" + script + ")", 120000);
  return run.finished && run.exitCode == 0 ? run.output : "FAILED " + run.output;
}
std::string Q(const std::wstring& windowsPath) { return "'" + UnixPath(windowsPath) + "'"; }
bool Has(const std::wstring& argument, const wchar_t* word) { return argument.find(word) != std::wstring::npos; }

// The client files below root: "md5  game/..." and "md5  dl/..." lines, backups and unpacking
// folders included.
std::string Manifest(const std::wstring& root) {
  return Sh("cd " + Q(root) + " && { find game dl -type f 2>/dev/null || true; } | LC_ALL=C sort | xargs -r md5sum");
}

// The tree lies below "disk" for the full-disk case, which the parent mounts there.
std::wstring Root(const std::wstring& argument) {
  std::wstring root = HostPath(Has(argument, L"disk") ? L"disk" : L"");
  while (!root.empty() && root.back() == L'\\') root.pop_back();
  return root;
}
std::wstring Pristine() { return HostPath(L"pristine"); }


std::string Journals() { return Sh("ls " + Q(HostPath(L"config\\UpdateJournal")) + " 2>/dev/null || true"); }

// The old tree, the downloads, the saved group and both manifests, kept in "pristine"; each run
// starts from a copy. The zip's big entry is all zeros: small to download, too big for the disk.
TEST_SCENARIO(crash_prepare) {
  std::wstring argument = ChildArgument(), root = Root(argument);
  std::wstring game = root + L"\\game", dl = root + L"\\dl";
  auto type = [&](const wchar_t* name, const std::wstring& commands) {
    return TypeSpec{name, L"g", game, false, L"    <demand list=\"DL2TEM " + dl + L";" + commands + L"\"/>\n"};
  };
  // "overlap": a command before the unpacking backs up one of its targets first.
  bool overlap = Has(argument, L"overlap");
  std::wstring zipped = overlap ? L"COPY " + dl + L"\\extra.txt " + game + L"\\a.txt;UNZIP THIS;" : L"UNZIP THIS;";
  WriteTypes(1, {type(L"zipped", zipped), type(L"delete", L"DELETE " + game + L"\\old.txt;"), type(L"slow", L"WAIT;")});
  std::string big = Has(argument, L"disk") ? "z.writestr('big.bin', bytes(2 << 20))\n" : "";
  TempDir dir;
  dir.Write(L"p.py",
            "import zipfile, os, sys\n"
            "os.chdir(sys.argv[1])\n"
            "for d in ['game/sub', 'dl']: os.makedirs(d, exist_ok=True)\n"
            "for n, t in [('a.txt', 'old a'), ('sub/b.txt', 'old b'), ('old.txt', 'to be deleted'), ('keep.txt', 'kept')]:\n"
            "    open('game/' + n, 'w').write(t)\n"
            "z = zipfile.ZipFile('dl/p.zip', 'w', zipfile.ZIP_DEFLATED)\n"
            "z.writestr('put-back.mark', 'a new entry with the name the undo would mark with')\n"
            "z.writestr('a.txt', 'new a ' * 300)\n"
            "z.writestr('sub/b.txt', 'new b')\n"
            "z.writestr('newdir/deep/c.bin', os.urandom(30000))\n"
            "i = zipfile.ZipInfo('ro.txt'); i.create_system = 0; i.external_attr = 1; z.writestr(i, 'read-only')\n" +
                big +
                "z.close()\n"
                "open('dl/note.txt', 'w').write('a note')\n" +
                (overlap ? "open('dl/extra.txt', 'w').write('copied onto a.txt before the unpacking')\n" : "") +
                "open('DLScript.xml', 'w').write('<?xml version=\"1.0\" ?>\\n<Command>\\n <Group ID=\"1\">\\n"
                "  <File Name=\"p.zip\" Type=\"zipped\" Priority=\"4\" />\\n  <File Name=\"note.txt\" Type=\"delete\" Priority=\"4\" />\\n"
                " </Group>\\n</Command>\\n')\n");
  std::string p = Q(Pristine());
  CHILD_CHECK(Sh("rm -rf " + p + " && mkdir -p " + p + " && python3 " + Q(dir / L"p.py") + " " + p).compare(0, 6, "FAILED") != 0,
              "the pristine tree");
  std::string old = Manifest(Pristine());
  Sh("rm -rf " + p + "/expect && mkdir -p " + p + "/expect/dl && cp -a " + p + "/game " + p + "/expect/game && cd " + p +
     "/expect/game && unzip -o -q ../../dl/p.zip && cp ../../dl/note.txt . && rm old.txt");
  std::string fresh = Manifest(Pristine() + L"\\expect");
  Sh("rm -rf " + p + "/expect");
  CHILD_CHECK(old.find("dl/p.zip") != std::string::npos && fresh.find("game/newdir/deep/c.bin") != std::string::npos,
              "both manifests:\n" + old + "\n" + fresh);
  WriteBytes(Pristine() + L"\\old.md5", old);
  WriteBytes(Pristine() + L"\\new.md5", fresh);
  return ChildFinish();
}

// The old tree, the downloads and the saved group again, from "pristine" below host.
bool ResetTree(const std::wstring& host, const std::wstring& argument) {
  std::string h = Q(host), p = Q(host + L"\\pristine"), root = Q(Has(argument, L"disk") ? host + L"\\disk" : host);
  return Sh("cd " + root + " && rm -rf game dl && cp -a " + p + "/game " + p + "/dl . && rm -rf " + h +
            "/config/UpdateJournal && cp " + p + "/DLScript.xml " + h + "/config/DLScript.xml")
             .compare(0, 6, "FAILED") != 0;
}

// The first process: the saved group is resumed and runs until the log sink ends the process.
// Its parent has put the old tree in place, so that a kill can only cut off the batch.
TEST_SCENARIO(crash_run) {
  std::wstring argument = ChildArgument(), root = Root(argument);
  bool held = Has(argument, L"held");
  HANDLE file = INVALID_HANDLE_VALUE;
  if (held) {
    // Opened without delete sharing: the "DELETE" cannot move it, and the batch goes back.
    file = CreateFileW((root + L"\\game\\old.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(file != INVALID_HANDLE_VALUE, "old.txt held");
  }
  EngineHost run;
  CHILD_CHECK(run.engine->ResumeCachedUpdates() == 1, "the saved batch runs");
  EngineEvent::Kind kind = EngineEvent::kError;
  CHILD_CHECK(PumpUntilUpdateEnds(run, &kind), "the batch ends");
  bool failExpected = held || Has(argument, L"disk");
  CHILD_CHECK(kind == (failExpected ? EngineEvent::kUpdateFail : EngineEvent::kUpdateSuccess),
              Narrow(run.host.LogText()).substr(0, 4000));
  if (failExpected) CHILD_CHECK(Manifest(root) == ReadBytes(Pristine() + L"\\old.md5"), "a failed batch leaves the old tree");
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return ChildFinish();
}

// The second process: the engine's update center recovers, and the resumption gives the new tree.
TEST_SCENARIO(crash_recover) {
  std::wstring argument = ChildArgument(), root = Root(argument);
  std::string old = ReadBytes(Pristine() + L"\\old.md5"), fresh = ReadBytes(Pristine() + L"\\new.md5");
  bool damaged = Has(argument, L"damaged");
  // A journal cut short (no "end" line) beside the real one: set aside, and no stop to the others.
  if (damaged) WriteBytes(HostPath(L"config\\UpdateJournal\\batch-0-0.txt"), "DruBase update journal 1\nphase 1\nlist 0 1 0\n");
  EngineHost run;
  std::string now = Manifest(root);
  CHILD_CHECK(now == old || now == fresh, "exactly the old or the new tree:\n" + now + "\nlog:\n" +
                                              Narrow(run.host.LogText()).substr(0, 4000));
  if (Has(argument, L"again")) {
    // The same downloads once more, over the new tree: applied anew, to the same tree.
    CHILD_CHECK(now == fresh, "the commit was finished");
    CHILD_CHECK(Sh("cp -a " + Q(Pristine()) + "/dl " + Q(root)).compare(0, 6, "FAILED") != 0, "the downloads again");
    now = old;
  }
  i32 resumed = run.engine->ResumeCachedUpdates();
  if (now == old) {
    CHILD_CHECK(resumed == 1, "the old tree: the saved group runs again");
    EngineEvent::Kind kind = EngineEvent::kError;
    CHILD_CHECK(PumpUntilUpdateEnds(run, &kind) && kind == EngineEvent::kUpdateSuccess,
                Narrow(run.host.LogText()).substr(0, 4000));
  } else {
    CHILD_CHECK(resumed == 0, "the new tree: the saved group needs nothing more");
  }
  CHILD_CHECK(Manifest(root) == fresh, "the new tree after the resumption:\n" + Manifest(root));
  CHILD_CHECK(SavedGroups() == "0 ", "no group: " + SavedGroups());
  // A kill between the end of the batch and its journal's removal may leave a journal of a
  // committed batch, which no one takes for unfinished.
  if (!Has(argument, L"random")) {
    CHILD_CHECK(Journals() == (damaged ? "batch-0-0.txt.damaged\n" : ""), "no journal left: " + Journals());
  }
  PumpFor(200);
  return ChildFinish();
}

// The host's command type "WAIT": its execute blocks its worker until the test lets it go.
class WaitInterpreter : public tasktest::TTestComponent<ICommandInterpreter, 0> {
 public:
  WaitInterpreter() : entered(CreateEventW(nullptr, TRUE, FALSE, nullptr)), release(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~WaitInterpreter() {
    CloseHandle(entered);
    CloseHandle(release);
  }
  void AddEventSink(IEvent*, u32) override {}
  i32 RemoveEventSink(IEvent*) override { return 1; }
  i32 GetTaskID() override { return 0; }
  void SetTaskID(i32) override {}
  i32 Execute() override {
    if (mode_ == kCommandModeExecute) {
      SetEvent(entered);
      WaitForSingleObject(release, 60000);
    }
    return kExecuteDone;
  }
  i32 Cancel() override { return 1; }
  i32 Stop() override { return 1; }
  i32 Suspend() override { return 0; }
  i32 Resume() override { return 0; }
  i32 IsFinished() override { return 1; }
  float GetProgressRate() override { return 1.0f; }
  i32 Finalize() override { return 1; }
  i32 SetCommand(const wchar_t*, const wchar_t*) override { return 1; }
  i32 SetMode(u32 flags) override {
    mode_ = flags;
    return 1;
  }
  i32 GetCopyPairs(CopyPairList*) override { return 0; }
  void SetCopyPairs(const CopyPairList*) override {}
  HANDLE entered, release;

 private:
  u32 mode_ = 0;
};

// A second engine made while a batch runs (its update center's start-up included) leaves that
// batch and its journal alone: they belong to a living batch.
TEST_SCENARIO(crash_living_batch) {
  CHILD_CHECK(ResetTree(Root(L""), L""), "the old tree");
  WriteBytes(HostPath(L"config\\DLScript.xml"),
             "<?xml version=\"1.0\" ?>\n<Command>\n <Group ID=\"1\">\n  <File Name=\"p.zip\" Type=\"zipped\" Priority=\"4\" />\n"
             "  <File Name=\"note.txt\" Type=\"slow\" Priority=\"4\" />\n </Group>\n</Command>\n");
  EngineHost run;
  WaitInterpreter wait;
  run.engine->SetUpdateValue(L"WAIT", static_cast<u32>(reinterpret_cast<uintptr_t>(static_cast<ICommandInterpreter*>(&wait))));
  CHILD_CHECK(run.engine->ResumeCachedUpdates() == 1, "the batch runs");
  CHILD_CHECK(PumpUntilSignaled(wait.entered, 60000), "the second list waits in its command");
  std::string during = Manifest(Root(L""));
  std::string journals = Journals();
  IDownloadEngine* second = run.host.Create<IDownloadEngine>(IDownloadEngine::DefaultComponentID);
  CHILD_CHECK(second != nullptr, "a second engine");
  CHILD_CHECK(Manifest(Root(L"")) == during, "nothing of the running batch was touched:\n" + during + "\n" +
                                                 Manifest(Root(L"")));
  CHILD_CHECK(!journals.empty() && Journals() == journals, "its journal stays: " + Journals());
  if (second != nullptr) second->Release(0);
  SetEvent(wait.release);
  EngineEvent::Kind kind = EngineEvent::kError;
  CHILD_CHECK(PumpUntilUpdateEnds(run, &kind) && kind == EngineEvent::kUpdateSuccess, Narrow(run.host.LogText()).substr(0, 4000));
  CHILD_CHECK(Manifest(Root(L"")).find(".bkp") == std::string::npos && Journals().empty(), "committed:\n" + Manifest(Root(L"")));
  CHILD_CHECK(SavedGroups() == "0 ", "no group: " + SavedGroups());
  return ChildFinish();
}

class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) { SetEnvironmentVariableW(name, value.c_str()); }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

// One host folder for a series of runs, each starting from the pristine tree.
class CrashSeries {
 public:
  explicit CrashSeries(const std::wstring& argument) : argument_(argument) {}
  HostFolder& folder() { return folder_; }

  bool Prepare() {
    HostFolder::Result r = folder_.Run("crash_prepare", argument_);
    EXPECT_EQ(0u, r.exitCode) << r.report;
    return r.exitCode == 0;
  }

  // A run to its end, with every log line kept: how many file operations it makes, and how long.
  int CountFileOperations(unsigned long* ms) {
    std::wstring log = folder_ / L"dry.log";
    DeleteFileW(log.c_str());
    DWORD start = GetTickCount();
    EXPECT_TRUE(Reset());
    {
      ScopedVariable file(L"DRUFACT_LOGFILE", log);
      HostFolder::Result r = folder_.Run("crash_run", argument_);
      EXPECT_EQ(0u, r.exitCode) << r.report;
    }
    *ms = GetTickCount() - start;
    std::string text = TempDir::Read(log);
    int count = 0;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      std::string line = text.substr(at, end - at);
      for (const char* op : {"Move File", "MoveFileEx", "Delete File", "Mark File"}) {
        if (line.find(op) != std::string::npos) {
          ++count;
          break;
        }
      }
    }
    return count;
  }

  void KillAt(int n, const std::wstring& recover = L"") {
    SCOPED_TRACE("ended after file operation " + std::to_string(n));
    ASSERT_TRUE(Reset());
    {
      ScopedVariable at(L"DRUFACT_KILL_AT", std::to_wstring(n));
      ScopedVariable on(L"DRUFACT_KILL_ON", kFileOperations);
      HostFolder::Result r = folder_.Run("crash_run", argument_);
      EXPECT_EQ(kKilledExitCode, r.exitCode) << r.report;
    }
    Recover(recover.empty() ? argument_ : recover);
  }

  bool Reset() { return ResetTree(folder_.path(), argument_); }

  void Recover(const std::wstring& argument) {
    HostFolder::Result r = folder_.Run("crash_recover", argument);
    EXPECT_EQ(0u, r.exitCode) << r.report;
  }

 private:
  HostFolder folder_;
  std::wstring argument_;
};

// Every file operation of the batch, every parts-th of them in one test so that the series
// spread over parallel test cases.
void KillAtEveryFileOperation(const std::wstring& argument, int part, int parts) {
  CrashSeries series(argument);
  ASSERT_TRUE(series.folder().ok());
  ASSERT_TRUE(series.Prepare());
  unsigned long ms = 0;
  int total = series.CountFileOperations(&ms);
  // The moves of the copies, the archive, the targets and the deletion, and their commit or undo.
  ASSERT_GE(total, 10);
  std::printf("%d file operations in %lu ms\n", total, ms);
  series.Recover(argument);  // the batch's own end, then the resumption
  for (int n = 1 + part; n <= total; n += parts) series.KillAt(n);
}

}  // namespace

TEST(UpdateCrash, EndedAfterEachFileOperationOfTheExecuteAndCommitPasses_1) { KillAtEveryFileOperation(L"", 0, 2); }
TEST(UpdateCrash, EndedAfterEachFileOperationOfTheExecuteAndCommitPasses_2) { KillAtEveryFileOperation(L"", 1, 2); }
TEST(UpdateCrash, EndedAfterEachFileOperationWhileAHeldFileForcesTheUndo_1) { KillAtEveryFileOperation(L"held", 0, 2); }
TEST(UpdateCrash, EndedAfterEachFileOperationWhileAHeldFileForcesTheUndo_2) { KillAtEveryFileOperation(L"held", 1, 2); }
// "COPY extra a.txt;" before the unpacking: the unpacking's backup of a.txt is "a.txt.1.bkp".
TEST(UpdateCrash, EndedAfterEachFileOperationWhenACommandBeforeTheUnzipBackedUpItsTarget) {
  KillAtEveryFileOperation(L"overlap", 0, 1);
}
TEST(UpdateCrash, EndedAfterEachFileOperationOfTheUndoWhenACommandBeforeTheUnzipBackedUpItsTarget) {
  KillAtEveryFileOperation(L"overlap held", 0, 1);
}

// The last file operation is one of the commit: the recovery finishes the commit, and the record
// that says so must not swallow a later download of the same files.
TEST(UpdateCrash, TheSameDownloadsAfterAFinishedCommitAreAppliedAnew) {
  CrashSeries series(L"");
  ASSERT_TRUE(series.folder().ok());
  ASSERT_TRUE(series.Prepare());
  unsigned long ms = 0;
  int total = series.CountFileOperations(&ms);
  series.KillAt(total, L"again");
}

// A damaged journal beside the one of a batch cut off in its execute pass.
TEST(UpdateCrash, ADamagedJournalIsSetAsideAndTheOthersAreRecovered) {
  CrashSeries series(L"");
  ASSERT_TRUE(series.folder().ok());
  ASSERT_TRUE(series.Prepare());
  series.KillAt(4, L"damaged");
}

TEST(UpdateCrash, ASecondEngineLeavesARunningBatchAlone) {
  CrashSeries series(L"");
  ASSERT_TRUE(series.folder().ok());
  ASSERT_TRUE(series.Prepare());
  HostFolder::Result r = series.folder().Run("crash_living_batch");
  EXPECT_EQ(0u, r.exitCode) << r.report;
}

TEST(UpdateCrash, KilledAtRandomMoments) {
  for (const wchar_t* argument : {L"random", L"random held"}) {
    CrashSeries series(argument);
    ASSERT_TRUE(series.folder().ok());
    ASSERT_TRUE(series.Prepare());
    unsigned long ms = 0;
    series.CountFileOperations(&ms);
    series.Recover(argument);
    std::mt19937 random(GetTickCount());
    for (int i = 0; i < 3; ++i) {
      unsigned long delay = std::uniform_int_distribution<unsigned long>(0, ms)(random);
      SCOPED_TRACE("killed after " + std::to_string(delay) + " ms of " + std::to_string(ms));
      ASSERT_TRUE(series.Reset());
      HANDLE child = series.folder().Start("crash_run", argument);
      ASSERT_NE(nullptr, child);
      Sleep(delay);
      TerminateProcess(child, 9);
      series.folder().Wait(child);
      series.Recover(argument);
    }
  }
}

// The unpacking fills the disk: the batch goes back to the old tree with the downloads where they
// were saved; with room again, the resumption applies it.
TEST(UpdateCrash, AFullDiskTakesTheBatchBackAndTheResumptionAppliesItLater) {
  CrashSeries series(L"disk");
  ASSERT_TRUE(series.folder().ok());
  TempDir shellDir;
  std::string disk = UnixPath(series.folder() / L"disk");
  ShellRun mounted = RunLinuxShell(shellDir, "mkdir -p '" + disk + "' && mount -t tmpfs -o size=512k tmpfs '" + disk + "'\n");
  if (!mounted.finished || mounted.exitCode != 0) GTEST_SKIP() << "mounting a tmpfs needs root: " << mounted.output;
  if (series.Prepare() && series.Reset()) {
    HostFolder::Result run = series.folder().Run("crash_run", L"disk");
    EXPECT_EQ(0u, run.exitCode) << run.report;
    ShellRun grown = RunLinuxShell(shellDir, "mount -o remount,size=16m '" + disk + "'\n");
    EXPECT_TRUE(grown.finished && grown.exitCode == 0) << grown.output;
    series.Recover(L"disk");
  }
  // Lazily: Wine may still hold the folder for a moment.
  RunLinuxShell(shellDir, "umount -l '" + disk + "'\n");
}
