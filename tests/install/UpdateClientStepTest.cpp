// The update client step (1001) through DruBase.dll: packages of the three install types in one
// host folder per case (an installer of the stand-in program, a package file written by the file
// system manager, a zip written by Python's zipfile), the CRCs of the installed files from rhash,
// and the timers, the self-update and the deletion of the package files.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "InstallTestSupport.h"
#include "PackageFixtures.h"
#include "framework/Md5Hash.h"
#include "install/UpdateClientStep.h"
#include "install/UpdateHost.h"
#include "support/LinuxProcess.h"
#include "support/LinuxShell.h"
#include "support/Pump.h"
#include "support/Slots.h"
#include "vorel/Exports.h"
#include "vorel/ITXMLConfig.h"
#include "vorel/IUpdateClientStep.h"

using namespace Vorel;

namespace {

const unsigned long kWaitMs = 60000;  // a loaded machine starts the installer slowly
// Configure hands this key to ITXMLConfig::Init as raw bytes with a length of 16, so it must keep
// exactly sixteen characters; a shorter literal would let the length run past its end.
const char kConfigKey[] = "4829305716482930";

// Error codes become decimal text here, both when StepSink records a failure and when a test
// builds the event it expects, so the two can be compared as plain strings.
std::wstring Code(i32 code) { return std::to_wstring(code); }
// Folds only A to Z by adding 32 and leaves other characters as they are, so the result does not
// depend on the locale.
std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
  }
  return text;
}
bool Contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

// "all", "fail <code> <text>", "ui <total> <single> <step> <file>", "name <name>".
class StepSink : public IEventImpl<IUpdateClientStepEvent, 1> {
 public:
  // The tick is kept because two scenarios measure the time between the last progress record and
  // this event. The counter is what StepHost::Run waits on.
  void OnUpdateClientAllSuccess() override {
    events.push_back(L"all");
    allAt = GetTickCount();
    ++ends;
  }
  // A null text is recorded as the word "null", so that it neither crashes the sink nor looks like
  // an empty text. With an empty text the event ends in the space after the code.
  void OnUpdateClientFail(i32 code, const wchar_t* text) override {
    events.push_back(L"fail " + Code(code) + L" " + (text != nullptr ? text : L"null"));
    ++ends;
  }
  // Keeps a copy of the record, since later checks look at it long after the call has returned.
  // lastUiAt is overwritten by every record and so ends up as the time of the last one. An empty
  // file name leaves a trailing space, as in "ui 0 0 2 ".
  void OnUpdateClientFreshUI(stFreshUIData* data) override {
    uis.push_back(*data);
    lastUiAt = GetTickCount();
    events.push_back(L"ui " + std::to_wstring(data->TotalProcess) + L" " + std::to_wstring(data->SingleProcess) + L" " +
                     std::to_wstring(data->CurrentStep) + L" " + data->CurrentFileName);
  }
  void OnUpdateClientFileName(const wchar_t* name) override { events.push_back(L"name " + std::wstring(name)); }

  // Leaves out the progress and name events and keeps the order of the rest. Comparing this list
  // with a single expected entry therefore also fails when a run ends twice.
  std::vector<std::wstring> Ends() const {
    std::vector<std::wstring> out;
    for (const std::wstring& e : events) {
      if (e == L"all" || e.compare(0, 5, L"fail ") == 0) out.push_back(e);
    }
    return out;
  }
  std::vector<std::wstring> events;
  std::vector<stFreshUIData> uis;
  // Counts successes and failures together and goes back to zero only when a test assigns a new
  // StepSink.
  int ends = 0;
  DWORD lastUiAt = 0, allAt = 0;  // the final record (total 100) comes just before the end's timers
};

// Gives 32 lower-case hex digits, or an empty string when hashing fails. Two digits are written
// per byte, and the size of 3 leaves room for the terminator: the last call starts at position 30
// and ends the string at 32, the final element of the buffer.
std::wstring Md5(const std::wstring& path) {
  u8 digest[16];
  if (HashFileMd5(path.c_str(), digest, nullptr) != 0) return L"";
  wchar_t hex[33];
  for (int i = 0; i < 16; ++i) swprintf(hex + 2 * i, 3, L"%02x", digest[i]);
  return hex;
}

// The CRCs rhash gave in the parent: "crc path" lines of "crcs.txt", the path relative to the
// install folder.
std::map<std::wstring, std::wstring> RhashCrcs() {
  // Turns rhash's "./v/vfile.txt" into the key "v\vfile.txt", the form the package records use.
  // Reading with >> splits at white space, so a path with a space in it would break the pairs, and
  // the character-by-character widening is right only for ASCII names.
  std::map<std::wstring, std::wstring> crcs;
  std::istringstream in(ReadBytes(HostPath(L"crcs.txt")));
  std::string crc, path;
  while (in >> crc >> path) {
    if (path.compare(0, 2, "./") == 0) path = path.substr(2);
    std::replace(path.begin(), path.end(), '/', '\\');
    crcs[std::wstring(path.begin(), path.end())] = std::wstring(crc.begin(), crc.end());
  }
  return crcs;
}

// The structure starts zeroed and at most one character less than the field size is copied, so
// both strings stay terminated. A name or CRC that is too long is cut off without notice.
DiffPatchFile Installed(const std::wstring& name, const std::wstring& crc) {
  DiffPatchFile file = {};
  wcsncpy(file.szName, name.c_str(), DiffPatchFile::kNameChars - 1);
  wcsncpy(file.szNewCrc, crc.c_str(), DiffPatchFile::kCrcChars - 1);
  return file;
}

// A child's host: the configuration of the update side, the package folder "updatefile" and the
// install folder "client".
class StepHost {
 public:
  // The order matters: the library must be loaded before Configure can create the configuration
  // component from it, and the settings are written before the manager is opened and a step is
  // created. With own set, the step comes from the code linked into this program, which lets a
  // test reach hooks such as SetCrcResultDelayForTest.
  explicit StepHost(const std::wstring& deletePatch = L"1", bool own = false) {
    ok_ = host.Load();
    own_ = own;
    if (ok_ && own) ForwardFactoryToThisProgram();
    ok_ = ok_ && Configure({{L"UpdateConfig\\ProjectOption\\ProjectName", ProjectName()},
                            {L"UpdateConfig\\InstallRelativePath\\installrelativepath", L"client"},
                            {L"UpdateConfig\\LiveUpdatePath\\downloadpath", L"updatefile"},
                            {L"UpdateConfig\\LiveUpdatePath\\deletepatch", deletePatch},
                            {L"UpdateConfig\\InstallTypeComponentID\\exe", L"1233"},
                            {L"UpdateConfig\\InstallTypeComponentID\\vfs", std::to_wstring(kInstallPackageTypeVfsId)},
                            {L"UpdateConfig\\InstallTypeComponentID\\zip", L"1232"},
                            {L"UpdateConfig\\VFSTips\\msg", L"Patching ${PROJECTNAME}"}},
                           {{L"client\\name", L"bin\\game.exe"}});
    // The results are not looked at, because MakeStepFiles has already made "updatefile" in the
    // parent and the call then fails harmlessly.
    CreateDirectoryW(HostPath(L"updatefile").c_str(), nullptr);
    CreateDirectoryW(HostPath(L"client").c_str(), nullptr);
    mgr = ok_ ? OpenManager(&host) : nullptr;
  }
  // The destructor body runs before the members are destroyed, so the manager is released while
  // the host library object still exists.
  ~StepHost() {
    if (mgr != nullptr) mgr->Release();
  }
  // Tests ask this before doing anything else; false covers a library that did not load, a setting
  // that was not written and a manager that did not open.
  bool ok() const { return ok_ && mgr != nullptr; }
  // After the first failure the remaining values are skipped, but the component is still released.
  // It may be called again after construction to add or replace settings; the scenarios that do so
  // call it before they create the step.
  bool Configure(const std::vector<std::pair<std::wstring, std::wstring>>& update,
                 const std::vector<std::pair<std::wstring, std::wstring>>& common = {}) {
    ITXMLConfig* config = host.Create<ITXMLConfig>(0x2000011);
    if (config == nullptr) return false;
    bool ok = config->Init(HostPath(L"config").c_str(), reinterpret_cast<const u8*>(kConfigKey), 16) != 0;
    for (const auto& v : update) ok = ok && config->SetString(L"updateconfig.cfg", v.first.c_str(), v.second.c_str());
    for (const auto& v : common) ok = ok && config->SetString(L"commonconfig.cfg", v.first.c_str(), v.second.c_str());
    config->Release(0);
    return ok;
  }
  // The caller owns the returned step and gives it back with Release(0). The sink is attached
  // here, before any start, so that no event of the first run is missed. The result is null when
  // the component cannot be created.
  IUpdateClientStep* Create() {
    IUpdateClientStep* step = own_ ? static_cast<IUpdateClientStep*>(::CreateComponent(kUpdateClientStepId, 0))
                                   : host.Create<IUpdateClientStep>(kUpdateClientStepId);
    if (step != nullptr) step->AddEventSink(&sink, 0);
    return step;
  }
  static std::wstring Saved(const std::wstring& name) { return HostPath(L"updatefile\\" + name); }
  static std::wstring Client(const std::wstring& name) { return HostPath(L"client\\" + name); }
  // The folders as the library names them: normalised, so in lower case.
  static std::wstring SavedAs(const std::wstring& name) { return Lower(Saved(name)); }
  static std::wstring ClientAs(const std::wstring& name) { return Lower(Client(name)); }

  // A package record of a file in "updatefile", hashed as the download step left it.
  static stPackageInfo Package(const std::wstring& name, u32 sizeKB, std::vector<DiffPatchFile> files = {}) {
    stPackageInfo p;
    p.strFileName = name;
    p.strPackageName = name;
    p.dwFileSize = sizeKB;
    p.ullVersion = (1ull << 48) | (2ull << 32) | (3ull << 16) | 4;
    p.strDescription = L"package " + name;
    p.strFileHash = Md5(Saved(name));
    p.vecInstalledFiles = files;
    return p;
  }
  // The stand-in installer as a package.
  static bool AddInstaller(const std::wstring& name) {
    // FALSE lets the copy replace a file of the same name.
    return CopyFileW(StandinInstallerPath().c_str(), Saved(name).c_str(), FALSE) != 0;
  }
  // Puts the package information entry in front of the test's own files. With an empty list the
  // package holds that entry alone, which is enough for the progress tests.
  bool AddPackageFile(const std::wstring& name, const PackageFiles& files) {
    PackageFiles all = {{L"__package_info__", PackageInfo(ProjectName())}};
    all.insert(all.end(), files.begin(), files.end());
    return WritePackage(&host, mgr, Saved(name), all);
  }

  // Runs one list to its end (success or failure) and a little beyond.
  i32 Run(IUpdateClientStep* step, const VECPACKAGESINFO& packages) {
    // The count is taken before the start, because the end may already fire inside
    // StartUpdateClient; a count taken afterwards would then wait for a second end until the time
    // ran out.
    int ends = sink.ends;
    i32 result = step->StartUpdateClient(&packages);
    CHILD_CHECK(PumpUntil([&] { return sink.ends > ends; }, kWaitMs), "no end: " + Joined(sink.events));
    // The extra pumping gives a second, unwanted end the chance to arrive, so that the exact
    // comparison of Ends() can notice it.
    PumpFor(100);
    return result;
  }

  // Declared first and so destroyed last, after the sink.
  HostLibrary host;
  IFileSysMgr* mgr = nullptr;
  StepSink sink;

 private:
  bool ok_ = false;
  bool own_ = false;
};

// Parent side: the zip package and the files each package installs, with their CRCs from rhash.
const char kMakeStepFiles[] =
    "import os, sys, zipfile\n"
    "d = sys.argv[1]\n"
    "files = {'e.txt': b'exe text', 'v/vfile.txt': b'vfs text', 'z/zipped.txt': b'zipped\\n' * 100,\n"
    "         'z2.txt': b'second'}\n"
    "for name, data in files.items():\n"
    "    path = os.path.join(d, 'expect', name)\n"
    "    os.makedirs(os.path.dirname(path), exist_ok=True)\n"
    "    open(path, 'wb').write(data)\n"
    "os.makedirs(os.path.join(d, 'updatefile'), exist_ok=True)\n"
    "with zipfile.ZipFile(os.path.join(d, 'updatefile', 'pack3.zip'), 'w', zipfile.ZIP_DEFLATED) as z:\n"
    "    z.writestr('z/zipped.txt', files['z/zipped.txt'])\n"
    "    z.writestr('z2.txt', files['z2.txt'])\n";

// Runs in the parent as the setup function that ExpectStepScenario passes on. A failed ASSERT
// leaves only this function, so the steps after it are skipped.
void MakeStepFiles(const HostFolder& folder) {
  std::string dir = UnixPath(folder.path());
  std::string output;
  ASSERT_TRUE(RunPython(kMakeStepFiles, "'" + dir + "'", &output)) << output;
  TempDir scratch;
  // rhash runs inside "expect" so that its paths are relative to that folder, just as the
  // installed files are relative to "client". The output goes one level up; inside the folder the
  // list itself could be hashed and the count of four would no longer hold.
  ShellRun run = RunLinuxShell(scratch, "(cd '" + dir + "/expect' && rhash --crc32 -r --printf '%{crc32} %p\\n' . > ../crcs.txt)");
  ASSERT_TRUE(run.finished && run.exitCode == 0) << "rhash (package rhash): " << run.output;
  ASSERT_TRUE(folder.AddFromProgramFolder(L"process_child.exe"));
  ASSERT_TRUE(AddUpdateStandins(folder));
}

// The argument reaches the child, where ChildArgument() returns it; that is how one scenario body
// serves several tests.
void ExpectStepScenario(const char* scenario, const std::wstring& argument = L"") {
  ExpectInstallScenario(scenario, argument, &MakeStepFiles);
}

// The three packages with the files each installs, in order: installer, package file, zip.
VECPACKAGESINFO ThreePackages(StepHost& step, const std::string& installerScript) {
  std::map<std::wstring, std::wstring> crcs = RhashCrcs();
  // The number is checked before any lookup, because operator[] on the map adds an empty entry for
  // a name that is not there and would hide a list that was read wrongly.
  CHILD_CHECK(crcs.size() == 4, "rhash gave " + std::to_string(crcs.size()) + " CRCs");
  CHILD_CHECK(step.AddInstaller(L"setup.exe"), "installer package");
  CHILD_CHECK(step.AddPackageFile(L"pack2.vpg", {{L"v\\vfile.txt", "vfs text"}}), "package file");
  InstallerScript script(installerScript);  // the installer finds it through the environment
  // The records are built only after the package files are in place, since Package hashes them.
  // The stated sizes add up to 400 KB, and the zip carries two files to check where the others
  // carry one.
  return {StepHost::Package(L"setup.exe", 100, {Installed(L"e.txt", crcs[L"e.txt"])}),
          StepHost::Package(L"pack2.vpg", 100, {Installed(L"v\\vfile.txt", crcs[L"v\\vfile.txt"])}),
          StepHost::Package(L"pack3.zip", 200,
                            {Installed(L"z\\zipped.txt", crcs[L"z\\zipped.txt"]), Installed(L"z2.txt", crcs[L"z2.txt"])})};
}

// This installer writes its file, reports 50 and then -1, which is its report of success, and
// leaves by itself. The scenario of an installer that stays uses the same final report without the
// prompt exit.
const char kGoodInstaller[] = "write e.txt exe text\nreport -15 50 - z 0\nreport -15 -1 - z 0\nexit 0\n";

// ---- a whole run -------------------------------------------------------------------------------

TEST_SCENARIO(step_three_packages) {
  // Two tests share this body. The argument "keep" turns the deletepatch setting to 0 and reverses
  // what is expected of the package files at the end.
  bool keep = ChildArgument() == L"keep";
  StepHost step(keep ? L"0" : L"1");
  CHILD_CHECK(step.ok(), "host");
  // The explicit return keeps the scenario from going on with a null manager.
  if (!step.ok()) return ChildFinish();
  VECPACKAGESINFO packages = ThreePackages(step, kGoodInstaller);
  IUpdateClientStep* s = step.Create();
  CHILD_CHECK(s != nullptr, "component 1001");
  if (s == nullptr) return ChildFinish();
  step.Run(s, packages);
  CHECK_EVENTS({L"all"}, step.sink.Ends());
  CHILD_CHECK(ReadBytes(StepHost::Client(L"e.txt")) == "exe text", "installer's file");
  CHILD_CHECK(ReadBytes(StepHost::Client(L"v\\vfile.txt")) == "vfs text", "package file's file");
  CHILD_CHECK(ReadBytes(StepHost::Client(L"z2.txt")) == "second", "zip's file");
  for (const wchar_t* name : {L"setup.exe", L"pack2.vpg", L"pack3.zip"}) {
    // Comparing with keep checks both directions: the files must be gone in one test and must
    // still be there in the other.
    CHILD_CHECK(Exists(StepHost::Saved(name)) == keep, Narrow(name) + (keep ? " kept" : " deleted"));
  }
  // Progress: the first record all zero at step 2, totals that never fall, 100 at the end.
  const std::vector<stFreshUIData>& uis = step.sink.uis;
  CHILD_CHECK(!uis.empty() && uis[0].TotalProcess == 0 && uis[0].CurrentStep == ENM_LIVEUPDATESTEP_INSTALL &&
                  uis[0].CurrentFileName[0] == L'\0',
              "the first record");
  // Only the total must not fall. The figure of the single package starts again with the next
  // package, so for it only the upper bound of 100 is checked.
  u32 last = 0;
  for (const stFreshUIData& ui : uis) {
    CHILD_CHECK(ui.TotalProcess >= last && ui.TotalProcess <= 100 && ui.SingleProcess <= 100, Joined(step.sink.events));
    last = ui.TotalProcess;
  }
  CHILD_CHECK(last == 100, Joined(step.sink.events));
  bool tip = false, exeName = false, version = false;
  for (const std::wstring& e : step.sink.events) {
    // The configured tip contains ${PROJECTNAME}, so finding the real project name here shows that
    // the placeholder was replaced before the text reached the sink.
    tip = tip || Contains(e, L"Patching " + ProjectName());
    // The full path is compared in lower case, the form in which the step reports files of the
    // package folder.
    exeName = exeName || e == L"name " + StepHost::SavedAs(L"setup.exe");
  }
  // Version and description must stand in the same record; found in two different records they
  // would not prove that they belong to one package.
  for (const stFreshUIData& ui : uis) version = version || (wcscmp(ui.szVersion, L"1.2.3.4") == 0 &&
                                                           wcscmp(ui.szDescription, L"package setup.exe") == 0);
  CHILD_CHECK(tip, "the patch step's tip: " + Joined(step.sink.events));
  CHILD_CHECK(exeName, "the installer's file name: " + Joined(step.sink.events));
  CHILD_CHECK(version, "version and description of the package");
  CHILD_CHECK(s->GetInstallProcessHandle() == nullptr, "the zip type has no process");
  // An installer ran: the end waits 1,000 ms for it to exit, then 200 ms before the deletion.
  CHILD_CHECK(step.sink.allAt - step.sink.lastUiAt >= 1150,
              "the end's waits after an installer: " + std::to_string(step.sink.allAt - step.sink.lastUiAt) + " ms");
  s->Release(0);
  return ChildFinish();
}

// Without an installer process in the run there is nothing to wait for at the end: the packages
// are deleted and the success fired at once (it took 1.2 s), the same events and files otherwise.
TEST_SCENARIO(step_no_installer_no_wait) {
  // The package files are to be deleted here, so the short end is measured with the deletion
  // included.
  StepHost step(L"1");
  CHILD_CHECK(step.ok(), "host");
  if (!step.ok()) return ChildFinish();
  std::map<std::wstring, std::wstring> crcs = RhashCrcs();
  CHILD_CHECK(step.AddPackageFile(L"pack2.vpg", {{L"v\\vfile.txt", "vfs text"}}), "package file");
  IUpdateClientStep* s = step.Create();
  CHILD_CHECK(s != nullptr, "component 1001");
  if (s == nullptr) return ChildFinish();
  // The zip is listed with only one of its two files; a record need not name everything that its
  // package installs.
  VECPACKAGESINFO packages = {StepHost::Package(L"pack2.vpg", 100, {Installed(L"v\\vfile.txt", crcs[L"v\\vfile.txt"])}),
                              StepHost::Package(L"pack3.zip", 200, {Installed(L"z2.txt", crcs[L"z2.txt"])})};
  step.Run(s, packages);
  CHECK_EVENTS({L"all"}, step.sink.Ends());
  CHILD_CHECK(ReadBytes(StepHost::Client(L"z2.txt")) == "second", "zip's file");
  for (const wchar_t* name : {L"pack2.vpg", L"pack3.zip"}) CHILD_CHECK(!Exists(StepHost::Saved(name)), Narrow(name) + " deleted");
  // Two 10 ms timers; the bound leaves room for a loaded machine and is still below the 1.2 s.
  CHILD_CHECK(step.sink.allAt - step.sink.lastUiAt < 900,
              "the end's waits without an installer: " + std::to_string(step.sink.allAt - step.sink.lastUiAt) + " ms");
  s->Release(0);
  return ChildFinish();
}

TEST(UpdateClientStep, WithoutAnInstallerTheEndDoesNotWait) { ExpectStepScenario("step_no_installer_no_wait"); }

TEST(UpdateClientStep, InstallsThreeKindsInOrderAndDeletesThePackages) { ExpectStepScenario("step_three_packages"); }
// The same scenario with the argument that switches the deletion off.
TEST(UpdateClientStep, KeepsThePackagesWhenDeletePatchIsZero) { ExpectStepScenario("step_three_packages", L"keep"); }

// A sink may release the step inside its final event: inside the success that timer 1 fires, and
// inside the failure of a CRC check.
TEST_SCENARIO(step_released_by_its_sink) {
  // Deletion is off because both passes of the loop below install the same pack3.zip.
  StepHost step(L"0");
  CHILD_CHECK(step.ok(), "host");
  if (!step.ok()) return ChildFinish();
  std::map<std::wstring, std::wstring> crcs = RhashCrcs();
  // Records the event through the base class first and only then lets go of the step, so the event
  // list is complete when the test looks at it.
  struct ReleasingSink : StepSink {
    IUpdateClientStep* step = nullptr;
    void OnUpdateClientAllSuccess() override {
      StepSink::OnUpdateClientAllSuccess();
      Drop();
    }
    void OnUpdateClientFail(i32 code, const wchar_t* text) override {
      StepSink::OnUpdateClientFail(code, text);
      Drop();
    }
    void Drop() {
      // Makes a second final event harmless: the pointer is cleared before Release is called, so
      // the step is released once even if Release leads back into this sink. The cleared pointer
      // is also what the test waits for.
      if (step == nullptr) return;
      IUpdateClientStep* s = step;
      step = nullptr;
      s->Release(0);
    }
  };
  for (const wchar_t* crc : {L"right", L"wrong"}) {
    // A new sink for each pass, declared before the step is created; it stays alive through the
    // pumping below, so an event that came late would be recorded and not hit a dead object.
    ReleasingSink sink;
    IUpdateClientStep* s = step.host.Create<IUpdateClientStep>(kUpdateClientStepId);
    CHILD_CHECK(s != nullptr, "component");
    if (s == nullptr) break;
    s->AddEventSink(&sink, 0);
    // Set before the start, since an end that fires inside StartUpdateClient would otherwise find
    // no step to release.
    sink.step = s;
    // A CRC of "1" cannot equal the one rhash gives for the file, so the second pass ends in the
    // failure of the check.
    std::wstring z2 = wcscmp(crc, L"right") == 0 ? crcs[L"z2.txt"] : L"1";
    VECPACKAGESINFO list = {StepHost::Package(L"pack3.zip", 1, {Installed(L"z2.txt", z2)})};
    s->StartUpdateClient(&list);
    CHILD_CHECK(PumpUntil([&] { return sink.step == nullptr; }, kWaitMs), Narrow(crc) + ": " + Joined(sink.events));
    // 1,500 ms is longer than the 1,000 ms and 200 ms waits of the end together, so a timer left
    // behind would have fired by then.
    PumpFor(1500);  // timers and windows of the released step must not fire into it
    std::vector<std::wstring> expected = {wcscmp(crc, L"right") == 0 ? L"all"
                                                                      : L"fail " + Code(kUpdateClientErrCrcMismatch) + L" " +
                                                                            StepHost::ClientAs(L"z2.txt")};
    // The whole list of ends is compared, so a second end after the release fails the pass as
    // well.
    if (sink.Ends() != expected) ChildFail(__FILE__, __LINE__, Narrow(crc) + ": " + Joined(sink.events));
  }
  // The log line shows that the releases inside the events really finalised the step and did not
  // merely lower a count.
  CHILD_CHECK(step.host.LogText().find(L"[Update][CUpdateClientStep::ComponentFinalize]") != std::wstring::npos, "finalised");
  return ChildFinish();
}

TEST(UpdateClientStep, ASinkMayReleaseTheStepInsideItsFinalEvent) { ExpectStepScenario("step_released_by_its_sink"); }

// By slot number, as a strategy of another build reaches the step, with a sink whose vtable is
// the test's own in the documented event order: an installer run to its end, then a zip whose
// installed file fails its check.
const void* const kStepEvents[] = {
    RawSlot(&RawEventVersion),
    RawSlot(&RawEntry<1>),                       // OnUpdateClientAllSuccess
    RawSlot(&RawEntry<2, i32, const wchar_t*>),  // OnUpdateClientFail
    RawSlot(&RawEntry<3, const void*>),          // OnUpdateClientFreshUI
    RawSlot(&RawEntry<4, const wchar_t*>),       // OnUpdateClientFileName
};

TEST_SCENARIO(step_slots) {
  StepHost step(L"0");
  CHILD_CHECK(step.ok(), "host");
  if (!step.ok()) return ChildFinish();
  std::map<std::wstring, std::wstring> crcs = RhashCrcs();
  CHILD_CHECK(StepHost::AddInstaller(L"setup.exe"), "installer package");
  InstallerScript script(kGoodInstaller);
  IComponent* s = step.host.CreateComponent(kUpdateClientStepId, 0);
  CHILD_CHECK(s != nullptr, "component 1001");
  if (s == nullptr) return ChildFinish();
  RawSink sink(kStepEvents);
  // The static_cast moves the pointer to the IEventProducer base of the step, because slot 0 there
  // takes the sink; the same number on the step's own pointer would reach another method.
  CallSlot<void>(static_cast<IEventProducer*>(reinterpret_cast<IUpdateClientStep*>(s)), 0, sink.Event<IEvent>(), 0u);
  // True as soon as either final event has been recorded, so a run that fails ends the wait too
  // and is then reported by the checks.
  auto ended = [&] { return !sink.Of(1).empty() || !sink.Of(2).empty(); };
  DWORD installer = 0;
  // Slot 9 stands before slot 8 on purpose: the handle must be seen as null before the start and
  // as a process after it, so the first entry makes the start itself and the second one judges the
  // run that it began.
  CheckSlots(
      "IUpdateClientStep",
      {
          {9, SLOT_OF(IUpdateClientStep, GetInstallProcessHandle), [&](unsigned n) {
             VECPACKAGESINFO list = {StepHost::Package(L"setup.exe", 100, {Installed(L"e.txt", crcs[L"e.txt"])})};
             bool none = CallSlot<HANDLE>(s, n) == nullptr;
             CallSlot<i32>(s, 8, static_cast<const VECPACKAGESINFO*>(&list));
             // The id is read at once, while the installer is still in use; after the run there
             // may be no process to ask. GetProcessId gives 0 for a bad handle, which the next
             // line rejects.
             installer = GetProcessId(CallSlot<HANDLE>(s, n));
             return none && installer != 0 && installer != GetCurrentProcessId();
           }},
          {8, SLOT_OF(IUpdateClientStep, StartUpdateClient), [&](unsigned) {
             // Started above: the first record, the installer's name, and the end in slot 1.
             std::vector<std::string> names = {"4 " + RawArg(&sink, StepHost::SavedAs(L"setup.exe").c_str())};
             // The order is part of the check: a progress record comes first, success comes last,
             // the only name reported is the installer's, and the failure slot stays silent.
             return PumpUntil(ended, kWaitMs) && sink.calls.front() == "3 ptr" && sink.Of(4) == names &&
                    sink.calls.back() == "1" && sink.Of(2).empty();
           }},
      },
      [&](const std::string& failure) { ChildFail(__FILE__, __LINE__, failure + ": " + sink.Text()); });
  // The installer logs its own process id; finding the same number there shows that slot 9
  // returned the handle of the installer and not of some other process.
  CHILD_CHECK(script.Log().find("pid=" + std::to_string(installer)) != std::string::npos, "the installer's process: " + script.Log());
  // Without this the success of the first run would still be in the list, and the next wait would
  // be over before the second run had ended.
  sink.calls.clear();
  VECPACKAGESINFO zip = {StepHost::Package(L"pack3.zip", 1, {Installed(L"z2.txt", L"1")})};
  CallSlot<i32>(s, 8, static_cast<const VECPACKAGESINFO*>(&zip));
  CHILD_CHECK(PumpUntil(ended, kWaitMs), "no end");
  // Written as the raw sink records it: the slot number, then the code, then the path.
  std::string failed = "2 " + RawArg(&sink, kUpdateClientErrCrcMismatch) + " " + RawArg(&sink, StepHost::ClientAs(L"z2.txt").c_str());
  CHILD_CHECK(sink.Of(2) == std::vector<std::string>{failed} && sink.Of(1).empty(), "the check's failure in slot 2");
  // Slot 2 is called with 0 where the other scenarios call Release(0).
  CallSlot<void>(s, 2, 0);
  return ChildFinish();
}

TEST(UpdateClientStep, AnswersInItsSlotsAndFiresInTheEventsSlots) { ExpectStepScenario("step_slots"); }

// ---- failures at the start ------------------------------------------------------------------

TEST_SCENARIO(step_start_failures) {
  StepHost step(L"0");
  CHILD_CHECK(step.ok(), "host");
  if (!step.ok()) return ChildFinish();
  IUpdateClientStep* s = step.Create();
  CHILD_CHECK(s != nullptr, "component");
  if (s == nullptr) return ChildFinish();
  // None of these three names has a type word that the configuration knows, so their contents do
  // not matter.
  WriteBytes(StepHost::Saved(L"pkg.abc"), "abc");
  WriteBytes(StepHost::Saved(L"noext"), "n");
  WriteBytes(StepHost::Saved(L"a.pg"), "pg");
  CHILD_CHECK(step.AddPackageFile(L"changed.vpg", {{L"c.txt", "c"}}), "package");
  stPackageInfo changed = StepHost::Package(L"changed.vpg", 1);
  // Replaces the hash that Package has just taken from the file, so that the record and the file
  // on disk disagree as they would after a change.
  changed.strFileHash = L"00000000000000000000000000000000";
  struct Row {
    const char* name;
    VECPACKAGESINFO list;
    std::vector<std::wstring> events;
  };
  // An empty list succeeds at once without any progress record. The other rows show the first
  // record with zero totals, then the failure. For a missing type the text is the name with "ID:0"
  // directly behind it; for a changed package it is the full path in lower case; for a name that
  // leaves the folder it is the name as given.
  const std::vector<Row> rows = {
      {"empty list", {}, {L"all"}},
      {"unknown extension", {StepHost::Package(L"pkg.abc", 1)}, {L"ui 0 0 2 ", L"fail " + Code(kUpdateClientErrNoInstallType) + L" pkg.abcID:0"}},
      {"no extension", {StepHost::Package(L"noext", 1)}, {L"ui 0 0 2 ", L"fail " + Code(kUpdateClientErrNoInstallType) + L" noextID:0"}},
      {"two letters pg", {StepHost::Package(L"a.pg", 1)}, {L"ui 0 0 2 ", L"fail " + Code(kUpdateClientErrNoInstallType) + L" a.pgID:0"}},
      {"package changed since its download", {changed},
       {L"ui 0 0 2 ", L"fail " + Code(kUpdateClientErrPackageHash) + L" " + StepHost::SavedAs(L"changed.vpg")}},
      {"name leaves the package folder", {StepHost::Package(L"..\\config\\x.zip", 1)},
       {L"ui 0 0 2 ", L"fail " + Code(kUpdateClientErrPackageHash) + L" ..\\config\\x.zip"}},
  };
  for (const Row& row : rows) {
    // Only the sink is renewed; the step stays the same, so the rows also show that a failed start
    // does not block the next one.
    step.sink = StepSink();
    step.Run(s, row.list);
    // Compares all events and not just the ends, so an unexpected name or progress record fails
    // the row too.
    if (step.sink.events != row.events) ChildFail(__FILE__, __LINE__, std::string(row.name) + ": " + Joined(step.sink.events));
  }
  CHILD_CHECK(!Exists(StepHost::Client(L"c.txt")), "a changed package is not installed");
  s->Release(0);
  return ChildFinish();
}

TEST(UpdateClientStep, FailuresBeforeAnInstallStarts) { ExpectStepScenario("step_start_failures"); }

// A type word that starts with a digit names its install type like any other: "7z" here reaches
// the zip type (the package is a zip under another name).
TEST_SCENARIO(step_type_word_with_a_digit) {
  StepHost step(L"0");
  // Adds one more type to those the constructor wrote, before the step exists. The id is the one
  // configured for zip.
  CHILD_CHECK(step.ok() && step.Configure({{L"UpdateConfig\\InstallTypeComponentID\\7z", L"1232"}}), "host");
  if (!step.ok()) return ChildFinish();
  std::map<std::wstring, std::wstring> crcs = RhashCrcs();
  CHILD_CHECK(CopyFileW(StepHost::Saved(L"pack3.zip").c_str(), StepHost::Saved(L"pack3.7z").c_str(), FALSE), "copy");
  IUpdateClientStep* s = step.Create();
  CHILD_CHECK(s != nullptr, "component 1001");
  if (s == nullptr) return ChildFinish();
  step.Run(s, {StepHost::Package(L"pack3.7z", 1, {Installed(L"z2.txt", crcs[L"z2.txt"])})});
  CHECK_EVENTS({L"all"}, step.sink.Ends());
  CHILD_CHECK(ReadBytes(StepHost::Client(L"z2.txt")) == "second", "the 7z package's file");
  // The log ties the success to the configured word: the id 1232 was read under the name "7z".
  CHILD_CHECK(step.host.LogText().find(L"PackageType = 7z, ComponentID = 1232") != std::wstring::npos, "the id read");
  s->Release(0);
  return ChildFinish();
}

TEST(UpdateClientStep, ATypeWordThatStartsWithADigitReachesItsType) { ExpectStepScenario("step_type_word_with_a_digit"); }

// The client program blocks only when it runs from its configured path.
TEST_SCENARIO(step_client_running) {
  StepHost step;
  CHILD_CHECK(step.ok(), "host");
  if (!step.ok()) return ChildFinish();
  IUpdateClientStep* s = step.Create();
  if (s == nullptr) return ChildFinish();
  {
    // The copy is declared after its folder and is therefore destroyed before it, so the folder is
    // not removed while the copy object still refers to it.
    TempDir elsewhere;
    RunningCopy other(elsewhere / L"bin\\game.exe");
    CHILD_CHECK(other.started(), "copy elsewhere");
    // With an empty list a run needs no package and succeeds at once, so what remains to be seen
    // is whether the running program blocks it.
    step.Run(s, {});
    CHECK_EVENTS({L"all"}, step.sink.events);
  }
  // This is the path set as client\name in the constructor of StepHost. The program file is called
  // the same as in the copy before; only the folder differs.
  RunningCopy client(HostPath(L"bin\\game.exe"));
  CHILD_CHECK(client.started(), "client copy");
  step.sink = StepSink();
  step.Run(s, {});
  // The client check comes before the shortcut for an empty list and before the first progress
  // record: the failure is the only event, and its text is empty.
  CHECK_EVENTS({L"fail " + Code(kUpdateClientErrClientRunning) + L" "}, step.sink.events);
  s->Release(0);
  return ChildFinish();
}

TEST(UpdateClientStep, TheClientRunningFromItsPathBlocks) { ExpectStepScenario("step_client_running"); }

// ---- progress -----------------------------------------------------------------------------------

TEST(UpdateClientStep, ProgressRule) {
  struct Row {
    // done, current and total are sizes, before and count are numbers of packages, and percent is
    // the progress inside the current package.
    u32 done, current, total, before, count, percent, expected;
  };
  // By size, the first row is (100 + 300 * 50 %) / 400 = 62.5 %, cut to 62. By count, the others
  // are (0 * 100 + 60) / 3 = 20, (2 * 100 + 50) / 3 = 83 and (1 * 100 + 40) / 2 = 70. Fractions
  // are dropped, not rounded.
  const Row rows[] = {
      {100, 300, 400, 1, 2, 50, 62},  // sizes once something is installed
      {0, 100, 300, 0, 3, 60, 20},    // the first package: by count
      {0, 0, 0, 2, 3, 50, 83},        // sizes unknown: by count
      {100, 0, 0, 1, 2, 40, 70},      // no total: by count, never a division by nothing
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.expected, CUpdateClientStep::TotalProgress(r.done, r.current, r.total, r.before, r.count, r.percent))
        << r.done << " " << r.current << " " << r.total;
  }
}

// The installer's progress reaches the host as the Part's figures: 62 for the second of 100 KB
// and 300 KB at 50 %, 20 for the first of three at 60 %; a lower report never lowers them.
TEST_SCENARIO(step_progress_figures) {
  StepHost step(L"0");
  CHILD_CHECK(step.ok(), "host");
  if (!step.ok()) return ChildFinish();
  CHILD_CHECK(step.AddInstaller(L"setup.exe"), "installer");
  // A package without files of its own installs nothing but still counts with the 100 KB that its
  // record states.
  CHILD_CHECK(step.AddPackageFile(L"first.vpg", {}), "package");
  IUpdateClientStep* s = step.Create();
  if (s == nullptr) return ChildFinish();
  // Collects the totals in the order they came, reading the sink that is current at the time of
  // the call.
  auto totals = [&]() {
    std::vector<u32> t;
    for (const stFreshUIData& ui : step.sink.uis) t.push_back(ui.TotalProcess);
    return t;
  };
  {
    // The report of 30 after the 50 is the one that must not show. Taken at its word it would give
    // (100 + 90) / 400, that is 47, after the host has already seen 62.
    InstallerScript script("report -15 50 - z 0\nreport -15 30 - z 0\nreport -15 -1 - z 0\nexit 0\n");
    step.Run(s, {StepHost::Package(L"first.vpg", 100), StepHost::Package(L"setup.exe", 300)});
    std::vector<u32> t = totals();
    CHILD_CHECK(std::find(t.begin(), t.end(), 62u) != t.end(), Joined(step.sink.events));
    bool single = false;
    for (const stFreshUIData& ui : step.sink.uis) single = single || (ui.TotalProcess == 62 && ui.SingleProcess == 50);
    CHILD_CHECK(single, "package progress 50");
    // The total alone could be held at 62 while the figure of the package drops, so the pair of 62
    // and 30 is ruled out as well.
    for (const stFreshUIData& ui : step.sink.uis) CHILD_CHECK(!(ui.TotalProcess == 62 && ui.SingleProcess == 30), "fell");
  }
  step.sink = StepSink();
  // The same bytes under new names make two more valid packages. They must be written before
  // Package is called for them, which takes their hashes.
  WriteBytes(StepHost::Saved(L"second.vpg"), ReadBytes(StepHost::Saved(L"first.vpg")));
  WriteBytes(StepHost::Saved(L"third.vpg"), ReadBytes(StepHost::Saved(L"first.vpg")));
  {
    // The installer is now the first of three packages, so its 60 % gives 60 / 3 = 20 in all.
    InstallerScript script("report -15 60 - z 0\nreport -15 -1 - z 0\nexit 0\n");
    step.Run(s, {StepHost::Package(L"setup.exe", 100), StepHost::Package(L"second.vpg", 100),
                 StepHost::Package(L"third.vpg", 100)});
    std::vector<u32> t = totals();
    // The second record is still at 0, so the 20 must come from the installer's report and not
    // from the start of the package.
    CHILD_CHECK(t.size() > 2 && t[1] == 0 && std::find(t.begin(), t.end(), 20u) != t.end(), Joined(step.sink.events));
  }
  s->Release(0);
  return ChildFinish();
}

TEST(UpdateClientStep, ProgressFiguresFromTheInstaller) { ExpectStepScenario("step_progress_figures"); }

// ---- the CRC check -------------------------------------------------------------------------------

TEST_SCENARIO(step_crc_failures) {
  // Deletion is off because p.vpg is installed again by each row and once more after them.
  StepHost step(L"0");
  CHILD_CHECK(step.ok(), "host");
  if (!step.ok()) return ChildFinish();
  std::map<std::wstring, std::wstring> crcs = RhashCrcs();
  CHILD_CHECK(step.AddPackageFile(L"p.vpg", {{L"v\\vfile.txt", "vfs text"}, {L"z2.txt", "second"}}), "package");
  IUpdateClientStep* s = step.Create();
  if (s == nullptr) return ChildFinish();
  std::wstring good = crcs[L"v\\vfile.txt"], second = crcs[L"z2.txt"];
  // The upper-case form of the CRC from rhash, for the row that shows that the letters' case does
  // not matter.
  std::wstring upper = good;
  std::transform(upper.begin(), upper.end(), upper.begin(), towupper);
  struct Row {
    const char* name;
    std::vector<DiffPatchFile> files;
    std::wstring end;
  };
  const std::wstring mismatch = L"fail " + Code(kUpdateClientErrCrcMismatch) + L" ";
  // The check stops at the first file that fails, so the second row names z2.txt and never "gone".
  // A missing file counts as a mismatch and is reported by its full path, while a name that leaves
  // the client folder or is absolute comes back unchanged. A correct file behind the bad one does
  // not save the package.
  const std::vector<Row> rows = {
      {"all match, any case", {Installed(L"v\\vfile.txt", upper), Installed(L"z2.txt", second)}, L"all"},
      {"second differs", {Installed(L"v\\vfile.txt", good), Installed(L"z2.txt", L"12345678"), Installed(L"gone", L"0")},
       mismatch + StepHost::ClientAs(L"z2.txt")},
      {"missing file", {Installed(L"nothere.txt", L"0")}, mismatch + StepHost::ClientAs(L"nothere.txt")},
      {"name leaves the folder", {Installed(L"..\\config\\updateconfig.cfg", L"0"), Installed(L"z2.txt", second)},
       mismatch + L"..\\config\\updateconfig.cfg"},
      {"absolute name", {Installed(L"c:\\windows\\win.ini", L"0")}, mismatch + L"c:\\windows\\win.ini"},
  };
  for (const Row& row : rows) {
    step.sink = StepSink();
    step.Run(s, {StepHost::Package(L"p.vpg", 10, row.files)});
    std::vector<std::wstring> ends = step.sink.Ends();
    if (ends != std::vector<std::wstring>{row.end}) ChildFail(__FILE__, __LINE__, std::string(row.name) + ": " + Joined(ends));
  }
  // A file that another holds without sharing cannot be checked.
  step.sink = StepSink();
  // The earlier rows have installed z2.txt. A share mode of 0 keeps others from opening it, and
  // since p.vpg writes this very file, the install itself fails and reports the package, before
  // any check.
  HANDLE lock = CreateFileW(StepHost::Client(L"z2.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  step.Run(s, {StepHost::Package(L"p.vpg", 10, {Installed(L"z2.txt", second)})});
  CloseHandle(lock);
  CHECK_EVENTS({L"fail " + Code(kInstallErrExtract) + L" " + StepHost::SavedAs(L"p.vpg")}, step.sink.Ends());
  step.sink = StepSink();
  CHILD_CHECK(step.AddPackageFile(L"q.vpg", {{L"other.txt", "o"}}), "package q");
  // The same lock, but q.vpg does not contain z2.txt. Its install goes through, and the file that
  // cannot be opened is then met by the check, which reports it like a wrong CRC.
  lock = CreateFileW(StepHost::Client(L"z2.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  step.Run(s, {StepHost::Package(L"q.vpg", 10, {Installed(L"z2.txt", second)})});
  // The lock must last until the run has ended; closed any sooner, the check could find the file
  // readable.
  CloseHandle(lock);
  CHECK_EVENTS({mismatch + StepHost::ClientAs(L"z2.txt")}, step.sink.Ends());
  s->Release(0);
  return ChildFinish();
}

TEST(UpdateClientStep, InstalledFilesAreCheckedAgainstTheirCrcs) { ExpectStepScenario("step_crc_failures"); }

// ---- timers after the last package --------------------------------------------------------------

// An installer that reports success and stays: ended at the third tick of the wait, then the
// package files go and success follows. While it ran, its package could not be changed.
TEST_SCENARIO(step_installer_stays) {
  StepHost step;
  CHILD_CHECK(step.ok(), "host");
  if (!step.ok()) return ChildFinish();
  CHILD_CHECK(step.AddInstaller(L"stay.exe"), "installer");
  // The success is reported first and the process then lives on, far longer than the three ticks,
  // so an exit of its own cannot be mistaken for being ended.
  InstallerScript script("write e.txt exe text\nreport -15 -1 - z 0\nlive 60000\nexit 0\n");
  IUpdateClientStep* s = step.Create();
  if (s == nullptr) return ChildFinish();
  VECPACKAGESINFO list = {StepHost::Package(L"stay.exe", 10)};
  // Started directly and not through Run, because the attempt to write below must happen while the
  // installer is at work and Run would return only after the end.
  s->StartUpdateClient(&list);
  // The call itself offers to share reading and writing, so a refusal can only come from whoever
  // holds the file.
  HANDLE write = CreateFileW(StepHost::Saved(L"stay.exe").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  CHILD_CHECK(write == INVALID_HANDLE_VALUE, "the package is held while it installs");
  if (write != INVALID_HANDLE_VALUE) CloseHandle(write);
  CHILD_CHECK(PumpUntil([&] { return step.sink.ends > 0; }, kWaitMs), Joined(step.sink.events));
  CHECK_EVENTS({L"all"}, step.sink.Ends());
  std::wstring log = step.host.LogText();
  // The ticks are counted from 0, so the third one is logged as 2 and a line with 3 would mean one
  // wait too many.
  for (int i = 0; i < 3; ++i) {
    CHILD_CHECK(Contains(log, L"[Update][CUpdateClientStep::OnInstallTimeout]Still Running " + std::to_wstring(i)), Narrow(log));
  }
  CHILD_CHECK(!Contains(log, L"Still Running 3"), "ended at the third tick");
  // The positions in the log give the order: the last tick of the wait must stand before the line
  // of the deletion.
  size_t killed = log.find(L"Still Running 2"), del = log.find(L"INSTALL_DEL_INSTALLEDFILE_ID, DelInstalledPackages is TRUE");
  CHILD_CHECK(killed != std::wstring::npos && del != std::wstring::npos && killed < del, "then timer 1");
  // The script logs its exit command when it reaches it; no such line means that the process was
  // stopped before.
  CHILD_CHECK(script.Lines("exit ").empty(), "the installer was ended, not finished");
  CHILD_CHECK(!Exists(StepHost::Saved(L"stay.exe")), "package deleted");
  s->Release(0);
  return ChildFinish();
}

TEST(UpdateClientStep, AnInstallerThatStaysIsEndedAtTheThirdTick) { ExpectStepScenario("step_installer_stays"); }

// ---- self-update -----------------------------------------------------------------------------

TEST_SCENARIO(step_self_update) {
  std::wstring mode = ChildArgument();
  StepHost step;
  CHILD_CHECK(step.ok(), "host");
  if (!step.ok()) return ChildFinish();
  std::wstring backup = L"ClientBack";
  if (mode == L"refused") {
    backup = L".";
    // "." names the host folder itself, so clearing this backup would remove the program and its
    // configuration.
    step.Configure({}, {{L"client\\backuppath", L"."}});
  } else {
    step.Configure({}, {{L"client\\backuppath", L"ClientBack"}});
    WriteBytes(HostPath(L"ClientBack\\launcher.exe"), "new launcher");
  }
  // The local version is 120 in all modes; only what lies in the backup changes.
  WriteBytes(HostPath(L"version.ini"), "[qelt]\r\nversion=120\r\n");
  if (mode == L"higher") WriteBytes(HostPath(L"ClientBack\\version.ini"), "[qelt]\r\nversion=121\r\n");
  if (mode == L"equal") WriteBytes(HostPath(L"ClientBack\\version.ini"), "[qelt]\r\nversion=120\r\n");
  // The 999 stands in another section and must not count, although it is higher than the local
  // version. This mode is expected to end like the one with equal versions.
  if (mode == L"noqelt") WriteBytes(HostPath(L"ClientBack\\version.ini"), "[other]\r\nversion=999\r\n");
  CHILD_CHECK(step.AddPackageFile(L"one.vpg", {{L"one.txt", "1"}}), "package one");
  CHILD_CHECK(step.AddPackageFile(L"two.vpg", {{L"two.txt", "2"}}), "package two");
  IUpdateClientStep* s = step.Create();
  if (s == nullptr) return ChildFinish();
  // Two packages are needed to see when the versions are compared: after the first is installed
  // and before the second is begun.
  step.Run(s, {StepHost::Package(L"one.vpg", 1), StepHost::Package(L"two.vpg", 1)});
  std::wstring log = step.host.LogText();
  if (mode == L"higher") {
    CHECK_EVENTS({L"fail " + Code(kUpdateClientErrSelfUpdate) + L" "}, step.sink.Ends());
    CHILD_CHECK(Contains(log, L"LocalVersion:120, UpdateVersion:121"), Narrow(log));
    // The package already installed is deleted although the run ends with a failure code; the
    // other one stays for the run after the self-update.
    CHILD_CHECK(!Exists(StepHost::Saved(L"one.vpg")) && Exists(StepHost::Saved(L"two.vpg")), "the installed one goes");
    CHILD_CHECK(!Exists(StepHost::Client(L"two.txt")), "the rest waits for the self-update");
    CHILD_CHECK(Exists(HostPath(L"ClientBack\\launcher.exe")), "the backup stays");
  } else {
    CHECK_EVENTS({L"all"}, step.sink.Ends());
    CHILD_CHECK(Exists(StepHost::Client(L"two.txt")), "both installed");
    if (mode == L"refused") {
      // The version file and the configuration folder stand for the whole host folder, which must
      // survive a run that otherwise succeeds.
      CHILD_CHECK(Exists(HostPath(L"version.ini")) && Exists(HostPath(L"config")), "the host folder stays");
      CHILD_CHECK(Contains(log, L"is a root or holds the client; kept"), Narrow(log));
    } else {
      CHILD_CHECK(!Exists(HostPath(L"ClientBack")), "the backup went to the recycle bin: " + Narrow(log));
      CHILD_CHECK(Contains(log, L"NeedSelfUpdate]Delete backup file"), Narrow(log));
    }
  }
  s->Release(0);
  return ChildFinish();
}

TEST(UpdateClientStep, ANewerLauncherInTheBackupAsksForTheSelfUpdate) { ExpectStepScenario("step_self_update", L"higher"); }

// The shell moves the folder to the user's trash, which Wine keeps under XDG_DATA_HOME.
TEST(UpdateClientStep, ABackupOfTheSameVersionGoesToTheTrash) {
  for (const wchar_t* mode : {L"equal", L"noqelt"}) {
    // A new folder for each mode, so that the count of one below is not met by a file left from
    // the mode before.
    TempDir data;
    std::string unix = UnixPath(data.path());
    ASSERT_FALSE(unix.empty());
    // Set in the parent before the child is started, which inherits it. The value is a Unix path
    // because it is read on the Linux side of Wine.
    ScopedVariable xdg(L"XDG_DATA_HOME", std::wstring(unix.begin(), unix.end()));
    ExpectStepScenario("step_self_update", mode);
    std::vector<std::wstring> trashed = FindNames(data / L"Trash\\files", L"launcher.exe");
    // Finding the launcher exactly once shows that the folder was moved as a whole; the scenario
    // itself has already checked that it left its old place.
    EXPECT_EQ(1u, trashed.size()) << Narrow(mode) << ": the backup is in the trash, not destroyed";
  }
}

TEST(UpdateClientStep, ABackupPathNamingTheHostFolderIsRefused) { ExpectStepScenario("step_self_update", L"refused"); }

// ---- a restart while a check runs ----------------------------------------------------------------

// The old check's result arrives after the restart and must not count for the new run.
TEST_SCENARIO(step_restart_during_check) {
  // The second argument makes the step come from this program's own code; the delay set below
  // would not reach a step inside the loaded library.
  StepHost step(L"1", true);
  CHILD_CHECK(step.ok(), "host");
  if (!step.ok()) return ChildFinish();
  // Holds the result of a check back for 1,500 ms, which leaves time to restart the step while the
  // first result is still on its way.
  SetCrcResultDelayForTest(1500);
  CHILD_CHECK(step.AddPackageFile(L"p.vpg", {{L"p.txt", "p"}}), "package");
  IUpdateClientStep* s = step.Create();
  CHILD_CHECK(s != nullptr, "component");
  if (s == nullptr) return ChildFinish();
  // The CRC is wrong on purpose: if the old result counted, it would arrive as a failure and could
  // not pass for the success of the new run.
  VECPACKAGESINFO list = {StepHost::Package(L"p.vpg", 10, {Installed(L"p.txt", L"1")})};
  s->StartUpdateClient(&list);
  // Waits for the log line and not for a fixed time, so that the restart surely falls after the
  // check has begun.
  CHILD_CHECK(PumpUntil([&] { return Contains(step.host.LogText(), L"CheckFileCRC started, check 1"); }, kWaitMs),
              "the check runs");
  // The new run's own check is under way when the old one's failure arrives.
  CHILD_CHECK(step.AddPackageFile(L"q.vpg", {{L"q.txt", "q"}}), "package q");
  step.Run(s, {StepHost::Package(L"q.vpg", 10)});
  // Pumps on after the end of the new run, so that a late failure of the old check would still be
  // recorded before the ends are compared.
  PumpFor(500);
  CHECK_EVENTS({L"all"}, step.sink.Ends());
  CHILD_CHECK(Exists(StepHost::Client(L"q.txt")), "the new run installed its package");
  // The single success would also be seen if the old result had never come; this line shows that
  // it came and was dropped.
  CHILD_CHECK(Contains(step.host.LogText(), L"result of check 1 ignored"), Narrow(step.host.LogText()));
  SetCrcResultDelayForTest(0);
  s->Release(0);
  return ChildFinish();
}

TEST(UpdateClientStep, AResultOfTheRunBeforeARestartIsIgnored) { ExpectStepScenario("step_restart_during_check"); }

}  // namespace
