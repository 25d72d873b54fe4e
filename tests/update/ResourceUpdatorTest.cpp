// The resource updater (277) as a task of a real multi-thread task manager (948) through
// DruBase.dll, the host thread pumped: the command-list grammar, the three passes over real files
// with the command and unzip interpreters, the pending path of an interpreter that reports later,
// Stop, and one interpreter shared by two workers.
#include <gtest/gtest.h>

#include <list>
#include <memory>

#include "ScriptedInterpreter.h"
#include "UnzipTestSupport.h"
#include "support/HostFolder.h"
#include "support/HostLibrary.h"
#include "support/Pump.h"
#include "support/Slots.h"
#include "update/ResourceUpdator.h"
#include "vorel/ITaskManager.h"

using namespace Vorel;
using namespace unziptest;
using namespace updtest;

namespace {

const char kSuccess[] = "success";
// Gives the same text that PassSink stores for a failed pass: code 0x2C0001AB becomes "fail
// 0x2C0001AB", in upper-case hex without padding.
std::string Failure(u32 code) {
  char text[32];
  snprintf(text, sizeof text, "fail 0x%X", static_cast<unsigned>(code));
  return text;
}
const std::string kListFailed = Failure(kUpdateListFailed);

// The manager's relay of a pass's end, without the task id (each pass is a new task).
class PassSink : public ITaskExecutorEvent {
 public:
  i32 GetEventVersion() override { return 1; }
  void OnTaskSuccess(i32) override { events.push_back(kSuccess); }
  void OnTaskFail(i32, u32 code) override { events.push_back(Failure(code)); }
  void OnProgressChanged(i32, u32, u32) override { events.push_back("progress"); }
  std::vector<std::string> events;
};

class UpdaterTest : public ::testing::Test {
 protected:
  // One updater and the sink of its passes. Tasks are held by unique_ptr, so the sink's address
  // handed to AddTask stays valid when the vector grows.
  struct Task {
    IResourceUpdator* updater = nullptr;
    i32 id = -1;
    PassSink sink;
  };
  void SetUp() override {
    ASSERT_TRUE(host.Load());
    host.Clear();
    manager = host.Create<IMultiThreadTaskManager>(948);
    ASSERT_NE(nullptr, manager);
  }
  // The order matters: the manager gives up a task before its updater is released, the sinks go
  // after that and the manager last, so nothing created here is still held at the check.
  void TearDown() override {
    for (auto& task : tasks) {
      if (task->id >= 0) manager->RemoveTask(task->id);
      task->updater->Release(0);
    }
    tasks.clear();
    if (manager != nullptr) manager->Release(0);
    EXPECT_EQ(1, host.VorelDllCanUnloadNow());
  }
  // The list text stays here while the updater lives, as the updater keeps only its pointer.
  Task* NewTask(const std::wstring& list, std::vector<std::pair<std::wstring, ICommandInterpreter*>> registered = {}) {
    lists.push_back(list);
    tasks.emplace_back(new Task);
    Task* task = tasks.back().get();
    task->updater = host.Create<IResourceUpdator>(277);
    if (task->updater == nullptr) return task;
    for (auto& r : registered) task->updater->RegisterInterpreter(r.first.c_str(), r.second);
    task->updater->SetCommandList(lists.back().c_str(), 4);
    return task;
  }
  // Hands the task to the manager for one pass, as the batch executor does.
  void Start(Task* task, u32 mode) {
    // The same updater serves a test's passes one after another, so the later undo or commit still
    // knows what the execute pass did. RemoveTask hands back the pointer that was added.
    if (task->id >= 0) {
      EXPECT_EQ(task->updater, manager->RemoveTask(task->id));
    }
    // Mode and sink are made ready before AddTask, as kAddTaskStart lets the worker begin right
    // away. Events left from the last pass would make Await return at once with an old result.
    task->updater->SetMode(mode);
    task->sink.events.clear();
    task->id = manager->AddTask(task->updater, kAddTaskStart, 4, &task->sink);
    EXPECT_GT(task->id, 0);
  }
  // Returns the text of the pass's one event. Silence for 60 seconds gives "no end" and two
  // reports give "events: 2", so both fail the comparison with an expected event.
  std::string Await(Task* task) {
    bool ended = PumpUntil([&] { return !task->sink.events.empty(); }, 60000);
    if (!ended) return "no end";
    PumpFor(30);  // a second report would show here
    return task->sink.events.size() == 1 ? task->sink.events[0] : "events: " + std::to_string(task->sink.events.size());
  }
  std::string Pass(Task* task, u32 mode) {
    Start(task, mode);
    return Await(task);
  }
  HostLibrary host;
  IMultiThreadTaskManager* manager = nullptr;
  // A list and not a vector: push_back leaves earlier elements in place, while a growing vector
  // would move short strings, whose characters can lie inside the string object, away from the
  // updaters' pointers.
  std::list<std::wstring> lists;
  std::vector<std::unique_ptr<Task>> tasks;
};

std::string Joined(const std::vector<std::string>& calls) {
  std::string text;
  for (const std::string& c : calls) text += c + "\n";
  return text;
}

// ---- the grammar ----

TEST_F(UpdaterTest, TheListEndsAtTheFirstSegmentThatCannotBeTaken) {
  // Lengths on both sides of two limits: a type may have 259 characters but not 260, a segment
  // 1,023 but not 1,024. "T" and its blank count for 2, hence 1,021 and 1,022.
  const std::wstring type259(259, L't'), type260(260, L't');
  const std::wstring fits(1021, L'x'), tooLong(1022, L'x');  // segments of 1,023 and 1,024 characters
  const std::string fitsText(1021, 'x');
  struct Case {
    const char* name;
    std::wstring list;
    // Calls as ScriptedInterpreter records them, "type|parameter|mode"; the mode is 1 in an
    // execute pass, 2 in a commit and 4 in an undo.
    std::vector<std::string> calls;
    // A list whose first segment cannot be taken fails, but one cut off later succeeds with what
    // ran before: "T a" fails, "T a;T b" succeeds after T|a|1. In the row of mixed blanks the
    // third segment opens with a carriage return, which does not separate as tab and line feed do,
    // so its T is not run.
    std::string event;
  } cases[] = {
      {"two commands", L"T a;T b;", {"T|a|1", "T|b|1"}, kSuccess},
      {"no final ';': the last command is not run", L"T a;T b", {"T|a|1"}, kSuccess},
      {"a single command without ';' runs nothing", L"T a", {}, kListFailed},
      {"';;' ends the list", L"T a;;T b;", {"T|a|1"}, kSuccess},
      {"a ';' first runs nothing", L";T a;", {}, kListFailed},
      {"an empty list", L"", {}, kListFailed},
      {"a segment of blanks ends the list", L"T a;   ;T b;", {"T|a|1"}, kSuccess},
      {"a segment of a tab holds no token", L"T a;\t;T b;", {"T|a|1"}, kSuccess},
      {"blanks cut, tab and line feed separate, '?' left to the interpreter", L"  T   a?b  c  ;T\tb;\r\nT\nd;",
       {"T|a?b  c|1", "T|b|1"}, kSuccess},
      {"a command without parameter", L"T;", {"T||1"}, kSuccess},
      {"a segment of 1,023 characters runs", L"T " + fits + L";T b;", {"T|" + fitsText + "|1", "T|b|1"}, kSuccess},
      {"a segment of 1,024 characters ends the list", L"T a;T " + tooLong + L";T b;", {"T|a|1"}, kSuccess},
      {"a type of 259 characters runs", type259 + L" a;", {std::string(259, 't') + "|a|1"}, kSuccess},
      {"a type of 260 characters ends the list", L"T a;" + type260 + L" a;T b;", {"T|a|1"}, kSuccess},
      {"'unzip' in small letters goes to the command interpreter, which does not know it", L"unzip x.zip;", {},
       kListFailed},
      {"a failing command stops the pass", L"T a;T fail;T c;", {"T|a|1", "T|fail|1"}, kListFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInterpreter scripted;
    // Both long types are registered, so the refusal of the 260-character one comes from its
    // length and not from a missing interpreter.
    Task* task = NewTask(c.list, {{L"T", &scripted}, {type259, &scripted}, {type260, &scripted}});
    ASSERT_NE(nullptr, task->updater);
    EXPECT_EQ(c.event, Pass(task, kUpdateModeExecute));
    EXPECT_EQ(Joined(c.calls), Joined(scripted.Calls()));
  }
}

// ---- the passes over real files ----

struct Expect {
  const wchar_t* folder;   // relative to the test folder
  const wchar_t* archive;  // the tree is what "unzip -o" of it makes; else files
  // Used when archive is null; an empty list then means that the folder must end up empty, as dl
  // does once its download has been moved out.
  Files files;
};

// A command list that succeeds, run once with a commit and once with an undo. Expand puts the test
// folder in for {D}; an empty python text runs nothing.
struct PassRow {
  const char* name;
  Files before;
  const char* python;
  const wchar_t* list;
  std::vector<Expect> committed;
};

// The first row traced: COPY moves S.zip to game\patch.zip, and UNZIP without a folder unpacks it
// where it lies. After the commit game holds a.txt with A2, the untouched keep.txt and sub\b.txt,
// and dl is empty. In the last row the DELETE names a file that does not exist, which is no
// failure.
const PassRow kPassRows[] = {
    {"COPY S F;UNZIP F; (the download moved beside the game, then unpacked)",
     {{L"game\\a.txt", "A", false}, {L"game\\keep.txt", "K", true}},
     "zipOf('dl/S.zip', [('a.txt', b'A2'), ('sub/b.txt', b'B')])",
     L"COPY {D}\\dl\\S.zip {D}\\game\\patch.zip;UNZIP {D}\\game\\patch.zip;",
     {{L"game", L"dl\\S.zip", {}}, {L"dl", nullptr, {}}}},
    {"COPY S F;UNZIP F; over an old archive of that name",
     {{L"game\\a.txt", "A", false}, {L"game\\patch.zip", "old archive", false}},
     "zipOf('dl/S.zip', [('a.txt', b'A2')])",
     L"COPY {D}\\dl\\S.zip {D}\\game\\patch.zip;UNZIP {D}\\game\\patch.zip;",
     {{L"game", nullptr, {{L"a.txt", "A2", false}}}}},
    {"DELETE a;COPY S a;", {{L"game\\a.txt", "old", false}, {L"dl\\S.bin", "new", false}}, "",
     L"DELETE {D}\\game\\a.txt;COPY {D}\\dl\\S.bin {D}\\game\\a.txt;",
     {{L"game", nullptr, {{L"a.txt", "new", false}}}, {L"dl", nullptr, {}}}},
    {"two UNZIPs into different folders, a name of the first in the second's folder",
     {{L"g1\\a.txt", "A", false}, {L"g2\\a.txt", "mine", false}, {L"g2\\b.txt", "B", false}},
     "zipOf('dl/p1.zip', [('a.txt', b'A1'), ('n/x.txt', b'X')]); zipOf('dl/p2.zip', [('b.txt', b'B2')])",
     L"UNZIP {D}\\dl\\p1.zip {D}\\g1;UNZIP {D}\\dl\\p2.zip {D}\\g2;",
     {{L"g1", L"dl\\p1.zip", {}}, {L"g2", L"dl\\p2.zip", {}}}},
    {"a '*' COPY with other commands after it: its pairs come back for its undo and commit",
     {{L"dl\\x.dat", "X", false}, {L"dl\\y.dat", "Y", false}, {L"game\\x.dat", "oldX", false},
      {L"game\\z.txt", "Z", false}},
     "zipOf('dl/p.zip', [('z.txt', b'Z2')])",
     L"COPY {D}\\dl\\*.dat {D}\\game\\;DELETE {D}\\game\\gone.txt;UNZIP {D}\\dl\\p.zip {D}\\game;",
     {{L"game", nullptr, {{L"x.dat", "X", false}, {L"y.dat", "Y", false}, {L"z.txt", "Z2", false}}}}},
};

TEST_F(UpdaterTest, EveryPassOverRealFiles) {
  for (const PassRow& row : kPassRows) {
    SCOPED_TRACE(row.name);
    for (bool commit : {true, false}) {
      SCOPED_TRACE(commit ? "commit" : "undo");
      TempDir dir;
      MakeFiles(dir, row.before);
      if (row.python[0] != '\0') RunPython(dir, row.python);
      Manifest before = ManifestOf(dir.path());
      std::vector<Manifest> expected;
      // The reference trees are worked out before the first pass: the commands move the archives
      // away and change the old files that "unzip -o" has to start from.
      for (const Expect& e : row.committed) {
        expected.push_back(e.archive != nullptr ? UnzipReference(dir / e.folder, dir / e.archive)
                                                : ManifestOf(e.files));
      }
      Task* task = NewTask(Expand(row.list, dir));
      ASSERT_NE(nullptr, task->updater);
      ASSERT_EQ(kSuccess, Pass(task, kUpdateModeExecute)) << host.LogText().c_str();
      EXPECT_EQ(kSuccess, Pass(task, commit ? kUpdateModeCommit : kUpdateModeUndo)) << host.LogText().c_str();
      EXPECT_EQ("", Leftovers(dir.path()));
      if (!commit) {
        EXPECT_EQ(Describe(before), Describe(ManifestOf(dir.path())));
        continue;
      }
      for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(Narrow(row.committed[i].folder));
        EXPECT_EQ(Describe(expected[i]), Describe(ManifestOf(dir / row.committed[i].folder)));
      }
    }
  }
}

// A command list that fails on the way. In the second row the archive is stored uncompressed, so
// its 1,000 Y bytes can be found in the file; flipping the lowest bit of one turns Y into X and
// breaks that entry's CRC. In the third, patch.zip would unpack into game\patch.Folder, which is
// taken.
struct FailRow {
  const char* name;
  Files before;
  const char* python;
  const wchar_t* list;
};

// Each list fails in its execute pass; its undo gives the folder as it was.
const FailRow kFailRows[] = {
    {"a failing third command", {{L"dl\\s1", "1", false}, {L"dl\\s2", "2", false}, {L"game\\t1", "old1", false}}, "",
     L"COPY {D}\\dl\\s1 {D}\\game\\t1;COPY {D}\\dl\\s2 {D}\\game\\t2;COPY {D}\\dl\\missing {D}\\game\\t3;"},
    {"DELETE x;UNZIP p.zip; with x in a damaged p.zip",
     {{L"game\\x.txt", "X", false}, {L"game\\y.txt", "Y", false}},
     "zipOf('dl/p.zip', [('x.txt', b'new x'), ('y.txt', b'Y' * 1000)], zipfile.ZIP_STORED);"
     " data = bytearray(open(d + '/dl/p.zip', 'rb').read()); at = data.rfind(b'YYYY'); data[at] ^= 1;"
     " open(d + '/dl/p.zip', 'wb').write(data)",
     L"DELETE {D}\\game\\x.txt;UNZIP {D}\\dl\\p.zip {D}\\game;"},
    {"COPY S F;UNZIP F; whose unpacking folder is taken",
     {{L"game\\a.txt", "A", false}, {L"game\\patch.Folder\\mine.txt", "mine", false}},
     "zipOf('dl/S.zip', [('a.txt', b'A2')])", L"COPY {D}\\dl\\S.zip {D}\\game\\patch.zip;UNZIP {D}\\game\\patch.zip;"},
};

TEST_F(UpdaterTest, AFailedListIsUndoneToTheOldFolder) {
  for (const FailRow& row : kFailRows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    MakeFiles(dir, row.before);
    if (row.python[0] != '\0') RunPython(dir, row.python);
    Manifest before = ManifestOf(dir.path());
    Task* task = NewTask(Expand(row.list, dir));
    ASSERT_NE(nullptr, task->updater);
    // A failed execute pass takes nothing back by itself; the commands that went through before
    // the failure stay in force until the undo pass.
    EXPECT_EQ(kListFailed, Pass(task, kUpdateModeExecute));
    EXPECT_EQ(kSuccess, Pass(task, kUpdateModeUndo)) << host.LogText().c_str();
    EXPECT_EQ(Describe(before), Describe(ManifestOf(dir.path())));
  }
}

TEST_F(UpdaterTest, ALockedTargetFailsTheListAndTheUndoPutsTheDownloadBack) {
  TempDir dir;
  MakeFiles(dir, {{L"game\\a.txt", "A", false}, {L"game\\b.txt", "B", false}});
  RunPython(dir, "zipOf('dl/S.zip', [('a.txt', b'A2'), ('b.txt', b'B2')])");
  Manifest before = ManifestOf(dir.path());
  Task* task = NewTask(Expand(L"COPY {D}\\dl\\S.zip {D}\\game\\patch.zip;UNZIP {D}\\game\\patch.zip;", dir));
  {
    // Holds b.txt until the closing brace, so the UNZIP fails on it but the undo finds it free.
    // The COPY has succeeded by then and must be undone too.
    Holder holder(L"lock", dir / L"game\\b.txt");
    ASSERT_TRUE(holder.started());
    EXPECT_EQ(kListFailed, Pass(task, kUpdateModeExecute));
  }
  EXPECT_EQ(kSuccess, Pass(task, kUpdateModeUndo));
  EXPECT_EQ(Describe(before), Describe(ManifestOf(dir.path())));
  EXPECT_EQ("", Leftovers(dir.path()));
}

// ---- undo order, the pending path and Stop ----

TEST_F(UpdaterTest, TheUndoTakesCommandsBackLastFirst) {
  struct Case {
    const char* name;
    const wchar_t* list;
    std::string executed;
    std::vector<std::string> undone;
  } cases[] = {
      {"all three ran", L"T a;T b;T c;", kSuccess, {"T|c|4", "T|b|4", "T|a|4"}},
      {"the third failed: it is not undone", L"T a;T b;T fail;", kListFailed, {"T|b|4", "T|a|4"}},
      {"the second failed", L"T a;T fail;T c;", kListFailed, {"T|a|4"}},
      {"the first failed: nothing to undo", L"T fail;T b;", kListFailed, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInterpreter scripted;
    Task* task = NewTask(c.list, {{L"T", &scripted}});
    EXPECT_EQ(c.executed, Pass(task, kUpdateModeExecute));
    // Counts the calls of the execute pass, so the comparison sees the undo's alone. For "T a;T
    // b;T fail;" that is 3, and the calls after them must be T|b|4 and T|a|4.
    size_t ran = scripted.Calls().size();
    EXPECT_EQ(kSuccess, Pass(task, kUpdateModeUndo));
    std::vector<std::string> calls = scripted.Calls();
    EXPECT_EQ(Joined(c.undone), Joined(std::vector<std::string>(calls.begin() + ran, calls.end())));
  }
}

TEST_F(UpdaterTest, ACommandThatReportsLaterGoesOnOnTheWorker) {
  ScriptedInterpreter scripted;
  // The "later" parameters make Execute return 1 and report from a timer. That timer fires when
  // the thread that ran Execute dispatches messages, so the pass can end only if the worker pumps
  // while it waits.
  Task* task = NewTask(L"T a;T later1;T c;T later2;", {{L"T", &scripted}});
  EXPECT_EQ(kSuccess, Pass(task, kUpdateModeExecute));
  EXPECT_EQ("T|a|1\nT|later1|1\nT|c|1\nT|later2|1\n", Joined(scripted.Calls()));
  std::set<DWORD> threads = scripted.ExecuteThreads();
  EXPECT_EQ(1u, threads.size());
  EXPECT_EQ(0u, threads.count(GetCurrentThreadId()));
  EXPECT_EQ(1, task->updater->IsFinished());
  EXPECT_EQ(kSuccess, Pass(task, kUpdateModeCommit));
  // The commit goes last command first too, each command made final after the ones built on it.
  EXPECT_EQ("T|a|1\nT|later1|1\nT|c|1\nT|later2|1\nT|later2|2\nT|c|2\nT|later1|2\nT|a|2\n", Joined(scripted.Calls()));
}

TEST_F(UpdaterTest, ALaterFailureCarriesItsCodeAndIsNotUndone) {
  ScriptedInterpreter scripted;
  Task* task = NewTask(L"T a;T laterfail;T c;", {{L"T", &scripted}});
  // The interpreter's own code comes through when the failure is reported after Execute returned
  // 1. A command that fails inside Execute ends the pass with kUpdateListFailed instead, as the "T
  // fail" rows expect.
  EXPECT_EQ(Failure(kScriptedFailCode), Pass(task, kUpdateModeExecute));
  EXPECT_EQ("T|a|1\nT|laterfail|1\n", Joined(scripted.Calls()));
  EXPECT_EQ(kSuccess, Pass(task, kUpdateModeUndo));
  EXPECT_EQ("T|a|1\nT|laterfail|1\nT|a|4\n", Joined(scripted.Calls()));
}

TEST_F(UpdaterTest, StopEndsThePassBeforeItsNextCommand) {
  ScriptedInterpreter scripted;
  Task* task = NewTask(L"T a;T hold;T c;", {{L"T", &scripted}});
  Start(task, kUpdateModeExecute);
  // Stop has to arrive while hold is running: waiting for its recorded call makes sure of that,
  // and Release comes after Stop so that the pass cannot reach T c first. hold then reports
  // success, yet the pass fails.
  ASSERT_TRUE(scripted.WaitForCall("T|hold|1", 30000));
  task->updater->Stop();
  scripted.Release();
  EXPECT_EQ(kListFailed, Await(task));
  // No "cancel|hold" is expected: Stop lets the running command finish and does not pass the call
  // on to the interpreter.
  EXPECT_EQ("T|a|1\nT|hold|1\n", Joined(scripted.Calls()));
  // What was submitted is undone, the last first; a second Cancel starts nothing.
  EXPECT_EQ(kSuccess, Pass(task, kUpdateModeUndo));
  // hold succeeded, so it is undone like a. The released event stays set, and hold ends at its
  // first timer tick in the undo.
  EXPECT_EQ("T|a|1\nT|hold|1\nT|hold|4\nT|a|4\n", Joined(scripted.Calls()));
  EXPECT_EQ(0, task->updater->Cancel());
  EXPECT_EQ(4u, scripted.Calls().size());
}

TEST_F(UpdaterTest, AnInterpreterSharedByTwoWorkersServesOneAtATime) {
  // Run one after the other, the two lists could not overlap at all. Each delayed command stays
  // inside the interpreter for about 30 ms, time enough for the other worker to come in.
  manager->SetMaxParallelTasks(2);
  ScriptedInterpreter scripted;
  Task* first = NewTask(L"T later1;T later2;T later3;T later4;", {{L"T", &scripted}});
  Task* second = NewTask(L"T later5;T later6;T later7;T later8;", {{L"T", &scripted}});
  Start(first, kUpdateModeExecute);
  Start(second, kUpdateModeExecute);
  EXPECT_EQ(kSuccess, Await(first));
  EXPECT_EQ(kSuccess, Await(second));
  EXPECT_EQ(8u, scripted.Calls().size());
  EXPECT_FALSE(scripted.Overlapped());
}

// Pins the listed methods to their places in the virtual table. A virtual method put in ahead of
// Execute would shift them, and callers built against the old order would reach the wrong one.
TEST(UpdaterSlots, OperationsStandInTheirSlots) {
  ExpectSlotOf({
      {"IResourceUpdator::Execute", SlotOf(&IResourceUpdator::Execute), 10},
      {"IResourceUpdator::Finalize", SlotOf(&IResourceUpdator::Finalize), 17},
      {"IResourceUpdator::SetCommandList", SlotOf(&IResourceUpdator::SetCommandList), 18},
      {"IResourceUpdator::RegisterInterpreter", SlotOf(&IResourceUpdator::RegisterInterpreter), 19},
      {"IResourceUpdator::SetMode", SlotOf(&IResourceUpdator::SetMode), 20},
      {"CResourceUpdator::ComponentFinalize", SlotOf(&CResourceUpdator::ComponentFinalize), 21},
  });
}

}  // namespace
