// HTTP downloads from nginx on loopback, all in one run, every result checked by its MD5:
// (a) one large file through the HTTP downloader (135) on the multi-thread task manager (948)
//     against a plain Winsock loop of 10,240-byte recv calls without select, native curl -o and
//     aria2c -x1 -s1;
// (b) many small files with N workers against aria2c -j N -i and curl -Z --parallel-max N, and
//     the time of the last thousand of a long run against its first thousand.
// Usage: bench_http_download.exe [large MiB = 1024] [small files = 1000] [long run = 10000] [N = 4]
//        [rounds of (a) = 3; on a shared machine one round alone says little]
#include <winsock2.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "BenchFiles.h"
#include "BenchNginx.h"
#include "support/HostLibrary.h"
#include "vorel/IDownloader.h"
#include "vorel/ITaskManager.h"

using namespace Vorel;
using namespace benchhttp;

namespace {

enum : unsigned { kPieceBytes = 10240, kSmallMin = 1024, kSmallMax = 64 * 1024, kBandWidthKBps = 4000000 };

// Ends of the tasks, heard on this thread.
class Ends : public ITaskExecutorEvent {
 public:
  i32 GetEventVersion() override { return 1; }
  void OnTaskSuccess(i32) override {
    ++done;
    Mark();
  }
  void OnTaskFail(i32, u32 code) override {
    ++failed;
    lastCode = code;
    Mark();
  }
  void OnProgressChanged(i32, u32, u32) override {}
  int done = 0, failed = 0;
  u32 lastCode = 0;
  std::vector<double> at;  // when each end came

 private:
  void Mark() { at.push_back(Now()); }
};

struct Library {
  HostLibrary host;
  IMultiThreadTaskManager* manager = nullptr;
  bool Load(int workers) {
    if (!host.Load()) return false;
    manager = host.Create<IMultiThreadTaskManager>(IMultiThreadTaskManager::DefaultComponentID);
    if (manager != nullptr) manager->SetMaxParallelTasks(workers);
    return manager != nullptr;
  }
  ~Library() {
    if (manager != nullptr) manager->Release(0);
  }
};

std::unique_ptr<DownloaderParam> Param(const std::string& path, const std::wstring& file) {
  std::unique_ptr<DownloaderParam> p(new DownloaderParam());
  memset(p.get(), 0, sizeof *p);
  p->version = kDownloaderNoVersion;
  Widen(path).copy(p->serverPath, kServerPathChars - 1);
  file.copy(p->saveFileName, kLocalPathChars - 1);
  p->bandWidth = kBandWidthKBps;
  p->notifyProgress = 1;
  p->addressCount = 1;
  p->addresses[0].ip = inet_addr("127.0.0.1");
  p->addresses[0].port = g_port;
  return p;
}

// Downloads the files with the library's downloaders on one manager; seconds, or -1. Tasks are
// handed over as a host with a long list would: a few per worker ahead of the ends, so that the
// time of the first files holds no creation of the last ones.
double OursMany(Library& lib, const std::vector<std::string>& paths, const std::vector<std::wstring>& files,
                Ends* ends, int ahead) {
  std::vector<IHttpDownloader*> downloaders;
  double start = Now();
  size_t added = 0;
  bool failed = false;
  while (ends->done + ends->failed < static_cast<int>(paths.size()) && !failed) {
    while (added < paths.size() && static_cast<int>(added) - ends->done - ends->failed < ahead) {
      DeleteFileW(files[added].c_str());
      IHttpDownloader* d = lib.host.Create<IHttpDownloader>(IHttpDownloader::DefaultComponentID);
      if (d == nullptr) {
        failed = true;
        break;
      }
      auto param = Param(paths[added], files[added]);
      d->Init(param.get());
      downloaders.push_back(d);
      lib.manager->AddTask(d, kAddTaskStart, kTaskClassNormal, ends);
      ++added;
    }
    Pump();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
  double seconds = Now() - start;
  for (IHttpDownloader* d : downloaders) d->Release(0);
  return ends->failed == 0 && !failed ? seconds : -1;
}

// Reads the answer with 10,240-byte recv calls and no select, writing the body to a file.
double PlainLoop(const std::string& path, const std::wstring& file) {
  HANDLE out = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return -1;
  double start = Now();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = inet_addr("127.0.0.1");
  at.sin_port = htons(g_port);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  std::string request = "GET /" + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  ok = ok && send(s, request.data(), static_cast<int>(request.size()), 0) == static_cast<int>(request.size());
  std::vector<char> buffer(kPieceBytes);
  std::string header;
  bool body = false;
  int n;
  while (ok && (n = recv(s, buffer.data(), kPieceBytes, 0)) > 0) {
    const char* p = buffer.data();
    DWORD length = static_cast<DWORD>(n);
    if (!body) {
      header.append(p, n);
      size_t end = header.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body = true;
      p = header.data() + end + 4;
      length = static_cast<DWORD>(header.size() - end - 4);
    }
    DWORD written = 0;
    if (length > 0) WriteFile(out, p, length, &written, nullptr);
  }
  closesocket(s);
  CloseHandle(out);
  return ok ? Now() - start : -1;
}

// The file steps of 1,000 downloads (a missing file deleted, the download file created, written
// and renamed into place) in a folder that already holds `beside` files, made natively first.
double PlainFileSteps(const std::wstring& folder, int beside) {
  Shell("rm -rf '" + UnixPath(folder) + "' && mkdir -p '" + UnixPath(folder) + "' && cd '" + UnixPath(folder) +
        "' && seq -f 'old%05g.bin' 1 " + std::to_string(beside) + " | xargs -r touch");
  std::vector<char> bytes(16 * 1024, 'x');
  double start = Now();
  for (int i = 0; i < 1000; ++i) {
    std::wstring name = folder + L"\\" + std::to_wstring(i) + L".bin";
    DeleteFileW(name.c_str());
    HANDLE f = CreateFileW((name + L".TEM").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    DWORD written = 0;
    WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(f);
    MoveFileExW((name + L".TEM").c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  return Now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned largeMiB = argc > 1 ? static_cast<unsigned>(atoi(argv[1])) : 1024;
  int smallFiles = argc > 2 ? atoi(argv[2]) : 1000;
  int longRun = argc > 3 ? atoi(argv[3]) : 10000;
  int workers = argc > 4 ? atoi(argv[4]) : 4;
  int rounds = argc > 5 ? atoi(argv[5]) : 3;
  setvbuf(stdout, nullptr, _IONBF, 0);
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // Two runs at once (two builds on one machine) need folders of their own.
  wchar_t tag[64] = L"";
  GetEnvironmentVariableW(L"DRUBASE_BENCH_TAG", tag, 64);
  g_folder = std::wstring(temp) + L"drubase-bench-http" + tag;
  Shell("rm -rf '" + UnixPath(g_folder) + "/www' '" + UnixPath(g_folder) + "/out'");
  CreateDirectoryW(g_folder.c_str(), nullptr);
  for (const wchar_t* sub : {L"\\www", L"\\www\\s", L"\\out", L"\\out\\ours", L"\\out\\aria2", L"\\out\\curl"}) {
    CreateDirectoryW((g_folder + sub).c_str(), nullptr);
  }
  // Records of earlier runs would make the downloads "already done" or slow the first thousand.
  DeleteFileW(L"config\\CacheConfig.xml");
  std::wstring big = g_folder + L"\\www\\big.bin";
  if (!MakeData(big, largeMiB << 20, 4242)) return 1;
  int filesNeeded = smallFiles > longRun ? smallFiles : longRun;
  unsigned x = 99;
  for (int i = 0; i < filesNeeded; ++i) {
    char name[32];
    snprintf(name, sizeof name, "\\www\\s\\%05d.bin", i);
    x = x * 1103515245 + 12345;
    unsigned size = kSmallMin + (x >> 8) % (kSmallMax - kSmallMin + 1);
    MakeData(g_folder + Widen(name), size, x);
  }
  if (!StartNginx()) {
    printf("nginx did not start (package nginx-light)\n");
    return 1;
  }
  printf("nginx on 127.0.0.1:%u\n", g_port);

  // (a) one large file.
  double bytes = static_cast<double>(largeMiB) * (1 << 20);
  std::string expected = Md5(big);
  printf("(a) %u MiB file, %d rounds of ours and the plain loop in turn\n", largeMiB, rounds);
  std::vector<double> ours, plains, ratios;
  for (int round = 0; round < rounds; ++round) {
    double s = -1;
    {
      Library lib;
      if (!lib.Load(1)) return 1;
      Ends ends;
      std::wstring target = g_folder + L"\\out\\big-ours.bin";
      s = OursMany(lib, {"big.bin"}, {target}, &ends, 1);
      Report("HTTP downloader on 948", s, bytes, Md5(target) == expected);
      DeleteFileW(target.c_str());
    }
    std::wstring plain = g_folder + L"\\out\\big-plain.bin";
    double sPlain = PlainLoop("big.bin", plain);
    Report("Winsock 10,240-byte recv loop", sPlain, bytes, Md5(plain) == expected);
    DeleteFileW(plain.c_str());
    if (s > 0 && sPlain > 0) {
      ours.push_back(s);
      plains.push_back(sPlain);
      ratios.push_back(sPlain / s);
    }
  }
  if (!ratios.empty()) {
    printf("  median: ours %.2f s, plain loop %.2f s; ours / plain loop %.2fx (rounds:", Median(ours), Median(plains),
           Median(ratios));
    for (double r : ratios) printf(" %.2f", r);
    printf(")\n");
  }
  std::string native = UnixPath(g_folder + L"\\out\\big-native.bin");
  double sCurl = Timed("curl -s -o '" + native + "' " + Url("big.bin"));
  Report("curl -o (native)", sCurl, bytes, Md5(g_folder + L"\\out\\big-native.bin") == expected);
  Shell("rm -f '" + native + "'");
  double sAria = Timed("aria2c -q -x1 -s1 --allow-overwrite=true --file-allocation=none -d '" +
                       UnixPath(g_folder + L"\\out") + "' -o big-native.bin " + Url("big.bin"));
  Report("aria2c -x1 -s1 (native)", sAria, bytes, Md5(g_folder + L"\\out\\big-native.bin") == expected);
  Shell("rm -f '" + native + "'");

  // (b) small files with N workers.
  printf("(b) %d files of 1-64 KiB, %d workers\n", smallFiles, workers);
  std::vector<std::string> paths;
  std::vector<std::wstring> files;
  std::string list;
  std::string curlConfig;
  for (int i = 0; i < smallFiles; ++i) {
    char name[32];
    snprintf(name, sizeof name, "%05d.bin", i);
    paths.push_back(std::string("s/") + name);
    files.push_back(g_folder + L"\\out\\ours\\" + Widen(name));
    list += Url(paths.back()) + "\n";
    curlConfig += "url = \"" + Url(paths.back()) + "\"\noutput = \"" + UnixPath(g_folder + L"\\out\\curl\\" + Widen(name)) +
                  "\"\n";
  }
  WriteBytes(g_folder + L"\\list.txt", list);
  WriteBytes(g_folder + L"\\curl.cfg", curlConfig);
  Shell("cd '" + UnixPath(g_folder) + "/www/s' && ls | sort | head -n " + std::to_string(smallFiles) +
        " | xargs cat | md5sum | cut -c1-32 > ../../small.md5");
  std::string smallMd5 = Shell("cat '" + UnixPath(g_folder) + "/small.md5'");
  double sOurs = -1;
  {
    Library lib;
    if (!lib.Load(workers)) return 1;
    Ends ends;
    sOurs = OursMany(lib, paths, files, &ends, 4 * workers);
  }
  double sAriaMany = Timed("aria2c -q -j " + std::to_string(workers) +
                           " --allow-overwrite=true --file-allocation=none -d '" + UnixPath(g_folder + L"\\out\\aria2") +
                           "' -i '" + UnixPath(g_folder + L"\\list.txt") + "'");
  double sCurlMany = Timed("curl -s -Z --parallel-max " + std::to_string(workers) + " -K '" +
                           UnixPath(g_folder + L"\\curl.cfg") + "'");
  auto perSecond = [&](double s) { return s > 0 ? smallFiles / s : 0.0; };
  printf("  %-34s %8.2f s  %8.1f files/s  md5 %s\n", "HTTP downloaders on 948", sOurs, perSecond(sOurs),
         FolderMd5(g_folder + L"\\out\\ours") == smallMd5 ? "ok" : "WRONG");
  printf("  %-34s %8.2f s  %8.1f files/s  md5 %s\n", "aria2c -j N -i (native)", sAriaMany, perSecond(sAriaMany),
         FolderMd5(g_folder + L"\\out\\aria2") == smallMd5 ? "ok" : "WRONG");
  printf("  %-34s %8.2f s  %8.1f files/s  md5 %s\n", "curl -Z --parallel-max N (native)", sCurlMany,
         perSecond(sCurlMany), FolderMd5(g_folder + L"\\out\\curl") == smallMd5 ? "ok" : "WRONG");
  if (sAriaMany > 0 && sOurs > 0) printf("  ours / aria2c: %.2fx files per second\n", sAriaMany / sOurs);

  // The long run: does anything grow with the number of files already recorded?
  if (longRun >= 2000) {
    std::vector<std::string> longPaths;
    std::vector<std::wstring> longFiles;
    Shell("rm -rf '" + UnixPath(g_folder + L"\\out\\ours") + "'");
    CreateDirectoryW((g_folder + L"\\out\\ours").c_str(), nullptr);
    // A thousand files per folder: under Wine every file step in a folder costs time in
    // proportion to the files already in it (see the reference below), which is the platform's,
    // not the downloader's, and would hide what grows with the files recorded.
    for (int i = 0; i < longRun; ++i) {
      char name[32];
      snprintf(name, sizeof name, "%05d.bin", i);
      std::wstring folder = g_folder + L"\\out\\ours\\" + std::to_wstring(i / 1000);
      if (i % 1000 == 0) CreateDirectoryW(folder.c_str(), nullptr);
      longPaths.push_back(std::string("s/") + name);
      longFiles.push_back(folder + L"\\" + Widen(name));
    }
    // From an empty registry: the first thousand are new entries, as the last thousand are.
    DeleteFileW(L"config\\CacheConfig.xml");
    Library lib;
    if (!lib.Load(workers)) return 1;
    Ends ends;
    double start = Now();
    double s = OursMany(lib, longPaths, longFiles, &ends, 4 * workers);
    if (s > 0 && ends.at.size() == static_cast<size_t>(longRun)) {
      double first = ends.at[999] - start;
      double last = ends.at[longRun - 1] - ends.at[longRun - 1001];
      printf("  long run of %d files: %.2f s; first 1,000 %.2f s, last 1,000 %.2f s (%.2fx)\n", longRun, s, first,
             last, last / first);
      printf("  each thousand:");
      for (int k = 999; k < longRun; k += 1000) printf(" %.2f", ends.at[k] - (k >= 1000 ? ends.at[k - 1000] : start));
      printf(" s\n");
    } else {
      printf("  long run of %d files did not finish (%d failed, last code 0x%08X)\n", longRun, ends.failed,
             ends.lastCode);
    }
    double empty = PlainFileSteps(g_folder + L"\\out\\plain", 0);
    double full = PlainFileSteps(g_folder + L"\\out\\plain", longRun - 1000);
    printf("  plain file steps of 1,000 downloads (Wine): in an empty folder %.2f s, beside %d files %.2f s (%.2fx)\n",
           empty, longRun - 1000, full, full / empty);
  }
  StopNginx();
  return 0;
}
