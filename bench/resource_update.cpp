// One "UNZIP" list of a resource updater on a worker of the multi-thread task manager, over a
// tree that holds an older version of every target (about as large): execute plus commit against "unzip -o" of the same
// archive over a copy of the tree, and the undo against "cp -r" of the tree, in the same run.
// Then 20,000 small entries, with the process's memory before and after.
#include <windows.h>

#include <stdio.h>

#include <string>

#include "BenchFiles.h"
#include "support/HostLibrary.h"
#include "vorel/IResourceUpdator.h"
#include "vorel/ITaskManager.h"

using namespace Vorel;

namespace {

const char kMakeTrees[] =
    "import os, random, sys\n"
    "d = sys.argv[1]\n"
    "random.seed(11)\n"
    "for i in range(3000):\n"
    "    p = os.path.join(d, 'tree', 'data', 'd%02d' % (i % 60))\n"
    "    os.makedirs(p, exist_ok=True)\n"
    "    open(os.path.join(p, 'f%04d.bin' % i), 'wb').write(os.urandom(random.randint(1024, 200 * 1024)))\n"
    "for i in range(200):\n"
    "    p = os.path.join(d, 'tree', 'keep')\n"
    "    os.makedirs(p, exist_ok=True)\n"
    "    open(os.path.join(p, 'k%03d.txt' % i), 'wb').write(b'keep')\n"
    "import zipfile\n"
    "with zipfile.ZipFile(os.path.join(d, 'many.zip'), 'w', zipfile.ZIP_DEFLATED) as z:\n"
    "    for i in range(20000):\n"
    "        z.writestr('m%03d/item%05d.txt' % (i % 200, i), b'%d' % i)\n"
    "os.makedirs(os.path.join(d, 'manytree'), exist_ok=True)\n";

class PassSink : public ITaskExecutorEvent {
 public:
  i32 GetEventVersion() override { return 1; }
  void OnTaskSuccess(i32) override { ended = 1; }
  void OnTaskFail(i32, u32 code) override {
    ended = -1;
    this->code = code;
  }
  void OnProgressChanged(i32, u32, u32) override {}
  int ended = 0;
  u32 code = 0;
};

class Runner {
 public:
  explicit Runner(ITaskManager* manager) : manager_(manager) {}
  // One pass as the batch executor runs it: the task taken back, its mode set, added again.
  bool Pass(IResourceUpdator* updater, i32* id, u32 mode) {
    if (*id > 0) manager_->RemoveTask(*id);
    updater->SetMode(mode);
    sink_ = PassSink();
    *id = manager_->AddTask(updater, kAddTaskStart, 4, &sink_);
    if (*id <= 0) printf("  the task manager refused the pass %u (%d)\n", mode, *id);
    MSG msg;
    for (DWORD start = GetTickCount(); sink_.ended == 0 && GetTickCount() - start < 600000;) {
      if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&msg);
      } else {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
      }
    }
    if (sink_.ended != 1) printf("  pass %u of task %d failed: 0x%X\n", mode, *id, sink_.code);
    fflush(stdout);
    return sink_.ended == 1;
  }

 private:
  ITaskManager* manager_;
  PassSink sink_;
};

std::wstring ExeFolder() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring self(path, n);
  return self.substr(0, self.find_last_of(L'\\'));
}

// Private bytes of this process, in MiB.
double PrivateMiB() {
  struct Counters {
    DWORD cb, pageFaults;
    SIZE_T peakWorkingSet, workingSet, peakPagedPool, pagedPool, peakNonPaged, nonPaged, pagefile, peakPagefile;
  } counters = {sizeof(Counters)};
  typedef BOOL(WINAPI * Get)(HANDLE, Counters*, DWORD);
  Get get = reinterpret_cast<Get>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "K32GetProcessMemoryInfo")));
  if (get == nullptr || !get(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return counters.pagefile / 1048576.0;
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  std::wstring cache = L"Z:\\tmp\\drubase-bench-unzip";
  CreateDirectoryW(cache.c_str(), nullptr);
  std::wstring archive = cache + L"\\bench.zip";
  if (GetFileAttributesW(archive.c_str()) == INVALID_FILE_ATTRIBUTES) {
    WriteBytes(cache + L"\\make.py", kMakeZipArchive);
    RunShell(cache, "python3 '" + UnixPath(cache) + "/make.py' '" + UnixPath(archive) + "'", 600);
  }
  // Commands act inside the client folder only.
  std::wstring folder = ExeFolder() + L"\\bench-update";
  CreateDirectoryW(folder.c_str(), nullptr);
  std::string unix = UnixPath(folder), zip = UnixPath(archive);
  RunShell(folder, "rm -rf tree many.zip manytree", 300);
  WriteBytes(folder + L"\\trees.py", kMakeTrees);
  RunShell(folder, "python3 '" + unix + "/trees.py' '" + unix + "'", 600);
  // Through the library's exports, as a host: the task manager's workers come from the factory.
  HostLibrary host;
  ITaskManager* manager = host.Load() ? host.Create<ITaskManager>(948) : nullptr;
  if (manager == nullptr || GetFileAttributesW((folder + L"\\tree").c_str()) == INVALID_FILE_ATTRIBUTES) {
    printf("resource update bench: no archive, tree or task manager\n");
    return 1;
  }
  Runner runner(manager);
  const std::wstring list = L"UNZIP " + folder + L"\\work.zip " + folder + L"\\work;";
  // The old trees are written out before the timed passes, as an installed client's files are:
  // on this file system, deleting or replacing a file that is still only in the cache costs
  // nearly nothing, which no real update sees.
  const std::string fresh = "cd '" + unix + "' && rm -rf work work.zip ref && cp -a tree work && cp '" + zip + "' work.zip && sync";
  double ours = 1e9, unzipTime = 1e9, undo = 1e9, copy = 1e9;
  std::string committedSame, undoneSame;
  bool ok = true;
  for (int round = 0; round < 3; ++round) {
    IResourceUpdator* updater = host.Create<IResourceUpdator>(277);
    i32 id = -1;
    RunShell(folder, fresh, 300);
    updater->SetCommandList(list.c_str(), 4);
    double t0 = Now();
    ok &= runner.Pass(updater, &id, kUpdateModeExecute) && runner.Pass(updater, &id, kUpdateModeCommit);
    double t = Now() - t0;
    if (t < ours) ours = t;
    manager->RemoveTask(id);
    updater->Release(0);
    RunShell(folder, "cd '" + unix + "' && cp -a tree ref && sync", 300);
    double u = TimedShell(folder, "unzip -o -q '" + zip + "' -d '" + unix + "/ref'");
    if (u > 0 && u < unzipTime) unzipTime = u;
    if (round == 0) committedSame = RunShell(folder, "cd '" + unix + "' && diff -r work ref >/dev/null && ls work.zip* 2>/dev/null | wc -l", 300);

    updater = host.Create<IResourceUpdator>(277);
    id = -1;
    RunShell(folder, fresh, 300);
    updater->SetCommandList(list.c_str(), 4);
    ok &= runner.Pass(updater, &id, kUpdateModeExecute);
    t0 = Now();
    ok &= runner.Pass(updater, &id, kUpdateModeUndo);
    t = Now() - t0;
    if (t < undo) undo = t;
    manager->RemoveTask(id);
    updater->Release(0);
    if (round == 0) undoneSame = RunShell(folder, "cd '" + unix + "' && diff -r work tree >/dev/null && cmp work.zip '" + zip + "' && echo same", 300);
    RunShell(folder, "cd '" + unix + "' && rm -rf copy && sync", 300);
    double c = TimedShell(folder, "cd '" + unix + "' && cp -r tree copy");
    if (c > 0 && c < copy) copy = c;
  }
  printf("UNZIP of 3000 files over a tree holding every target (best of 3): execute+commit %.2f s, unzip -o %.2f s (%.2fx);"
         " undo %.2f s, cp -r %.2f s (%.2fx)%s\n",
         ours, unzipTime, ours / unzipTime, undo, copy, undo / copy, ok ? "" : " (a pass FAILED)");
  printf("  after commit the tree %s unzip's (archives left: %s); after undo %s\n",
         committedSame.empty() ? "DIFFERS from" : "equals", committedSame.empty() ? "?" : committedSame.substr(0, 1).c_str(),
         undoneSame.find("same") != std::string::npos ? "the old tree and the archive are back" : "the tree DIFFERS");

  const std::wstring many = L"UNZIP " + folder + L"\\many.zip " + folder + L"\\manytree;";
  IResourceUpdator* updater = host.Create<IResourceUpdator>(277);
  i32 id = -1;
  updater->SetCommandList(many.c_str(), 4);
  double before = PrivateMiB();
  double t0 = Now();
  bool manyOk = runner.Pass(updater, &id, kUpdateModeExecute);
  double executed = PrivateMiB();
  manyOk &= runner.Pass(updater, &id, kUpdateModeCommit);
  printf("UNZIP of 20000 entries: execute+commit %.2f s%s; private memory %.1f MiB before, %.1f MiB after execute\n",
         Now() - t0, manyOk ? "" : " (FAILED)", before, executed);
  manager->RemoveTask(id);
  updater->Release(0);
  manager->Release(0);
  RunShell(folder, "cd '" + unix + "' && rm -rf work work.zip ref copy tree manytree many.zip*", 300);
  return 0;
}
