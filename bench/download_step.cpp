// The download step (1000) against nginx on loopback: one large package downloaded through the
// download engine and proved by its MD5 on the step's worker, against native curl -o followed
// by md5sum, both in the same run and both results checked by md5sum.
// The rounds alternate ours and the reference, and the medians are compared: the machine is shared.
// Usage: bench_download_step.exe [package MiB = 256] [rounds = 5]
#include <winsock2.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BenchFiles.h"
#include "BenchNginx.h"
#include "framework/EventImpl.h"
#include "support/HostLibrary.h"
#include "vorel/IDownloadStep.h"
#include "vorel/ITXMLConfig.h"

using namespace Vorel;
using namespace benchhttp;

namespace {

const char kConfigKey[] = "4829305716482930";  // the configuration's built-in key
// At this rate a 256 MiB package would need only about 0.07 s (262,144 / 4,000,000), so the limit
// should not shape the result.
enum : u32 { kUnlimitedKBps = 4000000 };

// Counts how the step ended, and main makes a new one each round so that the counts start at zero.
class StepEnds : public IEventImpl<IDownloadStepEvent, 1> {
 public:
  void OnDownloadAllSuccess() override { ++done; }
  void OnDownloadFail(u32 c, const wchar_t*) override {
    ++failed;
    code = c;
  }
  void OnDownloadFreshUI(stFreshUIData*) override {}
  // main takes the moment of this call as the end of the download and the start of the MD5 check.
  void OnDownloadFileName(const wchar_t*) override { downloadedAt = Now(); }
  int done = 0, failed = 0;
  u32 code = 0;
  double downloadedAt = 0;
};

// Pumps messages on this thread until the sink hears a success or a failure. The wait ends on
// input or after 10 ms, then the counts are tested again; there is no overall time limit.
void PumpUntilEnd(const StepEnds& ends) {
  while (ends.done + ends.failed == 0) {
    Pump();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

// Stores the folder that main later reads the step's package from, so both paths must agree. A
// failed Init skips the write, and the configuration object is released either way.
bool WritePatchFolder(HostLibrary* host, const std::wstring& folder) {
  ITXMLConfig* config = host->Create<ITXMLConfig>(0x2000011);
  if (config == nullptr) return false;
  bool ok = config->Init(L"config", reinterpret_cast<const u8*>(kConfigKey), 16) &&
            config->SetString(L"updateconfig.cfg", L"UpdateConfig\\LiveUpdatePath\\downloadpath", folder.c_str());
  config->Release(0);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned mib = argc > 1 ? static_cast<unsigned>(atoi(argv[1])) : 256;
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  setvbuf(stdout, nullptr, _IONBF, 0);
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  g_folder = std::wstring(temp) + L"drubase-bench-step";
  Shell("rm -rf '" + UnixPath(g_folder) + "/www' '" + UnixPath(g_folder) + "/out'");
  CreateDirectoryW(g_folder.c_str(), nullptr);
  // Parents come before their children, as CreateDirectoryW makes only the last level of a path.
  for (const wchar_t* sub : {L"\\www", L"\\www\\d", L"\\out", L"\\out\\step", L"\\out\\curl"}) {
    CreateDirectoryW((g_folder + sub).c_str(), nullptr);
  }
  CreateDirectoryW(L"config", nullptr);
  DeleteFileW(L"config\\CacheConfig.xml");
  std::wstring served = g_folder + L"\\www\\d\\pkg.vfs";
  // The shift is done in 32 bits, so sizes up to 4095 MiB fit; 256 gives 268,435,456 bytes.
  if (!MakeData(served, mib << 20, 2026)) return 1;
  if (!StartNginx()) {
    printf("nginx did not start (package nginx-light)\n");
    return 1;
  }
  std::string hash = Md5(served);
  printf("nginx on 127.0.0.1:%u, %u MiB package, md5 %s\n", g_port, mib, hash.c_str());

  HostLibrary host;
  if (!host.Load() || !WritePatchFolder(&host, g_folder + L"\\out\\step")) {
    printf("the library or its configuration did not load\n");
    return 1;
  }
  std::wstring ours = g_folder + L"\\out\\step\\pkg.vfs", theirs = g_folder + L"\\out\\curl\\pkg.vfs";
  std::vector<double> ourTimes, downloadTimes, checkTimes, theirTimes, md5sumTimes;
  for (int round = 0; round < rounds; ++round) {
    DeleteFileW(ours.c_str());
    // A record left by the round before could make the package count as already downloaded.
    DeleteFileW(L"config\\CacheConfig.xml");
    IDownloadStep* step = host.Create<IDownloadStep>(kDownloadStepId);
    StepEnds ends;
    step->AddEventSink(&ends, 0);
    // The size is given in KiB, not bytes: 256 MiB becomes 262,144.
    stPackageInfo package;
    package.strFileName = L"pkg.vfs";
    package.strFileHash = Widen(hash);
    package.strUrl = Widen(Url("d/pkg.vfs"));
    package.dwFileSize = mib * 1024;
    package.dwHttpSpeedLimit = kUnlimitedKBps;
    VECPACKAGESINFO packages = {package};
    double start = Now();
    step->StartDownload(&packages);
    PumpUntilEnd(ends);
    // With a start at 10.0, the file name event at 11.5 and the end at 12.0, the step took 2.0 s:
    // 1.5 s download and 0.5 s check.
    double seconds = Now() - start, download = ends.downloadedAt - start;
    step->Release(0);
    // Hashed again here, after the clock was read, so this proof adds nothing to the step's time.
    bool ok = ends.done == 1 && Md5(ours) == hash;
    if (!ok) printf("  the step failed (0x%08X)\n", ends.code);

    DeleteFileW(theirs.c_str());
    std::string t = UnixPath(theirs);
    // The && keeps md5sum from running after a failed curl.
    double native = Timed("curl -s -o '" + t + "' '" + Url("d/pkg.vfs") + "' && md5sum '" + t + "'");
    bool nativeOk = Md5(theirs) == hash;
    double md5sum = Timed("md5sum '" + t + "'");
    printf("  round %d: step %.2f s (download %.2f s, check %.2f s) md5 %s; curl -o + md5sum %.2f s (md5sum alone "
           "%.2f s) md5 %s\n",
           round + 1, seconds, download, seconds - download, ok ? "ok" : "WRONG", native, md5sum,
           nativeOk ? "ok" : "WRONG");
    // A failed round is printed but stays out of the medians.
    if (ok) {
      ourTimes.push_back(seconds);
      downloadTimes.push_back(download);
      checkTimes.push_back(seconds - download);
    }
    if (nativeOk && native > 0) {
      theirTimes.push_back(native);
      md5sumTimes.push_back(md5sum);
    }
  }
  double bytes = static_cast<double>(mib) * (1 << 20);
  double step = Median(ourTimes), reference = Median(theirTimes);
  if (step > 0) {
    // The three medians are taken separately, so download and check need not add up to the step's
    // figure.
    printf("  %-40s %8.2f s  %8.1f MiB/s (download %.2f s, check %.2f s)\n", "download step (median)", step,
           bytes / step / (1 << 20), Median(downloadTimes), Median(checkTimes));
  }
  if (reference > 0) {
    printf("  %-40s %8.2f s  %8.1f MiB/s (md5sum alone %.2f s)\n", "curl -o then md5sum (native, median)", reference,
           bytes / reference / (1 << 20), Median(md5sumTimes));
  }
  if (step > 0 && reference > 0) printf("  step / reference: %.2fx the time (goal 1.3x at most)\n", step / reference);
  StopNginx();
  DeleteFileW(ours.c_str());
  DeleteFileW(theirs.c_str());
  DeleteFileW(served.c_str());
  // This file names the bench's temporary folder, so it must not stay behind for other programs
  // run from here.
  DeleteFileW(L"config\\updateconfig.cfg");
  DeleteFileW(L"config\\CacheConfig.xml");
  return 0;
}
