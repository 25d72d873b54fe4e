// The download engine (148) against nginx on loopback, all in one run, every result checked by
// its MD5:
// (a) one large file through the engine against the HTTP downloader (135) alone on a
//     multi-thread task manager (948): what the engine's layers cost;
// (b) many small files as lists of 20, 4 lists at once, against curl -Z --parallel-max 4 and
//     against the least any program needs for them under Wine: 4 threads that each fetch a file
//     with plain Winsock calls, write it to a ".TEM" file and rename that into place;
// (c) a total bandwidth limit over 4 parallel files: the rate held, against curl --limit-rate.
// (b) runs twice, for the small files and for ten times as many, each as the median of some rounds.
// Usage: bench_download_engine.exe [large MiB = 1024] [small files = 200] [limit KB/s = 8000] [rounds = 5]
#include <winsock2.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BenchFiles.h"
#include "BenchNginx.h"
#include "support/HostLibrary.h"
#include "vorel/IDownloadEngine.h"
#include "vorel/IDownloader.h"
#include "vorel/ITaskManager.h"

using namespace Vorel;
using namespace benchhttp;

namespace {

enum : unsigned {
  kSmallBytes = 16 * 1024,
  kFilesPerList = 20,
  kParallel = 4,
  kUnlimitedKBps = 4000000,
  kLimitFiles = 4,
  kManyFactor = 10,
  kDefaultRounds = 5,
};
const wchar_t kType[] = L"bench";

class EngineEnds : public IDownloadAndUpdateEvent {
 public:
  i32 GetEventVersion() override { return 1; }
  void OnDownloadSuccess(i32, const DownloadFileList*) override { ++done; }
  void OnDownloadError(i32, u32 code) override {
    ++failed;
    lastCode = code;
  }
  void OnProgressChanged(i32, u32, u32, u32, u32) override {}
  void OnProgressVerify(i32, u32, u32, u32, u32) override {}
  void OnProgressFixing(i32, u32, u32, u32, u32) override {}
  void OnProgressUpdating(i32, u32, u32, u32, u32) override {}
  void OnUpdateSuccess(const DownloadFileList*) override {}
  void OnUpdateFail(u32, const DownloadFileList*) override {}
  int done = 0, failed = 0;
  u32 lastCode = 0;
};

class TaskEnds : public ITaskExecutorEvent {
 public:
  i32 GetEventVersion() override { return 1; }
  void OnTaskSuccess(i32) override { ++done; }
  void OnTaskFail(i32, u32) override { ++failed; }
  void OnProgressChanged(i32, u32, u32) override {}
  int done = 0, failed = 0;
};

void PumpUntil(const std::function<bool()>& done) {
  while (!done()) {
    Pump();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
}

// The type "bench": every file of nginx's root into out\engine, where it stays.
void WriteTypes(const std::wstring& target) {
  CreateDirectoryW(L"config", nullptr);
  std::string local(target.begin(), target.end());
  WriteBytes(L"config\\Dltype.xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DlType>\n  <Default><Http server=\"bench\"/>"
             "<param BandWidth=\"" + std::to_string(kUnlimitedKBps) + "\" TimeOut=\"3600\"/></Default>\n"
             "  <bench><Path ServerPath=\"\" LocalPath=\"" + local + "\"/><demand list=\"DL2TEM " + local +
             ";\"/></bench>\n</DlType>\n");
  WriteBytes(L"config\\DlPredefined.xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<predefined><http><bench count=\"1\"><server ip=\"127.0.0.1\" "
             "port=\"" + std::to_string(g_port) + "\"/></bench></http></predefined>\n");
}

struct Engine {
  HostLibrary host;
  IDownloadEngine* engine = nullptr;
  EngineEnds ends;
  bool Load() {
    if (!host.Load()) return false;
    engine = host.Create<IDownloadEngine>(IDownloadEngine::DefaultComponentID);
    if (engine != nullptr) engine->AddEventSink(&ends, 0);
    return engine != nullptr;
  }
  ~Engine() {
    if (engine == nullptr) return;
    engine->RemoveEventSink(&ends);
    engine->Release(0);
  }
};

DownloadFileList List(const std::vector<std::string>& names) {
  DownloadFileList list;
  memset(&list, 0, sizeof list);
  for (const std::string& name : names) {
    i32 k = list.Count++;
    list.Version[k] = 0xFFFFFFFF;
    list.Priority[k] = kTaskClassNormal;
    wcscpy(list.DownloadType[k], kType);
    Widen(name).copy(list.FileName[k], kDownloadNameChars - 1);
  }
  return list;
}

// The HTTP downloader alone on a manager of one worker, as the HTTP benchmark runs it.
double DownloaderAlone(const std::string& path, const std::wstring& file) {
  HostLibrary host;
  if (!host.Load()) return -1;
  auto* manager = host.Create<IMultiThreadTaskManager>(IMultiThreadTaskManager::DefaultComponentID);
  auto* d = host.Create<IHttpDownloader>(IHttpDownloader::DefaultComponentID);
  if (manager == nullptr || d == nullptr) return -1;
  std::unique_ptr<DownloaderParam> p(new DownloaderParam());
  memset(p.get(), 0, sizeof *p);
  p->version = kDownloaderNoVersion;
  Widen(path).copy(p->serverPath, kServerPathChars - 1);
  file.copy(p->saveFileName, kLocalPathChars - 1);
  p->bandWidth = kUnlimitedKBps;
  p->notifyProgress = 1;
  p->addressCount = 1;
  p->addresses[0].ip = inet_addr("127.0.0.1");
  p->addresses[0].port = g_port;
  d->Init(p.get());
  TaskEnds ends;
  double start = Now();
  manager->AddTask(d, kAddTaskStart, kTaskClassNormal, &ends);
  PumpUntil([&] { return ends.done + ends.failed > 0; });
  double seconds = Now() - start;
  d->Release(0);
  manager->Release(0);
  return ends.failed == 0 ? seconds : -1;
}

// Lists through one engine; seconds, or -1 when a list failed.
double ThroughEngine(const std::vector<DownloadFileList>& lists, u32 totalKBps = 0) {
  Engine e;
  if (!e.Load()) return -1;
  double start = Now();
  for (const DownloadFileList& list : lists) {
    if (e.engine->Download(&list, 0, 1) <= 0) return -1;
  }
  if (totalKBps != 0) e.engine->SetTotalBandWidth(totalKBps);
  PumpUntil([&] { return e.ends.done + e.ends.failed >= static_cast<int>(lists.size()); });
  double seconds = Now() - start;
  if (e.ends.failed != 0) printf("  a list failed with 0x%08X\n", e.ends.lastCode);
  return e.ends.failed == 0 ? seconds : -1;
}

// The platform's floor for one small file: a plain GET on a new connection, the body written to
// a ".TEM" file, then renamed over the target.
bool PlainFetch(const std::string& path, const std::wstring& target) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = inet_addr("127.0.0.1");
  at.sin_port = htons(g_port);
  std::string request = "GET /" + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", answer;
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
            send(s, request.data(), static_cast<int>(request.size()), 0) == static_cast<int>(request.size());
  char buffer[65536];
  for (int n; ok && (n = recv(s, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  closesocket(s);
  size_t body = answer.find("\r\n\r\n");
  if (!ok || body == std::string::npos) return false;
  std::wstring temp = target + L".TEM";
  HANDLE f = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  ok = WriteFile(f, answer.data() + body + 4, static_cast<DWORD>(answer.size() - body - 4), &written, nullptr) != 0;
  CloseHandle(f);
  return ok && MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
}

struct PlainWork {
  std::vector<std::pair<std::string, std::wstring>> files;
  bool ok = true;
};

DWORD WINAPI PlainWorker(void* p) {
  PlainWork* work = static_cast<PlainWork*>(p);
  for (auto& f : work->files) work->ok = PlainFetch(f.first, f.second) && work->ok;
  return 0;
}

// Seconds for the files on that many threads, each taking every n-th file; -1 on a failure.
double PlainFetches(const std::vector<std::pair<std::string, std::wstring>>& files, unsigned threads) {
  std::vector<PlainWork> work(threads);
  for (size_t i = 0; i < files.size(); ++i) work[i % threads].files.push_back(files[i]);
  double start = Now();
  std::vector<HANDLE> handles;
  for (PlainWork& w : work) handles.push_back(CreateThread(nullptr, 0, PlainWorker, &w, 0, nullptr));
  WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, INFINITE);
  double seconds = Now() - start;
  bool ok = true;
  for (size_t i = 0; i < handles.size(); ++i) {
    CloseHandle(handles[i]);
    ok = ok && work[i].ok;
  }
  return ok ? seconds : -1;
}


double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  for (double x : v) {
    if (x < 0) return -1;  // a failed round fails the figure
  }
  return v[v.size() / 2];
}

// Files 0 .. count-1 of www\s through the engine, the plain calls and curl, in turns; every
// round starts from empty output folders and ends with every file's MD5 checked.
void SmallFiles(int count, int rounds) {
  printf("(b) %d files of 16 KiB as lists of %u, %u at once, median of %d rounds\n", count, kFilesPerList, kParallel,
         rounds);
  std::vector<DownloadFileList> lists;
  std::string curlConfig;
  std::vector<std::pair<std::string, std::wstring>> plainFiles;
  for (int first = 0; first < count; first += kFilesPerList) {
    std::vector<std::string> names;
    for (int i = first; i < count && i < first + static_cast<int>(kFilesPerList); ++i) {
      char name[32];
      snprintf(name, sizeof name, "s\\%04d.bin", i);
      names.push_back(name);
      curlConfig += "url = \"" + Url("s/" + std::string(name + 2)) + "\"\noutput = \"" +
                    UnixPath(g_folder + L"\\out\\curl\\" + Widen(name + 2)) + "\"\n";
      plainFiles.push_back({"s/" + std::string(name + 2), g_folder + L"\\out\\plain\\" + Widen(name + 2)});
    }
    lists.push_back(List(names));
  }
  WriteBytes(g_folder + L"\\curl.cfg", curlConfig);
  std::string expected = Shell("cd '" + UnixPath(g_folder) + "/www/s' && cat $(ls | sort | head -n " +
                               std::to_string(count) + ") | md5sum | cut -c1-32");
  const std::wstring out[] = {g_folder + L"\\out\\engine\\s", g_folder + L"\\out\\plain", g_folder + L"\\out\\curl"};
  std::vector<double> seconds[3];
  bool ok[3] = {true, true, true};
  for (int round = 0; round < rounds; ++round) {
    for (const std::wstring& folder : out) Shell("rm -rf '" + UnixPath(folder) + "' && mkdir -p '" + UnixPath(folder) + "'");
    DeleteFileW(L"config\\CacheConfig.xml");
    seconds[0].push_back(ThroughEngine(lists));
    seconds[1].push_back(PlainFetches(plainFiles, kParallel));
    seconds[2].push_back(Timed("curl -s -Z --parallel-max " + std::to_string(kParallel) + " -K '" +
                               UnixPath(g_folder + L"\\curl.cfg") + "'"));
    for (int k = 0; k < 3; ++k) ok[k] = ok[k] && FolderMd5(out[k]) == expected;
    printf("  round %d: engine %.3f s, plain %.3f s, curl %.3f s\n", round + 1, seconds[0].back(), seconds[1].back(),
           seconds[2].back());
  }
  const char* names[] = {"download engine", "plain Winsock and file calls (Wine)", "curl -Z --parallel-max 4 (native)"};
  double median[3];
  for (int k = 0; k < 3; ++k) {
    median[k] = Median(seconds[k]);
    printf("  %-40s %8.3f s  %8.1f files/s  md5 %s\n", names[k], median[k], median[k] > 0 ? count / median[k] : 0.0,
           ok[k] ? "ok" : "WRONG");
  }
  if (median[0] > 0 && median[1] > 0) printf("  engine / plain calls under Wine: %.2fx the time\n", median[0] / median[1]);
  if (median[0] > 0 && median[2] > 0) printf("  engine / curl: %.2fx the time\n", median[0] / median[2]);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned largeMiB = argc > 1 ? static_cast<unsigned>(atoi(argv[1])) : 1024;
  int smallFiles = argc > 2 ? atoi(argv[2]) : 200;
  u32 limitKBps = argc > 3 ? static_cast<u32>(atoi(argv[3])) : 8000;
  int rounds = argc > 4 ? atoi(argv[4]) : kDefaultRounds;
  setvbuf(stdout, nullptr, _IONBF, 0);
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  g_folder = std::wstring(temp) + L"drubase-bench-engine";
  Shell("rm -rf '" + UnixPath(g_folder) + "/www' '" + UnixPath(g_folder) + "/out'");
  CreateDirectoryW(g_folder.c_str(), nullptr);
  for (const wchar_t* sub : {L"\\www", L"\\www\\s", L"\\out", L"\\out\\engine", L"\\out\\engine\\s", L"\\out\\curl"}) {
    CreateDirectoryW((g_folder + sub).c_str(), nullptr);
  }
  DeleteFileW(L"config\\CacheConfig.xml");
  std::wstring out = g_folder + L"\\out\\engine";
  std::wstring big = g_folder + L"\\www\\big.bin";
  if (!MakeData(big, largeMiB << 20, 4242)) return 1;
  for (int i = 0; i < smallFiles * static_cast<int>(kManyFactor); ++i) {
    char name[32];
    snprintf(name, sizeof name, "\\www\\s\\%04d.bin", i);
    MakeData(g_folder + Widen(name), kSmallBytes, 1000u + i);
  }
  const unsigned long long limitFileBytes = static_cast<unsigned long long>(limitKBps) * 1024 * 2;  // 8 s at the limit
  for (unsigned i = 0; i < kLimitFiles; ++i) {
    MakeData(g_folder + L"\\www\\limit" + std::to_wstring(i) + L".bin", static_cast<unsigned>(limitFileBytes), 77u + i);
  }
  if (!StartNginx()) {
    printf("nginx did not start (package nginx-light)\n");
    return 1;
  }
  WriteTypes(out);
  printf("nginx on 127.0.0.1:%u\n", g_port);

  // (a) one large file.
  double bytes = static_cast<double>(largeMiB) * (1 << 20);
  std::string expected = Md5(big);
  printf("(a) %u MiB file\n", largeMiB);
  std::wstring alone = g_folder + L"\\out\\big-alone.bin";
  double sAlone = DownloaderAlone("big.bin", alone);
  Report("HTTP downloader alone on 948", sAlone, bytes, Md5(alone) == expected, 40);
  DeleteFileW(alone.c_str());
  DeleteFileW(L"config\\CacheConfig.xml");
  double sEngine = ThroughEngine({List({"big.bin"})});
  Report("download engine, one list of one file", sEngine, bytes, Md5(out + L"\\big.bin") == expected, 40);
  DeleteFileW((out + L"\\big.bin").c_str());
  if (sAlone > 0 && sEngine > 0) printf("  engine / downloader alone: %.2fx the rate\n", sAlone / sEngine);

  // (b) small files as lists of 20, four lists at once: the engine, the plain calls and curl take
  // turns round by round, so that a busy phase of the machine slows all three alike.
  for (int files : {smallFiles, smallFiles * static_cast<int>(kManyFactor)}) SmallFiles(files, rounds);

  // (c) a total limit over four parallel files.
  printf("(c) total limit %u KB/s over %u files of %.1f MiB at once\n", limitKBps, kLimitFiles,
         limitFileBytes / 1048576.0);
  std::vector<DownloadFileList> limited;
  for (unsigned i = 0; i < kLimitFiles; ++i) limited.push_back(List({"limit" + std::to_string(i) + ".bin"}));
  double totalBytes = static_cast<double>(limitFileBytes) * kLimitFiles;
  double sLimited = ThroughEngine(limited, limitKBps);
  bool limitedOk = sLimited > 0;
  for (unsigned i = 0; limitedOk && i < kLimitFiles; ++i) {
    std::wstring name = L"\\limit" + std::to_wstring(i) + L".bin";
    limitedOk = Md5(out + name) == Md5(g_folder + L"\\www" + name);
  }
  std::string native = UnixPath(g_folder + L"\\out\\limit-curl.bin");
  double sCurlLimited = Timed("curl -s --limit-rate " + std::to_string(limitKBps) + "K -o '" + native + "' " +
                              Url("limit0.bin"));
  bool curlOk = Md5(g_folder + L"\\out\\limit-curl.bin") == Md5(g_folder + L"\\www\\limit0.bin");
  auto held = [&](double seconds, double b) { return seconds > 0 ? b / 1024.0 / seconds : 0.0; };
  double ours = held(sLimited, totalBytes), theirs = held(sCurlLimited, static_cast<double>(limitFileBytes));
  printf("  %-40s %8.2f s  %8.0f KB/s (%+.1f%%)  md5 %s\n", "download engine, SetTotalBandWidth", sLimited, ours,
         100.0 * (ours - limitKBps) / limitKBps, limitedOk ? "ok" : "WRONG");
  printf("  %-40s %8.2f s  %8.0f KB/s (%+.1f%%)  md5 %s\n", "curl --limit-rate, one file (native)", sCurlLimited, theirs,
         100.0 * (theirs - limitKBps) / limitKBps, curlOk ? "ok" : "WRONG");
  StopNginx();
  DeleteFileW(L"config\\Dltype.xml");
  DeleteFileW(L"config\\DlPredefined.xml");
  return 0;
}
