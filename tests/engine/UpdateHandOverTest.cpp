// Downloads applied through the update center, all or nothing, as a host sees it through the
// engine's exports: nginx serves a zip and plain files, the update unzips, copies and deletes
// over an installed tree that must then equal "unzip -o" and "cp" over a copy of it; a target held
// open by a helper process makes the whole batch go back, and a later process resumes it.
#include <gtest/gtest.h>
#include <windows.h>

#include "EngineTestSupport.h"
#include "TaskTestSupport.h"
#include "support/LinuxProcess.h"
#include "support/LinuxShell.h"
#include "support/Scenario.h"
#include "support/TempDir.h"
#include "vorel/ICommandInterpreter.h"

using namespace enginetest;

namespace {

std::string Sh(const std::string& script) {
  TempDir dir;
  // In a subshell: the runner's own files lie in the folder it started in.
  ShellRun run = RunLinuxShell(dir, "(" + script + ")", 120000);
  return run.finished && run.exitCode == 0 ? run.output : "FAILED " + run.output;
}
std::string Q(const std::wstring& windowsPath) { return "'" + UnixPath(windowsPath) + "'"; }

// The zip (a folder, a read-only entry, a file that replaces an installed one) and two plain files.
bool ServeUpdate(const Peer& nginx) {
  std::string www = UnixPath(nginx.WinPath("www"));
  std::string py =
      "import zipfile, os, sys\n"
      "os.chdir(sys.argv[1])\n"
      "z = zipfile.ZipFile('g/p.zip', 'w', zipfile.ZIP_DEFLATED)\n"
      "z.writestr('a.txt', 'new a ' * 300)\n"
      "z.writestr('sub/b.txt', 'new b')\n"
      "z.writestr('newdir/deep/c.bin', os.urandom(70000))\n"
      "i = zipfile.ZipInfo('ro.txt'); i.create_system = 0; i.external_attr = 1; z.writestr(i, 'read-only')\n"
      "z.close()\n"
      "open('g/readme.txt', 'w').write('the new readme')\n"
      "open('g/note.txt', 'w').write('a note')\n";
  TempDir dir;
  dir.Write(L"z.py", py);
  ShellRun run = RunLinuxShell(dir, "mkdir -p '" + www + "/g' && python3 z.py '" + www + "'", 120000);
  return run.finished && run.exitCode == 0;
}

// The installed tree before the update, in the host folder given.
void WriteOldTree(const std::wstring& host) {
  CreateDirectoryW((host + L"\\game").c_str(), nullptr);
  CreateDirectoryW((host + L"\\game\\sub").c_str(), nullptr);
  CreateDirectoryW((host + L"\\dl").c_str(), nullptr);
  WriteBytes(host + L"\\game\\a.txt", "old a");
  WriteBytes(host + L"\\game\\sub\\b.txt", "old b");
  WriteBytes(host + L"\\game\\old.txt", "to be deleted");
  WriteBytes(host + L"\\game\\readme.txt", "the old readme");
}

// Three types into "dl", each updating into "game": the zip unpacked, a plain file copied (with
// the host's own command), and a file copied with a deletion after it.
void WriteUpdateTypes(u16 port) {
  std::wstring dl = HostPath(L"dl"), game = HostPath(L"game");
  auto type = [&](const wchar_t* name, const std::wstring& commands) {
    return TypeSpec{name, L"g", game, false, L"    <demand list=\"DL2TEM " + dl + L";" + commands + L"\"/>\n"};
  };
  WriteTypes(port, {type(L"zipped", L"UNZIP THIS;"), type(L"plain", L"MARK hello;"),
                    type(L"delete", L"DELETE " + game + L"\\old.txt;")});
}

DownloadFileList UpdateList() {
  DownloadFileList list = MakeList(L"zipped", {L"p.zip", L"readme.txt", L"note.txt"});
  wcscpy(list.DownloadType[1], L"plain");
  wcscpy(list.DownloadType[2], L"delete");
  return list;
}

// "unzip -o" and "cp" over a copy of the old tree: what the update must leave.
std::map<std::string, std::string> ExpectedTree(const Peer& nginx) {
  std::string www = UnixPath(nginx.WinPath("www")) + "/g";
  Sh("rm -rf " + Q(HostPath(L"expect")) + " && cp -a " + Q(HostPath(L"game")) + " " + Q(HostPath(L"expect")) + " && cd " +
     Q(HostPath(L"expect")) + " && unzip -o -q '" + www + "/p.zip' && cp '" + www + "/readme.txt' '" + www +
     "/note.txt' . && rm old.txt");
  std::map<std::string, std::string> tree = Md5s(HostPath(L"expect"));
  Sh("rm -rf " + Q(HostPath(L"expect")));
  return tree;
}


// A command type of the host's own: "MARK text" writes the text into "game\mark.txt" and takes
// it back on undo. Called on the update center's workers.
class MarkInterpreter : public tasktest::TTestComponent<ICommandInterpreter, 0> {
 public:
  void AddEventSink(IEvent*, u32) override {}
  i32 RemoveEventSink(IEvent*) override { return 1; }
  i32 GetTaskID() override { return 0; }
  void SetTaskID(i32) override {}
  i32 Execute() override {
    std::wstring path = HostPath(L"game\\mark.txt");
    if (mode_ == kCommandModeExecute) WriteBytes(path, Narrow(parameter_));
    if (mode_ == kCommandModeUndo) DeleteFileW(path.c_str());
    InterlockedIncrement(&calls);
    return kExecuteDone;
  }
  i32 Cancel() override { return 0; }
  i32 Stop() override { return 1; }
  i32 Suspend() override { return 0; }
  i32 Resume() override { return 0; }
  i32 IsFinished() override { return 1; }
  float GetProgressRate() override { return 1.0f; }
  i32 Finalize() override { return 1; }
  i32 SetCommand(const wchar_t*, const wchar_t* parameter) override {
    parameter_ = parameter != nullptr ? parameter : L"";
    return 1;
  }
  i32 SetMode(u32 flags) override {
    mode_ = flags;
    return 1;
  }
  i32 GetCopyPairs(CopyPairList*) override { return 0; }
  void SetCopyPairs(const CopyPairList*) override {}
  volatile LONG calls = 0;

 private:
  std::wstring parameter_;
  u32 mode_ = 0;
};

// The host hands the engine its interpreter's address for the command type "MARK".
void RegisterMark(EngineHost& run, MarkInterpreter* mark) {
  run.engine->SetUpdateValue(L"MARK", static_cast<u32>(reinterpret_cast<uintptr_t>(static_cast<ICommandInterpreter*>(mark))));
}

// The list is downloaded and its whole batch goes back: the list's failure, the old tree, every
// download at its save path as served, the list saved.
void DownloadAndExpectBatchWentBack(const Peer& nginx) {
  WriteUpdateTypes(nginx.port());
  std::map<std::string, std::string> old = Md5s(HostPath(L"game"));
  EngineHost run;
  MarkInterpreter mark;
  RegisterMark(run, &mark);
  DownloadFileList list = UpdateList();
  i32 id = run.engine->Download(&list, 0, 0);
  CHILD_CHECK(id > 0 && run.PumpUntilEnded(id), "the list ends");
  CHILD_CHECK(run.sink.Outcome(id) == "error 0x2C000190", run.sink.Outcome(id));
  CHILD_CHECK(Md5s(HostPath(L"game")) == old, "the old tree, leftovers none");
  for (const char* f : {"p.zip", "readme.txt", "note.txt"}) {
    CHILD_CHECK(Md5Of(HostPath(L"dl\\" + Widen(f))) == ServedMd5(nginx, std::string("g/") + f), std::string(f) + " back in dl");
  }
  CHILD_CHECK(SavedGroups() == "1 p.zip readme.txt note.txt", "the list is saved: " + SavedGroups());
}

}  // namespace

TEST_SCENARIO(update_end_to_end) {
  Peer nginx;
  CHILD_CHECK(StartNginx(nginx) && ServeUpdate(nginx), nginx.error());
  WriteUpdateTypes(nginx.port());
  std::wstring host = HostPath(L"");
  WriteOldTree(host.substr(0, host.size() - 1));
  std::map<std::string, std::string> expected = ExpectedTree(nginx);
  expected["mark.txt"] = Sh("printf hello | md5sum").substr(0, 32);
  EngineHost run;
  MarkInterpreter mark;
  RegisterMark(run, &mark);
  CHILD_CHECK(run.engine->SetMaxUpdateTasks(1) == 1, "SetMaxUpdateTasks");
  DownloadFileList list = UpdateList();
  i32 id = run.engine->Download(&list, 0, 0);
  CHILD_CHECK(id > 0 && run.PumpUntilEnded(id), "the list ends");
  CHILD_CHECK(run.sink.Outcome(id) == "success", run.sink.Outcome(id));
  for (const EngineEvent& e : run.sink.events) {
    if (e.kind == EngineEvent::kSuccess) CHILD_CHECK(e.files.Count == 3 && wcscmp(e.files.FileName[0], L"p.zip") == 0, "its list");
  }
  std::map<std::string, std::string> tree = Md5s(HostPath(L"game"));
  CHILD_CHECK(tree == expected, "the tree equals unzip -o and cp: " + std::to_string(tree.size()) + " files of " +
                                    std::to_string(expected.size()));
  for (const auto& f : expected) CHILD_CHECK(tree[f.first] == f.second, f.first);
  CHILD_CHECK(mark.calls >= 2, "the host's interpreter ran its command and its commit");
  CHILD_CHECK(SavedGroups() == "0 ", "no group is left: " + SavedGroups());
  return ChildFinish();
}

TEST(UpdateHandOver, ADownloadedListIsAppliedLikeUnzipAndCp) { ExpectScenarioPasses("update_end_to_end"); }

// First process: a target is held open, so the batch goes back: the old tree, every download at
// its save path, the list saved. The parent then lets the file go.
TEST_SCENARIO(update_held_target) {
  Peer nginx;
  CHILD_CHECK(StartNginx(nginx) && ServeUpdate(nginx), nginx.error());
  DownloadAndExpectBatchWentBack(nginx);
  return ChildFinish();
}

// Second process, the file released: the saved list is resumed and applied, and its group goes.
TEST_SCENARIO(update_resume) {
  EngineHost run;
  MarkInterpreter mark;
  RegisterMark(run, &mark);
  std::map<std::string, std::string> expected = Md5s(HostPath(L"expect"));
  CHILD_CHECK(run.engine->ResumeCachedUpdates() == 1, "a batch is resumed");
  CHILD_CHECK(run.engine->ResumeCachedUpdates() == 0, "a running group is not started twice");
  EngineEvent::Kind kind = EngineEvent::kError;
  std::string seen;
  CHILD_CHECK(PumpUntilUpdateEnds(run, &kind) && kind == EngineEvent::kUpdateSuccess, "OnUpdateSuccess");
  for (const EngineEvent& e : run.sink.events) seen += std::to_string(e.kind) + "/" + std::to_string(e.a) + " ";
  CHILD_CHECK(kind == EngineEvent::kUpdateSuccess, seen + Narrow(run.host.LogText()).substr(0, 3000));
  for (const EngineEvent& e : run.sink.events) {
    if (e.kind == EngineEvent::kUpdateSuccess) CHILD_CHECK(e.files.Count == 3, "the resumed files");
  }
  CHILD_CHECK(Md5s(HostPath(L"game")) == expected, "the new tree");
  CHILD_CHECK(SavedGroups() == "0 ", "no group: " + SavedGroups());
  CHILD_CHECK(run.engine->ResumeCachedUpdates() == 0, "nothing left: 0");
  PumpFor(300);
  return ChildFinish();
}

TEST(UpdateHandOver, AHeldTargetUndoesTheBatchAndALaterProcessResumesIt) {
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  // The old tree, and the tree the update must give, are made here so the holder can open a file.
  std::wstring game = folder / L"game";
  WriteOldTree(folder.path());
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring holderExe = std::wstring(exe).substr(0, std::wstring(exe).find_last_of(L'\\')) + L"\\update_holder.exe";
  std::wstring tag = std::to_wstring(GetCurrentProcessId());
  std::wstring readyName = L"p32_holder_ready_" + tag, stopName = L"p32_holder_stop_" + tag;
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str()), stop = CreateEventW(nullptr, TRUE, FALSE, stopName.c_str());
  std::wstring command = L"\"" + holderExe + L"\" " + readyName + L" " + stopName + L" lock \"" + game + L"\\sub\\b.txt\"";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(CreateProcessW(holderExe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready, 10000));
  HostFolder::Result first = folder.Run("update_held_target");
  EXPECT_EQ(0u, first.exitCode) << first.report;
  SetEvent(stop);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(ready);
  CloseHandle(stop);
  // What the resumption must give: the old tree with the update over it, the mark included.
  HostFolder::Result second = folder.Run("update_resume_prepare");
  EXPECT_EQ(0u, second.exitCode) << second.report;
  HostFolder::Result third = folder.Run("update_resume");
  EXPECT_EQ(0u, third.exitCode) << third.report;
}

// Between the two processes: the expected tree from the downloads the first one left in "dl".
TEST_SCENARIO(update_resume_prepare) {
  std::wstring dl = HostPath(L"dl");
  Sh("rm -rf " + Q(HostPath(L"expect")) + " && cp -a " + Q(HostPath(L"game")) + " " + Q(HostPath(L"expect")) + " && cd " +
     Q(HostPath(L"expect")) + " && unzip -o -q " + Q(dl + L"\\p.zip") + " && cp " + Q(dl + L"\\readme.txt") + " " +
     Q(dl + L"\\note.txt") + " . && rm old.txt && printf hello > mark.txt");
  CHILD_CHECK(Md5s(HostPath(L"expect")).size() == 7, "the expected tree");
  return ChildFinish();
}

// A name from a download list that would add a command of its own is an update record that cannot
// be filled: the download fails with 0x2C00018F, nothing is applied and the list stays saved.
TEST_SCENARIO(update_refused_record) {
  Peer nginx;
  CHILD_CHECK(StartNginx(nginx) && ServeRandom(nginx, "g/x;y.zip", 3000), nginx.error());
  std::wstring host = HostPath(L"");
  WriteOldTree(host.substr(0, host.size() - 1));
  WriteUpdateTypes(nginx.port());
  std::map<std::string, std::string> old = Md5s(HostPath(L"game"));
  EngineHost run;
  i32 id = run.engine->Download(L"zipped", L"x;y.zip", 0xFFFFFFFF, 0, 4, 0);
  CHILD_CHECK(id > 0 && run.PumpUntilEnded(id), "the list ends");
  CHILD_CHECK(run.sink.Outcome(id) == "error 0x2C00018F", run.sink.Outcome(id));
  CHILD_CHECK(Md5s(HostPath(L"game")) == old, "nothing applied");
  CHILD_CHECK(SavedGroups() == "1 x;y.zip", "saved: " + SavedGroups());
  return ChildFinish();
}

TEST(UpdateHandOver, ANameThatWouldAddACommandIsRefused) { ExpectScenarioPasses("update_refused_record"); }

// An HTML page served for the zip: the unpacking fails, and the batch goes back. The list's own
// code does not reach the engine (the resource updater reports every failed list as 0x2C000190);
// the old tree stands, each download is back at its save path, and the list is saved.
TEST_SCENARIO(update_html_for_a_zip) {
  Peer nginx;
  CHILD_CHECK(StartNginx(nginx) && ServeUpdate(nginx), nginx.error());
  std::string www = UnixPath(nginx.WinPath("www"));
  CHILD_CHECK(Sh("printf '<html><body>Not Found</body></html>' > '" + www + "/g/p.zip'").compare(0, 6, "FAILED") != 0,
              "the page");
  std::wstring host = HostPath(L"");
  WriteOldTree(host.substr(0, host.size() - 1));
  DownloadAndExpectBatchWentBack(nginx);
  return ChildFinish();
}

TEST(UpdateHandOver, AnHtmlPageForTheZipLeavesTheOldTreeAndTheDownloads) { ExpectScenarioPasses("update_html_for_a_zip"); }
