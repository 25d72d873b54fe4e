// The package-file install type (0x2000000) through DruBase.dll: packages written by the
// library's file system manager and by the Python model of the format, installed into the install
// folder of each case's own host folder, and what was written read back from disk and from the
// patched client package.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "InstallTestSupport.h"
#include "install/InstallPackageTypeVfs.h"
#include "vorel/Exports.h"
#include "PackageFixtures.h"
#include "support/LinuxProcess.h"
#include "support/Pump.h"
#include "vorel/IBuffer.h"

using namespace Vorel;

namespace {

// Upper limit in milliseconds for the waits on an install. It bounds PumpUntil, so a worker that
// hangs turns into a failed check instead of a test that never returns.
const unsigned long kWaitMs = 30000;
// The same text goes into the update configuration and into VfsInstall::Folder(). The component
// and the checks look at the same folder only while both use this constant.
const wchar_t kInstallRelative[] = L"client";

std::wstring Code(i32 code) { return std::to_wstring(code); }

// One child's install folder, its manager and one component per install.
class VfsInstall {
 public:
  // The steps build on each other: the manager is opened only after the library has loaded and the
  // configuration is written. If any of them fails, ok() is false and mgr may be null, so each
  // scenario checks ok() before it makes a package.
  VfsInstall() {
    ok_ = host.Load() && WriteUpdateConfig(&host, ProjectName(), kInstallRelative);
    mgr = ok_ ? OpenManager(&host) : nullptr;
    ok_ = ok_ && mgr != nullptr;
    CreateDirectoryW(Folder().c_str(), nullptr);
  }
  // The body of a destructor runs before the members are destroyed, so the manager is released
  // while the host library object it came from still exists.
  ~VfsInstall() {
    if (mgr != nullptr) mgr->Release();
  }
  bool ok() const { return ok_; }
  static std::wstring Folder() { return HostPath(kInstallRelative); }
  static std::wstring At(const std::wstring& relative) { return Folder() + L"\\" + relative; }

  // Writes the package into the host folder, beside the install folder and not in it, so the
  // source package never shows up among the installed files. A failed write is recorded as a check
  // failure, but the path is still returned.
  std::wstring Package(const std::wstring& name, const PackageFiles& files) {
    std::wstring path = HostPath(name);
    CHILD_CHECK(WritePackage(&host, mgr, path, files), Narrow(name));
    return path;
  }
  // Installs one package and waits for its end; the events, and what StartIntall returned.
  std::vector<std::wstring> Install(const std::wstring& package, i32* started = nullptr,
                                    const std::function<void(IInstallPackageType*)>& whileRunning = nullptr) {
    // The sink is a member used again by each call. Starting from a fresh one keeps the events of
    // an earlier install out of this result.
    sink = InstallSink();
    // With own set, the component comes from the CreateComponent linked into this program, so a
    // hook set in this program reaches it. Otherwise it comes from the loaded library.
    IInstallPackageType* vfs = own ? static_cast<IInstallPackageType*>(::CreateComponent(kInstallPackageTypeVfsId, 0))
                                   : host.Create<IInstallPackageType>(kInstallPackageTypeVfsId);
    CHILD_CHECK(vfs != nullptr, "component 0x2000000");
    if (vfs == nullptr) return {};
    // The sink has to be added before the start, because a package can be refused, with its fail
    // event, before any worker runs.
    vfs->AddEventSink(&sink, 0);
    i32 result = vfs->StartIntall(package.c_str());
    if (started != nullptr) *started = result;
    // Runs before this method pumps any messages. A callback that wants to see reports arrive must
    // pump by itself, as the mutex scenario does.
    if (whileRunning) whileRunning(vfs);
    CHILD_CHECK(PumpUntil([&] { return sink.Ended(); }, kWaitMs), Narrow(package) + ": " + Joined(sink.events));
    // Keeps serving messages for a moment after the end event. A surplus report would then land in
    // the list and break the comparison with the expected events.
    PumpFor(50);
    vfs->Release(0);
    return sink.events;
  }

  HostLibrary host;
  IFileSysMgr* mgr = nullptr;
  InstallSink sink;
  bool own = false;  // this program's own objects, for the test hooks

 private:
  bool ok_ = false;
};

// The events of a good install: progress values that never fall and end at 100, then the patch
// step and success.
void CheckGoodEnd(const char* what, const std::vector<std::wstring>& events) {
  // The size is tested first because events.end() - 3 is not a valid position in a shorter list.
  std::vector<std::wstring> tail = {L"progress 100", L"vfs", L"success"};
  bool ends = events.size() >= 3 && std::equal(tail.begin(), tail.end(), events.end() - 3);
  CHILD_CHECK(ends, std::string(what) + ": " + Joined(events));
  int last = 0;
  for (const std::wstring& e : events) {
    if (e.compare(0, 9, L"progress ") != 0) continue;
    int p = std::stoi(e.substr(9));
    // Equal neighbours are accepted, a step back is not: 33, 33, 66 passes and 66, 33 fails. The
    // lower limit of 1 also refuses a report of 0, which the starting value of last would let
    // through.
    CHILD_CHECK(p >= last && p >= 1 && p <= 100, std::string(what) + ": " + Joined(events));
    last = p;
  }
}

// Gives the same bytes for the same n and seed, so a test can compare a file with what it packed
// without keeping a data file. With seed 7, byte 0 is 7 >> 13 = 0, and byte 1 is 2654435768 >> 13
// = 324027, cut to its low eight bits, 187.
std::string Bytes(size_t n, unsigned seed) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return bytes;
}

// ---- a whole install ---------------------------------------------------------------------------

TEST_SCENARIO(vfs_install_and_patch) {
  VfsInstall install;
  CHILD_CHECK(install.ok(), "host");
  if (!install.ok()) return ChildFinish();
  // The client's package, and the patch that the installed package brings for it.
  std::wstring client = install.Package(L"client-seed.vfs", {{L"old.txt", "old"}, {L"shared.txt", "before"}});
  // MoveFileW does not create missing folders, so data has to exist before the client package is
  // moved there.
  CreateDirectoryW(VfsInstall::At(L"data").c_str(), nullptr);
  CHILD_CHECK(MoveFileW(client.c_str(), VfsInstall::At(L"data\\client.vfs").c_str()), "client package in place");
  // One name that the client package already has and one that it lacks: the patch must both
  // replace and add, while old.txt, absent here, must survive.
  std::wstring patch = install.Package(L"patch-seed.vfs", {{L"shared.txt", "after"}, {L"new\\n.txt", "fresh"}});
  // The patch is itself a package. It is read back as plain bytes so that it can travel as one
  // entry of the outer package below.
  std::string patchBytes = ReadBytes(patch);
  // The package spells this folder QELT. Windows compares file names without regard to case, so
  // the entry still has to replace this file.
  CHILD_CHECK(WriteBytes(VfsInstall::At(L"qelt\\mmog_data.xml"), "<old/>"), "installed list");
  CHILD_CHECK(WriteBytes(VfsInstall::At(L"a.txt"), "replaced"), "an installed file");
  // A plain open for writing fails on a read-only file, so the install has to deal with the
  // attribute before it can replace this one.
  SetFileAttributesW(VfsInstall::At(L"a.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  std::string big = Bytes(3 << 20, 7);
  // The counts and the lists differ on purpose. Three sources are read, of which 2 does not exist
  // and 3 repeats 1. Two targets are read, both the same client package, while the third line lies
  // beyond vfsfile=2. The install must still succeed, and the log tells how the odd entries were
  // handled.
  std::string config =
      "[vfsinfo]\r\nsource=3\r\nvfsfile=2\r\n[source]\r\n1=patch1.vfs\r\n2=missing.vfs\r\n3=patch1.vfs\r\n"
      "[vfsfile]\r\n1=data\\client.vfs\r\n2=data\\client.vfs\r\n3=nothere.vfs\r\n";
  std::wstring package = install.Package(
      L"good.vfs", {{L"__package_info__", PackageInfo(ProjectName(), "[VersionInfo]\r\nOld=1.0\r\nNew=1.1\r\n")},
                    {L"a.txt", "alpha"},
                    {L"QELT\\mmog_data.xml", "<new/>"},
                    {L"sub\\deep\\big.bin", big},
                    {L"patch1.vfs", patchBytes},
                    {L"vfsconfig.ini", config}});
  // Starts at a value other than the expected 1, so the check below passes only if StartIntall
  // really returned 1.
  i32 started = 0;
  std::vector<std::wstring> events = install.Install(package, &started);
  CHILD_CHECK(started == 1, "StartIntall");
  CheckGoodEnd("good.vfs", events);
  CHILD_CHECK(ReadBytes(VfsInstall::At(L"a.txt")) == "alpha", "a read-only file is replaced");
  CHILD_CHECK(ReadBytes(VfsInstall::At(L"sub\\deep\\big.bin")) == big, "big.bin");
  CHILD_CHECK(ReadBytes(VfsInstall::At(L"qelt\\mmog_data.xml")) == "<new/>", "the list moved into place");
  CHILD_CHECK(!Exists(VfsInstall::At(L"qelt\\mmog_data.xml__temp")), "no __temp left");
  CHILD_CHECK(!Exists(VfsInstall::At(L"__package_info__")), "the description is not installed");
  CHILD_CHECK(!Exists(VfsInstall::At(L"patch1.vfs")), "an applied patch is deleted");
  CHILD_CHECK(FindNames(VfsInstall::Folder(), L"*.tmp").empty(), "no file written aside is left");
  // The whole content is compared as a map, so a lost old entry or an unexpected extra one fails
  // the check just as a wrong text does.
  std::map<std::wstring, std::string> patched = ReadPackage(install.mgr, VfsInstall::At(L"data\\client.vfs"));
  std::map<std::wstring, std::string> expected = {
      {L"old.txt", "old"}, {L"shared.txt", "after"}, {L"new\\n.txt", "fresh"}};
  CHILD_CHECK(patched == expected, "client package: " + std::to_string(patched.size()) + " files");
  std::wstring log = install.host.LogText();
  CHILD_CHECK(log.find(L"PatchVFSResourcePackage, No Such Patch File, Skip") != std::wstring::npos, "missing skipped");
  CHILD_CHECK(log.find(L"nothere.vfs") == std::wstring::npos, "entry 3 is beyond vfsfile=2");
  return ChildFinish();
}

TEST(InstallPackageTypeVfs, InstallsFilesAndPatchesTheClientPackage) { ExpectInstallScenario("vfs_install_and_patch"); }

// ---- checks before the worker and failures ----------------------------------------------------

struct VfsRow {
  const char* name;
  std::function<std::wstring(VfsInstall&)> make;  // the package path
  std::vector<std::wstring> events;               // "{P}" stands for the package path
  // What StartIntall must return: 0 when the package is refused before the worker starts, 1 when
  // the worker takes over, even if a later step then fails.
  i32 started;
};

// The expected events are written before the package path is known, so the path is filled in here.
// Each event is taken by value, which leaves the table unchanged, and the first "{P}" in it is
// replaced: "fail 5 {P}" with path C:\a.vfs becomes "fail 5 C:\a.vfs".
std::vector<std::wstring> Expand(const std::vector<std::wstring>& events, const std::wstring& path) {
  std::vector<std::wstring> out;
  for (std::wstring e : events) {
    size_t at = e.find(L"{P}");
    if (at != std::wstring::npos) e.replace(at, 3, path);
    out.push_back(e);
  }
  return out;
}

// All rows run one after another in the same install folder, each with a new component and its own
// package name. The event list must match exactly, so an additional or a missing report fails a
// row too.
TEST_SCENARIO(vfs_edge_table) {
  VfsInstall install;
  CHILD_CHECK(install.ok(), "host");
  if (!install.ok()) return ChildFinish();
  std::wstring project = ProjectName();
  std::string info = PackageInfo(project);
  // The lambdas hold info and project by reference and build a package only when their row runs.
  // Both strings therefore have to outlive the loop below.
  const std::vector<VfsRow> rows = {
      {"only the description", [&](VfsInstall& i) { return i.Package(L"info-only.vfs", {{L"__package_info__", info}}); },
       {L"progress 100", L"vfs", L"success"}, 1},
      {"another product", [&](VfsInstall& i) {
         // The marker x.txt is an ordinary file. The check after the loop looks for it, to prove
         // that refusing a package comes before any file is written.
         return i.Package(L"other.vfs", {{L"__package_info__", PackageInfo(L"Other Game")}, {L"x.txt", "x"}});
       }, {L"fail " + Code(kInstallErrProduct) + L" {P}"}, 0},
      {"empty product", [&](VfsInstall& i) {
         return i.Package(L"noname.vfs", {{L"__package_info__", "[PackageInfo]\r\nRequiredSpace=1\r\n"}});
       }, {L"fail " + Code(kInstallErrProduct) + L" {P}"}, 0},
      {"product name cut at 259", [&](VfsInstall& i) {
         // The name begins with the right product and runs on for 400 more characters. A
         // comparison that stopped at the length of the configured name would wrongly accept it.
         return i.Package(L"long.vfs", {{L"__package_info__", PackageInfo(project + std::wstring(400, L'x'))}});
       }, {L"fail " + Code(kInstallErrProduct) + L" {P}"}, 0},
      {"empty package", [&](VfsInstall& i) { return i.Package(L"nothing.vfs", {}); },
       {L"fail " + Code(kInstallErrPackageInfo) + L" {P}"}, 0},
      {"no description", [&](VfsInstall& i) { return i.Package(L"noinfo.vfs", {{L"x.txt", "x"}}); },
       {L"fail " + Code(kInstallErrPackageInfo) + L" {P}"}, 0},
      {"not a package", [&](VfsInstall&) {
         // Written directly and not through the manager, since the content must not have the
         // package format at all.
         std::wstring path = HostPath(L"text.vfs");
         WriteBytes(path, "this is not a package file at all");
         return path;
       }, {L"fail " + Code(kInstallErrOpenPackage) + L" {P}"}, 0},
      {"missing file", [&](VfsInstall&) { return HostPath(L"absent.vfs"); },
       {L"fail " + Code(kInstallErrOpenPackage) + L" {P}"}, 0},
      {"program count beyond its entries", [&](VfsInstall& i) {
         // The count claims a hundred million programs while one is listed. The install must still
         // finish within kWaitMs, so the work may not grow with the claimed number.
         return i.Package(L"count.vfs", {{L"__package_info__",
                                          info + "[CheckRunningProgram]\r\nProgramCount=100000000\r\nProgram0=none.exe\r\n"}});
       }, {L"progress 100", L"vfs", L"success"}, 1},
      {"program name leaves the folder", [&](VfsInstall& i) {
         // The event carries the program name as the package wrote it and not the package path, so
         // there is no "{P}" in this row.
         return i.Package(L"climb.vfs", {{L"__package_info__",
                                          info + "[CheckRunningProgram]\r\nProgramCount=1\r\nProgram0=..\\client.exe\r\n"}});
       }, {L"fail " + Code(kInstallErrProgramRunning) + L" ..\\client.exe"}, 0},
      {"missing target package", [&](VfsInstall& i) {
         // The progress values follow from three entries, the description included: 100 / 3 = 33,
         // 200 / 3 = 66 and 300 / 3 = 100 in whole numbers. The failure comes after the "vfs"
         // step, when the files are already installed, and its text is empty, hence the blank at
         // the end of "fail 268 ".
         return i.Package(L"notarget.vfs", {{L"__package_info__", info},
                                            {L"p.vfs", "not even read"},
                                            {L"vfsconfig.ini", "[vfsinfo]\r\nsource=1\r\nvfsfile=1\r\n[source]\r\n1=p.vfs\r\n"
                                                               "[vfsfile]\r\n1=none\\client.vfs\r\n"}});
       }, {L"progress 33", L"progress 66", L"progress 100", L"vfs", L"fail 268 "}, 1},
      {"patch target outside", [&](VfsInstall& i) {
         // Two steps up from the client folder lead out of the host folder as well. The target
         // must be refused with the same code as a missing one, and the check after the loop looks
         // at that very place.
         return i.Package(L"outside.vfs", {{L"__package_info__", info},
                                           {L"p2.vfs", "x"},
                                           {L"vfsconfig.ini", "[vfsinfo]\r\nsource=1\r\nvfsfile=1\r\n[source]\r\n1=p2.vfs\r\n"
                                                              "[vfsfile]\r\n1=..\\..\\victim.vfs\r\n"}});
       }, {L"progress 33", L"progress 66", L"progress 100", L"vfs", L"fail 268 "}, 1},
  };
  for (const VfsRow& row : rows) {
    std::wstring path = row.make(install);
    // Neither 0 nor 1, so a value that was never filled in cannot pass for a result.
    i32 started = -1;
    std::vector<std::wstring> events = install.Install(path, &started);
    std::vector<std::wstring> expected = Expand(row.events, path);
    if (events != expected) ChildFail(__FILE__, __LINE__, std::string(row.name) + ": " + Joined(events));
    CHILD_CHECK(started == row.started, row.name);
  }
  CHILD_CHECK(FindNames(VfsInstall::Folder(), L"x.txt").empty(), "nothing of a refused package is written");
  CHILD_CHECK(!Exists(VfsInstall::Folder() + L"\\..\\..\\victim.vfs"), "nothing outside");
  return ChildFinish();
}

TEST(InstallPackageTypeVfs, ChecksBeforeTheWorkerAndPatchFailures) { ExpectInstallScenario("vfs_edge_table"); }

// A program named by the package blocks the install only when it runs from the install folder.
TEST_SCENARIO(vfs_running_program) {
  VfsInstall install;
  CHILD_CHECK(install.ok(), "host");
  if (!install.ok()) return ChildFinish();
  // The first program is not running. The check therefore has to go on to the second entry to find
  // the one that blocks.
  std::string info = PackageInfo(ProjectName(), "[CheckRunningProgram]\r\nProgramCount=2\r\nProgram0=gone.exe\r\n"
                                                "Program1=bin\\GameClient.exe\r\n");
  std::wstring package = install.Package(L"prog.vfs", {{L"__package_info__", info}, {L"f.txt", "f"}});
  {
    // This block ends the life of the outside copy before the inside one is started. Objects are
    // destroyed in reverse order, so the process object goes before the folder that holds its
    // file.
    TempDir elsewhere;
    RunningCopy other(elsewhere / L"bin\\GameClient.exe");
    CHILD_CHECK(other.started(), "the copy elsewhere runs");
    CheckGoodEnd("same name elsewhere", install.Install(package));
  }
  RunningCopy inside(VfsInstall::At(L"bin\\GameClient.exe"));
  CHILD_CHECK(inside.started(), "the copy in the install folder runs");
  // The same package went through a moment ago, so the place of the running program is what makes
  // the difference.
  CHECK_EVENTS({L"fail 262 bin\\GameClient.exe"}, install.Install(package));
  return ChildFinish();
}

// Handed to ExpectInstallScenario to prepare the host folder. ASSERT_TRUE leaves the function it
// stands in with a plain return, so such a function must return void.
void AddChildProgram(const HostFolder& folder) { ASSERT_TRUE(folder.AddFromProgramFolder(L"process_child.exe")); }

TEST(InstallPackageTypeVfs, AProgramRunningFromTheInstallFolderBlocks) {
  ExpectInstallScenario("vfs_running_program", L"", &AddChildProgram);
}

// ---- the worker against its owner --------------------------------------------------------------

// Released inside a report, while the worker waits in SendMessage for that very report: neither
// waits for the other, and the worker stops between files.
TEST_SCENARIO(vfs_release_inside_report) {
  VfsInstall install;
  CHILD_CHECK(install.ok(), "host");
  if (!install.ok()) return ChildFinish();
  PackageFiles files = {{L"__package_info__", PackageInfo(ProjectName())}};
  // Forty files of 64 KiB after the description make 41 entries, so a release in the first report
  // comes while nearly all the work is still ahead and f39.bin can serve as proof of the early
  // stop.
  for (int i = 0; i < 40; ++i) files.push_back({L"many\\f" + std::to_wstring(i) + L".bin", Bytes(64 << 10, i)});
  std::wstring package = install.Package(L"many.vfs", files);
  struct ReleasingSink : InstallSink {
    IInstallPackageType* component = nullptr;
    void OnInstallProgress(i32 percent) override {
      InstallSink::OnInstallProgress(percent);
      if (component != nullptr) {
        // The member is cleared before Release is called. A further report that came in during the
        // release would find null and could not release the component a second time.
        IInstallPackageType* c = component;
        component = nullptr;
        c->Release(0);
      }
    }
  } sink;
  IInstallPackageType* vfs = install.host.Create<IInstallPackageType>(kInstallPackageTypeVfsId);
  CHILD_CHECK(vfs != nullptr, "component");
  if (vfs == nullptr) return ChildFinish();
  vfs->AddEventSink(&sink, 0);
  // Set before the start, so the very first report already finds the component. The wait below
  // uses the null pointer as the sign that the release has happened.
  sink.component = vfs;
  DWORD start = GetTickCount();
  CHILD_CHECK(vfs->StartIntall(package.c_str()) == 1, "started");
  CHILD_CHECK(PumpUntil([&] { return sink.component == nullptr; }, kWaitMs), "released in the first report");
  // The component may no longer be touched after its release, so the log is the only witness left
  // for the end of the worker.
  CHILD_CHECK(PumpUntil([&] { return install.host.LogText().find(L"ExtractPackage, stopped") != std::wstring::npos; },
                        kWaitMs),
              "the worker stops");
  // Gives late reports time to arrive. The single event expected below shows that none was
  // delivered after the release.
  PumpFor(300);
  CHILD_CHECK(GetTickCount() - start < kWaitMs, "no wait for the other");
  CHILD_CHECK(sink.events.size() == 1, Joined(sink.events));
  CHILD_CHECK(!Exists(VfsInstall::At(L"many\\f39.bin")), "the last file is never written");
  CHILD_CHECK(FindNames(VfsInstall::Folder(), L"*.tmp").empty(), "nothing half written is left");

  // Released from outside a report while the worker waits in SendMessage on this thread: the
  // release serves that report (and ignores it), the worker stops, nothing is ended by force.
  install.host.Clear();
  InstallSink quiet;
  // This half uses a plain sink that never releases, so the only release is the one made from this
  // thread further down.
  vfs = install.host.Create<IInstallPackageType>(kInstallPackageTypeVfsId);
  vfs->AddEventSink(&quiet, 0);
  CHILD_CHECK(vfs->StartIntall(package.c_str()) == 1, "started again");
  Sleep(300);  // no pumping: the worker's first report waits for this thread
  start = GetTickCount();
  vfs->Release(0);
  CHILD_CHECK(GetTickCount() - start < 8000, "the release does not wait out its limit");
  // Any report still queued for this thread would be delivered here and show up in quiet, which
  // must stay empty.
  PumpFor(200);
  std::wstring log = install.host.LogText();
  CHILD_CHECK(log.find(L"ExtractPackage, stopped") != std::wstring::npos, Narrow(log));
  CHILD_CHECK(log.find(L"the worker still runs") == std::wstring::npos, "stopped within the wait");
  CHILD_CHECK(quiet.events.empty(), "no event after the release: " + Joined(quiet.events));
  return ChildFinish();
}

TEST(InstallPackageTypeVfs, ReleasedInsideAReportTheWorkerStopsBetweenFiles) {
  ExpectInstallScenario("vfs_release_inside_report");
}

// Shared between a scenario and its HoldMutex thread: the thread sets taken, the scenario sets
// drop. It lives on the scenario's stack, so the scenario has to wait for the thread before it
// returns.
struct Holder {
  HANDLE taken, drop;
  std::wstring name;
};

// A mutex belongs to the thread that took it, and that thread could take it again without waiting.
// Holding it from a thread of its own makes the component meet a real foreign owner.
DWORD WINAPI HoldMutex(void* p) {
  Holder* h = static_cast<Holder*>(p);
  // TRUE makes this thread the owner as part of the creation, as long as the name is new. Only
  // then is taken signalled.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, h->name.c_str());
  SetEvent(h->taken);
  // The limit lets the thread end even if the scenario never signals drop.
  WaitForSingleObject(h->drop, 60000);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  return 0;
}

// The patch step takes the package mutex that other writers of client packages hold.
TEST_SCENARIO(vfs_patch_waits_for_the_mutex) {
  VfsInstall install;
  CHILD_CHECK(install.ok(), "host");
  if (!install.ok()) return ChildFinish();
  std::wstring client = install.Package(L"seed.vfs", {{L"keep.txt", "k"}});
  CreateDirectoryW(VfsInstall::At(L"data").c_str(), nullptr);
  MoveFileW(client.c_str(), VfsInstall::At(L"data\\c.vfs").c_str());
  std::string patch = ReadBytes(install.Package(L"pseed.vfs", {{L"added.txt", "a"}}));
  std::wstring package = install.Package(
      L"mutex.vfs", {{L"__package_info__", PackageInfo(ProjectName())},
                     {L"p.vfs", patch},
                     {L"vfsconfig.ini", "[vfsinfo]\r\nsource=1\r\nvfsfile=1\r\n[source]\r\n1=p.vfs\r\n[vfsfile]\r\n1=data\\c.vfs\r\n"}});
  // Both events are manual-reset and start unsignalled, so a signal set before the other side
  // begins to wait is not lost.
  HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr), drop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A name of this child's own: the suite's other users of the package mutex run meanwhile.
  std::wstring name = L"UPDATE_VFS_OPERATION_MUTEX_TEST_" + std::to_wstring(GetCurrentProcessId());
  ForwardFactoryToThisProgram();
  // Must be the name that the holder thread uses, and must be set before the install. It acts on
  // this program's own copy of the component code, which is why own is switched on next.
  SetVfsPackageMutexNameForTest(name.c_str());
  install.own = true;
  Holder holder = {taken, drop, name};
  HANDLE thread = CreateThread(nullptr, 0, &HoldMutex, &holder, 0, nullptr);
  // Without this wait the patch step could reach the mutex before the holder thread does, and the
  // test would prove nothing.
  WaitForSingleObject(taken, 10000);
  std::vector<std::wstring> events = install.Install(package, nullptr, [&](IInstallPackageType*) {
    // Install has not begun to pump yet, so the callback does it here. After "vfs" it pumps for
    // another 800 ms: if "vfs" is still the last event then, the patch step is waiting. Setting
    // drop lets it finish.
    PumpUntil([&] { return !install.sink.events.empty() && install.sink.events.back() == L"vfs"; }, kWaitMs);
    PumpFor(800);
    CHILD_CHECK(install.sink.events.back() == L"vfs", "waits while another holds the mutex: " + Joined(install.sink.events));
    SetEvent(drop);
  });
  CheckGoodEnd("after the mutex", events);
  std::map<std::wstring, std::string> expected = {{L"keep.txt", "k"}, {L"added.txt", "a"}};
  CHILD_CHECK(ReadPackage(install.mgr, VfsInstall::At(L"data\\c.vfs")) == expected, "patched");
  // The thread still reads holder and its name, so it has to be finished before this function
  // gives up its stack.
  WaitForSingleObject(thread, 10000);
  CloseHandle(thread);
  return ChildFinish();
}

TEST(InstallPackageTypeVfs, PatchingWaitsForThePackageMutex) { ExpectInstallScenario("vfs_patch_waits_for_the_mutex"); }

// An installed file that cannot be replaced fails the install; it keeps its bytes and nothing
// written aside is left behind.
TEST_SCENARIO(vfs_locked_target) {
  VfsInstall install;
  CHILD_CHECK(install.ok(), "host");
  if (!install.ok()) return ChildFinish();
  WriteBytes(VfsInstall::At(L"b.txt"), "installed");
  // The locked file stands between two that can be written, so the failure comes in the middle of
  // the extraction and not at its start.
  std::wstring package = install.Package(
      L"locked.vfs", {{L"__package_info__", PackageInfo(ProjectName())}, {L"a.txt", "a"}, {L"b.txt", "new"}, {L"c.txt", "c"}});
  // Share mode 0 refuses every other open of the file, for deleting or renaming too, until the
  // handle is closed.
  HANDLE lock = CreateFileW(VfsInstall::At(L"b.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  CHILD_CHECK(lock != INVALID_HANDLE_VALUE, "lock");
  std::vector<std::wstring> events = install.Install(package);
  // Closed before the checks, since reading b.txt back would fail against the same lock.
  CloseHandle(lock);
  CHILD_CHECK(!events.empty() && events.back() == L"fail " + Code(kInstallErrExtract) + L" " + package, Joined(events));
  CHILD_CHECK(ReadBytes(VfsInstall::At(L"b.txt")) == "installed", "the installed file is intact");
  CHILD_CHECK(FindNames(VfsInstall::Folder(), L"*.tmp").empty(), "nothing written aside is left");
  return ChildFinish();
}

TEST(InstallPackageTypeVfs, AFileThatCannotBeReplacedFailsAndKeepsItsBytes) { ExpectInstallScenario("vfs_locked_target"); }

// ---- packages of the independent model ---------------------------------------------------------

const char kModelSpecs[] =
    "import json, sys\n"
    "d, info = sys.argv[1], bytes.fromhex(sys.argv[2])\n"
    "def spec(entries): return {'entries': entries}\n"
    "def e(p, data): return {'path': p, 'data': data.hex()}\n"
    "good = [e('__package_info__', info), e('docs\\\\readme.txt', b'model text'), e('z.bin', bytes(range(256)) * 40)]\n"
    "json.dump(spec(good), open(d + '/good.json', 'w'))\n"
    "evil = [e('__package_info__', info), e('a.txt', b'a'), e('..\\\\..\\\\evil.txt', b'out')]\n"
    "json.dump(spec(evil), open(d + '/evil.json', 'w'))\n"
    "json.dump(spec([e('__package_info__', info)] + [e('f%d.txt' % i, b'x' * i) for i in range(1, 6)]),\n"
    "          open(d + '/cut.json', 'w'))\n"
    "json.dump(spec([e('__package_info__', info), e('small.txt', b's'), e('huge.bin', b'h' * 64)]),\n"
    "          open(d + '/huge.json', 'w'))\n";

// Claims 2 GiB for "huge.bin" in its directory record, which holds 64 bytes. The records are
// letter-coded (key 0): each is decoded with the model's coder, its file size (the first field
// after tag, name length and name) changed, and coded again to the same length.
const char kClaimHuge[] =
    "import os, struct, sys\n"
    "sys.path.insert(0, os.path.dirname(sys.argv[2]))\n"
    "import vfs_model as m\n"
    "path = sys.argv[1]\n"
    "raw = bytearray(open(path, 'rb').read())\n"
    "at = struct.unpack_from('<I', raw, 24)[0]\n"
    "count = struct.unpack_from('<i', raw, at)[0]\n"
    "p = at + 4\n"
    "for _ in range(count):\n"
    "    size, plain_size = struct.unpack_from('<II', raw, p)\n"
    "    plain = bytearray(m.coder_decode(bytes(raw[p + 8:p + 8 + size]), 0))\n"
    "    n = struct.unpack_from('<I', plain, 4)[0]\n"
    "    if bytes(plain[8:8 + n]) == b'huge.bin':\n"
    "        struct.pack_into('<I', plain, 8 + n, 0x7FFFFF00)\n"
    "        raw[p + 8:p + 8 + size] = m.coder_encode(bytes(plain), 0)\n"
    "    p += 8 + size\n"
    "open(path, 'wb').write(raw)\n";

// Works in stages that need each other's output: the Python script writes four JSON specs, the
// model builds a package from each, then huge.vfs gets its false size and cut.vfs loses its second
// half. The description goes over as hex, which keeps its line breaks and brackets away from the
// command line's quoting.
void MakeModelPackages(const HostFolder& folder) {
  std::string dir = UnixPath(folder.path());
  // The product name must equal the one that the scenario writes into its update configuration, or
  // all four packages would be refused for the wrong product.
  std::string info = "[PackageInfo]\r\nProductName=" + Narrow(L"Model Game") + "\r\n";
  std::string output;
  ASSERT_TRUE(RunPython(kModelSpecs, "'" + dir + "' " + Hex(info), &output)) << output;
  for (const char* name : {"good", "evil", "cut", "huge"}) {
    // The small wrapper drops its own first argument, so the model script finds itself in
    // sys.argv[0] and "build", the spec and the output path after it, as if started directly.
    ASSERT_TRUE(RunPython("import runpy, sys\nsys.argv = sys.argv[1:]\nrunpy.run_path(sys.argv[0], run_name='__main__')\n",
                          "'" + PackageModelScript() + "' build '" + dir + "/" + name + ".json' '" + dir + "/" + name + ".vfs'",
                          &output))
        << output;
  }
  // The model's path is passed as well, because the script imports the model's coder from that
  // folder.
  ASSERT_TRUE(RunPython(kClaimHuge, "'" + dir + "/huge.vfs' '" + PackageModelScript() + "'", &output)) << output;
  // A package cut short inside its data.
  std::wstring cut = folder / L"cut.vfs";
  std::string bytes = TempDir::Read(cut);
  ASSERT_TRUE(WriteBytes(cut, bytes.substr(0, bytes.size() / 2)));
}

TEST_SCENARIO(vfs_model_packages) {
  // VfsInstall is not created here, since it configures ProjectName() and these packages carry
  // another product. Only its static path helpers are used.
  HostLibrary host;
  bool ok = host.Load() && WriteUpdateConfig(&host, L"Model Game", kInstallRelative);
  CHILD_CHECK(ok, "host");
  if (!ok) return ChildFinish();
  IFileSysMgr* mgr = OpenManager(&host);
  CreateDirectoryW(VfsInstall::Folder().c_str(), nullptr);
  // Each call has its own sink and component. The component is released before the sink goes out
  // of scope, and the events are returned as a copy.
  auto install = [&](const wchar_t* name) {
    InstallSink sink;
    IInstallPackageType* vfs = host.Create<IInstallPackageType>(kInstallPackageTypeVfsId);
    vfs->AddEventSink(&sink, 0);
    vfs->StartIntall(HostPath(name).c_str());
    CHILD_CHECK(PumpUntil([&] { return sink.Ended(); }, kWaitMs), Narrow(name));
    vfs->Release(0);
    return sink.events;
  };
  CheckGoodEnd("good.vfs", install(L"good.vfs"));
  std::string z;
  // Rebuilds what the Python spec packed as bytes(range(256)) * 40: 40 times 256, or 10240 bytes,
  // with every byte value present, zero included.
  for (int i = 0; i < 40; ++i)
    for (int b = 0; b < 256; ++b) z += static_cast<char>(b);
  CHILD_CHECK(ReadBytes(VfsInstall::At(L"docs\\readme.txt")) == "model text", "readme");
  CHILD_CHECK(ReadBytes(VfsInstall::At(L"z.bin")) == z, "z.bin");
  // The file system may refuse such a package at once; either way nothing leaves the folder.
  std::vector<std::wstring> evil = install(L"evil.vfs");
  std::wstring tail = L" " + HostPath(L"evil.vfs");
  CHILD_CHECK(!evil.empty() && (evil.back() == L"fail " + Code(kInstallErrExtract) + tail ||
                                evil.back() == L"fail " + Code(kInstallErrOpenPackage) + tail),
              Joined(evil));
  // The entry climbs two folders from the client folder, which ends beside the host folder. The
  // host folder itself is checked too, in case only one of the steps were taken.
  CHILD_CHECK(!Exists(HostPath(L"evil.txt")) && !Exists(HostPath(L"..\\evil.txt")), "nothing outside the folder");
  std::vector<std::wstring> cut = install(L"cut.vfs");
  // Only the kind of event is checked and not its code, because the point at which the damage is
  // noticed is left open.
  CHILD_CHECK(!cut.empty() && cut.back().compare(0, 5, L"fail ") == 0, "a cut package fails: " + Joined(cut));
  // An entry too big for memory fails the install; the process goes on.
  std::vector<std::wstring> huge = install(L"huge.vfs");
  std::wstring hugeTail = L" " + HostPath(L"huge.vfs");
  CHILD_CHECK(!huge.empty() && huge.back() == L"fail " + Code(kInstallErrExtract) + hugeTail, Joined(huge));
  // The record claims 0x7FFFFF00 = 2147483392 bytes for 64 stored ones. The install must give up
  // before a file of that name appears.
  CHILD_CHECK(!Exists(VfsInstall::At(L"huge.bin")), "nothing written for it");
  if (mgr != nullptr) mgr->Release();
  return ChildFinish();
}

TEST(InstallPackageTypeVfs, PackagesOfTheIndependentModel) {
  ExpectInstallScenario("vfs_model_packages", L"", &MakeModelPackages);
}

TEST(InstallPackageTypeVfs, TypeWordNeedsRoomForFourCharacters) {
  HostLibrary host;
  ASSERT_TRUE(host.Load());
  IInstallPackageType* vfs = host.Create<IInstallPackageType>(kInstallPackageTypeVfsId);
  ASSERT_NE(nullptr, vfs);
  // The word "vfs" needs three characters and a terminator. The first buffer is one short and must
  // keep its old text, not receive a cut word; the second fits exactly.
  wchar_t small[3] = L"ab", room[4] = L"";
  vfs->GetPackageType(small, 3);
  vfs->GetPackageType(room, 4);
  EXPECT_STREQ(L"ab", small);
  EXPECT_STREQ(L"vfs", room);
  // No install has been started on this component, so there is no process to report.
  EXPECT_EQ(nullptr, vfs->GetInstallProcessHandle());
  vfs->Release(0);
  // Comes after the component's own release, so nothing created from the library is still in use
  // at that point.
  host.ReleaseSingletons();
}

}  // namespace
