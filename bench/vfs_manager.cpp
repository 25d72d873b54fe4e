// 10,000 files of 0.5-16 KiB opened, read and closed through the file system manager (260), once
// mounted from a zlib package and once from a folder: cold, with a cache cap, and with PreloadFile
// ahead; against Python's zipfile reading each member of a zip of the same files and tar -xOf of
// a tar of them, in the same run. Mount time beside zipfile's open. First without a log sink
// (the stand-in keeps every line), then the cold runs once with it.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "VfsBenchFiles.h"
#include "support/HostLibrary.h"
#include "vorel/IBuffer.h"
#include "vorel/IFileSysMgr.h"

using namespace Vorel;
using namespace vfsbench;

namespace {

enum : int { kFiles = 10000, kFolders = 100, kLargest = 16384, kRounds = 3, kPreloadAhead = 64 };
enum : i32 { kCapBytes = 256 << 20 };

const char kReference[] =
    "import io, os, subprocess, sys, tarfile, time, zipfile\n"
    "root, out = sys.argv[1], sys.argv[2]\n"
    "files = []\n"
    "for d in sorted(os.listdir(root)):\n"
    "    for f in sorted(os.listdir(os.path.join(root, d))):\n"
    "        with open(os.path.join(root, d, f), 'rb') as h:\n"
    "            files.append((d + '/' + f, h.read()))\n"
    "with zipfile.ZipFile(out + '.zip', 'w', zipfile.ZIP_DEFLATED, compresslevel=6) as z:\n"
    "    for n, data in files:\n"
    "        z.writestr(n, data)\n"
    "with tarfile.open(out + '.tar', 'w') as t:\n"
    "    for n, data in files:\n"
    "        i = tarfile.TarInfo(n); i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
    "best_o = best_r = best_t = 1e9\n"
    "for _ in range(3):\n"
    "    t0 = time.perf_counter()\n"
    "    z = zipfile.ZipFile(out + '.zip')\n"
    "    t1 = time.perf_counter()\n"
    "    total = 0\n"
    "    for n, _ in files:\n"
    "        total += len(z.read(n))\n"
    "    t2 = time.perf_counter()\n"
    "    z.close()\n"
    "    subprocess.run(['tar', '-xOf', out + '.tar'], stdout=subprocess.DEVNULL, check=True)\n"
    "    t3 = time.perf_counter()\n"
    "    best_o, best_r, best_t = min(best_o, t1 - t0), min(best_r, t2 - t1), min(best_t, t3 - t2)\n"
    "print(best_o, best_r, best_t, total)\n";

struct Run {
  double seconds = 1e9;
  bool ok = true;
};

// Every file opened, its bytes checked by length, and closed; with ahead > 0 the manager is told
// that many files in advance.
double Pass(IFileSysMgr* mgr, const std::wstring& point, const std::vector<File>& files, int ahead, bool* ok) {
  double t0 = Now();
  for (int i = 0; i < ahead && i < static_cast<int>(files.size()); ++i) {
    mgr->PreloadFile((point + files[i].path).c_str(), 0);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (ahead > 0 && i + ahead < files.size()) mgr->PreloadFile((point + files[i + ahead].path).c_str(), 0);
    u32 file = mgr->OpenFile((point + files[i].path).c_str(), 0);
    IBuffer* data = file != kInvalidHandle ? mgr->GetFileBuffer(file) : nullptr;
    *ok = data != nullptr && data->GetLength() == static_cast<i32>(files[i].data.size()) && *ok;
    if (file != kInvalidHandle) mgr->CloseFile(file);
  }
  return Now() - t0;
}

struct Figures {
  double mount = 1e9, cold = 1e9, cached = 1e9, preloaded = 1e9;
  bool ok = true;
};

Figures Measure(IFileSysMgr* mgr, const std::wstring& place, const std::vector<File>& files, bool full) {
  Figures f;
  std::wstring point = L"b\\";
  for (int round = 0; round < kRounds; ++round) {
    mgr->UnMountAll();
    mgr->SetCacheSize(0, 0);
    double t0 = Now();
    f.ok = mgr->MountRoot(place.c_str(), L"b") != kInvalidHandle && f.ok;
    double mount = Now() - t0;
    if (mount < f.mount) f.mount = mount;
    double cold = Pass(mgr, point, files, 0, &f.ok);
    if (cold < f.cold) f.cold = cold;
    if (!full) continue;
    mgr->SetCacheSize(kCapBytes, kCapBytes);
    Pass(mgr, point, files, 0, &f.ok);
    double cached = Pass(mgr, point, files, 0, &f.ok);
    if (cached < f.cached) f.cached = cached;
    mgr->SetCacheSize(0, 0);
    double preloaded = Pass(mgr, point, files, kPreloadAhead, &f.ok);
    if (preloaded < f.preloaded) f.preloaded = preloaded;
  }
  return f;
}

}  // namespace

int main() {
  // No log sink to begin with: the factory refuses it until the script is reset.
  SetEnvironmentVariableW(L"DRUFACT_SCRIPT", L"refuse 0x2000010");
  HostLibrary host;
  if (!host.Load()) {
    printf("vfs manager bench: DruBase.dll or DruFact.dll did not load\n");
    return 1;
  }
  std::wstring folder = L"Z:\\tmp\\drubase-bench-vfsmgr";
  CreateDirectoryW(folder.c_str(), nullptr);
  std::string unix = UnixPath(folder);
  Shell(folder, "rm -rf '" + unix + "/tree' '" + unix + "/bench.vfs'", 120);
  std::wstring tree = folder + L"\\tree";
  std::vector<File> files = MakeFiles(kFiles, kFolders, kLargest, 7);
  unsigned long long total = WriteTree(tree, kFolders, files);
  IFileSysMgr* mgr = host.Create<IFileSysMgr>(260);
  if (mgr == nullptr || !mgr->Init()) {
    printf("vfs manager bench: the manager did not start\n");
    return 1;
  }
  std::wstring package = folder + L"\\bench.vfs";
  bool built = WritePackage(host, mgr, package, files);

  Figures pack = Measure(mgr, package, files, true);
  Figures disk = Measure(mgr, tree, files, true);
  WriteDisk(folder + L"\\reference.py", kReference);
  std::string ref = Shell(folder, "python3 '" + unix + "/reference.py' '" + unix + "/tree' '" + unix + "/ref'", 900);
  double zipOpen = -1, zipRead = -1, tarRead = -1;
  unsigned long long zipTotal = 0;
  sscanf(ref.c_str(), "%lf %lf %lf %llu", &zipOpen, &zipRead, &tarRead, &zipTotal);

  host.Control(L"reset");
  Sleep(200);  // the log client asks for its sink again after 100 ms
  Figures packLogged = Measure(mgr, package, files, false);
  Figures diskLogged = Measure(mgr, tree, files, false);
  u32 lines = host.LogCount();

  printf("vfs manager, %d files of 0.5-16 KiB in %d folders, %.1f MiB (best of %d), opened, read, closed:\n", kFiles,
         kFolders, total / 1048576.0, kRounds);
  printf("  mount: package %.4f s, folder %.4f s; python zipfile open %.4f s\n", pack.mount, disk.mount, zipOpen);
  printf("  cold:  package %.3f s, folder %.3f s -> %.2fx folder; zipfile %.3f s -> %.2fx; tar -xOf %.3f s\n",
         pack.cold, disk.cold, disk.cold / pack.cold, zipRead, zipRead / pack.cold, tarRead);
  printf("  cache cap %d MiB, second pass: package %.3f s, folder %.3f s\n", kCapBytes >> 20, pack.cached, disk.cached);
  printf("  PreloadFile %d ahead: package %.3f s, folder %.3f s\n", kPreloadAhead, pack.preloaded, disk.preloaded);
  printf("  with the log sink (%u lines): cold package %.3f s, folder %.3f s\n", lines, packLogged.cold,
         diskLogged.cold);
  bool ok = built && pack.ok && disk.ok && packLogged.ok && diskLogged.ok && zipTotal == total;
  if (!ok) printf("  (A RUN FAILED)\n");
  host.ReleaseSingletons();
  return ok ? 0 : 1;
}
