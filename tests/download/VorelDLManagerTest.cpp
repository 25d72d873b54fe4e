// The peer-to-peer engine manager (1435) against the stand-in engine "VorelDL.dll" with its
// process "VorelDL.exe". The manager prepares its per-user folder once per process, so every
// case is a child run in a host folder of its own, with "config\updateconfig.cfg", the engine
// files in "Vorel\VorelDL\" and APPDATA on a temporary folder. The child drives the manager
// through DruBase.dll and leaves its log lines in "host-log.txt"; the parent reads them and the
// stand-in's call log.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DownloaderTestSupport.h"
#include "EngineHost.h"
#include "support/HostFolder.h"
#include "support/Scenario.h"
#include "support/Slots.h"
#include "vorel/ITXMLConfig.h"
#include "vorel/IVorelDLManager.h"

using namespace httptest;

namespace {


// The structure starts zeroed and the call's result is not looked at, so a path that cannot be
// read shows up as a zero time in the comparison, not as an error here.
FILETIME WriteTime(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
  return data.ftLastWriteTime;
}

// A non-fatal check: when a child run fails, its report is printed and the parent goes on to look
// at the files and logs the child left.
#define EXPECT_RUN_OK(result) EXPECT_EQ(0u, (result).exitCode) << (result).report

}  // namespace

// ---- the child ------------------------------------------------------------------------------

// Arguments: "load" (engine and module, then ReleaseVorelDL twice), "prepare" (the manager
// only), "retry" (GetDownloader three times), "tamper" / "vanish" (the per-user library changed
// or the per-user folder removed after the preparation, then a load).
TEST_SCENARIO(voreldl_manager) {
  HostLibrary host;
  CHILD_CHECK(host.Load(), "libraries");
  std::wstring argument = ChildArgument();
  IVorelDLManager* manager = host.Create<IVorelDLManager>(IVorelDLManager::DefaultComponentID);
  CHILD_CHECK(manager != nullptr, "1435");
  // Everything below calls through this pointer, so the child has to stop here without a manager;
  // its failed check is still handed back through ChildFinish.
  if (manager == nullptr) return ChildFinish();
  CHILD_CHECK(host.Create<IVorelDLManager>(IVorelDLManager::DefaultComponentID) == manager, "one manager");
  wchar_t appData[MAX_PATH] = L"";
  GetEnvironmentVariableW(L"APPDATA", appData, MAX_PATH);
  // Built from kProject, not from the configured project name, so "tamper" and "vanish" reach the
  // right folder only in rows that keep kProject.
  std::wstring user = std::wstring(appData) + L"\\Valdrin\\" + kProject + L"\\VorelDL";
  // Creating the manager above has already filled the per-user folder, so both changes fall
  // between the copying and the load that GetDownloader triggers further down.
  if (argument == L"tamper") {
    // FALSE lets the copy overwrite the file already there. The parent must have put
    // VorelDL_noordinal.dll in the host folder first.
    CHILD_CHECK(CopyFileW(HostPath(L"VorelDL_noordinal.dll").c_str(), (user + L"\\VorelDL.dll").c_str(), FALSE),
                "tamper");
  } else if (argument == L"vanish") {
    // RemoveDirectoryW removes only an empty folder, so each copied file has to be deleted by name
    // first. An engine file added to the set must be added here too, or the "vanish" check fails.
    for (const wchar_t* name : {L"VorelDL.dll", L"VorelDL.exe", L"engine.dat", L"other.dat", L"vavodadado.dll"}) {
      DeleteFileW((user + L"\\" + name).c_str());
    }
    CHILD_CHECK(RemoveDirectoryW(user.c_str()), "vanish");
  }
  if (argument == L"retry") {
    // Three separate requests, each of which must fail by itself: the parent expects three failure
    // lines in the log but at most one load of the library.
    for (int i = 0; i < 3; ++i) CHILD_CHECK(manager->GetDownloader() == nullptr, "no engine");
  } else if (argument != L"prepare") {
    IVorelDownloader* engine = manager->GetDownloader();
    HMODULE module = manager->GetModule();
    CHILD_CHECK(engine != nullptr && module != nullptr, "loaded");
    CHILD_CHECK(manager->GetDownloader() == engine, "kept");
    manager->ReleaseVorelDL();
    manager->ReleaseVorelDL();
  }
  manager->Release(0);  // a singleton: still there
  CHILD_CHECK(host.Create<IVorelDLManager>(IVorelDLManager::DefaultComponentID) == manager, "unforced release");
  host.ReleaseSingletons();
  // Written after the singletons are released, so that lines logged during their shutdown are in
  // the text the parent reads.
  WriteBytes(HostPath(L"host-log.txt"), Narrow(host.LogText()));
  return ChildFinish();
}

// ---- the parent -----------------------------------------------------------------------------

TEST(VorelDLManager, SlotsAndRecord) {
  // Pins the position of each method in its virtual table. The engine is a separately built
  // library called through these positions, so adding or moving a virtual method in the header
  // would send calls to the wrong function. Slots 2, 4, 5 and 9 of IVorelDownloader are not
  // checked here.
  ExpectSlotOf({
      {"GetModule", SlotOf(&IVorelDLManager::GetModule), 8},
      {"GetDownloader", SlotOf(&IVorelDLManager::GetDownloader), 9},
      {"ReleaseVorelDL", SlotOf(&IVorelDLManager::ReleaseVorelDL), 10},
      {"Init", SlotOf(&IVorelDownloader::Init), 0},
      {"SetCallback", SlotOf(&IVorelDownloader::SetCallback), 1},
      {"CreateTask", SlotOf(&IVorelDownloader::CreateTask), 3},
      {"DeleteTask", SlotOf(&IVorelDownloader::DeleteTask), 6},
      {"SetDownloadMode", SlotOf(&IVorelDownloader::SetDownloadMode), 7},
      {"SetSpeedLimit", SlotOf(&IVorelDownloader::SetSpeedLimit), 8},
      {"Uninit", SlotOf(&IVorelDownloader::Uninit), 10},
      {"Exit", SlotOf(&IVorelDownloader::Exit), 11},
  });
}

// Both child runs share one EngineHost, so the second process meets the per-user folder the first
// one filled. That folder is the only thing carried over; the manager itself starts anew in each
// process.
TEST(VorelDLManager, FirstStartCopiesAndLoadsTheCopyAndTheSecondTouchesNothing) {
  EngineHost engine;
  ASSERT_TRUE(engine.ok());
  HostFolder::Result first = engine.Run(L"load");
  EXPECT_RUN_OK(first);
  std::wstring user = engine.UserFolder();
  for (const wchar_t* name : {L"VorelDL.dll", L"VorelDL.exe", L"engine.dat", L"other.dat", L"vavodadado.dll"}) {
    EXPECT_EQ(ReadBytes(engine.Source() + L"\\" + name), ReadBytes(user + L"\\" + name)) << Narrow(name);
  }
  EXPECT_FALSE(Exists(user + L"\\sub")) << "sub-folders are not copied";
  std::wstring log = engine.HostLog();
  EXPECT_EQ(0u, CountOf(log, L"CheckProcessIsRuningByName")) << "no process to stop on a first start";
  // "Copy File From" begins the line logged for a failed copy, so a count of zero means that no
  // copy failed, not that nothing was copied.
  EXPECT_EQ(0u, CountOf(log, L"Copy File From"));
  EXPECT_EQ(Lower(user + L"\\VorelDL.dll"), engine.LoadedFrom());
  EXPECT_NE(std::wstring::npos, log.find(L"[Download][CVorelDLManager::CreateVorelDL]CreateVorelDownloader success"));

  // The engine was made, initialised with the record, started its process, and was shut down and
  // unloaded once, in this order.
  std::string calls = engine.Calls();
  EXPECT_EQ(1u, Lines(calls, "attach")) << calls;
  EXPECT_EQ(1u, Lines(calls, "detach")) << calls;
  EXPECT_NE(std::string::npos, calls.find("Init pid=")) << calls;
  EXPECT_NE(std::string::npos, calls.find(" @0=77 @4=1 reserved-nonzero=0\n")) << calls;
  EXPECT_EQ(2u, Lines(calls, "SetDownloadMode")) << "after Init and before Uninit";
  EXPECT_EQ(1u, Lines(calls, "Uninit"));
  EXPECT_EQ(1u, Lines(calls, "Exit"));
  std::vector<size_t> order = {Where(calls, "Init"), Where(calls, "SetDownloadMode"), Where(calls, "Uninit"),
                               Where(calls, "Exit"), Where(calls, "detach")};
  // Both halves are needed, because npos is the largest size_t. With positions {10, 40, npos, 90,
  // 120} the missing Uninit breaks the sorting, but {10, 40, 70, 90, npos} is still sorted, and
  // only the test of the last element notices the missing detach.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && order.back() != std::string::npos) << calls;
  EXPECT_NE(std::string::npos, Lower(Widen(calls)).find(L"process-start pid=")) << calls;
  EXPECT_NE(std::string::npos, Lower(Widen(calls)).find(L"path=" + Lower(user + L"\\VorelDL.exe"))) << calls;
  EXPECT_NE(std::string::npos, calls.find("reason=exit")) << "Exit ended the engine process";

  // Second start: the same files are left alone (their times stay) and no process is looked for.
  std::wstring data = user + L"\\engine.dat";
  // A time set by hand that differs from the source file's. CopyFile carries the source's write
  // time over, so a fresh copy would replace this value even though the content is equal.
  FILETIME old = {0x12345678, 0x01D00000};
  // Opened for attributes only: the content must stay equal to the source, so that the time is the
  // sole difference the second start could react to.
  HANDLE h = CreateFileW(data.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  SetFileTime(h, nullptr, nullptr, &old);
  CloseHandle(h);
  engine.ClearCalls();
  HostFolder::Result second = engine.Run(L"load");
  EXPECT_RUN_OK(second);
  FILETIME now = WriteTime(data);
  EXPECT_TRUE(now.dwLowDateTime == old.dwLowDateTime && now.dwHighDateTime == old.dwHighDateTime) << "not copied";
  EXPECT_EQ(0u, CountOf(engine.HostLog(), L"CheckProcessIsRuningByName"));
  EXPECT_EQ(Lower(user + L"\\VorelDL.dll"), engine.LoadedFrom());
}

// The first run only creates the per-user copies. The engine is then started from that folder by
// the test itself, since the manager is expected to look for the process by the full path of its
// own copy.
TEST(VorelDLManager, AChangedFileStopsTheRunningEngineBeforeItIsReplaced) {
  EngineHost engine;
  ASSERT_TRUE(engine.ok());
  EXPECT_RUN_OK(engine.Run(L"prepare"));
  std::wstring user = engine.UserFolder();
  std::wstring program = user + L"\\VorelDL.exe";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  // CreateProcessW may write into its command line, so it gets a modifiable string; the quotes
  // keep a path with spaces together as one argument.
  std::wstring command = L"\"" + program + L"\"";
  ASSERT_TRUE(CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  // Shows the process is alive before the second run. Had it ended by itself, the wait after that
  // run would succeed without the manager having stopped anything.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(pi.hProcess, 300)) << "it runs until killed";
  // Only a data file changes while the program file stays the same: one differing file of the set
  // is enough to require the stop.
  WriteBytes(engine.Source() + L"\\engine.dat", "engine data 2");
  HostFolder::Result run = engine.Run(L"prepare");
  EXPECT_RUN_OK(run);
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(pi.hProcess, 10000)) << "stopped";
  // Starts at 1 so that a failed query cannot pass for the expected exit code 0.
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  // Reached with a live process only when the stop did not happen; ending it here keeps it from
  // holding files in the temporary folder.
  if (code == STILL_ACTIVE) TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(0u, code) << "terminated with exit code 0";
  EXPECT_EQ("engine data 2", ReadBytes(user + L"\\engine.dat"));
  std::wstring log = engine.HostLog();
  EXPECT_NE(std::wstring::npos, Lower(log).find(L"checkprocessisruningbyname_addshell " + Lower(program) + L", return 1"))
      << Narrow(log);
  EXPECT_EQ(0u, CountOf(log, L"Copy File From"));
}

TEST(VorelDLManager, ReadOnlyAndLockedDestinations) {
  {
    SCOPED_TRACE("a read-only copy with other content is replaced");
    EngineHost engine;
    ASSERT_TRUE(engine.ok());
    EXPECT_RUN_OK(engine.Run(L"prepare"));
    std::wstring data = engine.UserFolder() + L"\\engine.dat";
    WriteBytes(data, "changed by someone");
    // Set after the write above, which a read-only file would refuse. The child therefore has to
    // clear the attribute before it can replace the content.
    SetFileAttributesW(data.c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_RUN_OK(engine.Run(L"load"));
    EXPECT_EQ("engine data 1", ReadBytes(data));
    EXPECT_EQ(0u, GetFileAttributesW(data.c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(Lower(engine.UserFolder() + L"\\VorelDL.dll"), engine.LoadedFrom());
  }
  {
    SCOPED_TRACE("a locked copy is logged, the others are still copied, the host's library is loaded");
    EngineHost engine;
    ASSERT_TRUE(engine.ok());
    EXPECT_RUN_OK(engine.Run(L"prepare"));
    std::wstring user = engine.UserFolder();
    WriteBytes(engine.Source() + L"\\engine.dat", "engine data 2");
    // A second changed file beside the locked one shows that the copying goes on after a failure.
    WriteBytes(engine.Source() + L"\\other.dat", "other data 2");
    // Share mode 0 refuses every other open of the file, the child's included, for as long as this
    // handle lives. It must therefore stay open during the whole run, and be closed before
    // ReadBytes opens the same file below.
    HANDLE lock = CreateFileW((user + L"\\engine.dat").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, lock);
    engine.ClearCalls();
    HostFolder::Result run = engine.Run(L"load");
    CloseHandle(lock);
    EXPECT_RUN_OK(run);
    EXPECT_EQ("engine data 1", ReadBytes(user + L"\\engine.dat"));
    EXPECT_EQ("other data 2", ReadBytes(user + L"\\other.dat"));
    std::wstring log = engine.HostLog();
    EXPECT_NE(std::wstring::npos, log.find(L"Copy File From " + engine.Source() + L"\\engine.dat to " + user +
                                           L"\\engine.dat fail!ErrorCode : "))
        << Narrow(log);
    // With one file out of date the per-user set no longer matches the source, so the library is
    // taken from the host folder, where all files belong together.
    EXPECT_EQ(Lower(engine.Source() + L"\\VorelDL.dll"), engine.LoadedFrom());
  }
}

// Each row is one process: the manager's preparation runs once per process.
TEST(VorelDLManager, WhereTheLibraryComesFrom) {
  struct Row {
    const char* name;
    std::wstring project;
    std::wstring argument;
    bool withoutAppData;
    bool fromUserFolder;
  };
  std::vector<Row> rows = {
      {"no APPDATA: the host folder's", kProject, L"load", true, false},
      // A project name that is a path would put engine files and the loaded library elsewhere.
      {"a project name with \"..\\\"", L"..\\..\\Elsewhere", L"load", false, false},
      {"a project name with a slash", L"a/b", L"load", false, false},
      {"a project name with a colon", L"c:d", L"load", false, false},
      // The per-user copy is checked when it is loaded, not only when it was copied.
      {"a per-user library changed after the copy", kProject, L"tamper", false, false},
      {"a per-user folder removed after the copy", kProject, L"vanish", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineHost::Config config;
    config.project = row.project;
    EngineHost engine(config);
    ASSERT_TRUE(engine.ok());
    // Two steps up from "Vorel\VorelDL" is the host folder, where the child's HostPath looks. Each
    // row gets the file, though only "tamper" uses it.
    ASSERT_TRUE(CopyFromProgramFolder(L"VorelDL_noordinal.dll", engine.Source() + L"\\..\\..\\VorelDL_noordinal.dll"));
    HostFolder::Result run = engine.Run(row.argument, row.withoutAppData);
    EXPECT_RUN_OK(run);
    EXPECT_EQ(Lower(engine.Source() + L"\\VorelDL.dll"), engine.LoadedFrom()) << Narrow(engine.HostLog());
    // The library without ordinal 1 also logs its detach, as the "no ordinal 1" row of the next
    // test shows. A single detach here thus means the changed copy was not loaded first and then
    // dropped.
    EXPECT_EQ(1u, Lines(engine.Calls(), "detach"));
    if (row.project != kProject) {
      // Nothing was written outside the per-user root.
      EXPECT_FALSE(Exists(engine.appData().path() + L"\\Elsewhere"));
      // Taken as a path, "a/b" would give "Valdrin\a\b\VorelDL", so its first part is the folder
      // to look for.
      EXPECT_FALSE(Exists(engine.appData().path() + L"\\Valdrin\\a"));
    }
  }
}

// Separates two things that GetDownloader does: creating the engine is tried again on each call,
// while a library once loaded is kept for the next try and given back when the manager goes.
TEST(VorelDLManager, NoEngineIsAskedForAgainWithoutLoadingTheLibraryAgain) {
  struct Row {
    const char* name;
    bool componentId;
    bool noOrdinal;
    std::string script;
    // How often the library may be loaded over the three requests: 0 when the missing component id
    // stops the attempt before loading, 1 when the load works but no engine comes out of it.
    size_t attaches;
    std::wstring logLine;
  };
  std::vector<Row> rows = {
      {"DownloadComponentID absent", false, false, "", 0,
       L"[Download][CVorelDLManager::CreateVorelDL]GetLiveUpdateInfo failed"},
      {"no ordinal 1", true, true, "", 1,
       L"[Download][CVorelDLManager::CreateVorelDL]CreateVorelDownloader failed GetLastError = "},
      {"ordinal 1 gives null", true, false, "create null\n", 1,
       L"[Download][CVorelDLManager::CreateVorelDL]CreateVorelDownloader failed GetLastError = "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineHost::Config config;
    config.componentId = row.componentId;
    EngineHost engine(config);
    ASSERT_TRUE(engine.ok());
    // Replaces the source library before the child starts, so the per-user copy is made from this
    // one and passes as unchanged.
    if (row.noOrdinal) ASSERT_TRUE(CopyFromProgramFolder(L"VorelDL_noordinal.dll", engine.Source() + L"\\VorelDL.dll"));
    engine.Script(row.script);
    EXPECT_RUN_OK(engine.Run(L"retry"));
    std::wstring log = engine.HostLog();
    EXPECT_EQ(3u, CountOf(log, row.logLine)) << Narrow(log);
    std::string calls = engine.Calls();
    EXPECT_EQ(row.attaches, Lines(calls, "attach")) << calls;
    EXPECT_EQ(row.attaches, Lines(calls, "detach")) << "given back at the end" << calls;
    // No engine object came into being in these rows, so an Init line would mean a call on
    // something that should have been turned down.
    EXPECT_EQ(0u, Lines(calls, "Init"));
  }
}

TEST(VorelDLManager, ACrashInExitIsSurvived) {
  EngineHost engine;
  ASSERT_TRUE(engine.ok());
  engine.Script("exit crash\n");
  HostFolder::Result run = engine.Run(L"load");
  EXPECT_RUN_OK(run);
  std::wstring log = engine.HostLog();
  EXPECT_NE(std::wstring::npos, log.find(L"[Download][CVorelDLManager::ReleaseVorelDL]voreldl exit"));
  // Exactly one line although the child releases twice: the engine must count as gone after the
  // crash, or the second release would call Exit again.
  EXPECT_EQ(1u, CountOf(log, L"[Download][CVorelDLManager::ReleaseVorelDL]something crash")) << Narrow(log);
  std::string calls = engine.Calls();
  EXPECT_EQ(1u, Lines(calls, "Exit")) << "the second ReleaseVorelDL does nothing";
  // The engine process outlives the crashed Exit only as long as its host.
  EXPECT_TRUE(PumpUntil([&] { return engine.Calls().find("reason=host-gone") != std::string::npos; }, 10000))
      << engine.Calls();
}
