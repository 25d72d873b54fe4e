// A package file of 2,000 files, 300 MiB in all, installed by the package-file install type
// (0x2000000) into an empty install folder, against tar -xf of a tar of the same files into an
// empty folder, in the same run; best of three each. The install runs in a copy of this program
// in a host folder of its own, whose "config" holds the project name and the install folder.
// Goal: at most twice tar's time. Without a log sink first, then once with it.
#include <windows.h>
#include <shellapi.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "VfsBenchFiles.h"
#include "framework/EventImpl.h"
#include "support/HostLibrary.h"
#include "vorel/IBuffer.h"
#include "vorel/IFileSysMgr.h"
#include "vorel/IInstallPackageType.h"
#include "vorel/ITXMLConfig.h"

using namespace Vorel;
using namespace vfsbench;

namespace {

enum : int { kFiles = 2000, kFolders = 40, kRounds = 3 };
const unsigned long long kTotalBytes = 300ull << 20;
const wchar_t kFolder[] = L"Z:\\tmp\\drubase-bench-install";
const wchar_t kProject[] = L"Bench Game";
const char kConfigKey[] = "4829305716482930";

// Sizes around the mean, so that they add up to 300 MiB; two in three like text.
std::vector<File> BenchFiles() {
  std::vector<File> files = MakeFiles(kFiles, kFolders, 4096, 11);
  unsigned mean = static_cast<unsigned>(kTotalBytes / kFiles);
  unsigned x = 99;
  for (int i = 0; i < kFiles; ++i) {
    unsigned size = i % 2 == 0 ? mean - (i % 97) * 1000 : mean + ((i - 1) % 97) * 1000;
    std::string& d = files[i].data;
    std::string seed = d;
    d.resize(size);
    for (unsigned at = 0; at < size; ++at) {
      d[at] = i % 3 == 2 ? static_cast<char>((x = x * 1103515245 + 12345) >> 24) : seed[at % seed.size()];
    }
  }
  return files;
}

struct Sink : IEventImpl<IInstallPackageTypeEvent, 1> {
  void OnInstallSuccess() override { done = 1; }
  void OnInstallVFS() override {}
  void OnInstallFail(i32 code, const wchar_t*) override { done = code; }
  void OnInstallProgress(i32) override { ++reports; }
  void OnInstallFileName(const wchar_t*) override {}
  i32 done = 0;
  int reports = 0;
};

bool Pump(const Sink& sink, DWORD ms) {
  DWORD start = GetTickCount();
  while (sink.done == 0 && GetTickCount() - start < ms) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }
  return sink.done == 1;
}

// In the host folder's copy: installs the package into "inst" rounds times; prints the best.
int Child(const std::wstring& package, bool withSink) {
  if (!withSink) SetEnvironmentVariableW(L"DRUFACT_SCRIPT", L"refuse 0x2000010");
  HostLibrary host;
  if (!host.Load()) return 2;
  ITXMLConfig* config = host.Create<ITXMLConfig>(0x2000011);
  if (config == nullptr) return 3;
  wchar_t self[MAX_PATH];
  std::wstring me(self, GetModuleFileNameW(nullptr, self, MAX_PATH));
  std::wstring here = me.substr(0, me.rfind(L'\\'));
  config->Init((here + L"\\config").c_str(), reinterpret_cast<const u8*>(kConfigKey), 16);
  config->SetString(L"updateconfig.cfg", L"UpdateConfig\\ProjectOption\\ProjectName", kProject);
  config->SetString(L"updateconfig.cfg", L"UpdateConfig\\InstallRelativePath\\installrelativepath", L"inst");
  config->Release(0);
  double best = 1e9;
  int reports = 0;
  for (int round = 0; round < kRounds; ++round) {
    Shell(here, "rm -rf '" + UnixPath(here + L"\\inst") + "'", 120);
    IInstallPackageType* vfs = host.Create<IInstallPackageType>(kInstallPackageTypeVfsId);
    if (vfs == nullptr) return 4;
    Sink sink;
    vfs->AddEventSink(&sink, 0);
    double t0 = Now();
    bool ok = vfs->StartIntall(package.c_str()) && Pump(sink, 600000);
    double t = Now() - t0;
    vfs->Release(0);
    if (!ok) {
      printf("install failed: %d\n", sink.done);
      return 5;
    }
    if (t < best) best = t;
    reports = sink.reports;
  }
  printf("%f %d %u\n", best, reports, host.LogCount());
  host.ReleaseSingletons();
  return 0;
}

std::string RunChild(const std::wstring& exe, const std::wstring& package, bool withSink) {
  std::wstring out = std::wstring(kFolder) + (withSink ? L"\\child-sink.out" : L"\\child-quiet.out");
  std::wstring command = L"\"" + exe + L"\" --child \"" + package + L"\" " + (withSink ? L"sink" : L"quiet");
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE file = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = si.hStdError = file;
  PROCESS_INFORMATION pi = {};
  std::wstring dir = exe.substr(0, exe.rfind(L'\\'));
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, dir.c_str(), &si, &pi)) {
    CloseHandle(file);
    return "";
  }
  WaitForSingleObject(pi.hProcess, 1800000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(file);
  return ReadDisk(out);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc >= 4 && wcscmp(argv[1], L"--child") == 0) return Child(argv[2], wcscmp(argv[3], L"sink") == 0);
  HostLibrary host;
  if (!host.Load()) {
    printf("install bench: DruBase.dll or DruFact.dll did not load\n");
    return 1;
  }
  std::wstring folder = kFolder;
  CreateDirectoryW(folder.c_str(), nullptr);
  std::string unix = UnixPath(folder);
  Shell(folder, "rm -rf '" + unix + "/tree' '" + unix + "/host' '" + unix + "/out' '" + unix + "/plain' '" + unix + "/files.tar' '" + unix +
                    "/bench.vfs'", 300);
  std::vector<File> files = BenchFiles();
  unsigned long long total = WriteTree(folder + L"\\tree", kFolders, files);

  // The package, through the library's file system manager.
  IFileSysMgr* mgr = host.Create<IFileSysMgr>(260);
  if (mgr == nullptr || !mgr->Init()) {
    printf("install bench: the manager did not start\n");
    return 1;
  }
  std::wstring package = folder + L"\\bench.vfs";
  std::vector<File> all = files;
  all.push_back({L"__package_info__", "[PackageInfo]\r\nProductName=Bench Game\r\n"});
  bool built = WritePackage(host, mgr, package, all);
  // What reading alone costs: every entry through the manager, as the install reads it.
  double readSeconds = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    u32 r = mgr->OpenRoot(package.c_str(), kRootReadOnly);
    double t0 = Now();
    for (const File& f : files) {
      IBuffer* data = mgr->ReadFile(r, f.path.c_str());
      built = data != nullptr && data->GetLength() == static_cast<i32>(f.data.size()) && built;
      if (data != nullptr) data->Release();
    }
    double t = Now() - t0;
    if (t < readSeconds) readSeconds = t;
    mgr->CloseRoot(r);
  }
  // And writing alone: the same files created, written and closed in an empty folder.
  double writeSeconds = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    Shell(folder, "rm -rf '" + unix + "/plain'", 120);
    CreateDirectoryW((folder + L"\\plain").c_str(), nullptr);
    double t0 = Now();
    WriteTree(folder + L"\\plain", kFolders, files);
    double t = Now() - t0;
    if (t < writeSeconds) writeSeconds = t;
  }
  mgr->Release();

  // A host folder of its own for the install.
  std::wstring hostFolder = folder + L"\\host";
  CreateDirectoryW(hostFolder.c_str(), nullptr);
  wchar_t self[MAX_PATH];
  std::wstring me(self, GetModuleFileNameW(nullptr, self, MAX_PATH));
  std::wstring bin = me.substr(0, me.rfind(L'\\'));
  std::wstring exe = hostFolder + L"\\bench_install_vfs.exe";
  for (const wchar_t* name : {L"DruBase.dll", L"DruFact.dll", L"TinyXMLParser.dll"}) {
    CopyFileW((bin + L"\\" + name).c_str(), (hostFolder + L"\\" + name).c_str(), FALSE);
  }
  CopyFileW(me.c_str(), exe.c_str(), FALSE);

  std::string quiet = RunChild(exe, package, false);
  std::string logged = RunChild(exe, package, true);
  double ours = -1, oursLogged = -1;
  int reports = 0, reportsLogged = 0;
  unsigned lines = 0;
  sscanf(quiet.c_str(), "%lf %d", &ours, &reports);
  sscanf(logged.c_str(), "%lf %d %u", &oursLogged, &reportsLogged, &lines);

  // tar -xf of the same files into an empty folder, timed inside the shell.
  std::string tar = Shell(folder, "cd '" + unix + "/tree' && tar -cf ../files.tar . && best=999; for i in 1 2 3; do "
                          "rm -rf ../out; mkdir ../out; s=$(date +%s.%N); tar -xf ../files.tar -C ../out; "
                          "e=$(date +%s.%N); best=$(awk \"BEGIN{t=$e-$s; print (t<$best)?t:$best}\"); done; "
                          "echo $best $(du -sb ../out | cut -f1)", 900);
  double tarSeconds = -1;
  sscanf(tar.c_str(), "%lf", &tarSeconds);
  std::string check = Shell(folder, "diff -r '" + unix + "/tree' '" + unix + "/host/inst' > /dev/null && echo same", 300);

  printf("package-file install, %d files, %.1f MiB (best of %d), into an empty folder:\n", kFiles, total / 1048576.0,
         kRounds);
  printf("  ours %.3f s (%d progress reports) -> %.2fx tar; tar -xf %.3f s; goal at most 2.00x\n", ours, reports,
         tarSeconds > 0 ? ours / tarSeconds : 0.0, tarSeconds);
  printf("  of which reading the package through the manager alone %.3f s; writing the files alone %.3f s\n",
         readSeconds, writeSeconds);
  printf("  with the log sink (%u lines): ours %.3f s -> %.2fx tar\n", lines, oursLogged,
         tarSeconds > 0 ? oursLogged / tarSeconds : 0.0);
  bool ok = built && ours > 0 && oursLogged > 0 && tarSeconds > 0 && check.find("same") != std::string::npos;
  if (!ok) printf("  (A RUN FAILED: built %d, child '%s' '%s', tar '%s', check '%s')\n", built, quiet.c_str(),
                  logged.c_str(), tar.c_str(), check.c_str());
  host.ReleaseSingletons();
  return ok ? 0 : 1;
}
