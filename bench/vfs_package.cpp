// Writing 10,000 files of 0.5-16 KiB in 100 folders into a zlib package and reading them back,
// against Python's zipfile (deflate, level 6) on the same bytes and against the plain-disk file
// system reading the same tree; then 50,000 files in one folder against 500 folders of 100.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "support/HostLibrary.h"
#include "support/LinuxProcess.h"
#include "vorel/IBuffer.h"
#include "vorel/IFileSys.h"

using namespace Vorel;

namespace {

enum : int { kFiles = 10000, kFolders = 100, kSmallest = 512, kLargest = 16384, kRounds = 3 };
enum : int { kManyFiles = 50000, kManyFolders = 500, kManyLargest = 2048 };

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

double Now() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) / double(f.QuadPart);
}

struct File {
  std::wstring path;
  std::string data;
};

// Two in three files compress like text, the rest like already-compressed data.
std::vector<File> MakeFiles(int count, int folders, int largest, unsigned seed) {
  static const char* kWords[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot ", "golf ", "hotel "};
  std::mt19937 rng(seed);
  std::vector<File> files(count);
  for (int i = 0; i < count; ++i) {
    wchar_t name[64];
    _snwprintf(name, 64, L"d%03d\\f%05d.bin", i % folders, i);
    files[i].path = name;
    size_t size = kSmallest + rng() % (largest - kSmallest + 1);
    std::string& d = files[i].data;
    if (i % 3 == 2) {
      d.resize(size);
      for (char& c : d) c = static_cast<char>(rng());
    } else {
      while (d.size() < size) d += kWords[rng() % 8];
      d.resize(size);
    }
  }
  return files;
}

bool WriteDisk(const std::wstring& path, const std::string& bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  CloseHandle(h);
  return ok && n == bytes.size();
}

std::string ReadDisk(const std::wstring& path) {
  char buffer[512] = {};
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (f == nullptr) return "";
  fread(buffer, 1, sizeof(buffer) - 1, f);
  fclose(f);
  return buffer;
}

std::string Shell(const std::wstring& folder, const std::string& command, int waitSeconds) {
  std::wstring ready = folder + L"\\shell.ready", script = folder + L"\\shell.sh";
  DeleteFileW(ready.c_str());
  std::string r = UnixPath(ready);
  if (!WriteDisk(script, "{ " + command + "; } > '" + r + ".tmp' 2>&1; mv '" + r + ".tmp' '" + r + "'\n")) return "";
  if (!StartLinuxProgram("/bin/sh " + UnixPath(script))) return "";
  for (int i = 0; i < waitSeconds * 100 && GetFileAttributesW(ready.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
  return ReadDisk(ready);
}

struct Timing {
  double write = 1e9, read = 1e9;
  bool ok = true;
  unsigned long long bytes = 0;
};

// Best of three: the package written anew (mode 3) and read back (mode 0).
Timing PackageRun(IFileSys* vfs, const std::wstring& package, const std::vector<File>& files) {
  Timing t;
  for (int round = 0; round < kRounds; ++round) {
    double t0 = Now();
    u32 root = vfs->OpenRoot(package.c_str(), kRootCreateNew);
    for (const File& f : files) {
      IBuffer* data = CreateBuffer(static_cast<i32>(f.data.size()), 0);
      memcpy(data->GetData(), f.data.data(), f.data.size());
      t.ok = vfs->WriteFile(root, f.path.c_str(), data) == 1 && t.ok;
      data->Release();
    }
    t.ok = vfs->CloseRoot(root) == 1 && t.ok;
    double t1 = Now();
    root = vfs->OpenRoot(package.c_str(), kRootReadOnly);
    t.bytes = 0;
    for (const File& f : files) {
      IBuffer* data = vfs->ReadFile(root, f.path.c_str());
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

unsigned long long Size(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &a)) return 0;
  return (static_cast<unsigned long long>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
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
  Shell(folder, "rm -rf '" + unix + "/tree'", 120);
  std::wstring tree = folder + L"\\tree";
  CreateDirectoryW(tree.c_str(), nullptr);
  std::vector<File> files = MakeFiles(kFiles, kFolders, kLargest, 7);
  unsigned long long total = 0;
  for (int d = 0; d < kFolders; ++d) {
    wchar_t name[16];
    _snwprintf(name, 16, L"\\d%03d", d);
    CreateDirectoryW((tree + name).c_str(), nullptr);
  }
  for (const File& f : files) {
    WriteDisk(tree + L"\\" + f.path, f.data);
    total += f.data.size();
  }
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
  double zipWrite = -1, zipRead = -1;
  unsigned long long zipTotal = 0, zipSize = 0;
  sscanf(ref.c_str(), "%lf %lf %llu %llu", &zipWrite, &zipRead, &zipTotal, &zipSize);
  printf("vfs package, %d files in %d folders, %.1f MiB (best of %d):\n", kFiles, kFolders, total / 1048576.0, kRounds);
  printf("  write: ours %.3f s, python zipfile %.3f s -> %.2fx\n", ours.write, zipWrite, zipWrite / ours.write);
  printf("  read:  ours %.3f s, python zipfile %.3f s -> %.2fx; plain disk %.3f s -> %.2fx\n", ours.read, zipRead,
         zipRead / ours.read, plain, plain / ours.read);
  printf("  size:  package %.1f MiB, zip %.1f MiB%s\n", Size(package) / 1048576.0, zipSize / 1048576.0,
         ours.ok && plainOk && zipTotal == total ? "" : "  (A RUN FAILED)");

  std::vector<File> one = MakeFiles(kManyFiles, 1, kManyLargest, 11);
  std::vector<File> spread = MakeFiles(kManyFiles, kManyFolders, kManyLargest, 11);
  Timing flat = PackageRun(vfs, folder + L"\\one.vfs", one);
  host.Clear();
  Timing wide = PackageRun(vfs, folder + L"\\spread.vfs", spread);
  host.Clear();
  printf("vfs package, %d files of 0.5-2 KiB (best of %d): one folder write %.3f s read %.3f s; %d folders write "
         "%.3f s read %.3f s -> one folder %.2fx / %.2fx the spread tree%s\n",
         kManyFiles, kRounds, flat.write, flat.read, kManyFolders, wide.write, wide.read, flat.write / wide.write,
         flat.read / wide.read, flat.ok && wide.ok ? "" : "  (A RUN FAILED)");
  vfs->Release();
  fs->Release();
  return ours.ok && plainOk && flat.ok && wide.ok ? 0 : 1;
}
