// The unzip interpreter (944) through DruBase.dll on folders inside the client folder, on archives
// written by Python's zipfile: after the commit the target tree is what "unzip -o" makes of the
// same archive over the old tree, after the undo it is the old tree with the archive back; bad
// archives, a locked target and a full disk leave everything as it was.
#include <gtest/gtest.h>

#include <functional>

#include "UnzipTestSupport.h"
#include "support/HostLibrary.h"
#include "support/LinuxProcess.h"
#include "support/LinuxShell.h"
#include "support/Slots.h"
#include "update/UnzipInterpreter.h"

using namespace Vorel;
using namespace unziptest;

namespace {

// Both kinds of event text carry the task id, so a report under another id fails the comparison
// too.
const i32 kTaskId = 9;
const std::string kSuccess = "success 9";
std::string FailEvent(u32 code) { return FailEventOf(kTaskId, code); }

class UnzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.Load());
    host.Clear();
    unzip = host.Create<IUnzipInterpreter>(944);
    ASSERT_NE(nullptr, unzip);
    unzip->SetTaskID(kTaskId);
  }
  void TearDown() override {
    // The interpreter has to be released before the library is asked whether it can unload, or the
    // answer would not be 1.
    if (unzip != nullptr) unzip->Release(0);
    EXPECT_EQ(1, host.VorelDllCanUnloadNow());
  }
  // Runs one pass of a command. Commit and undo are given the same parameter again, which tells
  // the interpreter, holding the records of several commands, which one is meant.
  Outcome Run(const TempDir& dir, const std::wstring& parameter, u32 mode) {
    return RunCommand(unzip, L"UNZIP", Expand(parameter, dir), mode);
  }
  // "dl\\p.zip" into "game" fails while another process holds the locked file, and leaves the
  // folder as it was.
  void ExpectExecuteFailsWhileLocked(const TempDir& dir, const std::wstring& locked) {
    Manifest before = ManifestOf(dir.path());
    {
      // The Holder has a block of its own so that the lock is gone before the folder is read and
      // compared.
      Holder holder(L"lock", locked);
      ASSERT_TRUE(holder.started());
      Outcome execute = Run(dir, L"{D}\\dl\\p.zip {D}\\game", kCommandModeExecute);
      EXPECT_EQ(-1, execute.result);
      EXPECT_EQ(FailEvent(kCommandMoveFailed), execute.event);
    }
    EXPECT_EQ(Describe(before), Describe(ManifestOf(dir.path())));
    EXPECT_EQ("", Leftovers(dir.path()));
  }
  HostLibrary host;
  IUnzipInterpreter* unzip = nullptr;
};

struct Row {
  const char* name;
  Files before;
  const char* python;        // writes the archive into the folder
  const wchar_t* parameter;  // of the command
  const wchar_t* archive;    // relative to the folder
  const wchar_t* tree;       // the target folder, relative to the folder
};

// A blank separates the archive from the target folder, so a blank inside a path is written as
// "?": {D}\dl?files\p.zip stands for "dl files\p.zip". Without a folder the archive's own is the
// target, as in the first row, where game\patch.zip unpacks into game.
const Row kRows[] = {
    {"archive alone unpacks into its own folder",
     {{L"game\\old.txt", "old", false}, {L"game\\keep.txt", "keep", false}},
     "zipOf('game/patch.zip', [('old.txt', b'new'), ('sub/new.txt', b'n' * 5000), ('empty/', None)])",
     L"{D}\\game\\patch.zip", L"game\\patch.zip", L"game"},
    {"archive and target folder, blanks written as ?",
     {{L"my game\\a.txt", "A", false}, {L"my game\\deep\\b.txt", "B", false}},
     "zipOf('dl files/p.zip', [('a.txt', b'A2'), ('deep/b.txt', b'B2'), ('deep/er/c.txt', b'C')])",
     L"{D}\\dl?files\\p.zip {D}\\my?game", L"dl files\\p.zip", L"my game"},
    {"a read-only target is replaced",
     {{L"game\\ro.txt", "old", true}, {L"game\\x\\y.txt", "Y", true}},
     "zipOf('dl/p.zip', [('ro.txt', b'new'), ('a/b/c/d.txt', b'D')])", L"{D}\\dl\\p.zip {D}\\game", L"dl\\p.zip",
     L"game"},
    {"upper-case extension, stored entries", {{L"game\\a.txt", "A", false}},
     "zipOf('dl/P.ZIP', [('a.txt', b'A' * 100), ('b.txt', b'B')], zipfile.ZIP_STORED)", L"{D}\\dl\\P.ZIP {D}\\game",
     L"dl\\P.ZIP", L"game"},
    {"relative paths, slashes and a trailing separator", {{L"game\\a.txt", "A", false}},
     "zipOf('dl/p.zip', [('a.txt', b'A2'), ('n/m.txt', b'M')])", L"{R}/dl/p.zip {R}/game/", L"dl\\p.zip", L"game"},
    {"an entry that repeats: the later one wins", {{L"game\\a.txt", "A", false}},
     "zipOf('dl/p.zip', [('a.txt', b'first'), ('a.txt', b'second')])", L"{D}\\dl\\p.zip {D}\\game", L"dl\\p.zip",
     L"game"},
};

TEST_F(UnzipTest, CommitGivesUnzipsTreeAndUndoGivesTheOldOne) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    for (bool commit : {true, false}) {
      SCOPED_TRACE(commit ? "commit" : "undo");
      TempDir dir;
      MakeFiles(dir, row.before);
      RunPython(dir, row.python);
      Manifest before = ManifestOf(dir.path());
      // Built before the execute pass, while the archive and the old tree are still in place.
      Manifest expected = UnzipReference(dir / row.tree, dir / row.archive);

      Outcome execute = Run(dir, row.parameter, kCommandModeExecute);
      ASSERT_EQ(0, execute.result) << host.LogText().c_str();
      EXPECT_EQ(kSuccess, execute.event);
      // The execute pass renames the archive, game\patch.zip to game\patch.zip.bkp for instance,
      // instead of deleting it: an undo gives it its name back, a commit removes it.
      EXPECT_FALSE(Exists(dir / row.archive));
      EXPECT_TRUE(Exists(dir / (std::wstring(row.archive) + L".bkp")));

      Outcome end = Run(dir, row.parameter, commit ? kCommandModeCommit : kCommandModeUndo);
      EXPECT_EQ(0, end.result);
      EXPECT_EQ(kSuccess, end.event);
      EXPECT_EQ("", Leftovers(dir.path()));
      if (commit) {
        EXPECT_EQ(Describe(expected), Describe(ManifestOf(dir / row.tree)));
        EXPECT_FALSE(Exists(dir / row.archive));
      } else {
        // Held against the whole folder and not just the target tree, so the archive must be back
        // as well.
        EXPECT_EQ(Describe(before), Describe(ManifestOf(dir.path())));
      }
    }
  }
}

// The python text runs after kGood, which has written a sound dl/p.zip for the row to damage,
// rename, replace or obstruct. The code is expected both in the failure event and as the last
// error.
struct BadRow {
  const char* name;
  const char* python;
  const wchar_t* parameter;
  u32 code;
};

// d/dl/p.zip holds good.txt; every bad archive is made from or beside it.
const char kGood[] = "zipOf('dl/p.zip', [('old.txt', b'new' * 1000), ('b.txt', b'B' * 1000)], zipfile.ZIP_STORED)\n";

// Cutting 30 bytes takes away the archive's 22-byte end record, and with it the way to its index.
// The CRC row relies on stored entries: 1,000 B bytes lie plain in the file, and flipping the
// lowest bit of one makes it C. The type is judged by the extension of the file name itself, so
// p.zip.part and dl.zip\p are no zips. In the last row p.zip would unpack into game\p.Folder,
// whose mine.txt must survive.
const BadRow kBadRows[] = {
    {"an HTML page saved as a zip", "open(d + '/dl/p.zip', 'w').write('<html><body>502 Bad Gateway</body></html>')",
     L"{D}\\dl\\p.zip {D}\\game", kUnzipDecompressFailed},
    {"a truncated archive", "data = open(d + '/dl/p.zip', 'rb').read(); open(d + '/dl/p.zip', 'wb').write(data[:-30])",
     L"{D}\\dl\\p.zip {D}\\game", kUnzipDecompressFailed},
    // The second entry's content is damaged: the first one is unpacked already when the CRC fails.
    {"a bad CRC", "data = bytearray(open(d + '/dl/p.zip', 'rb').read()); at = data.rfind(b'BBBB'); data[at] ^= 1;"
                  " open(d + '/dl/p.zip', 'wb').write(data)",
     L"{D}\\dl\\p.zip {D}\\game", kUnzipDecompressFailed},
    {"an archive without entries", "zipOf('dl/p.zip', [])", L"{D}\\dl\\p.zip {D}\\game", kUnzipDecompressFailed},
    {"an archive that is not there", "os.remove(d + '/dl/p.zip')", L"{D}\\dl\\p.zip {D}\\game",
     kUnzipDecompressFailed},
    {"a part file", "os.rename(d + '/dl/p.zip', d + '/dl/p.zip.part')", L"{D}\\dl\\p.zip.part {D}\\game",
     kUnzipNotZip},
    {"a name without extension", "os.rename(d + '/dl/p.zip', d + '/dl/p')", L"{D}\\dl\\p {D}\\game", kUnzipNotZip},
    {"a dot only in the folder name", "os.makedirs(d + '/dl.zip'); os.rename(d + '/dl/p.zip', d + '/dl.zip/p')",
     L"{D}\\dl.zip\\p {D}\\game", kUnzipNotZip},
    {"an entry whose target does not fit 260 characters", "zipOf('dl/p.zip', [('a.txt', b'A'), ('n' * 230, b'N')])",
     L"{D}\\dl\\p.zip {D}\\game", kUnzipDecompressFailed},
    {"the unpacking folder exists already", "os.makedirs(d + '/game/p.Folder'); open(d + '/game/p.Folder/mine.txt', 'w').write('mine')",
     L"{D}\\dl\\p.zip {D}\\game", kCommandTargetFolderFailed},
};

TEST_F(UnzipTest, BadArchivesLeaveTargetsAndArchiveAsTheyWere) {
  for (const BadRow& row : kBadRows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    MakeFiles(dir, {{L"game\\old.txt", "old", false}, {L"game\\keep.txt", "keep", true}});
    RunPython(dir, std::string(kGood) + row.python);
    Manifest before = ManifestOf(dir.path());
    // Taken beforehand and compared later, not expected to be empty, because one row puts an
    // unpacking folder there itself.
    std::string leftovers = Leftovers(dir.path());

    Outcome execute = Run(dir, row.parameter, kCommandModeExecute);
    EXPECT_EQ(-1, execute.result);
    EXPECT_EQ(FailEvent(row.code), execute.event);
    EXPECT_EQ(row.code, execute.lastError);
    EXPECT_EQ(Describe(before), Describe(ManifestOf(dir.path())));
    EXPECT_EQ(leftovers, Leftovers(dir.path()));
    // Nothing of the failed command is left to undo.
    EXPECT_EQ(0, Run(dir, row.parameter, kCommandModeUndo).result);
    // An undo with no record to work on returns 0 and must not touch a file.
    EXPECT_EQ(Describe(before), Describe(ManifestOf(dir.path())));
  }
}

TEST_F(UnzipTest, ALockedTargetPutsBackTheMovesBeforeIt) {
  TempDir dir;
  MakeFiles(dir, {{L"game\\a.txt", "A", false}, {L"game\\b.txt", "B", true}, {L"game\\c.txt", "C", false},
                  {L"game\\d.txt", "D", false}});
  RunPython(dir, "zipOf('dl/p.zip', [('a.txt', b'A2'), ('new/x.txt', b'X'), ('b.txt', b'B2'), ('c.txt', b'C2'),"
                 " ('d.txt', b'D2')])");
  // The archive lists a.txt, new/x.txt and b.txt ahead of the locked c.txt, so there are moves to
  // put back when the failure comes. That includes the folder new, which was made for x.txt.
  ExpectExecuteFailsWhileLocked(dir, dir / L"game\\c.txt");
  EXPECT_FALSE(Exists(dir / L"game\\new"));
  // Once the lock is gone the same command goes through.
  EXPECT_EQ(0, Run(dir, L"{D}\\dl\\p.zip {D}\\game", kCommandModeExecute).result);
  EXPECT_EQ(0, Run(dir, L"{D}\\dl\\p.zip {D}\\game", kCommandModeCommit).result);
  EXPECT_EQ("A2", TempDir::Read(dir / L"game\\a.txt"));
  EXPECT_EQ("", Leftovers(dir.path()));
}

// Enough files for the moves to run on several threads: a failure on one of them takes back the
// moves of all, and a failed undo carries on where it stopped once the lock is gone.
const char kManyFiles[] =
    "names = ['f%d/n%03d.txt' % (i % 6, i) for i in range(300)]\n"
    "for n in names:\n"
    "    os.makedirs(os.path.dirname(d + '/game/' + n), exist_ok=True)\n"
    "    open(d + '/game/' + n, 'w').write('old ' + n)\n"
    "zipOf('dl/p.zip', [(n, b'new ' + n.encode()) for n in names] + [('added/x.txt', b'X')])\n";

TEST_F(UnzipTest, AFailureOnOneThreadTakesBackTheMovesOfAll) {
  // The folder follows from the number: 150 % 6 is 0, hence f0\n150.txt, and 299 % 6 is 5, hence
  // f5\n299.txt, the last of the 300. One lies in the middle of the entries and one near their
  // end, so the failure falls at different points of the work.
  for (const wchar_t* locked : {L"game\\f0\\n150.txt", L"game\\f5\\n299.txt"}) {
    SCOPED_TRACE(std::wstring(locked).c_str());
    TempDir dir;
    RunPython(dir, kManyFiles);
    ExpectExecuteFailsWhileLocked(dir, dir / locked);
    EXPECT_FALSE(Exists(dir / L"game\\added"));
  }
}

TEST_F(UnzipTest, AnUndoStoppedByALockedFileCarriesOnAfterIt) {
  // The installed file, then its backup, held by a second process.
  for (const wchar_t* held : {L"game\\f2\\n200.txt", L"game\\f2\\n200.txt.bkp"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(held)));
    TempDir dir;
    RunPython(dir, kManyFiles);
    Manifest before = ManifestOf(dir.path());
    // The execute pass has to go through unhindered; the lock is taken afterwards and meets the
    // undo alone.
    ASSERT_EQ(0, Run(dir, L"{D}\\dl\\p.zip {D}\\game", kCommandModeExecute).result);
    {
      Holder holder(L"lock", dir / held);
      ASSERT_TRUE(holder.started());
      Outcome undo = Run(dir, L"{D}\\dl\\p.zip {D}\\game", kCommandModeUndo);
      // A failed undo keeps its record: the same command, given again once the lock is gone, deals
      // with what is left and succeeds.
      EXPECT_EQ(-1, undo.result);
      EXPECT_EQ(FailEvent(kCommandMoveFailed), undo.event);
      // Each file is either old or new, never gone.
      EXPECT_EQ("new f2/n200.txt", TempDir::Read(dir / L"game\\f2\\n200.txt"));
      EXPECT_TRUE(Exists(dir / L"game\\f2\\n200.txt.bkp"));
    }
    EXPECT_EQ(0, Run(dir, L"{D}\\dl\\p.zip {D}\\game", kCommandModeUndo).result);
    EXPECT_EQ(Describe(before), Describe(ManifestOf(dir.path())));
    EXPECT_EQ("", Leftovers(dir.path()));
  }
}

// A target named like another target's backup: that one's new file would land on the backup.
TEST_F(UnzipTest, ABackupNeverTakesTheNameOfAnotherTarget) {
  // The usual backup of a.txt would be a.txt.bkp, but the archive installs a file of just that
  // name. Were the name used all the same, AB2 would overwrite the saved content A and the undo
  // could not restore it. A commit has to end with A2 in a.txt and AB2 in a.txt.bkp.
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "undo");
    TempDir dir;
    MakeFiles(dir, {{L"game\\a.txt", "A", false}, {L"game\\a.txt.bkp", "AB", false}});
    RunPython(dir, "zipOf('dl/p.zip', [('a.txt.bkp', b'AB2'), ('a.txt', b'A2')])");
    Manifest before = ManifestOf(dir.path());
    Manifest expected = UnzipReference(dir / L"game", dir / L"dl\\p.zip");
    ASSERT_EQ(0, Run(dir, L"{D}\\dl\\p.zip {D}\\game", kCommandModeExecute).result);
    EXPECT_EQ(0, Run(dir, L"{D}\\dl\\p.zip {D}\\game", commit ? kCommandModeCommit : kCommandModeUndo).result);
    if (commit) {
      EXPECT_EQ(Describe(expected), Describe(ManifestOf(dir / L"game")));
    } else {
      EXPECT_EQ(Describe(before), Describe(ManifestOf(dir.path())));
    }
  }
}

// With every backup name of a target taken, the command fails before anything moves: the old
// file is not replaced without a backup.
TEST_F(UnzipTest, ATargetWithNoFreeBackupNameFailsTheCommandUntouched) {
  TempDir dir;
  MakeFiles(dir, {{L"game\\a.txt", "A", false}});
  // Takes all 100 backup names: a.txt.bkp, then a.txt.1.bkp up to a.txt.99.bkp. b.txt has no old
  // file in its way, but it must not appear either, as the command succeeds or fails as a whole.
  RunPython(dir,
            "for n in [''] + ['.%d' % i for i in range(1, 100)]: open(d + '/game/a.txt%s.bkp' % n, 'w').write(n)\n"
            "zipOf('dl/p.zip', [('a.txt', b'A2'), ('b.txt', b'B')])");
  Manifest before = ManifestOf(dir.path());
  Outcome execute = Run(dir, L"{D}\\dl\\p.zip {D}\\game", kCommandModeExecute);
  EXPECT_EQ(-1, execute.result);
  EXPECT_EQ(FailEvent(kCommandMoveFailed), execute.event);
  EXPECT_EQ(Describe(before), Describe(ManifestOf(dir.path())));
}

// Each command keeps its own entries: the second archive's undo must not take a file of the
// first archive's names out of its own folder.
TEST_F(UnzipTest, CommandsOfOneInterpreterKeepTheirOwnEntries) {
  TempDir dir;
  MakeFiles(dir, {{L"g1\\a.txt", "A", false}, {L"g2\\a.txt", "mine", false}, {L"g2\\b.txt", "B", false}});
  RunPython(dir, "zipOf('dl/p1.zip', [('a.txt', b'A1')]); zipOf('dl/p2.zip', [('b.txt', b'B2')])");
  Manifest g2 = ManifestOf(dir / L"g2");
  ASSERT_EQ(0, Run(dir, L"{D}\\dl\\p1.zip {D}\\g1", kCommandModeExecute).result);
  ASSERT_EQ(0, Run(dir, L"{D}\\dl\\p2.zip {D}\\g2", kCommandModeExecute).result);
  // Both commands are executed by now and neither is ended. This undo must leave g2\a.txt with
  // "mine" and keep the record of p1.zip, or the commit below would have nothing to finish.
  EXPECT_EQ(0, Run(dir, L"{D}\\dl\\p2.zip {D}\\g2", kCommandModeUndo).result);
  EXPECT_EQ(Describe(g2), Describe(ManifestOf(dir / L"g2")));
  EXPECT_EQ(0, Run(dir, L"{D}\\dl\\p1.zip {D}\\g1", kCommandModeCommit).result);
  EXPECT_EQ("A1", TempDir::Read(dir / L"g1\\a.txt"));
  EXPECT_EQ("", Leftovers(dir.path()));
  // p2.zip is back under its own name because its command was undone; the commit of the other
  // command does not change that.
  EXPECT_TRUE(Exists(dir / L"dl\\p2.zip"));
}

TEST_F(UnzipTest, AFullDiskLeavesNoUnpackingFolder) {
  TempDir dir;
  std::string disk = UnixPath(dir.path()) + "/disk";
  // The target lies on a disk of 256 KiB and the archive outside it. big.bin holds 1 << 20 random
  // bytes, four times the size of that disk, so the space runs out during the unpacking.
  ShellRun mounted = RunLinuxShell(dir, "mkdir -p '" + disk + "' && mount -t tmpfs -o size=256k tmpfs '" + disk + "'\n");
  // Without the small disk the archive would unpack well and the failure expected below would not
  // come, so the test is skipped.
  if (!mounted.finished || mounted.exitCode != 0) GTEST_SKIP() << "mounting a tmpfs needs root: " << mounted.output;
  MakeFiles(dir, {{L"disk\\game\\a.txt", "A", false}});
  RunPython(dir, "zipOf('dl/big.zip', [('a.txt', b'A2'), ('big.bin', os.urandom(1 << 20))], zipfile.ZIP_STORED)");
  Manifest before = ManifestOf(dir.path());
  Outcome execute = Run(dir, L"{D}\\dl\\big.zip {D}\\disk\\game", kCommandModeExecute);
  // The checks from here on must stay EXPECTs: a failing ASSERT would leave the function before
  // the umount, and the disk would still be mounted when TempDir is destroyed.
  EXPECT_EQ(-1, execute.result);
  EXPECT_EQ(FailEvent(kUnzipDecompressFailed), execute.event);
  EXPECT_EQ(Describe(before), Describe(ManifestOf(dir.path())));
  EXPECT_EQ("", Leftovers(dir.path()));
  RunLinuxShell(dir, "umount '" + disk + "'\n");
}

TEST_F(UnzipTest, SetCommandTakesOnlyUnzipInsideTheClientFolder) {
  TempDir dir;
  struct Case {
    const char* name;
    const wchar_t* type;
    std::wstring parameter;
    i32 taken;
  } cases[] = {
      {"UNZIP with archive and folder", L"UNZIP", Expand(L"{D}\\p.zip {D}\\game", dir), 1},
      {"UNZIP with the archive alone", L"UNZIP", Expand(L"{D}\\p.zip", dir), 1},
      {"unzip in small letters", L"unzip", Expand(L"{D}\\p.zip", dir), 0},
      {"another type", L"COPY", Expand(L"{D}\\p.zip {D}\\game", dir), 0},
      {"no parameter", L"UNZIP", L"", 0},
      {"an archive outside the client folder", L"UNZIP", OutsideFolder() + L"\\p.zip", 0},
      {"a target outside the client folder", L"UNZIP", Expand(L"{D}\\p.zip ", dir) + OutsideFolder(), 0},
      {"a target that is a stream", L"UNZIP", Expand(L"{D}\\p.zip {D}\\game:s", dir), 0},
      {"a target against the working folder", L"UNZIP", Expand(L"{D}\\p.zip ", dir) + dir.path().substr(0, 2) + L"game", 0},
      {"an archive that is a stream", L"UNZIP", Expand(L"{D}\\p.zip:s {D}\\game", dir), 0},
      {"an archive alone with a stream", L"UNZIP", Expand(L"{D}\\game\\p.zip:s", dir), 0},
  };
  // SetCommand judges the text alone: no p.zip exists in this folder, yet the first two rows are
  // taken, and a missing archive shows up at Execute. A colon after a file name means a stream.
  // The row against the working folder takes the first two characters of the path, so a folder on
  // C: gives "C:game", which Windows resolves from the current folder of that drive and not from
  // its root.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.taken, unzip->SetCommand(c.type, c.parameter.c_str()));
  }
  EXPECT_EQ(0, unzip->SetCommand(L"UNZIP", nullptr));
  // A command that was not taken runs nothing.
  unzip->SetMode(kCommandModeExecute);
  EXPECT_EQ(-1, unzip->Execute());
}

// Pins the interface's places in the virtual table; ComponentFinalize of the implementation
// follows directly behind the interface's last listed method, 22 after 21.
TEST(UnzipSlots, OperationsStandInTheirSlots) {
  ExpectSlotOf({
      {"IUnzipInterpreter::Execute", SlotOf(&IUnzipInterpreter::Execute), 10},
      {"IUnzipInterpreter::Finalize", SlotOf(&IUnzipInterpreter::Finalize), 17},
      {"IUnzipInterpreter::SetCommand", SlotOf(&IUnzipInterpreter::SetCommand), 18},
      {"IUnzipInterpreter::SetMode", SlotOf(&IUnzipInterpreter::SetMode), 19},
      {"IUnzipInterpreter::GetCopyPairs", SlotOf(&IUnzipInterpreter::GetCopyPairs), 20},
      {"IUnzipInterpreter::SetCopyPairs", SlotOf(&IUnzipInterpreter::SetCopyPairs), 21},
      {"CUnzipInterpreter::ComponentFinalize", SlotOf(&CUnzipInterpreter::ComponentFinalize), 22},
  });
}

}  // namespace
