// The installed-file CRC check's worker against rhash --crc32 and Python's zlib.crc32 on the
// same files in the same run, caches warm: (a) two 256 MiB files, (b) 20,000 files of 4 KB.
// Every CRC is compared: the worker must find each file unchanged against Python's CRC, and
// rhash must print the same numbers.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "BenchFiles.h"
#include "install/CRCOperator.h"
#include "newupdatecenter/CrcReadAhead.h"
#include "newupdatecenter/DiffPatchCrcCheck.h"

using namespace Vorel;

namespace {

// Writes the files, then prints "seconds" of a warm zlib pass and "name crc" per file.
const char kWriter[] =
    "import os, sys, time, zlib\n"
    "kind = sys.argv[1]\n"
    "names = ['big%d.bin' % i for i in range(2)] if kind == 'a' else ['s/f%05d.bin' % i for i in range(20000)]\n"
    "size = 256 << 20 if kind == 'a' else 4096\n"
    "os.makedirs(kind + '/s', exist_ok=True)\n"
    "for i, n in enumerate(names):\n"
    "    p = os.path.join(kind, n)\n"
    "    if not os.path.exists(p):\n"
    "        with open(p, 'wb') as f: f.write(os.urandom(size))\n"
    "# Written out now: a write-back that starts during a timed pass slows whoever runs then.\n"
    "os.sync()\n"
    "def run():\n"
    "    out = []\n"
    "    for n in names:\n"
    "        with open(os.path.join(kind, n), 'rb') as f:\n"
    "            c = 0\n"
    "            while True:\n"
    "                b = f.read(1 << 24)\n"
    "                if not b: break\n"
    "                c = zlib.crc32(b, c)\n"
    "        out.append((n, c))\n"
    "    return out\n"
    "run()\n"
    "t = time.time(); crcs = run(); t = time.time() - t\n"
    "with open(kind + '.crc', 'w') as f:\n"
    "    f.write('%f\\n' % t)\n"
    "    for n, c in crcs: f.write('%s %x\\n' % (n.replace('/', '\\\\'), c))\n";

// The flag is only ever switched on: messages other than the done message leave it as it is, so
// the wait loop cannot miss an end that has already been reported.
struct Done : ICrcCheckOwner {
  bool done = false;
  void OnMessage(UINT message, WPARAM, LPARAM) override { done |= message == CDiffPatchCrcCheck::kMsgCheckDone; }
};

// Runs one whole check and returns its seconds, or -1 when the window or the thread could not be
// made; in that case allSame is not touched.
double RunWorker(const std::wstring& install, std::vector<DiffPatchGroup>* groups, u32 totalKB, bool* allSame) {
  // The groups are used again in each round, so the states are cleared first; otherwise an earlier
  // round's result could pass for this one's.
  for (DiffPatchPackage& p : (*groups)[0].vecPackages) p.dwCheckState = 0;
  Done owner;
  CDiffPatchCrcCheck check(&owner);
  if (!check.CreateCheckCrcWindow()) return -1;
  double t0 = Now();
  if (!check.StartCheckThread(install.c_str(), groups, totalKB)) return -1;
  while (!owner.done) {
    MSG m;
    // Blocks until a message comes, so the waiting thread takes no processor time from the worker.
    // A quit message or an error ends the loop.
    if (GetMessageW(&m, nullptr, 0, 0) <= 0) break;
    DispatchMessageW(&m);
  }
  double t = Now() - t0;
  *allSame = (*groups)[0].vecPackages[1].dwCheckState == DiffPatchPackage::kCheckUnchanged &&
             static_cast<const wchar_t*>(check.GetStrategyData())[0] == L'\0';
  return t;
}

// The platform's floor for the same files: each opened, read whole and closed, on as many threads
// as the worker and its read-ahead helpers together, nothing else done.
struct PlainWork {
  const std::vector<std::wstring>* paths;
  volatile LONG next;
  volatile LONG failed;
};

DWORD WINAPI PlainReader(void* p) {
  PlainWork* work = static_cast<PlainWork*>(p);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    // The increment returns the new value, so subtracting 1 gives the first caller index 0 and the
    // next one index 1. Each path is taken by exactly one thread, and a thread ends when its index
    // is past the list.
    size_t i = static_cast<size_t>(InterlockedIncrement(&work->next) - 1);
    if (i >= work->paths->size()) return 0;
    HANDLE file = CreateFileW((*work->paths)[i].c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      InterlockedExchange(&work->failed, 1);
      continue;
    }
    DWORD read = 0;
    // At the end of the file ReadFile succeeds with 0 bytes, which is what ends the loop.
    while (ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr) && read > 0) {
    }
    CloseHandle(file);
  }
}

double PlainReads(const std::vector<std::wstring>& paths, unsigned threads, bool* ok) {
  PlainWork work = {&paths, 0, 0};
  double t0 = Now();
  std::vector<HANDLE> handles;
  for (unsigned t = 0; t < threads; ++t) {
    HANDLE h = CreateThread(nullptr, 0, PlainReader, &work, 0, nullptr);
    if (h != nullptr) handles.push_back(h);
  }
  // The threads use work on this function's stack, so it must not return before all of them have
  // ended. One such wait takes 64 handles at most, which limits threads.
  WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, INFINITE);
  double t = Now() - t0;
  for (HANDLE h : handles) CloseHandle(h);
  *ok = *ok && work.failed == 0 && !handles.empty();
  return t;
}

// Lets Python write the files and their CRCs, builds the worker's input from that list, then times
// the worker, rhash and plain reads in turn and compares the CRCs.
void Case(const std::wstring& folder, const char* kind, const char* label) {
  std::string k = kind;
  std::string cd = "cd '" + UnixPath(folder) + "' && ";
  RunShell(folder, cd + "python3 writer.py " + k, 600);
  FILE* f = _wfopen((folder + L"\\" + std::wstring(k.begin(), k.end()) + L".crc").c_str(), L"rb");
  if (f == nullptr) {
    printf("%s: the Python writer did not run\n", label);
    return;
  }
  double python = 0;
  fscanf(f, "%lf", &python);
  DiffPatchGroup group;
  // The files go into the second package, the one whose state RunWorker examines; the first stays
  // empty.
  group.vecPackages.resize(2);
  u32 totalKB = 0;
  std::map<std::string, std::string> expected;
  char name[64], crc[16];
  while (fscanf(f, "%63s %15s", name, crc) == 2) {
    // Zeroed at the start, so the copies below, which leave out the terminator, still end in one.
    DiffPatchFile file = {};
    for (int c = 0; name[c]; ++c) file.szName[c] = name[c];
    for (int c = 0; crc[c]; ++c) file.szCheckCrc[c] = crc[c];
    // No hexadecimal CRC reads "x", so a file cannot match this one, and an unchanged result has
    // to come from szCheckCrc.
    wcscpy(file.szNewCrc, L"x");
    LARGE_INTEGER size = {};
    WIN32_FILE_ATTRIBUTE_DATA data;
    std::wstring path = folder + L"\\" + std::wstring(k.begin(), k.end()) + L"\\" + file.szName;
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) size.LowPart = data.nFileSizeLow;
    // A 256 MiB file counts as 268435456 >> 10 = 262144 KB and a 4096-byte one as 4.
    file.dwFirstSizeKB = size.LowPart >> 10;
    totalKB += file.dwFirstSizeKB;
    group.vecPackages[1].vecFiles.push_back(file);
    // The list has backslashes for the worker, but rhash prints forward slashes, so the keys are
    // turned back for the lookup below.
    std::string n = name;
    for (char& c : n)
      if (c == '\\') c = '/';
    expected[n] = crc;
  }
  fclose(f);
  std::vector<DiffPatchGroup> groups(1, group);
  std::wstring install = folder + L"\\" + std::wstring(k.begin(), k.end());
  std::vector<std::wstring> paths;
  for (const DiffPatchFile& file : group.vecPackages[1].vecFiles) paths.push_back(install + L"\\" + file.szName);
  // rhash over the same files, one process, timed inside the shell; then its CRCs compared.
  std::string files = k == "a" ? "big0.bin big1.bin" : "-r s";
  std::string rhashCmd = cd + "cd " + k + " && rhash --crc32 --printf='%c %p\\n' " + files;
  // This run's time is thrown away; it only brings the files and rhash itself into the cache
  // before the first timed round.
  TimedShell(folder, rhashCmd);
  // The three take turns, best of three each: a busy phase of the machine then slows each of them.
  bool same = false, plainOk = true;
  double ours = 1e9, rhash = 1e9, plain = 1e9;
  for (int round = 0; round < 3; ++round) {
    double t = RunWorker(install, &groups, totalKB, &same);
    if (t >= 0 && t < ours) ours = t;
    t = TimedShell(folder, rhashCmd);
    if (t > 0 && t < rhash) rhash = t;
    // plainOk is carried through the rounds, so one unread file in any of them shows in the
    // printed line.
    t = PlainReads(paths, CrcReadAhead::kThreads + 1, &plainOk);
    if (t < plain) plain = t;
  }
  // Sent to a file because RunShell returns only 511 bytes. It lies beside s and not in it, so the
  // recursive run does not list it.
  RunShell(folder, rhashCmd + " > rhash.out", 600);
  size_t agree = 0;
  FILE* r = _wfopen((folder + L"\\" + std::wstring(k.begin(), k.end()) + L"\\rhash.out").c_str(), L"rb");
  if (r != nullptr) {
    while (fscanf(r, "%15s %63s", crc, name) == 2) {
      auto it = expected.find(name);
      // Compared as numbers because Python's %x drops leading zeros: a1b2c3d and 0a1b2c3d are the
      // same CRC.
      if (it != expected.end() && strtoul(it->second.c_str(), nullptr, 16) == strtoul(crc, nullptr, 16)) ++agree;
    }
    fclose(r);
  }
  printf("%s: worker %.3f s, rhash %.3f s (%.2fx), python zlib %.3f s; worker matches Python on all: %s, rhash agrees "
         "on %u of %u\n",
         label, ours, rhash, ours / rhash, python, same ? "yes" : "NO", static_cast<unsigned>(agree),
         static_cast<unsigned>(expected.size()));
  printf("  plain open, read and close on %u threads (Wine) %.3f s%s: the worker takes %.2fx that, rhash %.2fx\n",
         static_cast<unsigned>(CrcReadAhead::kThreads + 1), plain, plainOk ? "" : " (a file was not read)", ours / plain,
         rhash / plain);
}

}  // namespace

int main() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring folder = std::wstring(temp) + L"drubase-bench-crc-check";
  CreateDirectoryW(folder.c_str(), nullptr);
  if (!WriteBytes(folder + L"\\writer.py", kWriter)) return 1;
  Case(folder, "a", "(a) two 256 MiB files");
  Case(folder, "b", "(b) 20,000 files of 4 KB");
  // The writer keeps files that already exist, so the data is removed to make the next run write
  // its own.
  RunShell(folder, "cd '" + UnixPath(folder) + "' && rm -rf a b *.crc", 600);
  return 0;
}
