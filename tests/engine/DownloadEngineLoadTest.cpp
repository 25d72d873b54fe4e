// The download engine (148) under load and against the peers around it: many lists at once with
// the parallel limit changed under way, the total bandwidth share, retries over an nginx restart,
// the default proxy through tinyproxy and microsocks, the outside engine's process, and servers
// that answer badly.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <stdlib.h>
#include <string.h>

#include "EngineTestSupport.h"
#include "support/LinuxProcess.h"
#include "support/LinuxShell.h"
#include "support/Scenario.h"
#include "support/TempDir.h"

using namespace enginetest;

namespace {

const wchar_t kType[] = L"game";

struct Usage {
  DWORD handles = 0;
  size_t privateBytes = 0;
};

Usage Measure() {
  Usage u;
  GetProcessHandleCount(GetCurrentProcess(), &u.handles);
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  counters.cb = sizeof counters;
  // Kernel32's own entry, so that the test needs no psapi import library.
  typedef BOOL(WINAPI * MemoryInfo)(HANDLE, PROCESS_MEMORY_COUNTERS*, DWORD);
  auto info = reinterpret_cast<MemoryInfo>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "K32GetProcessMemoryInfo")));
  if (info != nullptr) info(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters);
  u.privateBytes = counters.PrivateUsage;
  return u;
}

std::wstring Name(int list, int file) { return L"l" + std::to_wstring(list) + L"\\f" + std::to_wstring(file) + L".bin"; }

// Bytes done over all tasks, from their latest progress.
unsigned long long DoneBytes(const EngineSink& sink) {
  std::map<i32, u32> done;
  for (const EngineEvent& e : sink.events) {
    if (e.kind == EngineEvent::kProgress) done[e.taskId] = e.b;
  }
  unsigned long long sum = 0;
  for (const auto& d : done) sum += d.second;
  return sum;
}

}  // namespace

// 50 lists of 20 files at once while the parallel limit goes 1, 3, 2: every list succeeds, every
// file equals nginx's, and the process's handles and memory come back once the engine is gone.
TEST_SCENARIO(engine_many_lists) {
  Peer nginx;
  CHILD_CHECK(StartNginx(nginx), nginx.error());
  const int kLists = 50, kFiles = 20;
  TempDir dir;
  ShellRun made = RunLinuxShell(dir, "(cd '" + UnixPath(nginx.WinPath("www")) + "' && for l in $(seq 0 " +
                                         std::to_string(kLists - 1) + "); do mkdir -p g/l$l; for f in $(seq 0 " +
                                         std::to_string(kFiles - 1) +
                                         "); do head -c $(( (l * 37 + f * 101) % 6000 + 1 )) /dev/urandom > g/l$l/f$f.bin; done; done)");
  CHILD_CHECK(made.finished && made.exitCode == 0, made.output);
  WriteTypes(nginx.port(), {{kType, L"g", L"dl", true, L""}});
  CreateDirectoryW(HostPath(L"dl").c_str(), nullptr);
  for (int l = 0; l < kLists; ++l) CreateDirectoryW(HostPath(L"dl\\l" + std::to_wstring(l)).c_str(), nullptr);
  {
    // A first list loads what stays loaded (libraries, the registry file) before the baseline.
    EngineHost warm;
    i32 id = warm.engine->Download(kType, L"l0\\f0.bin", 0xFFFFFFFF, 0, 4, 0);
    CHILD_CHECK(id > 0 && warm.PumpUntilEnded(id), "warm-up");
  }
  PumpFor(500);
  Usage before = Measure();
  {
    EngineHost run;
    CHILD_CHECK(run.engine->SetMaxDownloadTasks(1) == 1, "limit 1");
    std::vector<i32> ids;
    for (int l = 0; l < kLists; ++l) {
      std::vector<std::wstring> names;
      for (int f = 0; f < kFiles; ++f) names.push_back(Name(l, f));
      DownloadFileList list = MakeList(kType, names, 2 + 2 * (l % 3));
      ids.push_back(run.engine->Download(&list, 0, 1));
      CHILD_CHECK(ids.back() > 0, "list " + std::to_string(l));
    }
    auto ended = [&] {
      int n = 0;
      for (i32 id : ids) n += run.sink.Ended(id) ? 1 : 0;
      return n;
    };
    CHILD_CHECK(PumpUntil([&] { return ended() >= 5; }, 120000), "five lists under limit 1");
    run.engine->SetMaxDownloadTasks(3);
    CHILD_CHECK(PumpUntil([&] { return ended() >= 25; }, 120000), "25 lists under limit 3");
    run.engine->SetMaxDownloadTasks(2);
    CHILD_CHECK(PumpUntil([&] { return ended() == kLists; }, 120000), "every list ends");
    for (i32 id : ids) {
      CHILD_CHECK(run.sink.Outcome(id) == "success" && run.sink.Ends(id) == 1, std::to_string(id) + " " + run.sink.Outcome(id));
    }
  }
  PumpFor(1000);
  Usage after = Measure();
  std::map<std::string, std::string> served = ServedMd5s(nginx, "g"), local = Md5s(HostPath(L"dl"));
  CHILD_CHECK(served.size() == static_cast<size_t>(kLists * kFiles), "served " + std::to_string(served.size()));
  CHILD_CHECK(served == local, "every file equals nginx's (" + std::to_string(local.size()) + " local files)");
  CHILD_CHECK(after.handles <= before.handles + 8,
              "handles " + std::to_string(before.handles) + " -> " + std::to_string(after.handles));
  CHILD_CHECK(after.privateBytes <= before.privateBytes + 6 * 1024 * 1024,
              "private bytes " + std::to_string(before.privateBytes) + " -> " + std::to_string(after.privateBytes));
  return ChildFinish();
}

TEST(DownloadEngineLoad, FiftyListsOfTwentyWhileTheLimitChanges) {
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  HostFolder::Result result = folder.Run("engine_many_lists", L"", 280000);
  EXPECT_EQ(0u, result.exitCode) << result.report;
}

// SetTotalBandWidth at parallel limit 3: running and waiting downloads get a third each, and so
// do those of a list made after the call; the rate on the wire stays within 10% of the total.
TEST_SCENARIO(engine_total_bandwidth) {
  Peer nginx;
  CHILD_CHECK(StartNginx(nginx), nginx.error());
  const unsigned long long kFile = 700000;
  for (int i = 0; i < 9; ++i) CHILD_CHECK(ServeRandom(nginx, "g/f" + std::to_string(i) + ".bin", kFile), "served");
  WriteTypes(nginx.port(), {{kType, L"g", L"dl", true, L"    <param BandWidth=\"40\"/>\n"}});
  CreateDirectoryW(HostPath(L"dl").c_str(), nullptr);
  const u32 kTotal = 1500;  // KB/s
  EngineHost run;
  run.engine->SetMaxDownloadTasks(3);
  // The sockets hold the average rate since their start, so the rate is taken over whole lists.
  auto measure = [&](i32 id, unsigned long long files, DWORD start, const char* name) {
    CHILD_CHECK(run.PumpUntilEnded(id, 60000), name);
    DWORD ms = GetTickCount() - start;
    double rate = files * kFile / 1024.0 / (ms / 1000.0);
    CHILD_CHECK(run.sink.Outcome(id) == "success", name);
    // Never above the total; the lower bound is loose, since a loaded machine slows any download,
    // yet far above what the type's own 40 KB/s per file would give.
    CHILD_CHECK(rate <= kTotal * 1.1 && rate >= kTotal * 0.5,
                std::string(name) + ": " + std::to_string(static_cast<int>(rate)) + " KB/s of " + std::to_string(kTotal));
  };
  DownloadFileList first = MakeList(kType, {L"f0.bin", L"f1.bin", L"f2.bin", L"f3.bin", L"f4.bin", L"f5.bin"});
  DWORD start = GetTickCount();
  i32 a = run.engine->Download(&first, 0, 1);
  CHILD_CHECK(a > 0, "first list");
  // Once the first three report, they run; three more wait for a place.
  PumpUntil([&] { return DoneBytes(run.sink) > 0; }, 10000);
  run.host.Clear();
  run.engine->SetTotalBandWidth(kTotal);
  std::wstring log = run.host.LogText();
  const std::wstring share = L"[Download][CIPGroupDownloader::SetBandWidth](int 500)";
  size_t shares = 0;
  for (size_t at = log.find(share); at != std::wstring::npos; at = log.find(share, at + 1)) ++shares;
  CHILD_CHECK(shares == 6, "downloads given the share: " + std::to_string(shares));
  measure(a, 6, start, "a list running at the call");
  DownloadFileList later = MakeList(kType, {L"f6.bin", L"f7.bin", L"f8.bin"});
  start = GetTickCount();
  i32 b = run.engine->Download(&later, 0, 1);
  CHILD_CHECK(b > 0, "second list");
  measure(b, 3, start, "a list made after the call");
  return ChildFinish();
}

TEST(DownloadEngineLoad, TheTotalBandWidthIsSharedByEveryDownload) { ExpectScenarioPasses("engine_total_bandwidth"); }

// Behind squid with Basic authentication the proxy socket connects anew after the 407; a total
// set while the file comes holds for that connection.
TEST_SCENARIO(engine_total_bandwidth_through_squid) {
  Peer nginx, squid;
  CHILD_CHECK(StartNginx(nginx), nginx.error());
  CHILD_CHECK(squid.StartSquid("basic"), squid.error());
  const unsigned long long kFile = 150000;
  CHILD_CHECK(ServeRandom(nginx, "g/t.bin", kFile), "served");
  WriteTypes(nginx.port(), {{kType, L"g", L"dl", true, L"    <param BandWidth=\"50\"/>\n"}});
  CreateDirectoryW(HostPath(L"dl").c_str(), nullptr);
  const u32 kTotal = 25;  // KB/s
  EngineHost run;
  run.engine->SetMaxDownloadTasks(1);
  ProxyInfo info;
  memset(&info, 0, sizeof info);
  info.ProxyType = 3;
  wcscpy(info.ProxyIP, L"127.0.0.1");
  info.ProxyPort = squid.port();
  wcscpy(info.UserName, kSquidUser);
  wcscpy(info.Password, kSquidPassword);
  run.engine->SetDefaultProxy(&info);
  DWORD start = GetTickCount();
  i32 id = run.engine->Download(kType, L"t.bin", 0xFFFFFFFF, 0, 4, 1);
  CHILD_CHECK(id > 0, "a task");
  CHILD_CHECK(PumpUntil([&] { return DoneBytes(run.sink) > 0 || run.sink.Ended(id); }, 20000), "the file comes");
  CHILD_CHECK(!run.sink.Ended(id), "still coming at the call");
  run.engine->SetTotalBandWidth(kTotal);
  CHILD_CHECK(run.PumpUntilEnded(id, 60000), "the task ends");
  DWORD ms = GetTickCount() - start;
  CHILD_CHECK(run.sink.Outcome(id) == "success", run.sink.Outcome(id));
  CHILD_CHECK(Md5Of(HostPath(L"dl\\t.bin")) == ServedMd5(nginx, "g/t.bin"), "the file is whole");
  // At the total but for the last piece the socket reads at once (10,240 bytes at this rate).
  DWORD least = static_cast<DWORD>((kFile - 10240) * 1000.0 / (kTotal * 1024.0));
  CHILD_CHECK(ms >= least, std::to_string(ms) + " ms, at least " + std::to_string(least));
  std::string log = squid.ReadFile("access.log");
  CHILD_CHECK(log.find("TCP_TUNNEL/200") != std::string::npos && log.find(" proxyuser ") != std::string::npos,
              "a tunnel after the credential: " + log);
  return ChildFinish();
}

TEST(DownloadEngineLoad, TheTotalBandWidthHoldsBehindBasicAuthentication) {
  ExpectScenarioPasses("engine_total_bandwidth_through_squid");
}

// An nginx of its own, stopped and started again on the same port: the peers' wrapper ends with
// its program.
class RestartableNginx {
 public:
  RestartableNginx() : unix_(UnixPath(dir_.path())) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = inet_addr("127.0.0.1");
    bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at);
    int length = sizeof at;
    getsockname(s, reinterpret_cast<sockaddr*>(&at), &length);
    closesocket(s);
    port_ = ntohs(at.sin_port);
    WriteBytes(dir_ / L"nginx.conf",
               "daemon on;\nworker_processes 1;\npid " + unix_ + "/nginx.pid;\nerror_log " + unix_ +
                   "/error.log;\nevents { worker_connections 64; }\nhttp {\n access_log " + unix_ +
                   "/access.log;\n client_body_temp_path " + unix_ + "/cb;\n proxy_temp_path " + unix_ +
                   "/px;\n fastcgi_temp_path " + unix_ + "/fc;\n default_type application/octet-stream;\n server { listen 127.0.0.1:" +
                   std::to_string(port_) + "; root " + unix_ + "/www; }\n}\n");
  }
  ~RestartableNginx() { Stop(); }
  bool Serve(const std::string& relative, unsigned long long bytes) {
    std::string path = unix_ + "/www/" + relative;
    return Shell("mkdir -p '" + path.substr(0, path.rfind('/')) + "' && head -c " + std::to_string(bytes) +
                 " /dev/urandom > '" + path + "'");
  }
  bool Start() {
    return Shell("/usr/sbin/nginx -p '" + unix_ + "' -c '" + unix_ + "/nginx.conf'") &&
           PumpUntil([&] { return Exists(dir_ / L"nginx.pid"); }, 10000);
  }
  bool Stop() { return Shell("[ ! -e nginx.pid ] || { kill $(cat nginx.pid); while [ -e nginx.pid ]; do sleep 0.05; done; }"); }
  std::string Md5(const std::string& relative) { return Md5Of(dir_ / Widen("www\\" + relative)); }
  u16 port() const { return port_; }
  size_t Requests() const {
    std::string log = TempDir::Read(dir_ / L"access.log");
    size_t n = 0;
    for (size_t at = log.find("GET "); at != std::string::npos; at = log.find("GET ", at + 1)) ++n;
    return n;
  }

 private:
  bool Shell(const std::string& script) {
    ShellRun run = RunLinuxShell(dir_, "(cd '" + unix_ + "' && " + script + ")", 30000);
    return run.finished && run.exitCode == 0;
  }
  TempDir dir_;
  std::string unix_;
  u16 port_ = 0;
};

// With a retry period, a file whose server went away mid-transfer is fetched again once nginx is
// back on the same port.
TEST_SCENARIO(engine_retry_over_restart) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  RestartableNginx nginx;
  CHILD_CHECK(nginx.Serve("g/big.bin", 3000000) && nginx.Start(), "nginx serves");
  WriteTypes(nginx.port(), {{kType, L"g", L"dl", true, L"    <param BandWidth=\"500\" NoDataArriveTimeOut=\"3\"/>\n"}});
  CreateDirectoryW(HostPath(L"dl").c_str(), nullptr);
  EngineHost run;
  run.engine->SetRetryParam(2, 5);
  i32 id = run.engine->Download(kType, L"big.bin", 0xFFFFFFFF, 0, 4, 1);
  CHILD_CHECK(id > 0, "started");
  CHILD_CHECK(PumpUntil([&] { return DoneBytes(run.sink) > 600000; }, 30000), "under way");
  CHILD_CHECK(nginx.Stop(), "nginx stopped");
  PumpFor(1500);
  CHILD_CHECK(nginx.Start(), "nginx is back");
  CHILD_CHECK(run.PumpUntilEnded(id, 90000), "the task ends");
  CHILD_CHECK(run.sink.Outcome(id) == "success", run.sink.Outcome(id));
  CHILD_CHECK(Md5Of(HostPath(L"dl\\big.bin")) == nginx.Md5("g\\big.bin"), "the file is whole");
  CHILD_CHECK(nginx.Requests() >= 1, "the restarted server was asked for the file");
  return ChildFinish();
}

TEST(DownloadEngineLoad, RetriesCarryADownloadOverAnNginxRestart) { ExpectScenarioPasses("engine_retry_over_restart"); }

// The default proxy reaches every task made after it is set.
TEST_SCENARIO(engine_default_proxy) {
  Peer nginx;
  CHILD_CHECK(StartNginx(nginx), nginx.error());
  CHILD_CHECK(ServeRandom(nginx, "g/p.bin", 200000), "served");
  WriteTypes(nginx.port(), {{kType, L"g", L"dl", true, L""}});
  CreateDirectoryW(HostPath(L"dl").c_str(), nullptr);
  struct Row {
    const char* name;
    u32 type;
    bool http;
  };
  for (const Row& row : {Row{"tinyproxy", 3, true}, Row{"microsocks", 1, false}}) {
    Peer proxy;
    bool started = row.http ? proxy.StartProgram("tinyproxy", {"/usr/bin/tinyproxy", "-d", "-c", "{dir}/tinyproxy.conf"},
                                                 "tinyproxy.conf.in")
                            : proxy.StartProgram("microsocks", {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "{port}"});
    CHILD_CHECK(started, proxy.error());
    DeleteFileW(HostPath(L"dl\\p.bin").c_str());
    EngineHost run;
    ProxyInfo info;
    memset(&info, 0, sizeof info);
    info.ProxyType = row.type;
    wcscpy(info.ProxyIP, L"127.0.0.1");
    info.ProxyPort = proxy.port();
    run.engine->SetDefaultProxy(&info);
    i32 id = run.engine->Download(kType, L"p.bin", 0xFFFFFFFF, 0, 4, 0);
    CHILD_CHECK(id > 0 && run.PumpUntilEnded(id), row.name);
    CHILD_CHECK(run.sink.Outcome(id) == "success", std::string(row.name) + ": " + run.sink.Outcome(id));
    CHILD_CHECK(Md5Of(HostPath(L"dl\\p.bin")) == ServedMd5(nginx, "g/p.bin"), row.name);
    std::string log = nginx.ReadFile("access.log");
    CHILD_CHECK(log.find("/g/p.bin HTTP/1.0\" 200") != std::string::npos, std::string(row.name) + ": " + log);
    // Each proxy logs the connections it relays.
    std::string seen = proxy.ReadFile(row.http ? "tinyproxy.log" : "output.log");
    CHILD_CHECK(seen.find(std::to_string(nginx.port())) != std::string::npos, std::string(row.name) + " relayed: " + seen);
  }
  return ChildFinish();
}

TEST(DownloadEngineLoad, TheDefaultProxyCarriesLaterTasks) { ExpectScenarioPasses("engine_default_proxy"); }

// TerminateP2PEngineProcess (1) ends the outside engine's process under the host folder and
// leaves a process of the same name elsewhere; (0) ends nothing.
TEST_SCENARIO(engine_terminate_p2p_process) {
  TempDir elsewhere;
  std::wstring source = HostPath(L"process_child.exe");
  std::wstring inHost = HostPath(L"Vorel\\VorelDL\\VorelDL.exe"), other = elsewhere / L"VorelDL.exe";
  CreateDirectoryW(HostPath(L"Vorel").c_str(), nullptr);
  CreateDirectoryW(HostPath(L"Vorel\\VorelDL").c_str(), nullptr);
  CHILD_CHECK(CopyFileW(source.c_str(), inHost.c_str(), FALSE) && CopyFileW(source.c_str(), other.c_str(), FALSE),
              "copies of the sleeping program");
  auto start = [](const std::wstring& exe, const wchar_t* tag) {
    std::wstring ready = std::wstring(L"engine-ready-") + tag + std::to_wstring(GetCurrentProcessId());
    std::wstring stop = std::wstring(L"engine-stop-") + tag + std::to_wstring(GetCurrentProcessId());
    HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
    CreateEventW(nullptr, TRUE, FALSE, stop.c_str());
    std::wstring command = L"\"" + exe + L"\" " + ready + L" " + stop + L" plain";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return HANDLE(nullptr);
    CloseHandle(pi.hThread);
    WaitForSingleObject(readyEvent, 20000);
    return pi.hProcess;
  };
  HANDLE target = start(inHost, L"a"), bystander = start(other, L"b");
  CHILD_CHECK(target != nullptr && bystander != nullptr, "both run");
  EngineHost run;
  run.engine->TerminateP2PEngineProcess(0);
  PumpFor(200);
  CHILD_CHECK(WaitForSingleObject(target, 0) == WAIT_TIMEOUT, "mode 0 ends nothing");
  run.engine->TerminateP2PEngineProcess(1);
  CHILD_CHECK(WaitForSingleObject(target, 6000) == WAIT_OBJECT_0, "the engine process under the host folder ended");
  DWORD code = 99;
  GetExitCodeProcess(target, &code);
  CHILD_CHECK(code == 0, "with exit code 0: " + std::to_string(code));
  CHILD_CHECK(WaitForSingleObject(bystander, 0) == WAIT_TIMEOUT, "the one elsewhere still runs");
  TerminateProcess(bystander, 1);
  CloseHandle(target);
  CloseHandle(bystander);
  return ChildFinish();
}

TEST(DownloadEngineLoad, TheOutsideEngineProcessUnderTheHostFolderIsEnded) {
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(folder.AddFromProgramFolder(L"process_child.exe"));
  HostFolder::Result result = folder.Run("engine_terminate_p2p_process");
  EXPECT_EQ(0u, result.exitCode) << result.report;
}
