// A client update through the live update with the library's own steps and peers: two tasks
// of one branch (advise 1229, then forced silent 1355) downloaded from nginx by the download
// engine, installed by the zip type (1232) and the stand-in installer (1233). The host answers
// the ask and starts the install from inside OnLiveUpdateDownloadFinished. The run is debugged:
// a release inside an event that the framework would report shows as "[Vorel_Error]".
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "DownloadStepSupport.h"
#include "InstallTestSupport.h"
#include "PackageFixtures.h"
#include "install/UpdateHost.h"
#include "support/LinuxProcess.h"
#include "support/LinuxShell.h"
#include "support/Peer.h"
#include "support/Pump.h"
#include "vorel/ILiveUpdate.h"
#include "vorel/ITXMLConfig.h"

using namespace Vorel;

namespace {

// Has to equal the key in InstallTestSupport.cpp, because WriteUpdateConfig and this scenario
// write to the same file.
const char kKey[] = "4829305716482930";
const unsigned long kRunMs = 60000;
// The first line makes e.txt with the text "exe text", which the scenario reads back from the
// install folder at its end.
const char kInstaller[] = "write e.txt exe text\nreport -15 50 - z 0\nreport -15 -1 - z 0\nexit 0\n";

// Keeps the events whose order is fixed as text. File names and size notices are ignored, and
// progress records are checked for their range alone.
class HostSink : public IEventImpl<ILiveUpdateEvent, 1> {
 public:
  void OnLiveUpdateSuccess() override {
    events.push_back(L"success");
    ++ends;
  }
  void OnLiveUpdateFail(u32 code, const wchar_t* text) override {
    events.push_back(L"fail " + std::to_wstring(code) + L" " + text);
    ++ends;
  }
  void OnLiveUpdateInfo(stFreshUIData* d) override {
    // Records with strategy 0 belong to no task and are left out. For the others both percentages
    // must stay within 100.
    if (d != nullptr && d->dwUpdateStrategy != 0 && (d->TotalProcess > 100 || d->SingleProcess > 100)) ++outOfRange;
  }
  void OnLiveUpdateFileName(const wchar_t*) override {}
  void OnLiveUpdateDownloadFinished() override {
    events.push_back(L"downloaded");
    // The download step that reported it is still in its own event here.
    if (live != nullptr) live->StartUpdateClient();
  }
  void OnLiveUpdateStarted() override { events.push_back(L"started"); }
  void OnLiveUpdateAskUser(u32 appId, i32* choice) override {
    // The answer goes back through the pointer: in the rows below 0 declines and 1 accepts.
    events.push_back(L"ask " + std::to_wstring(appId));
    *choice = answer;
  }
  void OnLiveUpdateSizeNotice(u32, u32, u32) override {}
  std::vector<std::wstring> events;
  int ends = 0;
  int outOfRange = 0;
  i32 answer = 1;
  ILiveUpdate* live = nullptr;
};

std::string Join(const std::vector<std::wstring>& v) {
  std::string s;
  for (const std::wstring& e : v) s += Narrow(e) + "|";
  return s;
}

// Counts requests, not files: a download that is repeated or split into several requests raises
// the number. The quote in front ties the match to the start of the logged request line.
size_t Gets(const std::wstring& folder) {
  std::string log = TempDir::Read(folder + L"\\access.log");
  size_t n = 0;
  for (size_t at = log.find("\"GET "); at != std::string::npos; at = log.find("\"GET ", at + 1)) ++n;
  return n;
}

TEST_SCENARIO(live_nginx) {
  const std::wstring argument = ChildArgument();
  const size_t cut = argument.find(L';');
  // Splits "8080;C:\x" into the port "8080" and the folder "C:\x". The first semicolon decides, so
  // a later one stays part of the folder.
  const std::wstring port = argument.substr(0, cut), folder = argument.substr(cut + 1);
  HostLibrary host;
  CHILD_CHECK(StartChildHost(&host) && WriteUpdateConfig(&host, ProjectName(), L"client"), "host");
  // A second writer on the file WriteUpdateConfig has just made; it adds the settings of the live
  // update to the project name and install folder.
  ITXMLConfig* config = host.Create<ITXMLConfig>(0x2000011);
  bool ok = config != nullptr && config->Init(HostPath(L"config").c_str(), reinterpret_cast<const u8*>(kKey), 16) != 0;
  // The values are component ids as decimal text. taskstrategy1 and taskstrategy4 match the
  // strategies 1 and 4 of the two tasks built below.
  for (const auto& v : std::vector<std::pair<const wchar_t*, const wchar_t*>>{
           {L"UpdateConfig\\LiveUpdatePath\\downloadpath", L"updatefile"},
           {L"UpdateConfig\\InstallTypeComponentID\\exe", L"1233"},
           {L"UpdateConfig\\InstallTypeComponentID\\zip", L"1232"},
           {L"UpdateConfig\\TaskStrategyComponentID\\taskstrategy1", L"1229"},
           {L"UpdateConfig\\TaskStrategyComponentID\\taskstrategy4", L"1355"}}) {
    ok = ok && config->SetString(L"updateconfig.cfg", v.first, v.second) != 0;
  }
  // Released whether or not the settings were written, and before the live update is made.
  if (config != nullptr) config->Release(0);
  CHILD_CHECK(ok, "configuration");
  CreateDirectoryW(HostPath(L"updatefile").c_str(), nullptr);
  CreateDirectoryW(HostPath(L"client").c_str(), nullptr);
  // Sets the environment that the installer inherits, so it stands before the first run.
  InstallerScript installer(kInstaller);

  // Both files are read from the folder nginx serves, so the sums below are those of the bytes
  // that will be downloaded.
  const std::string zip = TempDir::Read(folder + L"\\www\\d\\a.zip");
  const std::string exe = TempDir::Read(folder + L"\\www\\d\\setup.exe");
  std::vector<std::string> sums = Md5Sums({zip, exe});
  auto task = [&](u32 strategy, const wchar_t* name, const std::string& sum) {
    stTaskPackagesInfo t;
    t.dwUpdateStrategy = strategy;
    stPackageInfo p = Package(name, sum, L"http://127.0.0.1:" + port + L"/d/" + name);
    p.dwAppID = 30 + strategy;
    p.dwHttpSpeedLimit = 1000000;
    p.ullVersion = (1ull << 48) | strategy;
    t.vecPackagesInfo.push_back(p);
    return t;
  };
  // One set serves both rows; each row hands it to a live update of its own.
  stBranchesTasksInfo* set = new stBranchesTasksInfo();
  set->nCount = 1;
  set->astBranches[0].stBaseInfo.dwAppID = 31;
  // sums follows the order given to Md5Sums, so 0 is the zip and 1 the installer.
  set->astBranches[0].vecTasksPackagesInfo = {task(1, L"a.zip", sums[0]), task(4, L"setup.exe", sums[1])};

  // Declining the advised task ends the whole branch, so the forced task after it is not fetched
  // either. In the second row each task gives its own "started" and "downloaded", with one success
  // for the branch and one request per file.
  struct Row {
    const char* name;
    i32 answer;
    std::vector<std::wstring> events;
    size_t gets;
  } rows[] = {
      {"advise declined: nothing fetched, the branch succeeds", 0, {L"ask 31", L"success"}, 0},
      {"both tasks", 1, {L"ask 31", L"started", L"downloaded", L"started", L"downloaded", L"success"}, 2},
  };
  for (const Row& row : rows) {
    HostSink sink;
    sink.answer = row.answer;
    ILiveUpdate* live = host.Create<ILiveUpdate>(kLiveUpdateId);
    CHILD_CHECK(live != nullptr, "component 1002");
    if (live == nullptr) break;
    // The sink needs the component before Run, as it calls back into it. It is declared in the
    // loop body and outlives the Release at the end of that body.
    sink.live = live;
    live->AddEventSink(&sink, 0);
    // The access log grows over both rows, so each row counts the difference.
    const size_t before = Gets(folder);
    live->Initialize(set);
    live->Run();
    CHILD_CHECK(PumpUntil([&] { return sink.ends > 0; }, kRunMs), std::string(row.name) + ": no end: " + Join(sink.events));
    // Gives late events time to arrive. A second outcome or a stray start would then lengthen the
    // list and fail the comparison below.
    PumpFor(300);
    CHILD_CHECK(sink.events == row.events, std::string(row.name) + ": " + Join(sink.events));
    CHILD_CHECK(Gets(folder) - before == row.gets, std::string(row.name) + ": GETs " + std::to_string(Gets(folder) - before));
    CHILD_CHECK(sink.outOfRange == 0, "task progress in percent");
    live->Release(0);
  }
  delete set;
  // The first row installs nothing, so both files come from the second. They lie in one folder,
  // which shows that both install types used the same setting.
  CHILD_CHECK(TempDir::Read(HostPath(L"client\\z2.txt")) == "second", "the zip's file");
  CHILD_CHECK(TempDir::Read(HostPath(L"client\\e.txt")) == "exe text", "the installer's file");
  return ChildFinish();
}

// Python sees the escape as a newline, as the backslash is doubled for C++. The scenario reads
// z2.txt back, which lies at the archive's root.
const char kMakeZip[] =
    "import sys, zipfile\n"
    "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
    "    z.writestr('z/zipped.txt', b'zipped\\n' * 100)\n"
    "    z.writestr('z2.txt', b'second')\n";

// The parent's side: nginx first, then the files it serves, then the host folder, and last the
// child, which is told the port and nginx's folder.
TEST(LiveUpdateNginx, TwoRealTasksWithoutAFrameworkError) {
  Peer nginx;
  ASSERT_TRUE(nginx.StartProgram("nginx-light", {"/usr/sbin/nginx", "-p", "{dir}", "-c", "{dir}/nginx.conf"},
                                 "nginx.conf.in"))
      << nginx.error();
  std::wstring dir = nginx.WinPath("");
  // Cuts the separator at the end of WinPath(""), so that the joins below put one backslash
  // between the names.
  dir.resize(dir.size() - 1);
  // CreateDirectoryW makes the last folder of a path alone, so www has to exist before www\d.
  CreateDirectoryW((dir + L"\\www").c_str(), nullptr);
  CreateDirectoryW((dir + L"\\www\\d").c_str(), nullptr);
  WriteFileBytes(dir + L"\\www\\d\\a.zip", "");  // a path Wine can name
  std::string output;
  ASSERT_TRUE(RunPython(kMakeZip, "'" + UnixPath(dir + L"\\www\\d\\a.zip") + "'", &output)) << output;
  ASSERT_TRUE(CopyFileW(StandinInstallerPath().c_str(), (dir + L"\\www\\d\\setup.exe").c_str(), FALSE));

  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(AddUpdateStandins(folder));
  ASSERT_TRUE(CopyFileW(StandinInstallerPath().c_str(), (folder / L"Installer.exe").c_str(), FALSE));
  std::wstring debug;
  HostFolder::Result run = folder.RunDebugged("live_nginx", std::to_wstring(nginx.port()) + L";" + dir, &debug);
  EXPECT_EQ(0u, run.exitCode) << run.report;
  // The child can exit with 0 and still have left such a line, so the debug output is searched on
  // its own.
  size_t error = debug.find(L"[Vorel_Error]");
  EXPECT_EQ(std::wstring::npos, error) << Narrow(debug.substr(error == std::wstring::npos ? 0 : error, 300));
}

}  // namespace
