// The download step (1000) with the library's own download engine against nginx on loopback:
// packages in order, present files, a served copy with a wrong MD5, a missing file, a
// pre-downloaded package and progress on 8 MiB. nginx's access log counts the GETs. A scripted
// HTTP peer plays only what nginx will not: a body alternating wrong content and an error, and a
// close in the middle of a body.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "DownloadStepSupport.h"
#include "support/LinuxProcess.h"
#include "support/LinuxShell.h"
#include "support/Peer.h"
#include "support/Pump.h"

using namespace Vorel;

namespace {

// Upper limit for one task. RunTask ignores a timeout, so a step that never ends shows up as an
// event list without its final line.
const unsigned long kEndMs = 60000;

// The peer's side, passed to the child as "port;folder".
struct PeerArgument {
  u16 port = 0;
  std::wstring folder;
  explicit PeerArgument(const std::wstring& text) {
    // Splits at the first semicolon. Text without one leaves the port at 0, which the scenarios
    // check before they create a step.
    size_t at = text.find(L';');
    if (at == std::wstring::npos) return;
    port = static_cast<u16>(_wtoi(text.substr(0, at).c_str()));
    folder = text.substr(at + 1);
  }
  std::wstring Url(const std::wstring& relative) const {
    return L"http://127.0.0.1:" + std::to_wstring(port) + L"/" + relative;
  }
  std::string Read(const std::wstring& name) const { return TempDir::Read(folder + L"\\" + name); }
  // Counts request lines in the access log by the opening quote and the method. The log keeps
  // growing from row to row, so callers take the difference between two calls.
  size_t Gets() const {
    std::string log = Read(L"access.log");
    size_t n = 0;
    for (size_t at = log.find("\"GET "); at != std::string::npos; at = log.find("\"GET ", at + 1)) ++n;
    return n;
  }
  // CreateDirectoryW makes one level at a time, so www comes before www\d; on later calls both
  // exist and that failure is ignored. A file stored here as a.vfs is requested as d/a.vfs.
  void Serve(const std::wstring& name, const std::string& bytes) const {
    CreateDirectoryW((folder + L"\\www").c_str(), nullptr);
    CreateDirectoryW((folder + L"\\www\\d").c_str(), nullptr);
    WriteFileBytes(folder + L"\\www\\d\\" + name, bytes);
  }
};

bool StartNginx(Peer& nginx) {
  return nginx.StartProgram("nginx-light", {"/usr/sbin/nginx", "-p", "{dir}", "-c", "{dir}/nginx.conf"}, "nginx.conf.in");
}

// Joins port and folder for PeerArgument. The last character of WinPath("") is cut off because
// Read and Serve put their own backslash after the folder.
std::wstring Argument(const Peer& peer) {
  std::wstring dir = peer.WinPath("");
  return std::to_wstring(peer.port()) + L";" + dir.substr(0, dir.size() - 1);
}

// Runs one task to its end on this thread.
void RunTask(IDownloadStep* step, StepSink* sink, const VECPACKAGESINFO& packages) {
  step->StartDownload(&packages);
  PumpUntil([&] { return sink->ends > 0; }, kEndMs);
}

struct NginxRow {
  const char* name;
  std::vector<const wchar_t*> packages;
  std::vector<std::pair<const wchar_t*, bool>> present;  // name, right content
  std::vector<std::wstring> events;                     // "{path}": local path of a.vfs; "{404}": any engine code
  size_t gets;
};

TEST_SCENARIO(step_nginx) {
  PeerArgument peer(ChildArgument());
  StepHost host(true);
  CHILD_CHECK(host.ok() && peer.port != 0, "host");
  if (!host.ok() || peer.port == 0) return ChildFinish();
  const std::string a = Content('a', 300000), b = Content('b', 5000);
  // sums[0] belongs to a and sums[1] to b. Packages other than b.vfs are given sums[0], so the
  // content of html.vfs does not match its MD5.
  std::vector<std::string> sums = Md5Sums({a, b});
  peer.Serve(L"a.vfs", a);
  peer.Serve(L"b.vfs", b);
  peer.Serve(L"html.vfs", kBadBody);
  // A second name line goes with a new fetch after a mismatch. The wrong present file gives two
  // name lines but one GET, because the first check used the local copy. The HTML page is fetched,
  // fetched once more and then fails with code 0x107, hence two GETs. The missing file gives no
  // name line at all.
  const std::vector<NginxRow> rows = {
      {"good packages in order", {L"a.vfs", L"b.vfs"}, {}, {L"name F:a.vfsT:x", L"name F:b.vfsT:x", L"all"}, 2},
      {"present file with the right MD5", {L"a.vfs"}, {{L"a.vfs", true}}, {L"name F:a.vfsT:x", L"all"}, 0},
      {"present file with a wrong MD5", {L"a.vfs"}, {{L"a.vfs", false}}, {L"name F:a.vfsT:x", L"name F:a.vfsT:x", L"all"}, 1},
      {"a page of HTML served with 200", {L"html.vfs"}, {},
       {L"name F:html.vfsT:x", L"name F:html.vfsT:x", L"fail 107 {path}"}, 2},
      {"a missing file: four engine tasks, then the engine's code", {L"missing.vfs"}, {}, {L"{404}"}, 4},
  };
  for (const NginxRow& row : rows) {
    host.ClearPatchFolder();
    StepSink sink;
    IDownloadStep* step = host.Create(&sink);
    VECPACKAGESINFO packages;
    for (const wchar_t* name : row.packages) {
      std::wstring n = name;
      packages.push_back(Package(n, n == L"b.vfs" ? sums[1] : sums[0], peer.Url(L"d/" + n)));
    }
    for (const auto& f : row.present) WriteFileBytes(host.PatchFile(f.first), f.second ? a : kBadBody);
    size_t before = peer.Gets();
    RunTask(step, &sink, packages);
    size_t gets = peer.Gets() - before;
    std::vector<std::wstring> expected;
    // Fills in the placeholders. {path} is six characters long and becomes the local path of the
    // row's first package. {404} becomes the event received, provided it is the only one, has a
    // space before missing.vfs and carries a code other than 0; a name line has a colon there and
    // does not qualify. Otherwise {404} stays and the comparison fails.
    for (std::wstring e : row.events) {
      size_t at = e.find(L"{path}");
      if (at != std::wstring::npos) e.replace(at, 6, host.PatchPath(row.packages[0]));
      if (e == L"{404}" && sink.events.size() == 1 && sink.events[0].find(L" missing.vfs") != std::wstring::npos &&
          sink.events[0] != FailLine(0, L"missing.vfs")) {
        e = sink.events[0];
      }
      expected.push_back(e);
    }
    if (sink.events != expected) ChildFail(__FILE__, __LINE__, std::string(row.name) + ": " + Joined(sink.events));
    CHILD_CHECK(gets == row.gets, std::string(row.name) + ": GETs " + std::to_string(gets));
    if (!sink.events.empty() && sink.events.back() == L"all") {
      CHILD_CHECK(TempDir::Read(host.PatchFile(L"a.vfs")) == a, std::string(row.name) + ": a.vfs");
    }
    // The local copy is already gone when the report is asked for, so the step must have kept the
    // first and last 126 bytes elsewhere. The query needs the step and so comes before Release.
    if (std::string(row.name) == "a page of HTML served with 200") {
      CHILD_CHECK(!FileExists(host.PatchFile(L"html.vfs")), "the mismatching copy stays");
      PackageCheckReport report = {};
      step->BuildPackageUrl(&report);
      CHILD_CHECK(memcmp(report.abHead, kBadBody.data(), 126) == 0 &&
                      memcmp(report.abTail, kBadBody.data() + kBadBody.size() - 126, 126) == 0,
                  "head and tail bytes of the served copy");
    }
    // No partial or temporary file is left behind.
    CHILD_CHECK(!FileExists(host.PatchFile(row.packages[0] + std::wstring(L".TEM"))), std::string(row.name) + ": .TEM");
    // The sink lives for one pass of the loop, so the step it is attached to is released before
    // the sink goes away.
    step->Release(0);
  }
  return ChildFinish();
}

TEST(DownloadStepNginx, PackagesThroughTheEngine) {
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx)) << nginx.error();
  ExpectStepScenario("step_nginx", Argument(nginx));
}

// Progress on 8 MiB as the engine reports it: OnProgressChanged never lowers what the host saw,
// and the task ends at 1000 for both figures. A pre-downloaded package is restored in place.
TEST_SCENARIO(step_nginx_progress) {
  PeerArgument peer(ChildArgument());
  StepHost host(true);
  CHILD_CHECK(host.ok() && peer.port != 0, "host");
  if (!host.ok() || peer.port == 0) return ChildFinish();
  const std::string big = Content('q', 8 * 1024 * 1024);
  const PreDownloaded predownloaded('r', 4000, 0xBEEF);
  const std::string& full = predownloaded.full;
  const std::string& blanked = predownloaded.blanked;
  std::vector<std::string> sums = Md5Sums({big, full});
  peer.Serve(L"big.vfs", big);
  peer.Serve(L"r.vfs", full);
  {
    StepSink sink;
    IDownloadStep* step = host.Create(&sink);
    VECPACKAGESINFO packages = {Package(L"big.vfs", sums[0], peer.Url(L"d/big.vfs"))};
    // The size in KiB: 8192 * 1024 is the 8 MiB of big. Package leaves it at 0.
    packages[0].dwFileSize = 8192;
    packages[0].dwHttpSpeedLimit = 200000;  // KB/s: above the downloader's default limit
    RunTask(step, &sink, packages);
    CHECK_EVENTS((std::vector<std::wstring>{L"name F:big.vfsT:x", L"all"}), sink.events);
    // Checks the records between the first and the last; equal figures pass, lower ones fail. With
    // five records, indexes 1 to 3 are read, and index 3 ends the loop if it already shows 1000.
    // Comparing i + 1 with the size keeps an empty list from wrapping round below zero.
    u32 single = 0, total = 0, changes = 0;
    for (size_t i = 1; i + 1 < sink.fresh.size(); ++i) {
      const stFreshUIData& r = sink.fresh[i];
      if (r.SingleProcess == 1000 && i + 2 == sink.fresh.size()) break;  // the check's record
      ++changes;
      CHILD_CHECK(r.SingleProcess >= single && r.TotalProcess >= total && r.SingleProcess <= 1000,
                  "record " + std::to_string(i) + " lowered: " + std::to_string(r.SingleProcess));
      single = r.SingleProcess;
      total = r.TotalProcess;
    }
    CHILD_CHECK(changes >= 1, "no progress records");
    CHILD_CHECK(!sink.fresh.empty() && sink.fresh.back().SingleProcess == 1000 && sink.fresh.back().TotalProcess == 1000,
                "1000 at the end");
    CHILD_CHECK(TempDir::Read(host.PatchFile(L"big.vfs")) == big, "big.vfs");
    step->Release(0);
  }
  struct Row {
    const char* name;
    std::string restoreMd5;
    std::vector<std::wstring> events;
    size_t gets;
  };
  const std::wstring path = host.PatchPath(L"r.vfs");
  // sums[0] is the sum of big.vfs: well formed, but wrong for r.vfs. Zero GETs in the first row
  // show that the file was restored from the blanked copy; in the second, the one GET goes with
  // the second name line.
  const std::vector<Row> rows = {
      {"blanked header, right restore MD5", sums[1], {L"name F:r.vfsT:x", L"all"}, 0},
      {"wrong restore MD5: one HTTP download, then the failure", sums[0],
       {L"name F:r.vfsT:x", L"name F:r.vfsT:x", FailLine(kStepErrCheckNotStarted, path)}, 1},
  };
  for (const Row& row : rows) {
    host.ClearPatchFolder();
    WriteFileBytes(host.PatchFile(L"r.vfs"), blanked);
    StepSink sink;
    IDownloadStep* step = host.Create(&sink);
    VECPACKAGESINFO packages = {Package(L"r.vfs", sums[1], peer.Url(L"d/r.vfs"))};
    packages[0].dwUpdateStrategy = 8;
    // The directory offset as hexadecimal text. It has to equal the 0xBEEF given to PreDownloaded
    // above, or the restored file could not match full.
    strcpy(packages[0].stPreDownloadInfo.szPackageOffset, "0000BEEF");
    strcpy(packages[0].stPreDownloadInfo.szPackageMD5, row.restoreMd5.c_str());
    size_t before = peer.Gets();
    RunTask(step, &sink, packages);
    if (sink.events != row.events) ChildFail(__FILE__, __LINE__, std::string(row.name) + ": " + Joined(sink.events));
    CHILD_CHECK(peer.Gets() - before == row.gets, std::string(row.name) + ": GETs");
    bool passed = !sink.events.empty() && sink.events.back() == L"all";
    CHILD_CHECK(passed ? TempDir::Read(host.PatchFile(L"r.vfs")) == full : !FileExists(host.PatchFile(L"r.vfs")),
                row.name);
    step->Release(0);
  }
  return ChildFinish();
}

TEST(DownloadStepNginx, ProgressOnEightMiBAndAPreDownloadedPackage) {
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx)) << nginx.error();
  ExpectStepScenario("step_nginx_progress", Argument(nginx));
}

// The bytes http_peer.py sends for "bK:N".
std::string PeerPattern(size_t offset, size_t n) {
  // The formula has to stay the same as the script's. It starts again every 65521 bytes. At
  // position 251 it gives 251 * 7 + 1 = 1758, which is 222 in the low byte; the division keeps the
  // bytes from simply repeating every 256.
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    size_t j = (offset + i) % 65521;
    out[i] = static_cast<char>((j * 7 + j / 251) & 0xFF);
  }
  return out;
}

// Builds the script step that sends only the status line and headers. The body is a step of its
// own, so Content-Length can promise more than follows, as in the "close" row.
std::string Head(const std::string& status, size_t length) {
  return "s" + PeerPct("HTTP/1.0 " + status + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
}

// A body alternating wrong content and an error ends after one re-download (the MD5 count is not
// reset by the error between); a close in the middle of a body is retried to a whole package.
TEST_SCENARIO(step_scripted_peer) {
  PeerArgument peer(ChildArgument());
  StepHost host(true);
  CHILD_CHECK(host.ok() && peer.port != 0, "host");
  if (!host.ok() || peer.port == 0) return ChildFinish();
  std::string good = PeerPattern(0, 100000);
  std::string hash = Md5Sums({good})[0];
  StepSink sink;
  IDownloadStep* step = host.Create(&sink);
  VECPACKAGESINFO packages = {Package(L"p.vfs", hash, peer.Url(L"d/p.vfs"))};
  RunTask(step, &sink, packages);
  std::string which = peer.Read(L"which");
  if (which == "alternate") {
    // Connection 1 brings wrong content and leads to the second name line, connection 2 brings the
    // error and is retried without a new line, and connection 3 brings wrong content again, which
    // ends the task.
    CHECK_EVENTS((std::vector<std::wstring>{L"name F:p.vfsT:x", L"name F:p.vfsT:x",
                                            FailLine(kStepErrMd5Mismatch, host.PatchPath(L"p.vfs"))}),
                 sink.events);
    CHILD_CHECK(atoi(peer.Read(L"count").c_str()) == 3, "connections " + peer.Read(L"count"));
    CHILD_CHECK(!FileExists(host.PatchFile(L"p.vfs")), "the wrong copy stays");
  } else {
    CHECK_EVENTS((std::vector<std::wstring>{L"name F:p.vfsT:x", L"all"}), sink.events);
    CHILD_CHECK(TempDir::Read(host.PatchFile(L"p.vfs")) == good, "the package after a close mid-body");
    CHILD_CHECK(!FileExists(host.PatchFile(L"p.vfs.TEM")), "a part left");
  }
  step->Release(0);
  return ChildFinish();
}

TEST(DownloadStepNginx, ScriptedPeerAlternatingAndClosingMidBody) {
  const std::string wrong = Head("200 OK", kBadBody.size()) + ",s" + PeerPct(kBadBody);
  const std::string error = Head("500 Internal Server Error", 0);
  struct Row {
    const char* name;
    std::vector<std::string> scripts;
  };
  // One script per connection. The alternate row holds six although three are expected, so further
  // attempts would still get an answer and show in the count.
  const std::vector<Row> rows = {
      {"alternate", {"h," + wrong, "h," + error, "h," + wrong, "h," + error, "h," + wrong, "h," + error}},
      {"close", {"h," + Head("200 OK", 100000) + ",b0:50000,c", "h," + Head("200 OK", 100000) + ",b0:100000"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Peer peer;
    ASSERT_TRUE(peer.StartScript("http_peer.py", row.scripts)) << peer.error();
    // Written before the child starts. The scenario compares it with "alternate" and takes
    // anything else for the close case, so renaming a row changes what is checked.
    WriteFileBytes(peer.WinPath("which"), row.name);
    ExpectStepScenario("step_scripted_peer", Argument(peer));
  }
}

// The patch folder on a full disk: the engine's code after the retries, and no part left there.
TEST_SCENARIO(step_full_disk) {
  PeerArgument peer(ChildArgument());
  // The path of the small disk, left here by the parent. It contains a drive colon, so StepHost
  // uses it as it stands and not below the host folder.
  std::string patch = peer.Read(L"patch");
  StepHost host(true, Wide(patch));
  CHILD_CHECK(host.ok() && peer.port != 0, "host");
  if (!host.ok() || peer.port == 0) return ChildFinish();
  const std::string big = Content('w', 1024 * 1024);
  peer.Serve(L"w.vfs", big);
  StepSink sink;
  IDownloadStep* step = host.Create(&sink);
  VECPACKAGESINFO packages = {Package(L"w.vfs", Md5Sums({big})[0], peer.Url(L"d/w.vfs"))};
  size_t before = peer.Gets();
  RunTask(step, &sink, packages);
  // Exactly one event: a failure with a code other than 0 and the bare file name as its text. A
  // full local path would have a backslash before w.vfs, not the space looked for.
  CHILD_CHECK(sink.events.size() == 1 && sink.events[0].compare(0, 5, L"fail ") == 0 &&
                  sink.events[0] != FailLine(0, L"w.vfs") && sink.events[0].find(L" w.vfs") != std::wstring::npos,
              Joined(sink.events));
  // Four engine tasks with one GET each, as for the missing file in step_nginx.
  CHILD_CHECK(peer.Gets() - before == 4, "GETs " + std::to_string(peer.Gets() - before));
  CHILD_CHECK(!FileExists(host.PatchFile(L"w.vfs")) && !FileExists(host.PatchFile(L"w.vfs.TEM")), "a part left");
  step->Release(0);
  return ChildFinish();
}

TEST(DownloadStepNginx, FullPatchFolderEndsWithTheEngineCode) {
  TempDir scratch;
  std::string disk = UnixPath(scratch.path()) + "/disk";
  ShellRun mounted = RunLinuxShell(scratch, "mkdir -p '" + disk + "' && mount -t tmpfs -o size=256k tmpfs '" + disk + "'\n");
  if (!mounted.finished || mounted.exitCode != 0) GTEST_SKIP() << "mounting a tmpfs needs root: " << mounted.output;
  // Wine maps drive Z: to the Unix root, so /tmp/x/disk becomes Z:\tmp\x\disk.
  std::string folder = "Z:" + disk;
  for (char& c : folder) {
    if (c == '/') c = '\\';
  }
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx)) << nginx.error();
  // Has to be in nginx's folder before the child starts, because the scenario reads it to
  // construct its StepHost.
  WriteFileBytes(nginx.WinPath("patch"), folder);
  ExpectStepScenario("step_full_disk", Argument(nginx));
  RunLinuxShell(scratch, "umount '" + disk + "'\n");
}

}  // namespace
