// The client update end to end, as a launcher drives it through the exports: component 1014 asks
// the stand-in version server, whose answer nginx serves; the live update downloads the packages
// with the library's engine and installs them with the zip type and the stand-in installer that
// the downloaded package carries. Each case runs on a fresh copy of the old client.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "InstallTestSupport.h"
#include "PackageFixtures.h"
#include "install/ClientUpdateSupport.h"
#include "install/UpdateHost.h"
#include "support/Pump.h"
#include "support/Scenario.h"
#include "vorel/ICommonVersionUpdater.h"

using namespace Vorel;

namespace {

// The same name serves as the file under "www\d", the tail of the URL and the name in the package
// line, so a test can look for it in the host's event texts and in the access log.
const wchar_t kZip[] = L"client-1.0.0.2.zip";
const wchar_t kSetup[] = L"setup-1.0.0.2.exe";
const char kFrom[] = "1.0.0.1";
const char kTo[] = "1.0.0.2";

// The old client, and what each package of 1.0.0.2 changes.
TreeFiles OldClient() {
  // Paths are relative to the client's root, the folder above the host's own "QELT". The old
  // version number stands in the content of the files too, so a file that was left alone or
  // wrongly replaced shows up in its MD5.
  return {{L"QELT\\mmog_data.xml", MmogData(kFrom)},
          {L"data\\a.txt", "a 1.0.0.1"},
          {L"data\\b.txt", "b 1.0.0.1"},
          {L"bin\\game.dat", "game 1.0.0.1"}};
}
TreeFiles ZipChanges(bool carriesVersion) {
  TreeFiles files = {{L"data\\a.txt", "a 1.0.0.2"}, {L"data\\new\\n.txt", "n 1.0.0.2"}};
  if (carriesVersion) files.push_back({L"QELT\\mmog_data.xml", MmogData(kTo)});
  return files;
}
TreeFiles SetupChanges() { return {{L"bin\\game.dat", "game 1.0.0.2"}}; }

// The payload blocks go first and the tail follows them unchanged. An empty tail gives bare
// payloads, to which a fault row appends its own ending, such as a crash or an error report.
std::string SetupScript(const TreeFiles& files, const std::string& tail = "report -15 50 - z 0\nreport -15 -1 - z 0\n") {
  std::string script;
  for (const auto& f : files) script += Payload(f.first, f.second);
  return script + tail;
}

// Works on its own copy of base. Paths are compared without regard to case, as Windows does, so a
// change replaces the old entry instead of adding a second one for the same file. OldClient() with
// ZipChanges(true) goes from four files to five: two are replaced and "data\new\n.txt" is added.
TreeFiles Overlay(TreeFiles base, const TreeFiles& changes) {
  for (const auto& c : changes) {
    bool replaced = false;
    for (auto& b : base) {
      if (_wcsicmp(b.first.c_str(), c.first.c_str()) == 0) {
        b.second = c.second;
        replaced = true;
      }
    }
    if (!replaced) base.push_back(c);
  }
  return base;
}

// The client's files: the host's own files in "QELT" are not the client's, but its version file is.
bool NotClientFile(const std::wstring& path) {
  // The walk asks this for folders as well as files. "QELT" has four characters and so fails the
  // five-character prefix test; the walk enters it and can find the version file. A subfolder such
  // as "QELT\config" matches the prefix and is skipped with its whole content.
  return _wcsnicmp(path.c_str(), L"QELT\\", 5) == 0 && _wcsicmp(path.c_str(), L"QELT\\mmog_data.xml") != 0 &&
         _wcsicmp(path.c_str(), L"QELT") != 0;
}

// Eight hex digits of each MD5 are enough to tell the files apart and keep a failed comparison
// readable. Both sides of a comparison must go through here.
std::string Listing(const std::vector<std::pair<std::wstring, std::string>>& list) {
  std::string s;
  for (const auto& e : list) s += Narrow(e.first) + "=" + e.second.substr(0, 8) + " ";
  return s;
}

// The text and value lines come back as the events "server text hello" and "server value 7", which
// kToTasks expects. The packages follow directly, so each package line has to bring its own line
// end. A status of "104" in the branch line makes the run fail before any package is taken.
std::string Answer(const std::string& packages, const std::string& status = "0") {
  return "text hello\nvalue 7\nevent connected\nevent update\nbranch 31 " + status + " client\n" + packages;
}

// The parent's half of one case: nginx, the old client in a fresh host folder, the packages.
struct Case {
  ClientServer server;
  // The host runs from "QELT" inside the case's root, so the client tree lies one level above it,
  // where WriteTree puts it.
  HostFolder folder{L"QELT"};
  std::string zip, setup;

  bool Prepare(bool carriesVersion = true, const std::string& setupScript = "", bool library = true) {
    bool standins = library ? AddUpdateStandins(folder) : folder.AddFromProgramFolder(L"QeltMessageBox.dll");
    if (!server.Start() || !folder.ok() || !standins) return false;
    WriteTree(folder, OldClient());
    // The bytes stay in the case after they are served, because the package lines take size and
    // MD5 from them. A fault can then damage the served copy while the answer still describes the
    // good one.
    zip = ZipBytes(ZipChanges(carriesVersion));
    setup = InstallerPackage(setupScript.empty() ? SetupScript(SetupChanges()) : setupScript);
    return server.Put(std::wstring(L"d\\") + kZip, zip) && server.Put(std::wstring(L"d\\") + kSetup, setup);
  }
  // The 1 here and the 4 in SetupLine pick the task strategy; the child's configuration has a
  // "taskstrategy1" and a "taskstrategy4" entry for them.
  std::string ZipLine() const { return PackageLine(1, kTo, kZip, server.Url(std::wstring(L"d/") + kZip), zip); }
  std::string SetupLine() const { return PackageLine(4, kTo, kSetup, server.Url(std::wstring(L"d/") + kSetup), setup); }
  // Serves the answer and runs the scenario with "address;www" as its argument.
  HostFolder::Result Run(const char* scenario, const std::string& answer, const std::wstring& extra = L"") {
    server.Put(L"vs\\answer.txt", answer);
    // The argument ends with extra even when that is empty, so the child finds three parts in it
    // and may read args[2] without a check.
    return folder.Run(scenario, server.Url(L"vs/answer.txt") + L";" + server.Www() + L";" + extra, 180000);
  }
};

// Splits the child's argument at the semicolons and keeps empty parts: "a;b;" gives "a", "b" and
// "". Text without a semicolon comes back as one part. A semicolon inside an address or path would
// shift the parts after it.
std::vector<std::wstring> Arguments() {
  std::vector<std::wstring> parts;
  std::wstring rest = ChildArgument();
  for (size_t cut; (cut = rest.find(L';')) != std::wstring::npos; rest = rest.substr(cut + 1)) {
    parts.push_back(rest.substr(0, cut));
  }
  parts.push_back(rest);
  return parts;
}

std::vector<std::wstring> Files(const std::wstring& folder) { return FindNames(folder, L"*"); }

// What the host sees from the connection up to the first package task. "live starting" must stay
// last, since BackgroundPackageLast inserts its extra event just in front of it.
const std::vector<std::wstring> kToTasks = {L"connect end", L"connected", L"before request", L"server text hello",
                                            L"server value 7", L"live starting"};

std::vector<std::wstring> Then(std::vector<std::wstring> first, const std::vector<std::wstring>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// One pair of "tasks started" and "downloaded" belongs to the zip and one to the installer, in the
// order of the package lines. This is built from kToTasks during start-up, so it has to stay below
// it in the file.
const std::vector<std::wstring> kSuccess = Then(kToTasks, {L"tasks started", L"downloaded", L"tasks started",
                                                           L"downloaded", L"success"});

// ---- the whole road ------------------------------------------------------------------------------

TEST_SCENARIO(client_update) {
  std::vector<std::wstring> args = Arguments();
  const bool carriesVersion = args[2] == L"carries";
  ClientUpdateHost host;
  CHILD_CHECK(host.ok(), "host");
  if (!host.ok()) return ChildFinish();
  // The history must exist before the run, since the check at the end compares the seeded entry
  // plus whatever the update appended.
  SeedVersionHistory({L"1.0.0.1"});
  CHILD_CHECK(host.Run(args[0]) != 0, "UpdateClient");
  CHECK_EVENTS(kSuccess, host.sink.events);
  CHILD_CHECK(host.sink.progress > 0, "progress records");
  // The host's configuration sets "deletepatch" to 1, so no downloaded package may be left behind
  // after a success.
  CHILD_CHECK(Files(HostPath(L"updatefile")).empty(), "patch folder: " + Joined(Files(HostPath(L"updatefile"))));
  std::vector<std::wstring> history = VersionHistory();
  std::vector<std::wstring> expected = carriesVersion ? std::vector<std::wstring>{L"1.0.0.1"}
                                                      : std::vector<std::wstring>{L"1.0.0.1", L"1.0.0.2"};
  CHILD_CHECK(history == expected, "version.cfg: " + Joined(history));
  return ChildFinish();
}

class ClientUpdate : public ::testing::TestWithParam<bool> {};

// The child checks events and history, the parent then checks the files on disk and the server's
// log. The same flag must reach both the package contents and the child's argument, or the child
// expects the wrong history.
TEST_P(ClientUpdate, OldClientBecomesTheNewTree) {
  const bool carriesVersion = GetParam();
  Case c;
  ASSERT_TRUE(c.Prepare(carriesVersion)) << c.server.error();
  HostFolder::Result run = c.Run("client_update", Answer(c.ZipLine() + c.SetupLine()), carriesVersion ? L"carries" : L"");
  EXPECT_EQ(0u, run.exitCode) << run.report;
  // The expected tree is computed from the same change lists that went into the packages, in the
  // order in which they are installed. The comparison covers extra files as well as missing ones.
  TreeFiles expected = Overlay(Overlay(OldClient(), ZipChanges(carriesVersion)), SetupChanges());
  auto tree = Md5Tree(c.folder.root(), NotClientFile);
  EXPECT_EQ(Listing(Md5List(expected)), Listing(tree));
  // Exactly one request per package: a second one would mean that a good download was thrown away
  // or repeated.
  EXPECT_EQ(1u, c.server.Gets(std::wstring(L"d/") + kZip));
  EXPECT_EQ(1u, c.server.Gets(std::wstring(L"d/") + kSetup));
}

// gtest needs unique test names made of plain letters and digits, hence the two spelled-out names
// instead of the bool.
INSTANTIATE_TEST_SUITE_P(VersionFile, ClientUpdate, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "PackagesCarryTheVersion" : "PackagesLeaveTheVersionOlder";
                         });

// Widens byte by byte. The step through unsigned char keeps bytes above 0x7F positive: 0xE9
// becomes 0x00E9 and not 0xFFE9.
std::wstring Text(const std::string& bytes) {
  std::wstring w;
  for (char ch : bytes) w += static_cast<wchar_t>(static_cast<unsigned char>(ch));
  return w;
}

// ---- roll back ---------------------------------------------------------------------------------

// Installers of 1.0.0.2 and 1.0.0.3 that keep what they replace under "rollback\<version>"; the
// packages leave "mmog_data.xml" alone and the host rewrites it after each success, as a launcher
// does. Then the server orders 1.0.0.2 back.
const char* const kSteps[] = {"1.0.0.2", "1.0.0.3"};
// The two steps overlap on purpose. "a.txt" changes in both, "c.txt" is new in the first and
// changes in the second, and "game.dat" changes in the first alone, so rolling back the second
// step must leave it at 1.0.0.2.
TreeFiles StepChanges(int step) {
  if (step == 0) return {{L"data\\a.txt", "a 1.0.0.2"}, {L"bin\\game.dat", "game 1.0.0.2"}, {L"data\\c.txt", "c 1.0.0.2"}};
  return {{L"data\\a.txt", "a 1.0.0.3"}, {L"data\\c.txt", "c 1.0.0.3"}};
}

TEST_SCENARIO(client_rollback) {
  std::vector<std::wstring> args = Arguments();
  ClientUpdateHost host;
  CHILD_CHECK(host.ok(), "host");
  if (!host.ok()) return ChildFinish();
  SeedVersionHistory({L"1.0.0.1"});
  // Keeps everything up to the last slash, so ".../vs/r1.txt" becomes ".../vs/" and the loop can
  // append "r1.txt", "r2.txt" and "r3.txt".
  const std::wstring base = args[0].substr(0, args[0].rfind(L'/') + 1);
  const char* versions[] = {kSteps[0], kSteps[1], kSteps[0]};
  for (int run = 0; run < 3; ++run) {
    const std::string version = versions[run];
    // The packages do not carry the version file, so without this the next run would still start
    // from a client that calls itself 1.0.0.1.
    auto rewrite = [version] { WriteBytes(InstallPath(L"QELT\\mmog_data.xml"), MmogData(version)); };
    // The same host is used three times. Run makes a new updater and clears the recorded events,
    // so the events below belong to this run alone, while "version.cfg" and the tree carry over.
    CHILD_CHECK(host.Run(base + L"r" + std::to_wstring(run + 1) + L".txt", 60000) != 0, "UpdateClient " + version);
    // The two updates have one package each and so one pair of task events. The roll back
    // downloads nothing: success follows directly on the connection.
    const std::vector<std::wstring> expected =
        run < 2 ? Then(kToTasks, {L"tasks started", L"downloaded", L"success"})
                : std::vector<std::wstring>{L"connect end", L"connected", L"success"};
    if (host.sink.events != expected) {
      ChildFail(__FILE__, __LINE__, "run " + version + ": expected " + Joined(expected) + " got " + Joined(host.sink.events));
    }
    // The launcher's part once the update succeeded.
    if (!host.sink.events.empty() && host.sink.events.back() == L"success") rewrite();
  }
  std::vector<std::wstring> history = VersionHistory();
  CHILD_CHECK((history == std::vector<std::wstring>{L"1.0.0.1", L"1.0.0.2", L"1.0.0.3", L"1.0.0.2"}),
              "version.cfg: " + Joined(history));
  return ChildFinish();
}

// Puts three answers on the server before the child starts, two updates and the roll back order,
// and checks the tree after the last one. It calls the folder's Run itself, because Case::Run
// would serve a single "answer.txt".
TEST(ClientUpdateRollBack, ServerOrdersAnOlderVersion) {
  Case c;
  ASSERT_TRUE(c.Prepare()) << c.server.error();
  for (int step = 0; step < 2; ++step) {
    std::string version = kSteps[step];
    std::wstring name = L"setup-" + Text(version) + L".exe";
    // The "backup" line with the step's version comes first in the script, ahead of the payloads,
    // since the old files have to be kept before they are overwritten.
    std::string package =
        InstallerPackage("backup " + version + "\n" + SetupScript(StepChanges(step), "report -15 -1 - z 0\n"));
    ASSERT_TRUE(c.server.Put(L"d\\" + name, package));
    c.server.Put(L"vs\\r" + std::to_wstring(step + 1) + L".txt",
                 Answer(PackageLine(4, version, name, c.server.Url(L"d/" + name), package)));
  }
  // 1.0.0.2 = 0x0001000000000002: low word 2, high word 0x10000.
  c.server.Put(L"vs\\r3.txt", "event connected\nevent rollback 2 65536 back to 1.0.0.2\n");
  HostFolder::Result run = c.folder.Run("client_rollback", c.server.Url(L"vs/r1.txt") + L";" + c.server.Www() + L";", 180000);
  EXPECT_EQ(0u, run.exitCode) << run.report;

  // The client proper must look as it did after the first step, with the version file that the
  // child wrote last.
  TreeFiles expected = Overlay(Overlay(OldClient(), StepChanges(0)), {{L"QELT\\mmog_data.xml", MmogData("1.0.0.2")}});
  // What each installer kept, and what the roll back's folder replacement set aside.
  TreeFiles kept = {{L"rollback\\1.0.0.2\\data\\a.txt", "a 1.0.0.1"},
                    {L"rollback\\1.0.0.2\\bin\\game.dat", "game 1.0.0.1"},
                    {L"rollback\\1.0.0.3\\data\\a.txt", "a 1.0.0.2"},
                    {L"rollback\\1.0.0.3\\data\\c.txt", "c 1.0.0.2"},
                    {L"data\\a.txt.backup", "a 1.0.0.3"},
                    {L"data\\c.txt.backup", "c 1.0.0.3"}};
  // None of the kept paths exists in the client's tree, so they can be appended without Overlay.
  // Md5List sorts afterwards, so their position does not matter.
  expected.insert(expected.end(), kept.begin(), kept.end());
  EXPECT_EQ(Listing(Md5List(expected)), Listing(Md5Tree(c.folder.root(), NotClientFile)));
}

// ---- faults ------------------------------------------------------------------------------------

bool StartsWith(const std::wstring& text, const std::wstring& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// One fault: how the parent serves the case, what the child host sets up, what it sees.
struct Fault {
  // Also the third part of the child's argument, by which the child finds its row, and the name of
  // the gtest case. It must be unique and made of letters and digits.
  const char* name;
  std::string setupScript;                    // the installer's script ("" the standard one)
  // Called after prepare, so a row that replaces the package bytes there gets a package line that
  // matches the new bytes.
  std::function<std::string(Case&)> answer;   // the server's answer
  std::function<void(Case&)> prepare;         // more of the parent's set-up, may be empty
  std::wstring address;                       // instead of the served answer's address
  // In the child, before the run (may be empty); what it returns lives through the run.
  std::function<std::shared_ptr<void>(ClientUpdateHost&, const std::vector<std::wstring>&)> setup;
  // An empty list switches the comparison off; the row then has to check the events in its own
  // function.
  std::vector<std::wstring> events;           // the host's events ("" entries: any text)
  int installerRuns;                          // -1: not checked
  std::function<void(ClientUpdateHost&)> more;  // the child's further checks
  std::function<void(Case&)> after;             // the parent's, once the child ended
  unsigned long waitMs = 60000;                 // for the end event
  // Nothing ends: the run is watched for waitMs from the installer's start, however late a
  // loaded machine starts it.
  bool endless = false;
};

// The same size, one byte changed: what a damaged transfer gives.
std::string Tampered(std::string bytes) {
  // The XOR value is not zero, so the byte surely changes and the MD5 with it, while the size in
  // the package line still fits. The input must not be empty.
  bytes[bytes.size() / 2] ^= 0x55;
  return bytes;
}

// A file the host reads as UTF-16 (the package-info file) holds this ASCII text.
bool HoldsUtf16(const std::string& bytes, const std::string& ascii) {
  // Puts a zero byte behind each character, the little-endian UTF-16 form of ASCII: "FI" becomes
  // 46 00 49 00. The search is on bytes, so a byte order mark at the start of the file does no
  // harm.
  std::string wide;
  for (char ch : ascii) wide += std::string(1, ch) + '\0';
  return bytes.find(wide) != std::string::npos;
}

std::string BothPackages(Case& c) { return Answer(c.ZipLine() + c.SetupLine()); }

// The standard payloads without an ending. The rows below add their own, so that the installer has
// files to write before it fails, crashes or hangs.
const std::string kPayload = SetupScript(SetupChanges(), "");

// Parent and child are separate processes and each builds this table for itself: the parent picks
// a row by index, the child by name. The list is a function-local static, so references and
// pointers to its rows stay valid until the process ends.
const std::vector<Fault>& Faults() {
  static const std::vector<Fault> faults = {
      {"ServerDown", "", BothPackages, nullptr, L"http://127.0.0.1:1/vs/answer.txt", nullptr,
       {L"connect end", L"fail 0x274D ", L"server error TRUE 0x274D", L"fail 0x274D "}, 0, nullptr},
      {"StatusOfTheBranch104", "", [](Case& c) { return Answer(c.ZipLine() + c.SetupLine(), "104"); }, nullptr, L"",
       nullptr,
       {L"connect end", L"connected", L"before request", L"server text hello", L"server value 7", L"fail 0x2C0001C9 "},
       0, nullptr},
      {"PackageMissingOnTheServer", "",
       [](Case& c) {
         // The line carries the size and MD5 of the real zip, but nothing was put under this name,
         // so the fault is purely the server's missing file.
         return Answer(PackageLine(1, kTo, L"missing.zip", c.server.Url(L"d/missing.zip"), c.zip) + c.SetupLine());
       },
       nullptr, L"", nullptr, Then(kToTasks, {L"tasks started", L"fail 0x2C000154 missing.zip"}), 0, nullptr,
       [](Case& c) { EXPECT_GT(c.server.Gets(L"d/missing.zip"), 1u) << "the download step tries again"; }},
      {"Md5WrongTwice", "", BothPackages,
       [](Case& c) { c.server.Put(std::wstring(L"d\\") + kSetup, Tampered(c.setup)); }, L"", nullptr,
       Then(kToTasks, {L"tasks started", L"downloaded", L"tasks started", L"fail 0x107 "}), 0,
       [](ClientUpdateHost& h) {
         const std::wstring& last = h.sink.events.back();
         CHILD_CHECK(last.find(kSetup) != std::wstring::npos, "the text names the package: " + Narrow(last));
       },
       [](Case& c) { EXPECT_EQ(2u, c.server.Gets(std::wstring(L"d/") + kSetup)) << "one more try, then no more"; }},
      {"Md5WrongOnce", "", BothPackages,
       [](Case& c) {
         // The good copy lies outside "d", where no package line points. The MD5 in the answer
         // comes from c.setup, which stays undamaged, so the first download fails the check and
         // the copied file passes it.
         c.server.Put(L"good.exe", c.setup);
         c.server.Put(std::wstring(L"d\\") + kSetup, Tampered(c.setup));
       },
       L"",
       [](ClientUpdateHost& h, const std::vector<std::wstring>& args) {
         // The first download of the installer is the tampered one; the retry gets the real one.
         const std::wstring www = args[1];
         // The hook runs later, during the update, so it holds its own copy of the path. It is set
         // before Run, which carries it over into the fresh sink.
         h.sink.onFileName = [www](const wchar_t* text) {
           if (text != nullptr && wcsstr(text, kSetup) != nullptr) {
             CopyFileW((www + L"\\good.exe").c_str(), (www + L"\\d\\" + kSetup).c_str(), FALSE);
           }
         };
         return std::shared_ptr<void>();
       },
       kSuccess, 1, nullptr, [](Case& c) { EXPECT_EQ(2u, c.server.Gets(std::wstring(L"d/") + kSetup)); }},
      {"InstallerReportsAnError", kPayload + "report -16 1234 disk~full z 0\n", BothPackages, nullptr, L"", nullptr,
       Then(kToTasks, {L"tasks started", L"downloaded", L"tasks started", L"downloaded", L"fail 0x4D2 disk full"}), 1,
       nullptr},
      {"InstallerIsNoProgram", "", BothPackages,
       [](Case& c) {
         // Replacing c.setup itself makes the MD5 in the answer fit the new bytes. The download
         // therefore passes, and the failure appears when the file is to be started.
         c.setup = "this is no program";
         c.server.Put(std::wstring(L"d\\") + kSetup, c.setup);
       },
       L"", nullptr, Then(kToTasks, {L"tasks started", L"downloaded", L"tasks started", L"downloaded", L"fail 0x10A F:"}),
       0, nullptr},
      {"InstallerCrashesEveryRun", kPayload + "crash\n", BothPackages, nullptr, L"",
       [](ClientUpdateHost& h, const std::vector<std::wstring>&) {
         // Has to happen before Run, which chooses the factory by it. With the check every 300 ms
         // the crashed installer is noticed quickly; the row expects four runs of it and then the
         // failure.
         h.UseOwnComponents(300);
         return std::shared_ptr<void>();
       },
       Then(kToTasks, {L"tasks started", L"downloaded", L"tasks started", L"downloaded", L"fail 0x2C00019F ;"}), 4,
       nullptr},
      {"InstallerCrashesOnce", kPayload + "@1 crash\nreport -15 -1 - z 0\n", BothPackages, nullptr, L"",
       [](ClientUpdateHost& h, const std::vector<std::wstring>&) {
         // The script's crash applies to the first run, so the second one reaches the report and
         // the update ends as a normal success with two runs in the log.
         h.UseOwnComponents(300);
         return std::shared_ptr<void>();
       },
       kSuccess, 2, nullptr},
      // Alive is not gone: the check leaves a running installer alone, and nothing ends.
      {"InstallerHangs", kPayload + "hang\n", BothPackages, nullptr, L"",
       [](ClientUpdateHost& h, const std::vector<std::wstring>&) {
         h.UseOwnComponents(300);
         return std::shared_ptr<void>();
       },
       Then(kToTasks, {L"tasks started", L"downloaded", L"tasks started", L"downloaded"}), 1,
       [](ClientUpdateHost&) {
         // The installer does not end by itself, so the child ends it here, after the events and
         // the run count have been checked.
         for (const std::string& line : InstallerLines()) {
           if (line.compare(0, 4, "run ") != 0) continue;
           // The process id stands behind "pid=" in the run line; strtoul stops at the first
           // character that is no digit, so text after it does not matter.
           HANDLE installer = OpenProcess(PROCESS_TERMINATE, FALSE, strtoul(line.c_str() + line.find("pid=") + 4, nullptr, 10));
           CHILD_CHECK(installer != nullptr && TerminateProcess(installer, 0), "the hanging installer");
           if (installer != nullptr) CloseHandle(installer);
         }
       },
       nullptr, 3000, true},
      {"ClientRunning", "", BothPackages, [](Case& c) { c.folder.AddFromProgramFolder(L"process_child.exe"); }, L"",
       [](ClientUpdateHost& h, const std::vector<std::wstring>&) {
         // The configured name must match the file that is started in the next line, or the
         // updater would look for another process.
         h.SetCommon(L"client\\name", L"client.exe");
         auto client = std::make_shared<RunningCopy>(HostPath(L"client.exe"));
         CHILD_CHECK(client->started(), "the client runs");
         // The pointer goes back without its type but still destroys a RunningCopy. The scenario
         // holds it until its end, so the client is there when the update looks for it.
         return std::static_pointer_cast<void>(client);
       },
       Then(kToTasks, {L"tasks started", L"downloaded", L"fail 0x2C000172 "}), 0, nullptr},
      {"NewerLauncherInTheBackupFolder", "", BothPackages,
       [](Case& c) {
         // Version 3 in place against version 4 in "ClientBack" makes the backup the newer one.
         // The run is expected to stop with "self update" after the first download, before an
         // installer starts.
         WriteBytes(c.folder / L"version.ini", "[qelt]\r\nversion=3\r\n");
         CreateDirectoryW((c.folder / L"ClientBack").c_str(), nullptr);
         WriteBytes(c.folder / L"ClientBack\\version.ini", "[qelt]\r\nversion=4\r\n");
       },
       L"", nullptr, Then(kToTasks, {L"tasks started", L"downloaded", L"self update"}), 0, nullptr},
      {"BackgroundPackageLast", "",
       [](Case& c) {
         // "later.zip" is not put on the server. The run must still succeed with the other two
         // packages, which shows that a strategy 5 package at the end is listed and not fetched.
         return Answer(c.ZipLine() + c.SetupLine() +
                       PackageLine(5, "1.0.0.3", L"later.zip", c.server.Url(L"d/later.zip"), "later"));
       },
       nullptr, L"", nullptr, {}, 1,
       [](ClientUpdateHost& h) {
         // The expected event contains a path that is known in the child alone, so the table's
         // list is empty and the whole list is built here.
         std::wstring file = HostPath(L"config\\bkgdownload.cfg");
         std::vector<std::wstring> expected = kToTasks;
         // end() - 1 is the place before "live starting". The next line then appends the five
         // events by which kSuccess goes beyond kToTasks.
         expected.insert(expected.end() - 1, L"package info " + file);
         expected.insert(expected.end(), kSuccess.begin() + kToTasks.size(), kSuccess.end());
         CHECK_EVENTS(expected, h.sink.events);
         CHILD_CHECK(HoldsUtf16(TempDir::Read(file), "FILENAME:later.zip"), "the background package is listed");
       }},
      {"BackgroundPackageFirst", "",
       [](Case& c) {
         // With the background package in front, the zip behind it is not downloaded either: the
         // run goes from the server's texts straight to success.
         return Answer(PackageLine(5, "1.0.0.3", L"later.zip", c.server.Url(L"d/later.zip"), "later") + c.ZipLine());
       },
       nullptr, L"", nullptr,
       {L"connect end", L"connected", L"before request", L"server text hello", L"server value 7", L"success"}, 0,
       [](ClientUpdateHost&) {
         CHILD_CHECK(ReadText(HostPath(L"box.log")).find(L"AppID : 31") != std::wstring::npos,
                     "the message box: " + Narrow(ReadText(HostPath(L"box.log"))));
       }},
  };
  return faults;
}

// An event list equal to the expected one, where an expected entry matches an event it begins.
bool Matches(const std::vector<std::wstring>& expected, const std::vector<std::wstring>& got) {
  // With the sizes equal, one index serves both lists. An expected "fail 0x107 " with its trailing
  // blank fixes the whole code and leaves the text open; an empty entry matches whatever was
  // recorded.
  if (expected.size() != got.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (!StartsWith(got[i], expected[i])) return false;
  }
  return true;
}

TEST_SCENARIO(client_fault) {
  std::vector<std::wstring> args = Arguments();
  const Fault* fault = nullptr;
  for (const Fault& f : Faults()) {
    // A row holds functions and cannot be passed to another process, so its name is passed
    // instead.
    if (Text(f.name) == args[2]) fault = &f;
  }
  CHILD_CHECK(fault != nullptr, "fault row");
  ClientUpdateHost host;
  CHILD_CHECK(host.ok(), "host");
  if (fault == nullptr || !host.ok()) return ChildFinish();
  SeedVersionHistory({L"1.0.0.1"});
  // Set-up comes after the host exists and before Run. What it returns is held until the scenario
  // ends, so a helper process outlives the checks.
  std::shared_ptr<void> held = fault->setup ? fault->setup(host, args) : nullptr;
  // An endless row waits 0 ms here, as no end event will come; its waiting is done in the block
  // below.
  CHILD_CHECK(host.Run(args[0], fault->endless ? 0 : fault->waitMs) != 0, "UpdateClient");
  if (fault->endless) {
    enum : DWORD { kInstallerStartMs = 60000 };
    auto started = [] {
      for (const std::string& line : InstallerLines()) {
        if (line.compare(0, 4, "run ") == 0) return true;
      }
      return false;
    };
    CHILD_CHECK(PumpUntil(started, kInstallerStartMs), "the installer started");
    // With a check every 300 ms, the 3000 ms of InstallerHangs leave room for about ten checks. A
    // wrong restart would show up in the run count.
    PumpFor(fault->waitMs);
  }
  if (!fault->events.empty() && !Matches(fault->events, host.sink.events)) {
    ChildFail(__FILE__, __LINE__, "events: expected " + Joined(fault->events) + " got " + Joined(host.sink.events));
  }
  if (fault->installerRuns >= 0) {
    int runs = 0;
    // The installer's log has a line beginning with "run " for each start, so counting these gives
    // starts and restarts together.
    for (const std::string& line : InstallerLines()) runs += line.compare(0, 4, "run ") == 0 ? 1 : 0;
    CHILD_CHECK(runs == fault->installerRuns, "installer runs " + std::to_string(runs));
  }
  if (fault->more) fault->more(host);
  return ChildFinish();
}

// Without the version-server library the request cannot start: UpdateClient says so at once.
TEST_SCENARIO(client_no_library) {
  ClientUpdateHost host;
  CHILD_CHECK(host.ok(), "host");
  if (!host.ok()) return ChildFinish();
  // The request fails in the call itself, so the reason has to come through the error record and
  // not through an event.
  CHILD_CHECK(host.Run(Arguments()[0]) == 0, "UpdateClient");
  CHILD_CHECK(host.error.dwErrorCode == kVersionUpdaterErrNoServer, std::to_string(host.error.dwErrorCode));
  CHILD_CHECK(std::wstring(host.error.szErrorText) == L"qeltversionupdateID:1014", Narrow(host.error.szErrorText));
  // Run returns without pumping when UpdateClient gives 0. Pumping here gives a stray event the
  // chance to arrive before the list is checked.
  PumpFor(500);
  CHILD_CHECK(host.sink.events.empty(), Joined(host.sink.events));
  return ChildFinish();
}

TEST(ClientUpdateFaults, NoVersionServerLibrary) {
  Case c;
  ASSERT_TRUE(c.Prepare(true, "", false)) << c.server.error();
  HostFolder::Result run = c.Run("client_no_library", Answer(c.ZipLine() + c.SetupLine()));
  EXPECT_EQ(0u, run.exitCode) << run.report;
}

class ClientUpdateFault : public ::testing::TestWithParam<size_t> {};

TEST_P(ClientUpdateFault, HostSeesTheFault) {
  const Fault& fault = Faults()[GetParam()];
  Case c;
  ASSERT_TRUE(c.Prepare(true, fault.setupScript)) << c.server.error();
  // The order counts: prepare may change the package bytes, and the answer built after it takes
  // size and MD5 from them.
  if (fault.prepare) fault.prepare(c);
  c.server.Put(L"vs\\answer.txt", fault.answer(c));
  std::wstring address = fault.address.empty() ? c.server.Url(L"vs/answer.txt") : fault.address;
  HostFolder::Result run = c.folder.Run("client_fault", address + L";" + c.server.Www() + L";" + Text(fault.name), 180000);
  EXPECT_EQ(0u, run.exitCode) << run.report;
  if (fault.after) fault.after(c);
}

// The range ends before Faults().size(), so a row added to the table becomes a test of its own
// without a change here.
INSTANTIATE_TEST_SUITE_P(Table, ClientUpdateFault, ::testing::Range<size_t>(0, Faults().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(Faults()[info.param].name); });

}  // namespace
