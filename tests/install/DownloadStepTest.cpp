// The download step (1000) through the library's exports against a scripted download engine:
// the order of packages, present files, retries with fresh engines, MD5 mismatches and their
// one re-download, names and URLs refused before any request, pre-downloaded packages, the
// security verifier, progress, the check report and releases inside events.
#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "DownloadStepSupport.h"
#include "support/LinuxProcess.h"
#include "support/LinuxShell.h"
#include "support/Pump.h"
#include "support/Slots.h"
#include "vorel/ISecurityVerifier.h"

using namespace Vorel;

namespace {

// The scripts below spell this code as text, "error 0x2C000153", so a change here has to be
// repeated there. The row with four errors expects this same number in its failure event.
const u32 kConnectFailed = 0x2C000153;

// A file put into the patch folder before the task starts. With good set it gets the bytes the
// package's MD5 was taken from, otherwise kBadBody.
struct PresentFile {
  const wchar_t* name;
  bool good;
};

// One run of the step and what it must leave behind. The script gives the engine's answers in
// order and may be longer than the number of downloads; the unused answers then show that the step
// stopped asking.
struct FlowRow {
  const char* name;
  std::vector<const wchar_t*> packages;
  std::vector<PresentFile> present;
  std::vector<std::string> script;
  std::vector<std::wstring> events;  // "{path}" stands for the local path of a.vfs
  int downloads;
  int engines;  // created during the task
};

// The rows are written before the patch folder's real path can be put into them, so they carry a
// mark. The first "{path}" is replaced, 6 being its length; a line without the mark comes back
// unchanged.
std::wstring Expand(const std::wstring& line, const StepHost& host) {
  std::wstring out = line;
  size_t at = out.find(L"{path}");
  if (at != std::wstring::npos) out.replace(at, 6, host.PatchPath(L"a.vfs"));
  return out;
}

TEST_SCENARIO(step_flows) {
  StepHost host;
  CHILD_CHECK(host.ok(), "host");
  if (!host.ok()) return ChildFinish();
  const std::string a = Content('a', 5000), b = Content('b', 70000);
  // The sums come back in the order of the contents, so index 0 belongs to a.vfs and index 1 to
  // b.vfs.
  std::vector<std::string> sums = Md5Sums({a, b});
  const std::map<std::wstring, std::string> hashes = {{L"a.vfs", sums[0]}, {L"b.vfs", sums[1]}};
  const std::wstring kFailPath = L"fail 107 {path}";
  // The engine counts follow one pattern: a mismatch costs one new engine, and so does an error
  // that is retried. In the row that alternates, the first bad body leads to the re-download
  // (engine 1), error 5 to a retry (engine 2) and the second bad body to failure 107 (engine 3),
  // so 3 downloads use 3 of the 7 answers. Four errors in a row make 3 engines, not 4, because the
  // last error ends the task. A mismatch also repeats the name event, while a retry after an error
  // does not.
  const std::vector<FlowRow> rows = {
      {"good packages in order", {L"a.vfs", L"b.vfs"}, {}, {"good", "good"},
       {L"name F:a.vfsT:x", L"name F:b.vfsT:x", L"all"}, 2, 0},
      {"present file with the right MD5", {L"a.vfs"}, {{L"a.vfs", true}}, {}, {L"name F:a.vfsT:x", L"all"}, 0, 0},
      {"present file with a wrong MD5", {L"a.vfs"}, {{L"a.vfs", false}}, {"good"},
       {L"name F:a.vfsT:x", L"name F:a.vfsT:x", L"all"}, 1, 1},
      {"served copy with a wrong MD5 twice", {L"a.vfs"}, {}, {"bad", "bad"},
       {L"name F:a.vfsT:x", L"name F:a.vfsT:x", kFailPath}, 2, 2},
      {"three engine errors, then the package", {L"a.vfs"}, {}, {"error 0x2C000153", "error 0x2C000153", "error 0x2C000153", "good"},
       {L"name F:a.vfsT:x", L"all"}, 4, 3},
      {"a fourth error ends with the engine's code", {L"a.vfs"}, {}, {"error 0x2C000153", "error 0x2C000153", "error 0x2C000153", "error 0x2C000153"},
       {FailLine(kConnectFailed, L"a.vfs")}, 4, 3},
      {"a wrong body and an error in turn end after one re-download", {L"a.vfs"}, {},
       {"bad", "error 5", "bad", "error 5", "bad", "error 5", "bad"},
       {L"name F:a.vfsT:x", L"name F:a.vfsT:x", kFailPath}, 3, 3},
      {"the second package fails after the first", {L"a.vfs", L"b.vfs"}, {}, {"good", "error 7", "error 7", "error 7", "error 7"},
       {L"name F:a.vfsT:x", FailLine(7, L"b.vfs")}, 5, 3},
  };
  for (const FlowRow& row : rows) {
    // Both the folder and the engine record outlive a row. A package left over from the row before
    // would count as a present file and change the number of downloads.
    host.ClearPatchFolder();
    Engines().Clear();
    StepSink sink;
    IDownloadStep* step = host.Create(&sink);
    CHILD_CHECK(step != nullptr, row.name);
    if (step == nullptr) continue;
    VECPACKAGESINFO packages;
    Driver driver{&host};
    for (const wchar_t* name : row.packages) {
      packages.push_back(Package(name, hashes.at(name), std::wstring(L"http://127.0.0.1:8080/d/") + name));
      packages.back().dwMechanism = 1;
      // The wstring makes this a comparison of text; two const wchar_t* would be compared as
      // addresses.
      driver.goods[name] = name == std::wstring(L"a.vfs") ? a : b;
    }
    // This has to follow the loop above, because a good present file is copied from driver.goods.
    for (const PresentFile& f : row.present) WriteFileBytes(host.PatchFile(f.name), f.good ? driver.goods[f.name] : kBadBody);
    driver.script = row.script;
    // Reset after Create, so that an engine made together with the step is not counted. That is
    // why the row with two good packages expects 2 downloads but 0 engines.
    Engines().created = 0;
    driver.Run(step, &sink, packages);
    std::vector<std::wstring> expected;
    for (const std::wstring& e : row.events) expected.push_back(Expand(e, host));
    // The whole list is compared, so an extra, missing or reordered event fails the row as well.
    if (sink.events != expected) ChildFail(__FILE__, __LINE__, std::string(row.name) + ": " + Joined(sink.events));
    CHILD_CHECK(Engines().Count(L"download ") == row.downloads, std::string(row.name) + ": " + Joined(Engines().calls));
    CHILD_CHECK(Engines().created == row.engines, std::string(row.name) + ": " + Joined(Engines().calls));
    // An engine created during the task goes with one "terminate 3" call, in the rows that end in
    // failure too.
    CHILD_CHECK(Engines().Count(L"terminate 3") == row.engines, row.name);
    CHILD_CHECK(Engines().Count(L"register") == Engines().Count(L"unregister"), std::string(row.name) + ": " + Joined(Engines().calls));
    bool succeeded = !sink.events.empty() && sink.events.back() == L"all";
    if (succeeded) {
      for (const wchar_t* name : row.packages) {
        CHILD_CHECK(TempDir::Read(host.PatchFile(name)) == driver.goods[name], std::string(row.name) + ": content");
      }
      // The switched engine settles once a package has matched.
      CHILD_CHECK(Engines().Count(L"terminate 1") == (row.engines > 0 ? 1 : 0), row.name);
    }
    // Picks the rows that end in a mismatch; those that end with an engine error have another last
    // event. The step is not yet released here, and the report is taken from it.
    if (!sink.events.empty() && sink.events.back() == Expand(kFailPath, host)) {
      CHILD_CHECK(!FileExists(host.PatchFile(L"a.vfs")), std::string(row.name) + ": the mismatching file stays");
      PackageCheckReport report;
      // Filled with 0xCC first, so that the zeros expected in dwAccessError and dwP2PFlag must
      // have been written by the step and cannot be left over from the buffer.
      memset(&report, 0xCC, sizeof(report));
      step->BuildPackageUrl(&report);
      // The report keeps the first and the last 126 bytes of the refused file, although the file
      // itself is already deleted. kBadBody has to stay at least 126 bytes long for both
      // comparisons.
      CHILD_CHECK(memcmp(report.abHead, kBadBody.data(), 126) == 0, "head bytes");
      CHILD_CHECK(memcmp(report.abTail, kBadBody.data() + kBadBody.size() - 126, 126) == 0, "tail bytes");
      CHILD_CHECK(Narrow(report.szServerHash) == sums[0] && std::wstring(report.szFileName) == L"a.vfs", "report");
      // An MD5 is 16 bytes, hence 32 hex digits. It must differ from the server's sum, or the
      // report would not explain the failure.
      CHILD_CHECK(std::wstring(report.szComputedHash).size() == 32 && Narrow(report.szComputedHash) != sums[0],
                  "computed hash");
      CHILD_CHECK(report.dwAccessError == 0 && report.dwP2PFlag == 0, "access error, flag");
    }
    // Each download is queued under the empty type with its own registered parameter object.
    CHILD_CHECK(Engines().Count(L"register type[]") == row.downloads, row.name);
    // 4294967295 is the largest u32 value, 0xFFFFFFFF. The counts for both names together must
    // equal all downloads, so a request with another type, version or priority would leave the sum
    // short.
    CHILD_CHECK(Engines().Count(L"download a.vfs type[] version 4294967295 priority 4") + Engines().Count(L"download b.vfs type[] version 4294967295 priority 4") == row.downloads, row.name);
    if (std::string(row.name) == "served copy with a wrong MD5 twice") {
      // The re-download after a mismatch is plain HTTP.
      CHILD_CHECK(Engines().p2p.size() == 2 && Engines().p2p[0].P2PFlag == 1 && Engines().p2p[1].P2PFlag == 0 &&
                      Engines().p2p[0].TCPServerIP[0] != 0 && Engines().p2p[1].TCPServerIP[0] == 0,
                  "the re-download names no peer-to-peer tracker");
    }
    if (std::string(row.name) == "good packages in order") {
      wchar_t name[8] = L"?";
      // Once the last package is done the step has no current file and answers 0, even with a
      // usable buffer.
      CHILD_CHECK(step->GetCurrentFileName(name, 8) == 0, "a current file after the last package");
      CHILD_CHECK(Engines().hosts[0] == L"127.0.0.1" && Engines().ports[0] == 8080 && Engines().serverPaths[0] == L"d/",
                  Narrow(Engines().hosts[0] + L" " + Engines().serverPaths[0]));
      // The engine gets the folder without its last character, the separator that PatchPath(L"")
      // ends with.
      CHILD_CHECK(Engines().savePaths[0] == host.PatchPath(L"").substr(0, host.PatchPath(L"").size() - 1),
                  Narrow(Engines().savePaths[0]));
    }
    step->Release(0);
    // Counted after Release, since the step may hold its engine until then.
    CHILD_CHECK(Engines().live == 0, std::string(row.name) + ": an engine outlives the step");
  }
  return ChildFinish();
}

// The string names the scenario above, so renaming one means renaming the other.
TEST(DownloadStep, PackagesInOrderRetriesAndMismatchesAgainstAScriptedEngine) { ExpectStepScenario("step_flows"); }

// A package whose name or URL must be turned down. The URL is a good one in the rows about names,
// and the name is good in the rows about URLs, so each row has a single reason to fail.
struct RefusedRow {
  const char* name;
  const wchar_t* fileName;
  const wchar_t* url;
};

// Nothing is requested, and nothing is written, for a name that leaves the patch folder or a URL
// that cannot be split.
TEST_SCENARIO(step_refused) {
  StepHost host;
  CHILD_CHECK(host.ok(), "host");
  if (!host.ok()) return ChildFinish();
  const std::vector<RefusedRow> rows = {
      {"parent folder", L"..\\x.vfs", L"http://h/d/x.vfs"},
      {"drive", L"c:\\x.vfs", L"http://h/d/x.vfs"},
      {"slash", L"sub/x.vfs", L"http://h/d/x.vfs"},
      {"backslash", L"sub\\x.vfs", L"http://h/d/x.vfs"},
      {"colon", L"a:b", L"http://h/d/x.vfs"},
      {"only dots", L"..", L"http://h/d/x.vfs"},
      {"device", L"CON", L"http://h/d/x.vfs"},
      {"device with extension", L"nul.txt", L"http://h/d/x.vfs"},
      {"empty", L"", L"http://h/d/x.vfs"},
      {"no '/' after the host", L"x.vfs", L"http://127.0.0.1:8080"},
      {"no host", L"x.vfs", L"http:///d/x.vfs"},
      {"https is not split as a host", L"x.vfs", L"https://h/d/x.vfs"},
      {"port beyond 65535", L"x.vfs", L"http://h:70000/d/x.vfs"},
      {"port 0", L"x.vfs", L"http://h:0/d/x.vfs"},
      {"port not a number", L"x.vfs", L"http://h:8a/d/x.vfs"},
  };
  for (const RefusedRow& row : rows) {
    Engines().Clear();
    StepSink sink;
    IDownloadStep* step = host.Create(&sink);
    // The checksum has the form of a real MD5, which leaves the name or the URL as the reason for
    // the refusal.
    VECPACKAGESINFO packages = {Package(row.fileName, "00112233445566778899aabbccddeeff", row.url)};
    step->StartDownload(&packages);
    // Gives a request or event that comes late the time to show up before the lists are compared.
    PumpFor(20);
    // The failure is the sole event: a refused package does not even announce its name. The event
    // repeats the name as it was given, unchanged.
    std::vector<std::wstring> expected = {FailLine(kStepErrCreateConfig, row.fileName)};
    if (sink.events != expected) ChildFail(__FILE__, __LINE__, std::string(row.name) + ": " + Joined(sink.events));
    CHILD_CHECK(Engines().Count(L"download") == 0 && Engines().Count(L"register") == 0, row.name);
    step->Release(0);
  }
  std::wstring parent = HostPath(L"");
  // These are the places that "..\\x.vfs" and "c:\\x.vfs" would reach if the names were used as
  // they are.
  CHILD_CHECK(!FileExists(HostPath(L"x.vfs")) && !FileExists(L"c:\\x.vfs"), "a file outside the patch folder");

  // The accepted forms: any case of the scheme, a port before the first '/', a colon in the path.
  struct Accepted {
    const wchar_t* url;
    const wchar_t* host;
    u32 port;
    const wchar_t* path;
  };
  const std::vector<Accepted> accepted = {
      {L"http://h:8080/d/p.vfs", L"h", 8080, L"d/"},
      {L"HTTP://h/d/e/p.vfs", L"h", 80, L"d/e/"},
      {L"http://h/a:b/c/p.vfs", L"h", 80, L"a:b/c/"},
      {L"http://h:65535/p.vfs", L"h", 65535, L""},
      {L"h:81/x/p.vfs", L"h", 81, L"x/"},
  };
  for (const Accepted& row : accepted) {
    Engines().Clear();
    StepSink sink;
    IDownloadStep* step = host.Create(&sink);
    VECPACKAGESINFO packages = {Package(L"p.vfs", "00112233445566778899aabbccddeeff", row.url)};
    step->StartDownload(&packages);
    // Looked at without pumping messages, so the request must be queued inside StartDownload
    // itself. The size check also guards the reads at index 0 below.
    bool queued = Engines().Count(L"download p.vfs") == 1 && Engines().hosts.size() == 1;
    CHILD_CHECK(queued, Narrow(row.url) + ": " + Joined(sink.events));
    if (queued) {
      CHILD_CHECK(Engines().hosts[0] == row.host && Engines().ports[0] == row.port && Engines().serverPaths[0] == row.path,
                  Narrow(row.url) + " -> " + Narrow(Engines().hosts[0]) + " " + std::to_string(Engines().ports[0]) +
                      " " + Narrow(Engines().serverPaths[0]));
    }
    wchar_t name[8] = L"?";
    // The answer is the number of characters copied without the NUL: a buffer of 3 takes "p." and
    // answers 2, a buffer of 8 takes "p.vfs" and answers 5. A null buffer still answers 1 while
    // there is a current file. The order matters, as the last call overwrites the cut name.
    CHILD_CHECK(step->GetCurrentFileName(nullptr, 0) == 1 && step->GetCurrentFileName(name, 3) == 2 &&
                    std::wstring(name) == L"p." && step->GetCurrentFileName(name, 8) == 5,
                "the current file's name, cut to the buffer");
    step->Release(0);
  }

  // The engine queues nothing.
  Engines().Clear();
  Engines().refuseDownload = true;
  StepSink sink;
  IDownloadStep* step = host.Create(&sink);
  VECPACKAGESINFO packages = {Package(L"p.vfs", "00112233445566778899aabbccddeeff", L"http://h/d/p.vfs")};
  step->StartDownload(&packages);
  // No pumping here either: the failure arrives before StartDownload returns.
  CHECK_EVENTS((std::vector<std::wstring>{FailLine(kStepErrInvalidTask, L"p.vfs")}), sink.events);
  Engines().refuseDownload = false;
  // An empty vector succeeds at once, with no progress record.
  StepSink empty;
  // The same step is used again after its failure, with a new sink in place of the old one, so
  // that the events of the two tasks stay apart.
  step->AddEventSink(&empty, 0);
  step->RemoveEventSink(&sink);
  VECPACKAGESINFO none;
  step->StartDownload(&none);
  CHECK_EVENTS((std::vector<std::wstring>{L"all"}), empty.events);
  CHILD_CHECK(empty.fresh.empty(), "a progress record for an empty vector");
  step->Release(0);
  return ChildFinish();
}

TEST(DownloadStep, BadNamesAndUrlsAreRefusedBeforeAnyRequest) { ExpectStepScenario("step_refused"); }

// The slots a host compiled elsewhere calls, and a call by slot number through the export.
TEST(DownloadStepSlots, InterfacesLieAsAHostSeesThem) {
  // A slot is a position in the virtual table, and a compiled host calls by that number.
  // Inserting, removing or reordering a virtual method shifts the ones after it and makes such a
  // host call the wrong method, so new methods can go only at the end.
  ExpectSlotOf({
      {"StartDownload", SlotOf(&IDownloadStep::StartDownload), 8},
      {"SetP2PSpeedLimit", SlotOf(&IDownloadStep::SetP2PSpeedLimit), 9},
      {"SetProxy", SlotOf(&IDownloadStep::SetProxy), 10},
      {"Uninit", SlotOf(&IDownloadStep::Uninit), 11},
      {"EnableP2PSpeedLimit", SlotOf(&IDownloadStep::EnableP2PSpeedLimit), 12},
      {"IsZRDownload", SlotOf(&IDownloadStep::IsZRDownload), 13},
      {"GetCurrentFileName", SlotOf(&IDownloadStep::GetCurrentFileName), 14},
      {"BuildPackageUrl", SlotOf(&IDownloadStep::BuildPackageUrl), 15},
      {"OnDownloadAllSuccess", SlotOf(&IDownloadStepEvent::OnDownloadAllSuccess), 1},
      {"OnDownloadFail", SlotOf(&IDownloadStepEvent::OnDownloadFail), 2},
      {"OnDownloadFreshUI", SlotOf(&IDownloadStepEvent::OnDownloadFreshUI), 3},
      {"OnDownloadFileName", SlotOf(&IDownloadStepEvent::OnDownloadFileName), 4},
      {"OnUpdateVerifyInfo", SlotOf(&ISecurityVerifierEvent::OnUpdateVerifyInfo), 1},
      {"OnVeriyFile", SlotOf(&ISecurityVerifierEvent::OnVeriyFile), 2},
  });
  HostLibrary host;
  ASSERT_TRUE(host.Load());
  IComponent* step = host.CreateComponent(kDownloadStepId, 0);
  ASSERT_NE(nullptr, step);
  // Slot 0 answers the component's number, 1000. The types given to CallSlot must match the real
  // method, since the compiler cannot check a call made by number.
  EXPECT_EQ(1000u, CallSlot<u32>(step, 0));
  wchar_t name[8] = L"?";
  EXPECT_EQ(0, (CallSlot<i32, wchar_t*, i32>(step, 14, name, 8)));  // no package yet
  step->Release(0);
}

}  // namespace
