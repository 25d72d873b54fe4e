// The download engine (148) against servers that answer badly and a disk that fills: each list
// ends once with the file's code, the installed file stays as it was and nothing half-written is
// moved into its place; thousands of refused calls leave memory where it was.
#include <gtest/gtest.h>
#include <windows.h>
#include <psapi.h>

#include "EngineTestSupport.h"
#include "support/LinuxProcess.h"
#include "support/LinuxShell.h"
#include "support/Scenario.h"
#include "support/TempDir.h"

using namespace enginetest;

namespace {

// Runs the download engine in child processes against scripted or real servers and looks at what
// its sink reported and what is on disk. The first two scenarios put this known text where the
// download would land, start a list, pump messages until it ends, then compare the outcome and the
// file. The third repeats calls in bulk and compares the process's private memory before and
// after. In each scenario the types file is written before the EngineHost is made.
const std::string kInstalled = "the installed file";

// Each field passed in brings its own line end, so the last one added here forms the empty line
// that closes the head.
std::string Head(const std::string& fields) { return PeerPct("HTTP/1.0 200 OK\r\n" + fields + "\r\n"); }

}  // namespace

TEST_SCENARIO(engine_server_faults) {
  Peer nginx;
  CHILD_CHECK(StartNginx(nginx), nginx.error());
  CHILD_CHECK(ServeRandom(nginx, "g/a.bin", 50000), "served");
  struct Row {
    const char* name;
    std::string script;  // http_peer.py; empty: nginx
    const wchar_t* serverPath;
    const wchar_t* file;
    size_t installedAfter;  // 0: the installed file stays; else the bytes the server declared
  };
  // Rows with 0 must fail without touching the file. In the first chunked row the length of 26
  // counts the framing as well: 10 bytes for the first chunk, 11 for the second and 5 for the end.
  // The data alone is 5 + 6 = 11 bytes, the size expected on disk.
  const std::vector<Row> rows = {
      {"404", "", L"g", L"missing.bin", 0},
      {"a redirect loop", "", L"loop", L"a.bin", 0},
      {"a cut body", "h,s" + Head("Content-Length: 100000\r\n") + ",b0:40000,c", L"g", L"a.bin", 0},
      {"a Content-Length above the body, then a reset", "h,s" + Head("Content-Length: 100000\r\n") + ",b0:60000,x", L"g",
       L"a.bin", 0},
      {"a body longer than its Content-Length", "h,s" + Head("Content-Length: 1000\r\n") + ",b0:30000,x", L"g", L"a.bin",
       1000},
      {"a stall", "h,s" + Head("Content-Length: 100000\r\n") + ",b0:2000,p20000", L"g", L"a.bin", 0},
      // Only the chunks' data is the file ("hello world"), never their framing.
      {"a chunked body beside a length", "h,s" + Head("Content-Length: 26\r\nTransfer-Encoding: chunked\r\n") +
       PeerPct("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n") + ",w", L"g", L"a.bin", 11},
      {"a chunked body with a bad size", "h,s" + Head("Transfer-Encoding: chunked\r\n") + PeerPct("5\r\nhello\r\nxyz\r\n") + ",w",
       L"g", L"a.bin", 0},
  };
  for (const Row& row : rows) {
    Peer scripted;
    if (!row.script.empty()) CHILD_CHECK(scripted.StartScript("http_peer.py", {row.script}), scripted.error());
    // The short no-data limit lets the stalled row end well within the 60 seconds allowed below.
    TypeSpec type = {L"game", row.serverPath, L"dl", true, L"    <param NoDataArriveTimeOut=\"3\"/>\n"};
    // Port 0 leaves the type on nginx's port, which WriteTypes gets separately; scripted rows name
    // their own.
    type.port = row.script.empty() ? 0 : scripted.port();
    WriteTypes(nginx.port(), {type});
    CreateDirectoryW(HostPath(L"dl").c_str(), nullptr);
    // Written anew for each row, because a row that succeeds replaces the file.
    WriteBytes(HostPath(L"dl\\a.bin"), kInstalled);
    EngineHost run;
    i32 id = run.engine->Download(L"game", row.file, 0xFFFFFFFF, 0, 4, 1);
    CHILD_CHECK(id > 0, row.name);
    CHILD_CHECK(run.PumpUntilEnded(id, 60000), std::string(row.name) + ": ends");
    // Leaves time for a late or second end event to arrive; without it the next check could pass
    // too early.
    PumpFor(500);
    std::string outcome = run.sink.Outcome(id);
    CHILD_CHECK(run.sink.Ends(id) == 1 && !run.sink.EventAfterEnd(id), std::string(row.name) + ": one end");
    if (row.installedAfter == 0) {
      // Compares just the 8 characters of the prefix, so any error code is accepted.
      CHILD_CHECK(outcome.compare(0, 8, "error 0x") == 0, std::string(row.name) + ": " + outcome);
      CHILD_CHECK(ReadBytes(HostPath(L"dl\\a.bin")) == kInstalled, std::string(row.name) + ": the installed file stays");
    } else {
      // The declared length is the file: nothing past it is written.
      CHILD_CHECK(outcome == "success", std::string(row.name) + ": " + outcome);
      // Only the size is compared here, not the contents.
      CHILD_CHECK(ReadBytes(HostPath(L"dl\\a.bin")).size() == row.installedAfter, row.name);
    }
  }
  return ChildFinish();
}

TEST(DownloadEngineFaults, BadAnswersFailTheListAndKeepTheInstalledFile) { ExpectScenarioPasses("engine_server_faults"); }

// The local folder on a tmpfs of 1 MiB: a 3 MB download fails, the installed file stays.
TEST_SCENARIO(engine_full_disk) {
  Peer nginx;
  CHILD_CHECK(StartNginx(nginx), nginx.error());
  // 3,000,000 bytes cannot fit the 1,048,576 of the mounted folder, so writing has to fail
  // partway.
  CHILD_CHECK(ServeRandom(nginx, "g/big.bin", 3000000), "served");
  WriteTypes(nginx.port(), {{L"game", L"g", L"small", true, L""}});
  // The folder exists already: the test below mounts it before it starts this scenario.
  WriteBytes(HostPath(L"small\\big.bin"), kInstalled);
  EngineHost run;
  i32 id = run.engine->Download(L"game", L"big.bin", 0xFFFFFFFF, 0, 4, 1);
  CHILD_CHECK(id > 0 && run.PumpUntilEnded(id, 60000), "ends");
  CHILD_CHECK(run.sink.Outcome(id).compare(0, 8, "error 0x") == 0, run.sink.Outcome(id));
  CHILD_CHECK(ReadBytes(HostPath(L"small\\big.bin")) == kInstalled, "the installed file stays");
  return ChildFinish();
}

// Holds the host folder itself, since the small file system must be mounted inside it before the
// child runs.
TEST(DownloadEngineFaults, AFullDiskFailsTheListAndKeepsTheInstalledFile) {
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  TempDir scripts;
  std::string small = UnixPath(folder / L"small");
  ShellRun mount = RunLinuxShell(scripts, "mkdir -p '" + small + "' && mount -t tmpfs -o size=1m tmpfs '" + small + "'");
  ASSERT_TRUE(mount.finished && mount.exitCode == 0) << mount.output << " (mounting a tmpfs needs root)";
  HostFolder::Result result = folder.Run("engine_full_disk");
  // Unmounts before the result is judged, so a failed scenario leaves no mount behind.
  RunLinuxShell(scripts, "umount '" + small + "'");
  EXPECT_EQ(0u, result.exitCode) << result.report;
}

// Thousands of refused and of answered calls: memory stays bounded.
TEST_SCENARIO(engine_many_calls) {
  Peer nginx;
  CHILD_CHECK(StartNginx(nginx), nginx.error());
  CHILD_CHECK(ServeRandom(nginx, "g/a.bin", 1000), "served");
  WriteTypes(nginx.port(), {{L"game", L"g", L"dl", true, L""}});
  CreateDirectoryW(HostPath(L"dl").c_str(), nullptr);
  EngineHost run;
  auto privateBytes = [] {
    typedef BOOL(WINAPI * MemoryInfo)(HANDLE, PROCESS_MEMORY_COUNTERS*, DWORD);
    // Looked up at run time, so no psapi import library is needed. If the entry is not found the
    // counters stay 0.
    auto info = reinterpret_cast<MemoryInfo>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "K32GetProcessMemoryInfo")));
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof counters;
    // The extended structure is passed through the basic type's pointer; the size tells the
    // function that PrivateUsage is there to fill.
    if (info != nullptr) info(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters);
    return counters.PrivateUsage;
  };
  auto round = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // This type is not in the types file, so the call has nothing to download.
      run.engine->Download(L"nosuchtype", L"a.bin", 0xFFFFFFFF, 0, 4, 0);
      run.engine->Download(L"game", L"a.bin", 0xFFFFFFFF, 0, 1, 0);
      // The loop counter stands in as a task id, whether or not such a task exists.
      run.engine->SetTaskPriority(i, 5);
      run.engine->AdvanceTask(i, 1);
      run.engine->Stop(i);
      // Pumps on every hundredth pass, so that posted messages are handled and do not pile up in
      // the measurement.
      if (i % 100 == 0) PumpFor(1);
    }
  };
  // A first round lets memory that is allocated once settle before the baseline is taken.
  round(1000);
  size_t before = privateBytes();
  round(4000);
  size_t after = privateBytes();
  // 2 MiB over 4,000 passes allows about 524 bytes a pass, so a steady leak above that fails.
  CHILD_CHECK(after <= before + 2 * 1024 * 1024, std::to_string(before) + " -> " + std::to_string(after));
  // The engine still works afterwards.
  i32 id = run.engine->Download(L"game", L"a.bin", 0xFFFFFFFF, 0, 4, 0);
  CHILD_CHECK(id > 0 && run.PumpUntilEnded(id) && run.sink.Outcome(id) == "success", "a download after them");
  return ChildFinish();
}

TEST(DownloadEngineFaults, ThousandsOfCallsKeepMemoryBounded) { ExpectScenarioPasses("engine_many_calls"); }
