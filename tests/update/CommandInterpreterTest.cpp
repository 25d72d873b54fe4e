// The command interpreter (278) through DruBase.dll on folders inside the client folder: every
// command run forward and then undone (the folder is as before) or committed (the expected files,
// no ".bkp" left), bad input, backups of one update, locked files and the slots a host calls.
#include <gtest/gtest.h>

#include "CommandTestSupport.h"
#include "support/HostLibrary.h"
#include "support/Scenario.h"
#include "support/Slots.h"
#include "update/CommandInterpreter.h"

using namespace Vorel;
using namespace cmdtest;

namespace {

// Drives one command interpreter, created from the loaded DLL, against files in a temporary folder
// and compares what is left on disk with a list of expected files. A command is a type, a
// parameter and a mode: execute changes the folder and keeps backups, then undo or commit of the
// same command finishes it. The same object serves the commands of a test in turn, so what it
// remembers between runs is under test too. Outcomes are judged by the return value, the event
// text with the task id, the log and the folder.
const i32 kTaskId = 7;
const std::string kSuccess = "success 7";
// Binds the shared helper to this file's task id, so a test names only the error code it expects
// in the event.
std::string FailEvent(u32 code) { return FailEventOf(kTaskId, code); }

// Members are destroyed in reverse order, so the folder goes before the library. The interpreter
// is a raw pointer that TearDown has to release while the library is still loaded.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here ends SetUp, but TearDown still runs; that is why TearDown tests the
    // pointer for null.
    ASSERT_TRUE(host.Load());
    host.Clear();
    interpreter = host.Create<ICommandInterpreter>(278);
    ASSERT_NE(nullptr, interpreter);
    interpreter->SetTaskID(kTaskId);
  }
  void TearDown() override {
    if (interpreter != nullptr) interpreter->Release(0);
    // Asked only after the release: a reference that a test leaves behind would show up here
    // instead of disturbing a later test.
    EXPECT_EQ(1, host.VorelDllCanUnloadNow());
  }
  // Expand puts this test's folder in place of {D}, so "{D}\d.txt" becomes the full path of d.txt,
  // and {R} stands for the folder as a relative path. Text without a placeholder, such as an
  // absolute path elsewhere, can be passed as well.
  Outcome Run(const std::wstring& type, const std::wstring& parameter, u32 mode) {
    return RunCommand(interpreter, type, Expand(parameter, dir), mode);
  }
  // Compares the whole folder and not just the listed names, so a leftover ".bkp" or a source that
  // should have been moved fails the test. The order of arguments is expected first, then actual.
  void ExpectFiles(const Files& files) {
    EXPECT_EQ(Describe(ManifestOf(files)), Describe(ManifestOf(dir.path())));
  }
  HostLibrary host;
  TempDir dir;
  ICommandInterpreter* interpreter = nullptr;
};

// A bystander put into many rows: it must come through execute, undo and commit untouched. The
// last member is the read-only flag.
const File kKeep = {L"keep.txt", "keep", false};

// Rows are aggregates, so the members a row leaves out are zeroed: no pairs, no separate undone
// state. A new row needs only the first five values.
struct Row {
  const char* name;
  Files before;
  const wchar_t* type;
  const wchar_t* parameter;
  // What the folder holds after execute and commit. COPY moves its source, so the source is absent
  // here, and the target takes over the source's read-only flag, not that of the file it replaced.
  Files committed;
  bool pairs;      // a '*' COPY: its pairs are listed before and handed back after
  Files undone;    // when not as before
  // Needed beside the list because an empty list could also mean a folder expected to be empty.
  bool hasUndone;
};

// Two rows need care. For the stale backup, t.bin.bkp holds "STALE" beforehand; execute replaces
// it with the "OLD" file, and undo moves that back, so no ".bkp" remains and the undone folder
// differs from the one before. For a folder copied onto a folder, the old one is replaced as a
// whole and not merged: b.txt is gone after the commit.
const Row kRows[] = {
    {"DELETE of a file", {{L"a.txt", "A", false}, kKeep}, L"DELETE", L"{D}\\a.txt", {kKeep}},
    {"DELETE of a missing path", {kKeep}, L"DELETE", L"{D}\\none.txt", {kKeep}},
    {"DELETE of a read-only file", {{L"a.txt", "A", true}, kKeep}, L"DELETE", L"{D}\\a.txt", {kKeep}},
    {"DELETE of a folder", {{L"sub\\x.txt", "X", false}, {L"sub\\y\\z.txt", "Z", false}, kKeep}, L"DELETE",
     L"{D}\\sub", {kKeep}},
    {"DELETE of a pattern",
     {{L"a.dll", "A", false}, {L"b.dll", "B", true}, {L"c.txt", "C", false}, {L"sub\\d.dll", "D", false}},
     L"DELETE", L"{D}\\*.dll", {{L"c.txt", "C", false}, {L"sub\\d.dll", "D", false}}},
    {"DELETE of a pattern that matches nothing", {kKeep}, L"DELETE", L"{D}\\*.xyz", {kKeep}},
    {"DELETE with ? for a blank", {{L"my file.txt", "M", false}, kKeep}, L"DELETE", L"{D}\\my?file.txt", {kKeep}},
    {"DELETE of a relative path", {{L"a.txt", "A", false}, kKeep}, L"DELETE", L"{R}\\a.txt", {kKeep}},
    {"DELETE in other letter case and with slashes", {{L"sub\\a.txt", "A", false}, kKeep}, L"DELETE",
     L"{D}/SUB/A.TXT", {kKeep}},
    {"DELETEEX of a file beside others", {{L"sub\\a.txt", "A", false}, {L"sub\\b.txt", "B", false}}, L"DELETEEX",
     L"{D}\\sub\\a.txt", {{L"sub\\b.txt", "B", false}}},
    {"COPY onto a missing target in a missing folder", {{L"new.bin", "N", false}, kKeep}, L"COPY",
     L"{D}\\new.bin {D}\\deep\\er\\t.bin", {{L"deep\\er\\t.bin", "N", false}, kKeep}},
    {"COPY onto an existing target", {{L"new.bin", "N", false}, {L"t.bin", "OLD", false}}, L"COPY",
     L"{D}\\new.bin {D}\\t.bin", {{L"t.bin", "N", false}}},
    {"COPY onto a read-only target", {{L"new.bin", "N", false}, {L"t.bin", "OLD", true}}, L"COPY",
     L"{D}\\new.bin {D}\\t.bin", {{L"t.bin", "N", false}}},
    {"COPY of a read-only source", {{L"new.bin", "N", true}, {L"t.bin", "OLD", false}}, L"COPY",
     L"{D}\\new.bin {D}\\t.bin", {{L"t.bin", "N", true}}},
    {"COPY between paths that differ in case", {{L"a.txt", "A", false}}, L"COPY", L"{D}\\a.txt {D}\\A.TXT",
     {{L"a.txt", "A", false}}},
    {"COPY with ? for blanks and tokens after the second", {{L"new file.bin", "N", false}}, L"COPY",
     L"  {D}\\new?file.bin\t{D}\\out?dir\\t?x.bin  ignored", {{L"out dir\\t x.bin", "N", false}}},
    {"COPY of a pattern into a folder",
     {{L"src\\x.dat", "X", false}, {L"src\\y.dat", "Y", false}, {L"src\\z.txt", "Z", false},
      {L"dst\\x.dat", "OLD", true}},
     L"COPY", L"{D}\\src\\*.dat {D}\\dst\\",
     {{L"src\\z.txt", "Z", false}, {L"dst\\x.dat", "X", false}, {L"dst\\y.dat", "Y", false}}, true},
    {"COPY of a pattern that matches nothing", {{L"src\\z.txt", "Z", false}}, L"COPY", L"{D}\\src\\*.dat {D}\\dst",
     {{L"src\\z.txt", "Z", false}}, true},
    {"COPY over a stale backup of an earlier run",
     {{L"new.bin", "N", false}, {L"t.bin", "OLD", false}, {L"t.bin.bkp", "STALE", false}}, L"COPY",
     L"{D}\\new.bin {D}\\t.bin", {{L"t.bin", "N", false}}, false,
     {{L"new.bin", "N", false}, {L"t.bin", "OLD", false}}, true},
    {"COPY of a folder onto a folder", {{L"newdir\\a.txt", "A", false}, {L"olddir\\b.txt", "B", false}}, L"COPY",
     L"{D}\\newdir {D}\\olddir", {{L"olddir\\a.txt", "A", false}}},
};

TEST_F(CommandTest, EveryCommandIsUndoneOrCommitted) {
  for (const Row& row : kRows) {
    // Each finish needs an execute of its own, because undo and commit both use up the backups.
    for (u32 finish : {kCommandModeUndo, kCommandModeCommit}) {
      SCOPED_TRACE(std::string(row.name) + (finish == kCommandModeUndo ? ", undone" : ", committed"));
      // A fresh folder for each pass, in place of the fixture's, keeps files and backups of one
      // pass out of the next.
      TempDir folder;
      MakeFiles(folder, row.before);
      std::wstring parameter = Expand(row.parameter, folder);
      // The pairs have to be listed before execute: it moves the matching files away, and
      // afterwards a pattern such as src\*.dat would no longer find x.dat.
      CopyPairList pairs;
      interpreter->SetCommand(row.type, parameter.c_str());
      // The answer is 1 for a COPY with a pattern even when nothing matches it, and 0 for the
      // other commands.
      EXPECT_EQ(row.pairs ? 1 : 0, interpreter->GetCopyPairs(&pairs));
      // A null list is answered with 0 for all rows, those with a pattern included.
      EXPECT_EQ(0, interpreter->GetCopyPairs(nullptr));
      Outcome run = RunCommand(interpreter, row.type, parameter, kCommandModeExecute);
      EXPECT_EQ(0, run.result);
      EXPECT_EQ(kSuccess, run.event);
      // The finishing run is spelled out instead of using RunCommand, because the saved pairs must
      // go in between setting the command and executing it.
      interpreter->SetCommand(row.type, parameter.c_str());
      if (row.pairs) interpreter->SetCopyPairs(&pairs);
      interpreter->SetMode(finish);
      // A new sink sees the finishing run alone, so exactly one success event is expected. It must
      // be removed before it goes out of scope, or the interpreter would keep a pointer to a dead
      // local.
      RecordingSink sink;
      interpreter->AddEventSink(&sink, 0);
      EXPECT_EQ(0, interpreter->Execute());
      interpreter->RemoveEventSink(&sink);
      EXPECT_EQ(std::vector<std::string>{kSuccess}, sink.events);
      // Commit takes the committed list. Undo takes the row's own undone list if it has one, and
      // otherwise expects the folder as it was before.
      const Files& expected = finish == kCommandModeCommit ? row.committed : row.hasUndone ? row.undone : row.before;
      EXPECT_EQ(Describe(ManifestOf(expected)), Describe(ManifestOf(folder.path())));
    }
  }
}

TEST_F(CommandTest, ExecuteKeepsBackupsBesideTheirFiles) {
  MakeFiles(dir, {{L"new.bin", "N", false}, {L"t.bin", "OLD", true}, {L"d.txt", "D", true}});
  EXPECT_EQ(0, Run(L"COPY", L"{D}\\new.bin {D}\\t.bin", kCommandModeExecute).result);
  EXPECT_EQ(0, Run(L"DELETE", L"{D}\\d.txt", kCommandModeExecute).result);
  ExpectFiles({{L"t.bin", "N", false}, {L"t.bin.bkp", "OLD", true}, {L"d.txt.bkp", "D", true}});
  // The messages are matched letter for letter, so a change of wording in the interpreter has to
  // be made here too. The first check stops at the folder's path and leaves the rest of the
  // parameter open.
  std::wstring log = host.LogText();
  EXPECT_TRUE(Contains(log, L"[Download][CCommandInterpreter::Execute]CommandType : COPY, Param : " + dir.path()));
  EXPECT_TRUE(Contains(log, L"[Download][CCommandInterpreter::ReplaceFile]Move File : " + (dir / L"t.bin") + L" -> " +
                                (dir / L"t.bin.bkp") + L", [1]"));
  EXPECT_TRUE(Contains(log, L"[Download][CCommandInterpreter::ReplaceFile]Copy File : " + (dir / L"new.bin") +
                                L" -> " + (dir / L"t.bin") + L" Succsss"));
  EXPECT_TRUE(Contains(log, L"[Download][CCommandInterpreter::DeleteFile]Move File : " + (dir / L"d.txt") + L" -> " +
                                (dir / L"d.txt.bkp") + L", [1]"));
}

// Each row must fail with -1, report its code both in the event and as the last error, and leave
// the folder as it was. Since nothing changes, the rows can share one set of files.
TEST_F(CommandTest, BadInputFailsAndChangesNothing) {
  MakeFiles(dir, {{L"a.txt", "A", false}, {L"new.bin", "N", false}, {L"file.txt", "F", false},
                  {L"p.vfs", "not a package", false}});
  // The full path comes to 257 characters whatever the folder's length: the folder, one separator
  // and 256 less the folder. That fits MAX_PATH, but with ".bkp" it would be 261.
  std::wstring longName = dir / std::wstring(256 - dir.path().size(), L'n');
  // Write takes a name relative to the folder, so the folder and its separator are cut off.
  dir.Write(longName.substr(dir.path().size() + 1), "L");
  // Makes sure the long file really exists, so that its row is about the backup's name and not
  // about the file's own.
  ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(longName.c_str()));
  // This source is 255 characters long with its folder and fits. The same name one folder deeper,
  // under the row's target, does not.
  dir.Write(std::wstring(250 - dir.path().size(), L'l') + L".lng", "G");
  // The process id keeps test runs at the same time apart. One victim lies in another folder, the
  // other one level above the client folder, where the climbing relative path leads.
  std::wstring outside = OutsideFolder() + L"\\victim-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  std::wstring above = ClientFolder() + L"\\..\\victim-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  // The victims must exist: deleting a missing path counts as success and would leave nothing to
  // prove that the files were spared.
  for (const std::wstring& victim : {outside, above}) {
    HANDLE h = CreateFileW(victim.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    CloseHandle(h);
  }
  // Taken after all the setup writes, since the rows are compared with this state.
  Manifest before = ManifestOf(dir.path());
  std::wstring tooLong = L"{D}\\" + std::wstring(250, L'x');
  // The path in front is valid and short; the blanks alone bring the parameter over the limit. The
  // length therefore counts before any trimming.
  std::wstring wide = L"{D}\\a.txt" + std::wstring(kCommandParameterChars, L' ');
  std::wstring climbing = L"..\\victim-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  struct Bad {
    const char* name;
    std::wstring type, parameter;
    // The code is 0 in the rows refused for the form, length or place of a path; a missing source,
    // a bad target folder and an unknown command have codes of their own.
    u32 mode, code;
  } rows[] = {
      {"type in other letter case", L"delete", L"{D}\\a.txt", kCommandModeExecute, kCommandUnknown},
      {"UNZIP is not this interpreter's", L"UNZIP", L"{D}\\a.zip", kCommandModeExecute, kCommandUnknown},
      {"no mode", L"DELETE", L"{D}\\a.txt", kCommandModeNone, kCommandUnknown},
      {"COPY with one path", L"COPY", L"{D}\\new.bin", kCommandModeExecute, 0},
      {"parameter of 520 characters or more", L"DELETE", wide, kCommandModeExecute, 0},
      {"missing source", L"COPY", L"{D}\\none.bin {D}\\a.txt", kCommandModeExecute, kCommandSourceMissing},
      {"a file where the target folder should be", L"COPY", L"{D}\\new.bin {D}\\file.txt\\t.bin",
       kCommandModeExecute, kCommandTargetFolderFailed},
      {"a path that does not fit", L"DELETE", tooLong, kCommandModeExecute, 0},
      {"a backup that would not fit", L"DELETE", longName, kCommandModeExecute, 0},
      {"a relative path that does not fit once joined", L"DELETE", L"{R}\\" + std::wstring(225, L'r'),
       kCommandModeExecute, 0},
      {"a target of a pattern's entry that would not fit", L"COPY", L"{D}\\*.lng {D}\\tttttttttt",
       kCommandModeExecute, 0},
      {"a path outside the client folder", L"DELETE", outside, kCommandModeExecute, 0},
      {"a COPY onto a path outside the client folder", L"COPY", L"{D}\\new.bin " + outside, kCommandModeExecute, 0},
      {"a relative path that climbs out", L"DELETE", climbing, kCommandModeExecute, 0},
      {"a blank path", L"DELETE", L"?", kCommandModeExecute, 0},
      {"nothing after .vfs", L"DELETE", L"{D}\\q.vfs\\", kCommandModeExecute, 0},
  };
  for (const Bad& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome run = Run(row.type, row.parameter, row.mode);
    EXPECT_EQ(-1, run.result);
    EXPECT_EQ(FailEvent(row.code), run.event);
    EXPECT_EQ(row.code, run.lastError);
    // Compared after each row, so that a change is reported under the row that made it.
    EXPECT_EQ(Describe(before), Describe(ManifestOf(dir.path())));
  }
  EXPECT_TRUE(Contains(host.LogText(), L"lies outside the client folder"));
  for (const std::wstring& victim : {outside, above}) {
    // Both files must have survived the delete and copy rows. They are removed by hand because
    // they lie outside the temporary folder.
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(victim.c_str()));
    DeleteFileW(victim.c_str());
  }
}

// ':' other than a drive's names a file's stream, or with a drive and no separator a path against
// the working folder: refused as outside in every command, whatever the working folder is (here
// the test's folder inside the client folder, where such a path would otherwise land).
TEST_F(CommandTest, AColonOtherThanADrivesIsRefused) {
  MakeFiles(dir, {{L"new.bin", "N", false}, {L"x.txt", "X", false}, {L"p.vfs", "not a package", false}});
  Manifest before = ManifestOf(dir.path());
  wchar_t working[MAX_PATH];
  // The working folder belongs to the whole process, so it is saved here and put back after the
  // rows.
  GetCurrentDirectoryW(MAX_PATH, working);
  ASSERT_TRUE(SetCurrentDirectoryW(dir.path().c_str()));
  // The first two characters are the letter and its colon, so "C:" gives "C:x.txt", which Windows
  // resolves against the current folder of that drive.
  const std::wstring drive = dir.path().substr(0, 2);
  struct Bad {
    const char* name;
    std::wstring type, parameter;
  } rows[] = {
      {"a stream of a relative name", L"COPY", L"{D}\\new.bin x.txt:stream"},
      {"a stream below the client folder", L"COPY", L"{D}\\new.bin {R}\\x.txt:stream"},
      {"a stream of an absolute path", L"COPY", L"{D}\\new.bin {D}\\x.txt:stream"},
      {"a stream as the source", L"COPY", L"{D}\\x.txt:stream {D}\\y.txt"},
      {"the data stream by its type", L"DELETE", L"{D}\\x.txt::$DATA"},
      {"a drive without a separator", L"DELETE", drive + L"x.txt"},
      {"a stream in a pattern", L"DELETE", L"{D}\\x.txt:*"},
      {"a stream inside a package", L"DELETE", L"{D}\\p.vfs\\a.txt:s"},
  };
  for (const Bad& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome run = Run(row.type, row.parameter, kCommandModeExecute);
    EXPECT_EQ(-1, run.result);
    EXPECT_EQ(FailEvent(0), run.event);
    EXPECT_EQ(Describe(before), Describe(ManifestOf(dir.path())));
  }
  // Restored before the fixture goes: Windows does not remove a folder that is a process's working
  // folder.
  SetCurrentDirectoryW(working);
  // Relative names are taken from the client folder, so this is where a wrongly accepted row would
  // have left a file.
  for (const wchar_t* name : {L"x.txt", L"x.txt:stream", L"y.txt"}) {
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((ClientFolder() + L"\\" + name).c_str()))
        << testing::PrintToString(std::wstring(name));
  }
  EXPECT_TRUE(Contains(host.LogText(), L"lies outside the client folder"));
  // Comes last because it moves new.bin, which the refused rows needed in place.
  EXPECT_EQ(0, Run(L"COPY", L"{D}\\new.bin {D}\\y.txt", kCommandModeExecute).result) << "a drive's colon is taken";
}

// A second backup of one path in one update would destroy the first, the only copy of the old
// file: the command fails instead, and the first is still undone.
TEST_F(CommandTest, ABackupOfThisUpdateIsNeverReplaced) {
  Files before = {{L"a.bin", "A", false}, {L"b.bin", "B", false}, {L"t.bin", "OLD", false}};
  MakeFiles(dir, before);
  EXPECT_EQ(0, Run(L"COPY", L"{D}\\a.bin {D}\\t.bin", kCommandModeExecute).result);
  // Moving t.bin aside would need the name t.bin.bkp, which already holds "OLD". The DELETE below
  // fails for the same reason.
  Outcome second = Run(L"COPY", L"{D}\\b.bin {D}\\t.bin", kCommandModeExecute);
  EXPECT_EQ(FailEvent(kCommandMoveFailed), second.event);
  Outcome del = Run(L"DELETE", L"{D}\\t.bin", kCommandModeExecute);
  EXPECT_EQ(FailEvent(kCommandMoveFailed), del.event);
  ExpectFiles({{L"b.bin", "B", false}, {L"t.bin", "A", false}, {L"t.bin.bkp", "OLD", false}});
  // Undo takes both steps back: t.bin with "A" becomes a.bin again, then t.bin.bkp with "OLD"
  // becomes t.bin.
  EXPECT_EQ(0, Run(L"COPY", L"{D}\\a.bin {D}\\t.bin", kCommandModeUndo).result);
  ExpectFiles(before);
  // Once undone the backup is no longer this update's: a new command may make its own.
  EXPECT_EQ(0, Run(L"COPY", L"{D}\\b.bin {D}\\t.bin", kCommandModeExecute).result);
  EXPECT_EQ(0, Run(L"COPY", L"{D}\\b.bin {D}\\t.bin", kCommandModeCommit).result);
  // The file a.bin is still here because the undo returned it; b.bin was moved onto t.bin and the
  // commit dropped the backup.
  ExpectFiles({{L"a.bin", "A", false}, {L"t.bin", "B", false}});
}

// A valid DELETE is set first and a.txt exists, so any part of it kept by mistake would show as a
// renamed file at the end.
TEST_F(CommandTest, SetCommandLeavesNothingOfTheLastCommand) {
  MakeFiles(dir, {{L"a.txt", "A", false}});
  std::wstring path = dir / L"a.txt";
  EXPECT_EQ(1, interpreter->SetCommand(L"DELETE", path.c_str()));
  // A null parameter is accepted and clears the old one; the failure comes only from Execute.
  EXPECT_EQ(1, interpreter->SetCommand(L"DELETE", nullptr));
  interpreter->SetMode(kCommandModeExecute);
  EXPECT_EQ(-1, interpreter->Execute());
  // A null type is refused, yet the earlier type is dropped as well, so Execute reports an unknown
  // command.
  EXPECT_EQ(0, interpreter->SetCommand(nullptr, path.c_str()));
  EXPECT_EQ(-1, interpreter->Execute());
  EXPECT_EQ(kCommandUnknown, GetLastError());
  // A type of 260 characters is refused in the same way and leaves no command to run.
  EXPECT_EQ(0, interpreter->SetCommand(std::wstring(260, L'D').c_str(), path.c_str()));
  EXPECT_EQ(-1, interpreter->Execute());
  ExpectFiles({{L"a.txt", "A", false}});
}

TEST_F(CommandTest, CancelUndoesWhateverTheMode) {
  Files before = {{L"new.bin", "N", false}, {L"t.bin", "OLD", true}};
  MakeFiles(dir, before);
  EXPECT_EQ(0, Run(L"COPY", L"{D}\\new.bin {D}\\t.bin", kCommandModeExecute).result);
  // The mode is still execute from the run before, so a Cancel that followed the mode would run
  // the COPY again.
  EXPECT_EQ(1, interpreter->Cancel());
  ExpectFiles(before);
  EXPECT_EQ(0, Run(L"DELETE", L"{D}\\t.bin", kCommandModeExecute).result);
  // Stop undoes just as Cancel does, here with a DELETE of a read-only file.
  EXPECT_EQ(1, interpreter->Stop());
  ExpectFiles(before);
  EXPECT_TRUE(Contains(host.LogText(), L"[Download][CCommandInterpreter::Cancel], Command = [ DELETE " +
                                           (dir / L"t.bin") + L" ], result( 0 )"));
  interpreter->SetCommand(L"NOSUCH", L"x");
  // The return value says nothing about the undo: even a command of unknown type gives 1.
  EXPECT_EQ(1, interpreter->Cancel());
}

TEST_F(CommandTest, TaskOperationsOfAnInterpreter) {
  MakeFiles(dir, {{L"a.txt", "A", false}});
  EXPECT_EQ(kTaskId, interpreter->GetTaskID());
  // With no command set, the task counts as finished and its progress as complete. Suspend is
  // refused with 0.
  EXPECT_EQ(1, interpreter->IsFinished());
  EXPECT_EQ(1.0f, interpreter->GetProgressRate());
  EXPECT_EQ(0, interpreter->Suspend());
  std::wstring path = dir / L"a.txt";
  interpreter->SetCommand(L"DELETE", path.c_str());
  interpreter->SetMode(kCommandModeExecute | kCommandModeUndo);  // execute wins
  // Resume carries out the command in the same call, with the result Execute would give.
  EXPECT_EQ(0, interpreter->Resume());
  ExpectFiles({{L"a.txt.bkp", "A", false}});
  // The command is not set again: it stays in place when only the mode changes.
  interpreter->SetMode(kCommandModeCommit | kCommandModeUndo);  // commit wins
  EXPECT_EQ(0, interpreter->Execute());
  ExpectFiles({});
  EXPECT_EQ(1, interpreter->Finalize());
}

// A failed move must leave neither a backup nor a half-made target, and must not block a later
// try.
TEST_F(CommandTest, ALockedFileStaysAsItWas) {
  MakeFiles(dir, {{L"new.bin", "N", false}, {L"t.bin", "OLD", false}, {L"same.bin", "S", false},
                  {L"t2.bin", "S", false}});
  {
    // The inner block bounds the locks: both holders end with it, and the command that failed can
    // then succeed.
    Holder lock(L"lock", dir / L"t.bin");
    Holder lock2(L"lock", dir / L"t2.bin");
    ASSERT_TRUE(lock.started() && lock2.started());
    EXPECT_EQ(FailEvent(kCommandMoveFailed), Run(L"COPY", L"{D}\\new.bin {D}\\t.bin", kCommandModeExecute).event);
    EXPECT_EQ(FailEvent(kCommandMoveFailed), Run(L"DELETE", L"{D}\\t.bin", kCommandModeExecute).event);
    // A locked target that already holds the new content is as good as replaced.
    EXPECT_EQ(kSuccess, Run(L"COPY", L"{D}\\same.bin {D}\\t2.bin", kCommandModeExecute).event);
    // The file same.bin is gone although t2.bin was locked: equal content counts as success, so
    // the source is used up, and no t2.bin.bkp appears.
    ExpectFiles({{L"new.bin", "N", false}, {L"t.bin", "OLD", false}, {L"t2.bin", "S", false}});
  }
  EXPECT_EQ(kSuccess, Run(L"COPY", L"{D}\\new.bin {D}\\t.bin", kCommandModeExecute).event);
  ExpectFiles({{L"t.bin", "N", false}, {L"t.bin.bkp", "OLD", false}, {L"t2.bin", "S", false}});
}

// The recycle bin of Wine is the desktop's trash folder: the child gets a trash folder of its own.
TEST_SCENARIO(deleteex_walk) {
  HostLibrary host;
  if (!host.Load()) return 2;
  auto* interpreter = host.Create<ICommandInterpreter>(278);
  wchar_t root[MAX_PATH] = {0};
  // The folder arrives through the environment, which the child inherits from the test.
  GetEnvironmentVariableW(L"DRUBASE_TEST_FILE", root, MAX_PATH);
  std::wstring file = std::wstring(root) + L"\\a\\b\\c.txt", logs = std::wstring(root) + L"\\x\\*.log";
  int failures = 0;
  for (const std::wstring& parameter : {file, logs}) {
    // Execute only makes the backups; emptied folders are dealt with by the commit that follows.
    for (u32 mode : {kCommandModeExecute, kCommandModeCommit}) {
      if (RunCommand(interpreter, L"DELETEEX", parameter, mode).result != 0) ++failures;
    }
  }
  interpreter->Release(0);
  return failures;
}

TEST_F(CommandTest, DeleteExCommitRecyclesTheFoldersItLeftEmpty) {
  // The same folder in two spellings: Wine shows the Unix root as drive Z:, so file calls take the
  // first form and XDG_DATA_HOME the second.
  std::wstring trash = L"Z:\\tmp\\drubase-trash-" + std::to_wstring(GetCurrentProcessId());
  std::wstring unixTrash = L"/tmp/drubase-trash-" + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(trash.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  MakeFiles(dir, {{L"a\\b\\c.txt", "C", true}, {L"keep.txt", "K", false}, {L"x\\1.log", "1", false},
                  {L"x\\2.log", "2", false}});
  // Both variables are set before the child starts and cleared right after it, so later tests do
  // not inherit them.
  SetEnvironmentVariableW(L"XDG_DATA_HOME", unixTrash.c_str());
  SetEnvironmentVariableW(L"DRUBASE_TEST_FILE", dir.path().c_str());
  ChildRun run = RunScenarioAsDebugger("deleteex_walk");
  SetEnvironmentVariableW(L"XDG_DATA_HOME", nullptr);
  SetEnvironmentVariableW(L"DRUBASE_TEST_FILE", nullptr);
  EXPECT_TRUE(run.finished);
  EXPECT_EQ(0u, run.exitCode);
  ExpectFiles({{L"keep.txt", "K", false}});
  // The expected list names files only, so the folders are asked for one by one. Deleting c.txt
  // empties b and then a; the walk ends at the test's folder, which still holds keep.txt.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((dir / L"a").c_str()));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((dir / L"x").c_str()));
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(dir.path().c_str())) << "not empty: the walk stops";
  // The trash keeps its entries under Trash\files. Finding a there shows that the topmost emptied
  // folder was recycled, not just b.
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((trash + L"\\Trash\\files\\a").c_str()));
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((trash + L"\\Trash\\files\\x").c_str()));
  IFileOperator* op = host.Create<IFileOperator>(178);
  // The trash has contents by now, so the library's own folder deletion clears it.
  op->DeleteFolder(trash.c_str());
  op->Release(0);
}

// A host calls these operations by their position in the virtual table. Adding, removing or
// reordering virtual functions ahead of them shifts the numbers and breaks hosts that are already
// built.
TEST(CommandSlots, OperationsStandInTheirSlots) {
  ExpectSlotOf({
      {"ICommandInterpreter::Execute", SlotOf(&ICommandInterpreter::Execute), 10},
      {"ICommandInterpreter::Finalize", SlotOf(&ICommandInterpreter::Finalize), 17},
      {"ICommandInterpreter::SetCommand", SlotOf(&ICommandInterpreter::SetCommand), 18},
      {"ICommandInterpreter::SetMode", SlotOf(&ICommandInterpreter::SetMode), 19},
      {"ICommandInterpreter::GetCopyPairs", SlotOf(&ICommandInterpreter::GetCopyPairs), 20},
      {"ICommandInterpreter::SetCopyPairs", SlotOf(&ICommandInterpreter::SetCopyPairs), 21},
      {"CCommandInterpreter::ComponentFinalize", SlotOf(&CCommandInterpreter::ComponentFinalize), 22},
      {"CCommandInterpreter::GetRegistryPath", SlotOf(&CCommandInterpreter::GetRegistryPath), 23},
  });
}

// A host compiled elsewhere drives one command by slot numbers only.
TEST_F(CommandTest, AHostDrivesACommandBySlots) {
  MakeFiles(dir, {{L"src\\x.dat", "X", false}});
  std::wstring parameter = Expand(L"{D}\\src\\*.dat {D}\\dst", dir);
  RecordingSink sink;
  interpreter->AddEventSink(&sink, 0);
  // Slot 9 takes the task id and slot 8 returns it; the number 41 comes back in both events below.
  CallSlot<void>(interpreter, 9, 41);
  EXPECT_EQ(41, CallSlot<i32>(interpreter, 8));
  EXPECT_EQ(1, CallSlot<i32>(interpreter, 18, L"COPY", parameter.c_str()));
  CopyPairList pairs;
  EXPECT_EQ(1, CallSlot<i32>(interpreter, 20, &pairs));
  // Asserted and not just expected, because front() of an empty list is undefined.
  ASSERT_EQ(1u, pairs.size());
  EXPECT_EQ(dir / L"src\\x.dat", pairs.front().source);
  // The target was given as "dst" without a trailing separator, and the pair still names
  // dst\x.dat.
  EXPECT_EQ(dir / L"dst\\x.dat", pairs.front().target);
  EXPECT_EQ(1, CallSlot<i32>(interpreter, 19, static_cast<u32>(kCommandModeExecute)));
  EXPECT_EQ(0, CallSlot<i32>(interpreter, 10));
  // Execute has moved x.dat away, so the pattern matches nothing now and undo depends on these
  // pairs.
  CallSlot<void>(interpreter, 21, static_cast<const CopyPairList*>(&pairs));
  EXPECT_EQ(1, CallSlot<i32>(interpreter, 19, static_cast<u32>(kCommandModeUndo)));
  EXPECT_EQ(0, CallSlot<i32>(interpreter, 10));
  EXPECT_EQ(1, CallSlot<i32>(interpreter, 15));
  // One event for execute and one for undo; the call of slot 15 adds none.
  EXPECT_EQ((std::vector<std::string>{"success 41", "success 41"}), sink.events);
  interpreter->RemoveEventSink(&sink);
  ExpectFiles({{L"src\\x.dat", "X", false}});
}

}  // namespace
