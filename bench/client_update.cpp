// The client update end to end against nginx on loopback: a client of 4 zip packages asked of the
// stand-in version server, downloaded by the download engine, checked by MD5 and unzipped into
// the install folder by component 1014's road, from UpdateClient to OnVersionUpdateSuccess;
// against native curl -o, md5sum and unzip of the same files, one after another, in the same run.
// Both trees are compared by MD5.
// Usage: bench_client_update.exe [client MiB = 256] [rounds = 5]; compares the medians.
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
#include "vorel/ICommonVersionUpdater.h"
#include "vorel/ITXMLConfig.h"

using namespace Vorel;
using namespace benchhttp;

namespace {

const char kConfigKey[] = "4829305716482930";  // the configuration's built-in key
const int kPackages = 4;
const int kFilesPerPackage = 8;
enum : u32 { kUnlimitedKBps = 4000000 };

// Receives the updater's events, answers its questions without a person and notes the time of each
// stage. The wait loop in main ends once done or failed has been counted up; the times are on the
// same clock as main's start, so they can be subtracted from each other.
class Ends : public IEventImpl<IVersionUpdaterEvent, 1> {
 public:
  void OnVersionUpdateSuccess(stBranchesBaseInfo*) override {
    ++done;
    doneAt = Now();
  }
  void OnVersionUpdateFail(stBranchesBaseInfo*, u32 c, const wchar_t*) override {
    ++failed;
    code = c;
  }
  void OnVersionUpdateReserved() override {}
  void OnVersionUpdateTasksStarted() override {}
  void OnVersionUpdateProgress(stFreshUIData*) override {}
  void OnVersionServerConnected() override {}
  void OnVersionServerConnectEnd() override {}
  void OnPackageInfoFileReady(const wchar_t*) override {}
  // The install step is started from here, so updater must be set before UpdateClient is called.
  // The time is taken first, which counts the whole StartUpdateClient call as install time and not
  // as download time.
  void OnVersionUpdateDownloadFinished() override {
    downloadedAt = Now();
    if (updater != nullptr) updater->StartUpdateClient();
  }
  void OnBeforeUpdateRequest(i32* go) override { *go = 1; }
  // Keeps the code for the failure line but does not count as an end: after a server error main
  // goes on waiting for a success, a failure or its time limit.
  void OnVersionServerError(i32*, u32 c) override { code = c; }
  void OnSelfUpdateRequired() override { ++failed; }
  void OnClientServerText(const wchar_t*) override {}
  void OnClientServerValue(u32) override {}
  void OnSafeServerText(const wchar_t*) override {}
  void OnSafeServerValue(u32) override {}
  void OnVersionUpdateAskUser(u32, i32* choice) override { *choice = 1; }
  void OnVersionUpdateFileName(const wchar_t*) override { marks.push_back(Now()); }
  void OnLiveUpdateStarting() override { startedAt = Now(); }
  void OnVersionUpdateSizeNotice(u32, u32, u32) override {}
  int done = 0, failed = 0;
  u32 code = 0;
  double downloadedAt = 0, doneAt = 0, startedAt = 0;
  std::vector<double> marks;  // each package downloaded (before its MD5 check)
  ICommonVersionUpdater* updater = nullptr;
};

// Stores the settings of the update in updateconfig.cfg through the configuration component, so
// the library must be loaded first. After the first setting that fails, ok stays false and the
// rest are not written.
bool Configure(HostLibrary* host, const std::wstring& install, const std::wstring& patch) {
  ITXMLConfig* config = host->Create<ITXMLConfig>(0x2000011);
  if (config == nullptr) return false;
  bool ok = config->Init(L"config", reinterpret_cast<const u8*>(kConfigKey), 16) != 0;
  const std::pair<const wchar_t*, std::wstring> values[] = {
      {L"UpdateConfig\\ProjectOption\\ProjectName", L"Bench Client"},
      {L"UpdateConfig\\InstallRelativePath\\installrelativepath", install},
      {L"UpdateConfig\\VersionFileInfo\\verprotocal", L"ver_23.dll"},
      {L"UpdateConfig\\LiveUpdatePath\\downloadpath", patch},
      {L"UpdateConfig\\LiveUpdatePath\\deletepatch", L"1"},
      {L"UpdateConfig\\InstallTypeComponentID\\zip", L"1232"},
      {L"UpdateConfig\\TaskStrategyComponentID\\taskstrategy1", L"1355"}};
  for (const auto& v : values) ok = ok && config->SetString(L"updateconfig.cfg", v.first, v.second.c_str()) != 0;
  config->Release(0);
  return ok;
}

std::string MmogData() {
  return "<?xml version=\"1.0\"?>\n<VersionUpdateData><ClientConf><VersionData><Version>1.0.0.1</Version>"
         "</VersionData></ClientConf></VersionUpdateData>\n";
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
  // Must be set before the first Shell call, since Shell builds the paths of its script and result
  // files from it.
  g_folder = std::wstring(temp) + L"drubase-bench-client";
  const std::string root = UnixPath(g_folder);
  CreateDirectoryW(g_folder.c_str(), nullptr);  // Shell keeps its scripts there
  Shell("rm -rf '" + root + "/www' '" + root + "/out' && mkdir -p '" + root + "/www/d' '" + root + "/www/vs' '" + root +
        "/out'");
  // Four zips of eight files each, of bytes that do not compress (as a game's packed data).
  const unsigned fileBytes = (mib << 20) / (kPackages * kFilesPerPackage);
  // Each package has its own fixed seed, so every run builds the same contents. For 256 MiB,
  // 268435456 bytes over 4 * 8 files gives 8388608 bytes, or 8 MiB, per file. The shift is done in
  // 32 bits, so the size has to stay below 4096 MiB.
  std::string maker = "import random, zipfile, sys\n"
                      "for p in range(" + std::to_string(kPackages) + "):\n"
                      "    r = random.Random(2026 + p)\n"
                      "    with zipfile.ZipFile('" + root + "/www/d/part%d.zip' % p, 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:\n"
                      "        for f in range(" + std::to_string(kFilesPerPackage) + "):\n"
                      "            z.writestr('data/p%d/f%d.bin' % (p, f), r.randbytes(" + std::to_string(fileBytes) + "))\n";
  WriteBytes(g_folder + L"\\make.py", maker);
  Shell("python3 '" + root + "/make.py'", 1200);
  if (!StartNginx()) {
    printf("nginx did not start (package nginx-light)\n");
    return 1;
  }
  // Built only at this point because it depends on the steps before it: Url needs the port that
  // StartNginx chose, and the sizes and MD5s need the finished zips. The size is given in whole
  // KB, rounded down.
  std::string answer = "event connected\nevent update\nbranch 31 0 client\n";
  for (int p = 0; p < kPackages; ++p) {
    std::string name = "part" + std::to_string(p) + ".zip";
    std::wstring served = g_folder + L"\\www\\d\\" + Widen(name);
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    GetFileAttributesExW(served.c_str(), GetFileExInfoStandard, &data);
    answer += "package 1 " + std::to_string(data.nFileSizeLow / 1024) + " 281474976710658 " + name + " " +
              Url("d/" + name) + " " + Md5(served) + " " + std::to_string(kUnlimitedKBps) + "\n";
  }
  WriteBytes(g_folder + L"\\www\\vs\\answer.txt", answer);
  printf("nginx on 127.0.0.1:%u, a %u MiB client in %d zips\n", g_port, mib, kPackages);

  HostLibrary host;
  const std::wstring install = g_folder + L"\\out\\client", patch = g_folder + L"\\out\\patch";
  const std::wstring reference = g_folder + L"\\out\\ref";
  CreateDirectoryW(L"config", nullptr);
  DeleteFileW(L"config\\CacheConfig.xml");
  WriteBytes(L"mmog_data.xml", MmogData());
  // The order matters: Configure creates its component through the host, so it runs only when Load
  // has succeeded.
  if (!host.Load() || !Configure(&host, install, patch)) {
    printf("the library or its configuration did not load\n");
    return 1;
  }
  SetEnvironmentVariableW(L"VERSERVER_SCRIPT", Widen(Url("vs/answer.txt")).c_str());
  std::vector<double> ours, theirs, installs, unzips;
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    // Every round starts with empty install, patch and reference folders and without the cache and
    // version records, so that nothing left by the round before can shorten the work of this one.
    Shell("rm -rf '" + UnixPath(install) + "' '" + UnixPath(patch) + "' '" + UnixPath(reference) + "' && mkdir -p '" +
          UnixPath(install) + "' '" + UnixPath(patch) + "' '" + UnixPath(reference) + "/tree'");
    DeleteFileW(L"config\\CacheConfig.xml");
    DeleteFileW(L"config\\version.cfg");
    auto* updater = host.Create<ICommonVersionUpdater>(kCommonVersionUpdaterId);
    if (updater == nullptr) {
      printf("component 1014 did not load\n");
      return 1;
    }
    Ends ends;
    ends.updater = updater;
    updater->AddEventSink(&ends, 0);
    VERSIONSERVERERRORINFO error = {};
    double start = Now();
    bool started = updater->UpdateClient(1, 1, 30, 40, 0, 0, &error) != 0;
    // Skipped when UpdateClient refused to start. Otherwise it runs until the sink reports an end
    // or 1200 seconds have passed, so a stalled update cannot hang the benchmark.
    while (started && ends.done + ends.failed == 0 && Now() - start < 1200) {
      Pump();
      // Sleeps until a message arrives, but for 10 ms at most, so that the end counters and the
      // time limit are looked at again even when the queue stays empty.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    // Can include the last wait of up to about 10 ms after the success event; the install figure
    // is taken from doneAt and does not.
    double seconds = Now() - start;
    // Released while ends still exists, because the updater was given the sink's address.
    updater->Release(0);
    // Hashes the contents joined in path order. Both trees use the same data/p0/f0.bin layout, so
    // equal contents give equal sums.
    std::string ourTree = Shell("cd '" + UnixPath(install) + "' && find data -type f | sort | xargs cat | md5sum | cut -c1-32");

    std::string list;
    for (int p = 0; p < kPackages; ++p) list += " part" + std::to_string(p) + ".zip";
    std::string r = UnixPath(reference);
    // Shell runs the line in a subshell, so exit 1 leaves it before awk prints a time. The output
    // is then empty, Timed returns -1, and a failed reference is kept out of the median.
    double native = Timed("cd '" + r + "' && for f in" + list + "; do curl -s -o $f '" + Url("d/") +
                          "'$f && md5sum $f && unzip -oq $f -d tree || exit 1; done");
    // Where the reference's time goes, on the files it just fetched.
    std::string files = "cd '" + r + "' && for f in" + list + "; do ";
    // Saved under another name, so the zips that the next two measurements read stay as they were.
    // The unzip measurement likewise uses tree2 and leaves tree alone for the comparison.
    double curlOnly = Timed(files + "curl -s -o $f.again '" + Url("d/") + "'$f || exit 1; done");
    double md5Only = Timed(files + "md5sum $f || exit 1; done");
    double unzipOnly = Timed(files + "unzip -oq $f -d tree2 || exit 1; done");
    printf("  reference parts: curl %.2f s, md5sum %.2f s, unzip %.2f s\n", curlOnly, md5Only, unzipOnly);
    std::string theirTree = Shell("cd '" + r + "/tree' && find data -type f | sort | xargs cat | md5sum | cut -c1-32");
    // Exactly one success event is required. The check for an empty sum is needed because two
    // shell commands that both failed would return equal empty strings.
    bool ok = started && ends.done == 1 && ourTree == theirTree && !theirTree.empty();
    if (!ok) printf("  the update failed (0x%08X, start %d) or the trees differ\n", ends.code ? ends.code : error.dwErrorCode, started);
    printf("  round %d: UpdateClient to success %.2f s (download %.2f s, install %.2f s); curl + md5sum + unzip %.2f s; "
           "trees %s\n",
           round + 1, seconds, ends.downloadedAt > 0 ? ends.downloadedAt - start : 0,
           ends.downloadedAt > 0 && ends.doneAt > 0 ? ends.doneAt - ends.downloadedAt : 0, native, ourTree == theirTree ? "equal" : "DIFFERENT");
    std::string parts;
    // Cuts the text to five characters without rounding: 12.345678 is shown as 12.34.
    for (double m : ends.marks) parts += " " + std::to_string(m - start).substr(0, 5);
    printf("  ours: live update started at %.2f s; packages downloaded at%s s\n", ends.startedAt - start, parts.c_str());
    // Only rounds that succeeded enter the medians of the update, while the reference times below
    // are kept whatever became of the update. The two medians can therefore rest on different
    // numbers of rounds.
    if (ok) {
      ours.push_back(seconds);
      installs.push_back(ends.doneAt - ends.downloadedAt);
    } else {
      ++failures;
    }
    if (native > 0) theirs.push_back(native);
    if (unzipOnly > 0) unzips.push_back(unzipOnly);
  }
  double bytes = static_cast<double>(mib) * (1 << 20);
  // Median gives 0 for an empty list, so the tests for a value above 0 also prevent a division by
  // zero when no round succeeded.
  double a = Median(ours), b = Median(theirs);
  if (a > 0) printf("  %-40s %8.2f s  %8.1f MiB/s\n", "client update (median)", a, bytes / a / (1 << 20));
  if (b > 0) printf("  %-40s %8.2f s  %8.1f MiB/s\n", "curl + md5sum + unzip (native, median)", b, bytes / b / (1 << 20));
  printf("  median install %.2f s, median unzip alone %.2f s\n", Median(installs), Median(unzips));
  if (a > 0 && b > 0) printf("  update / reference: %.2fx the time (goal 1.5x at most)\n", a / b);
  if (failures > 0) printf("  %d round(s) failed\n", failures);
  // The server is stopped before the folder it serves is deleted.
  StopNginx();
  Shell("rm -rf '" + root + "/www' '" + root + "/out'");
  DeleteFileW(L"mmog_data.xml");
  DeleteFileW(L"config\\updateconfig.cfg");
  DeleteFileW(L"config\\CacheConfig.xml");
  DeleteFileW(L"config\\version.cfg");
  DeleteFileW(L"config\\bkgdownload.cfg");
  return 0;
}
