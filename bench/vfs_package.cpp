// Writing 10,000 files of 0.5-16 KiB in 100 folders into a zlib package and reading them back,
// against Python's zipfile (deflate, level 6) on the same bytes and against the plain-disk file
// system reading the same tree; then 50,000 files in one folder against 500 folders of 100.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "VfsBenchFiles.h"
#include "support/HostLibrary.h"
#include "support/LinuxProcess.h"
#include "vorel/IBuffer.h"
#include "vorel/IFileSys.h"

using namespace Vorel;

using namespace vfsbench;

namespace {

// The Python script below repeats three times by its own range(3), so a change of kRounds has to
// be made there too, or the two sides take their best from different numbers of runs.
enum : int { kFiles = 10000, kFolders = 100, kLargest = 16384, kRounds = 3 };
enum : int { kManyFiles = 50000, kManyFolders = 500, kManyLargest = 2048 };

// The files are read into memory before the first clock starts, so the write time covers deflating
// and writing the archive but not reading the tree. The last line prints best write, best read,
// bytes read back and archive size, and main parses them in exactly that order.
const char kZipReference[] =
    "import os, sys, time, zipfile\n"
    "root, out = sys.argv[1], sys.argv[2]\n"
    "files = []\n"
    "for d in sorted(os.listdir(root)):\n"
    "    for f in sorted(os.listdir(os.path.join(root, d))):\n"
    "        with open(os.path.join(root, d, f), 'rb') as h:\n"
    "            files.append((d + '/' + f, h.read()))\n"
    "best_w = best_r = 1e9\n"
    "for _ in range(3):\n"
    "    t0 = time.perf_counter()\n"
    "    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED, compresslevel=6) as z:\n"
    "        for n, data in files:\n"
    "            z.writestr(n, data)\n"
    "    t1 = time.perf_counter()\n"
    "    total = 0\n"
    "    with zipfile.ZipFile(out) as z:\n"
    "        for n, _ in files:\n"
    "            total += len(z.read(n))\n"
    "    t2 = time.perf_counter()\n"
    "    best_w, best_r = min(best_w, t1 - t0), min(best_r, t2 - t1)\n"
    "print(best_w, best_r, total, os.path.getsize(out))\n";

struct Timing {
  double write = 1e9, read = 1e9;
  bool ok = true;
  unsigned long long bytes = 0;
};

// Best of three: the package written anew (mode 3) and read back (mode 0).
Timing PackageRun(IFileSys* vfs, const std::wstring& package, const std::vector<File>& files) {
  Timing t;
  for (int round = 0; round < kRounds; ++round) {
    // The write time runs from before OpenRoot until after CloseRoot, so whatever the package does
    // while closing counts as writing.
    double t0 = Now();
    u32 root = vfs->OpenRoot(package.c_str(), kRootCreateNew);
    for (const File& f : files) {
      IBuffer* data = CreateBuffer(static_cast<i32>(f.data.size()), 0);
      memcpy(data->GetData(), f.data.data(), f.data.size());
      // The call stands left of && so that it still runs after an earlier failure; the other way
      // round, one failed file would skip all later writes and the time would look too good.
      t.ok = vfs->WriteFile(root, f.path.c_str(), data) == 1 && t.ok;
      data->Release();
    }
    t.ok = vfs->CloseRoot(root) == 1 && t.ok;
    double t1 = Now();
    root = vfs->OpenRoot(package.c_str(), kRootReadOnly);
    t.bytes = 0;
    for (const File& f : files) {
      IBuffer* data = vfs->ReadFile(root, f.path.c_str());
      // The null test has to come before GetLength. A missing file or a wrong length fails the
      // run, but the contents are not compared.
      t.ok = data != nullptr && data->GetLength() == static_cast<i32>(f.data.size()) && t.ok;
      if (data) {
        t.bytes += data->GetLength();
        data->Release();
      }
    }
    vfs->CloseRoot(root);
    double t2 = Now();
    if (t1 - t0 < t.write) t.write = t1 - t0;
    if (t2 - t1 < t.read) t.read = t2 - t1;
  }
  return t;
}

// The same read loop as in PackageRun, over loose files. Here just a null buffer counts as a
// failure, and *ok is cleared but never set, so the caller must start it at true.
double PlainRead(IFileSys* fs, const std::wstring& tree, const std::vector<File>& files, bool* ok) {
  double best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    double t0 = Now();
    u32 root = fs->OpenRoot(tree.c_str(), kRootReadOnly);
    for (const File& f : files) {
      IBuffer* data = fs->ReadFile(root, f.path.c_str());
      *ok = data != nullptr && *ok;
      if (data) data->Release();
    }
    fs->CloseRoot(root);
    double t = Now() - t0;
    if (t < best) best = t;
  }
  return best;
}


}  // namespace

int main() {
  HostLibrary host;
  if (!host.Load()) {
    printf("vfs bench: DruBase.dll or DruFact.dll did not load\n");
    return 1;
  }
  ForwardFactoryToThisProgram();
  std::wstring folder = L"Z:\\tmp\\drubase-bench-vfs";
  CreateDirectoryW(folder.c_str(), nullptr);
  std::string unix = UnixPath(folder);
  // The script lists whatever it finds under the tree, so files left by an earlier run would raise
  // its byte total above the one WriteTree returns.
  Shell(folder, "rm -rf '" + unix + "/tree'", 120);
  std::wstring tree = folder + L"\\tree";
  std::vector<File> files = MakeFiles(kFiles, kFolders, kLargest, 7);
  unsigned long long total = WriteTree(tree, kFolders, files);
  IFileSys* vfs = CreateVFileSys(nullptr, nullptr, nullptr, 0);
  IFileSys* fs = CreateFileSys(nullptr, nullptr, nullptr);
  if (vfs == nullptr || fs == nullptr) {
    printf("vfs bench: the file systems could not be made\n");
    return 1;
  }
  std::wstring package = folder + L"\\bench.vfs";
  Timing ours = PackageRun(vfs, package, files);
  host.Clear();
  bool plainOk = true;
  double plain = PlainRead(fs, tree, files, &plainOk);
  WriteDisk(folder + L"\\zipref.py", kZipReference);
  std::string ref = Shell(folder, "python3 '" + unix + "/zipref.py' '" + unix + "/tree' '" + unix + "/bench.zip'", 600);
  // These values stay when the script prints nothing usable: zipTotal is then 0, differs from
  // total, and the report is marked as failed.
  double zipWrite = -1, zipRead = -1;
  unsigned long long zipTotal = 0, zipSize = 0;
  sscanf(ref.c_str(), "%lf %lf %llu %llu", &zipWrite, &zipRead, &zipTotal, &zipSize);
  printf("vfs package, %d files in %d folders, %.1f MiB (best of %d):\n", kFiles, kFolders, total / 1048576.0, kRounds);
  // Above 1 means the package is faster: 2.0 s for zipfile against 0.5 s here prints 4.00x.
  printf("  write: ours %.3f s, python zipfile %.3f s -> %.2fx\n", ours.write, zipWrite, zipWrite / ours.write);
  printf("  read:  ours %.3f s, python zipfile %.3f s -> %.2fx; plain disk %.3f s -> %.2fx\n", ours.read, zipRead,
         zipRead / ours.read, plain, plain / ours.read);
  printf("  size:  package %.1f MiB, zip %.1f MiB%s\n", Size(package) / 1048576.0, zipSize / 1048576.0,
         ours.ok && plainOk && zipTotal == total ? "" : "  (A RUN FAILED)");

  // Both sets get the same arguments but for the folder count, so the layout is what differs:
  // 50,000 files together, or 50,000 / 500 = 100 to a folder.
  std::vector<File> one = MakeFiles(kManyFiles, 1, kManyLargest, 11);
  std::vector<File> spread = MakeFiles(kManyFiles, kManyFolders, kManyLargest, 11);
  Timing flat = PackageRun(vfs, folder + L"\\one.vfs", one);
  host.Clear();
  Timing wide = PackageRun(vfs, folder + L"\\spread.vfs", spread);
  host.Clear();
  // These ratios are the other way up: 3.0 s flat against 2.0 s spread prints 1.50x, so above 1
  // the single folder is slower.
  printf("vfs package, %d files of 0.5-2 KiB (best of %d): one folder write %.3f s read %.3f s; %d folders write "
         "%.3f s read %.3f s -> one folder %.2fx / %.2fx the spread tree%s\n",
         kManyFiles, kRounds, flat.write, flat.read, kManyFolders, wide.write, wide.read, flat.write / wide.write,
         flat.read / wide.read, flat.ok && wide.ok ? "" : "  (A RUN FAILED)");
  vfs->Release();
  fs->Release();
  // A failed zipfile run shows in the printed text alone; the exit code depends on the file
  // systems' own runs.
  return ours.ok && plainOk && flat.ok && wide.ok ? 0 : 1;
}
