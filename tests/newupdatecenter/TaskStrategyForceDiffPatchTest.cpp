// The forced differential patch strategy (0x2000003) through DruBase.dll as a host drives it, in
// a child with its own host folder: the library's download engine against nginx, zips written
// by Python's zipfile, version lists with zlib.crc32 CRCs, the update client step installing
// into "client". nginx's access log gives the download order.
#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/EventImpl.h"
#include "support/HostFolder.h"
#include "support/HostLibrary.h"
#include "support/LinuxProcess.h"
#include "support/LinuxShell.h"
#include "support/Peer.h"
#include "support/Pump.h"
#include "support/Scenario.h"
#include "support/StrategyEvents.h"
#include "vorel/ITXMLConfig.h"
#include "vorel/ITaskStrategy.h"
#include "vorel/ITasksManager.h"

using namespace Vorel;

namespace {

// Runs five scenarios of one update strategy, each in a child process with its own nginx and host
// folder. ExpectScenario starts the server, fills the folder and passes "port;folder" to the
// child. There a Host parses that argument, writes the configuration, runs the fixture script and
// builds the tasks from its manifest. A strategy then reports to a Sink while the scenario waits,
// and the checks compare three traces: the recorded events, the GETs in nginx's access log and the
// files left on disk. The order matters: Host has to be ok before anything is created, and a
// strategy is released before the sink it reports to goes out of scope.
const char kConfigKey[] = "4829305716482930";
// In decimal this is 33554435, the number that the configuration key "taskstrategy33554435" and
// its value carry; the two must stay in step.
const u32 kStrategyId = 0x2000003;
// Limit for one strategy or manager run. It only bounds a run that never ends, because the wait
// stops at the first end event.
const unsigned long kEndMs = 90000;

// Writes the install folder and the served lists and zips from a JSON plan; "manifest.txt" in
// the host folder gets "name md5 size" of every served file.
//   install: {file: text}; lists: {list name: [package]}, package = {"full": [zip, {file: text}],
//   "diff": [zip, {file: text}] (optional), "files": [[file, check text, new text]]}
const char kFixture[] = R"PY(
import hashlib, io, json, os, sys, zipfile, zlib
host, www, port = sys.argv[1], sys.argv[2], sys.argv[3]
n = 0
while zlib.crc32(('low%d' % n).encode()) >= 0x10000000:
    n += 1
plan = json.loads(open(os.path.join(host, 'plan.json')).read().replace('{low}', 'low%d' % n))
open(os.path.join(host, 'low.txt'), 'w').write('low%d' % n)
os.makedirs(os.path.join(www, 'd'), exist_ok=True)
for name, text in plan['install'].items():
    path = os.path.join(host, 'client', name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, 'wb').write(text.encode())
served = {}
def serve(name, data):
    open(os.path.join(www, 'd', name), 'wb').write(data)
    served[name] = data
def zipped(files):
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED) as z:
        for n, t in files.items(): z.writestr(n, t)
    return b.getvalue()
url = 'http://127.0.0.1:%s/d/' % port
for name, count in plan.get('many', {}).items():
    plan['lists'][name] = [{'line': 'p%d.zip?u?h?1' % i, 'files': []} for i in range(count)]
for list_name, packages in plan['lists'].items():
    lines = ['[Header]', 'PackageCount=%d' % len(packages), '[PackageInfo]']
    for i, p in enumerate(packages):
        fields = []
        for kind in ('full', 'diff'):
            if kind not in p: continue
            data = zipped(p[kind][1])
            serve(p[kind][0], data)
            fields += [p[kind][0], url + p[kind][0], hashlib.md5(data).hexdigest(), str(len(data))]
        lines.append('Package%d=%s' % (i, p.get('line', '?'.join(fields)).replace('{url}', url)))
    for i, p in enumerate(packages):
        lines += ['[Package%d]' % i, 'FileCount=%d' % len(p['files'])]
        for j, f in enumerate(p['files']):
            # eight digits: a CRC below 0x10000000 keeps its leading zero
            lines.append('File%d=%s?%08x?%08x?%d?0' % (j, f[0], zlib.crc32(f[1].encode()), zlib.crc32(f[2].encode()), 2048))
    serve(list_name, ('\r\n'.join(lines) + '\r\n').encode())
with open(os.path.join(host, 'manifest.txt'), 'w') as m:
    for n, d in served.items(): m.write('%s %s %d\n' % (n, hashlib.md5(d).hexdigest(), len(d)))
)PY";

// Widens character by character without any decoding, so it is right only for ASCII such as the
// served names and the hex digests.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
// The reverse of Wide, for messages and comparisons: each character is cut to one byte, so only
// ASCII text survives.
std::string Narrow8(const std::wstring& s) { return std::string(s.begin(), s.end()); }
std::string ReadAll(const std::wstring& path) { return TempDir::Read(path); }

// Turns the callbacks into short strings that a scenario can compare as one vector. Progress
// records are kept apart from the events because their number varies with timing, and file names
// are dropped altogether.
class Sink : public IEventImpl<ITaskStrategyEvent, 1> {
 public:
  void OnTaskSuccess() override { Add(L"success", true); }
  void OnTaskFail(u32 code, u32 ui, u32, const wchar_t* text) override {
    // The code is printed in hex without padding, so a failure reads like "fail 2c0001e2 0 text".
    // diff_failures relies on this layout when it cuts the line after 15 characters.
    wchar_t line[64];
    swprintf(line, 64, L"fail %x %u ", code, ui);
    Add(line + std::wstring(text != nullptr ? text : L"null"), true);
  }
  void OnTaskStarted() override { Add(L"started", false); }
  void OnStrategyLiveUpdateInfo(stFreshUIData* data) override {
    // The record is copied by value, so the checks can read it long after the callback has
    // returned.
    records.push_back(*data);
    // Records do not pass through Add, so the test for a late call is repeated here.
    if (ends > 0) afterEnd = true;
  }
  void OnTaskFileName(const wchar_t*) override {}
  void OnTaskAskUser(u32, i32*) override { Add(L"ask", false); }
  void OnTaskDownloadFinished() override { Add(L"finished", false); }
  void OnTaskSizeNotice(u32 a, u32 b, u32 c) override {
    // Only the first number goes into the event text. The other two depend on the size of the
    // zips, so they are kept in sizes and checked by relation instead of by value.
    Add(L"size " + std::to_wstring(a), false);
    sizes = {a, b, c};
  }
  std::vector<std::wstring> events;
  std::vector<stFreshUIData> records;
  std::vector<u32> sizes;
  // Counts successes and failures together, so a run that reports both, or one of them twice,
  // shows up as more than one end.
  int ends = 0;
  bool afterEnd = false;

 private:
  void Add(const std::wstring& e, bool end) {
    // Tested before ends is raised, so the ending event does not flag itself, while a second
    // ending event does.
    if (ends > 0) afterEnd = true;
    events.push_back(e);
    if (end) ++ends;
  }
};

std::string Joined(const std::vector<std::wstring>& v) {
  std::string s;
  for (const std::wstring& e : v) s += Narrow8(e) + "|";
  return s;
}

// The child's host: configuration, the fixture, and the strategy created by its id.
struct Host {
  // Declared first, so it is destroyed last among the members. Objects created from the library
  // still have to be released by the scenario before the Host goes.
  HostLibrary host;
  u16 port = 0;
  std::wstring peerFolder;
  std::map<std::wstring, std::pair<std::wstring, u32>> manifest;  // name -> md5, KB
  // Stays false on each early return and turns true only when the configuration, the script and
  // the manifest have all worked out.
  bool ok = false;

  explicit Host(const std::string& plan, const wchar_t* patchFolder = L"updatefile") {
    // The argument is "port;folder" as ExpectScenario builds it. With "18080;X:\peer" the
    // semicolon is at 5, so the port is 18080 and the rest is the folder. Only the first semicolon
    // splits.
    std::wstring arg = ChildArgument();
    size_t at = arg.find(L';');
    port = static_cast<u16>(_wtoi(arg.substr(0, at).c_str()));
    peerFolder = arg.substr(at + 1);
    if (!host.Load()) return;
    ITXMLConfig* config = host.Create<ITXMLConfig>(0x2000011);
    if (config == nullptr) return;
    // The length 16 counts the characters of the key without its terminating zero.
    ok = config->Init(HostPath(L"config").c_str(), reinterpret_cast<const u8*>(kConfigKey), 16) != 0;
    // Only the patch folder varies between scenarios: the default "updatefile" is a folder of its
    // own, while "." makes it the host folder itself.
    const std::pair<const wchar_t*, const wchar_t*> values[] = {
        {L"UpdateConfig\\ProjectOption\\ProjectName", L"Diff Patch Test"},
        {L"UpdateConfig\\InstallRelativePath\\installrelativepath", L"client"},
        {L"UpdateConfig\\LiveUpdatePath\\downloadpath", patchFolder},
        {L"UpdateConfig\\LiveUpdatePath\\deletepatch", L"0"},
        {L"UpdateConfig\\InstallTypeComponentID\\zip", L"1232"},
        {L"UpdateConfig\\TaskStrategyComponentID\\taskstrategy33554435", L"33554435"}};
    // The leading ok short-circuits, so after a failed Init or a failed SetString no further value
    // is written and the failure is kept.
    for (const auto& v : values) ok = ok && config->SetString(L"updateconfig.cfg", v.first, v.second) != 0;
    config->Release(0);
    // The results are ignored because an existing folder is just as good. Both folders are made
    // here so that a scenario can place files in them before the run.
    CreateDirectoryW(HostPath(L"updatefile").c_str(), nullptr);
    CreateDirectoryW(HostPath(L"client").c_str(), nullptr);
    TempDir scratch;
    scratch.Write(L"fixture.py", kFixture);
    // The plan has to be on disk before the script starts, since the script reads it from the host
    // folder, which is its first argument.
    WriteFile(HostPath(L"plan.json"), plan);
    // The script runs on the Linux side, so both folders are converted to Unix paths; the quotes
    // keep a path with spaces in one piece. The port goes into the package URLs that the script
    // writes into the lists.
    ShellRun run = RunLinuxShell(scratch, "python3 fixture.py '" + UnixPath(HostPath(L"")) + "' '" +
                                              UnixPath(peerFolder + L"\\www") + "' " + std::to_string(port));
    CHILD_CHECK(run.finished && run.exitCode == 0, "fixture: " + run.output);
    // Fields are split at white space, which holds as long as no served name contains a space.
    std::istringstream in(ReadAll(HostPath(L"manifest.txt")));
    std::string name, md5;
    // The size is stored in whole kilobytes, rounded down by the shift: 700 bytes become 0 and
    // 2048 become 2.
    u32 bytes;
    while (in >> name >> md5 >> bytes) manifest[Wide(name)] = {Wide(md5), bytes >> 10};
    // An empty manifest counts as a failure too, because Task would then hand out entries without
    // a hash.
    ok = ok && run.exitCode == 0 && !manifest.empty();
  }
  // Replaces a file that already exists. The member hides the Win32 function of the same name,
  // hence the global qualifier on the call inside.
  static void WriteFile(const std::wstring& path, const std::string& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD n = 0;
    ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(h);
  }
  // Builds the entry for one served list. The default version and the one diff_two_groups gives
  // its second list differ only in the last digit, 4 against 5.
  stPackageInfo Task(const std::wstring& list, u64 version = 0x0001000200030004ull) {
    stPackageInfo p;
    p.strFileName = list;
    p.strPackageName = L"task " + list;
    p.strUrl = L"http://127.0.0.1:" + std::to_wstring(port) + L"/d/" + list;
    // Indexing the map adds an empty entry for a name that was never served, so such a list gets
    // an empty hash and size 0 instead of an error. diff_failures handles that case itself.
    p.strFileHash = manifest[list].first;
    p.dwFileSize = manifest[list].second;
    p.ullVersion = version;
    p.strDescription = L"patch " + list;
    return p;
  }
  // The served names in the order nginx logged their GETs.
  std::vector<std::wstring> Gets() const {
    std::vector<std::wstring> names;
    std::istringstream in(ReadAll(peerFolder + L"\\access.log"));
    std::string line;
    while (std::getline(in, line)) {
      // The search text is 8 characters long with its quote, so the name starts at at + 8 and runs
      // to the next space: "GET /d/a_d.zip HTTP/1.1" gives a_d.zip. Requests outside /d/ are
      // skipped, and a file fetched twice is listed twice.
      size_t at = line.find("\"GET /d/");
      if (at == std::string::npos) continue;
      size_t end = line.find(' ', at + 8);
      names.push_back(Wide(line.substr(at + 8, end - at - 8)));
    }
    return names;
  }
  // Returns null when the library does not create the strategy. Otherwise the caller owns it and
  // ends it with Release, while the sink stays the caller's own object and has to live until then.
  ITaskStrategy* Create(Sink* sink) {
    ITaskStrategy* s = host.Create<ITaskStrategy>(kStrategyId);
    if (s != nullptr) s->AddEventSink(sink, 0);
    return s;
  }
  bool Run(ITaskStrategy* s, Sink* sink, const VECPACKAGESINFO& tasks, i32* started) {
    *started = s->StartTaskStrategy(&tasks);
    // True only if an end arrived within the limit. An end that was already reported during the
    // start call satisfies the condition too.
    bool ended = PumpUntil([&] { return sink->ends > 0; }, kEndMs);
    PumpFor(1500);  // timers of 500 ms: nothing may follow the end
    return ended;
  }
};

// Gives the first position, or size() when the name is missing. So "== size()" means never seen,
// and a test that one name comes before another also needs the later one to be below size().
size_t IndexOf(const std::vector<std::wstring>& v, const std::wstring& name) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == name) return i;
  return v.size();
}

// The install order: the package names of the install records, repeats folded.
std::vector<std::wstring> Installs(const std::vector<stFreshUIData>& records) {
  std::vector<std::wstring> names;
  for (const stFreshUIData& r : records) {
    // Step 2 marks the install records; those without a file name say nothing about the order.
    if (r.CurrentStep != 2 || r.CurrentFileName[0] == L'\0') continue;
    // Only neighbours are folded: a, a, b becomes a, b, but a name that returns later is listed
    // again and would show a package installed twice.
    if (names.empty() || names.back() != r.CurrentFileName) names.push_back(r.CurrentFileName);
  }
  return names;
}

// Each package takes its own path. a matches its check text but gets a wrong differential, c
// already has its new content, d matches neither, b and g take a good differential, and e is not
// installed. Package 0 of each list and k have only a full zip, so their lines have four fields
// instead of eight. "K.txt" differs in case from the installed k.txt.
const char kTwoGroups[] = R"({
 "install": {"a.txt": "old a", "c.txt": "new c", "d.txt": "other d", "b.txt": "old b", "g.txt": "old g",
             "k.txt": "old k"},
 "lists": {
  "patch_version.list": [
   {"full": ["base1.zip", {"base1.txt": "base one"}], "files": [["base1.txt", "x", "base one"]]},
   {"full": ["a_f.zip", {"a.txt": "new a"}], "diff": ["a_d.zip", {"a.txt": "WRONG"}], "files": [["a.txt", "old a", "new a"]]},
   {"full": ["c_f.zip", {"c.txt": "new c"}], "diff": ["c_d.zip", {"c.txt": "new c"}], "files": [["c.txt", "old c", "new c"]]},
   {"full": ["d_f.zip", {"d.txt": "new d"}], "diff": ["d_d.zip", {"d.txt": "new d"}], "files": [["d.txt", "old d", "new d"]]}
  ],
  "b_version.list": [
   {"full": ["base2.zip", {"base2.txt": "base two"}], "files": [["base2.txt", "x", "base two"]]},
   {"full": ["b_f.zip", {"b.txt": "new b"}], "diff": ["b_d.zip", {"b.txt": "new b"}], "files": [["b.txt", "old b", "new b"]]},
   {"full": ["e_f.zip", {"e.txt": "new e"}], "diff": ["e_d.zip", {"e.txt": "new e"}], "files": [["e.txt", "old e", "new e"]]},
   {"full": ["g_f.zip", {"g.txt": "new g"}], "diff": ["g_d.zip", {"g.txt": "new g"}], "files": [["g.txt", "old g", "new g"]]},
   {"full": ["k_f.zip", {"k.txt": "{low}"}], "files": [["K.txt", "old k", "{low}"]]}
  ]}})";

// Runs two lists in one strategy and checks the whole course: events, download order, install
// order, file contents, progress records and the clean-up of the patch folder.
TEST_SCENARIO(diff_two_groups) {
  Host h(kTwoGroups);
  CHILD_CHECK(h.ok, "host");
  // The check is followed by its own return, so the rest never runs on a half-built host.
  if (!h.ok) return ChildFinish();
  // Both files are placed before the start so that the clean-up finds them. The first matches no
  // package, while the second is named after a_f.zip of the first list, in other case and with a
  // suffix.
  Host::WriteFile(HostPath(L"updatefile\\stale.bin"), "old");
  Host::WriteFile(HostPath(L"updatefile\\A_F.zip.ttd"), "kept");
  Sink sink;
  ITaskStrategy* s = h.Create(&sink);
  CHILD_CHECK(s != nullptr, "strategy 0x2000003");
  if (s == nullptr) return ChildFinish();
  // A second sink whose vtable is the test's own: the same events, each in its documented slot.
  RawSink raw(kStrategyEvents);
  // The raw sink is registered through slot 0 by number. The cast comes first because the slots
  // are counted in the table of IEventProducer.
  CallSlot<void>(static_cast<IEventProducer*>(s), 0, raw.Event<IEvent>(), 0u);
  VECPACKAGESINFO tasks = {h.Task(L"patch_version.list"), h.Task(L"b_version.list", 0x0001000200030005ull)};
  i32 started = 0;
  bool ended = h.Run(s, &sink, tasks, &started);
  CHILD_CHECK(ended && started == 1, "no end: " + Joined(sink.events));
  // An exact match, so it also proves that neither "ask" nor "finished" was reported.
  CHILD_CHECK((sink.events == std::vector<std::wstring>{L"started", L"size 0", L"success"}), Joined(sink.events));
  // Guards the indexing of sizes below; a missing notice is reported by the size check further
  // down.
  if (sink.sizes.size() == 3) {
    // Progress records and file names come between; the rest in this order.
    std::vector<std::string> slots;
    for (const std::string& call : raw.calls) {
      // Drops the progress calls and those file name calls whose text starts with "F:". A name of
      // another form stays in the list and fails the comparison.
      if (call != "4 ptr" && call.compare(0, 5, "5 'F:") != 0) slots.push_back(call);
    }
    // Built from the numbers the typed sink received, so both sinks must have been given the same
    // values.
    std::string size = "8 0 " + RawArg(&raw, sink.sizes[1]) + " " + RawArg(&raw, sink.sizes[2]);
    CHILD_CHECK((slots == std::vector<std::string>{"3", size, "1"}) && raw.Of(4).size() == sink.records.size() &&
                    !raw.Of(5).empty(),
                "slots: " + raw.Text());
  }
  CHILD_CHECK(!sink.afterEnd, "nothing after the end");

  std::vector<std::wstring> gets = h.Gets();
  std::string got = Joined(gets);
  // Two lists, then a_d, d_f, a_f and base1 for the first group and b_d, e_f, g_d, k_f and base2
  // for the second: 2 + 4 + 5 = 11. One repeated download would break the count.
  CHILD_CHECK(gets.size() == 11, "GETs: " + got);
  CHILD_CHECK(IndexOf(gets, L"patch_version.list") == 0 && IndexOf(gets, L"b_version.list") == 1, got);
  // Group 1: 1, 2 (up to date: never fetched), 3, 0; the differential of 1 failed its CRC check and
  // its full package came next.
  CHILD_CHECK(IndexOf(gets, L"a_d.zip") == 2 && IndexOf(gets, L"d_f.zip") == 3, got);
  CHILD_CHECK(IndexOf(gets, L"c_f.zip") == gets.size() && IndexOf(gets, L"c_d.zip") == gets.size(), got);
  // Positions 0 to 3 are settled by the checks above, so these two take 4 and 5 in either order,
  // and the second group starts at 6.
  CHILD_CHECK(IndexOf(gets, L"a_f.zip") < 6 && IndexOf(gets, L"base1.zip") < 6, got);
  // Group 2 in the order 1, 2, 3, 4, 0; e.txt is missing (full), the 4-field package k goes full.
  CHILD_CHECK((std::vector<std::wstring>(gets.begin() + 6, gets.end()) ==
               std::vector<std::wstring>{L"b_d.zip", L"e_f.zip", L"g_d.zip", L"k_f.zip", L"base2.zip"}),
              got);

  std::vector<std::wstring> installs = Installs(sink.records);
  std::string inst = Joined(installs);
  CHILD_CHECK(!installs.empty() && installs.back() == L"base2.zip", "installs: " + inst);
  size_t base1 = IndexOf(installs, L"base1.zip");
  // The first condition is needed because a missing base1.zip would get the index size() and let
  // the comparisons for a_f and d_f pass. Together with b_d after base1 it shows that one group is
  // installed before the next begins.
  CHILD_CHECK(base1 < installs.size() && IndexOf(installs, L"a_f.zip") < base1 && IndexOf(installs, L"d_f.zip") < base1 &&
                  IndexOf(installs, L"b_d.zip") > base1,
              "package 0 is installed last in its group: " + inst);
  // a.txt proves that the full package replaced the "WRONG" text of the differential. c.txt had
  // its new content from the start and must still have it.
  const std::pair<const wchar_t*, const char*> files[] = {
      {L"a.txt", "new a"}, {L"c.txt", "new c"},     {L"d.txt", "new d"},     {L"base1.txt", "base one"},
      {L"b.txt", "new b"}, {L"e.txt", "new e"},     {L"g.txt", "new g"},
      {L"base2.txt", "base two"}};
  for (const auto& f : files) CHILD_CHECK(ReadAll(HostPath(L"client\\") + f.first) == f.second, Narrow8(f.first));
  // k.txt's new CRC is below 0x10000000 and the list writes it with its leading zero.
  CHILD_CHECK(ReadAll(HostPath(L"client\\k.txt")) == ReadAll(HostPath(L"low.txt")), "k.txt");

  // Sizes: what the packages weigh as the lists first meant them, and as the check found them.
  CHILD_CHECK(sink.sizes.size() == 3 && sink.sizes[0] == 0 && sink.sizes[1] <= sink.sizes[2], "size notice");
  // The final records: download then install, both at 100.
  size_t n = sink.records.size();
  // n is unsigned, so the test for two records has to come first; otherwise n - 2 would wrap
  // round.
  CHILD_CHECK(n >= 2 && sink.records[n - 2].CurrentStep == 1 && sink.records[n - 1].CurrentStep == 2 &&
                  sink.records[n - 2].TotalProcess == 100 && sink.records[n - 1].TotalProcess == 100 &&
                  sink.records[n - 1].DownloadSize == sink.records[n - 1].dwTotalFileSize,
              "final records");
  bool checkRecord = false;
  for (const stFreshUIData& r : sink.records) {
    CHILD_CHECK(r.TotalProcess <= 100, "percent " + std::to_string(r.TotalProcess));
    checkRecord = checkRecord || r.CurrentStep == 8;
  }
  CHILD_CHECK(checkRecord, "the check's last progress, 1000 per mille, is relayed");
  CHILD_CHECK(sink.records.front().CurrentStep == 0 && sink.records.front().bShowUI == 1, "start record");
  // The files that failed their check CRC: c is up to date, d changed, e missing.
  std::wstring block = static_cast<const wchar_t*>(s->GetStrategyData());
  // base1.txt and base2.txt are missing from the install too but do not appear here: their
  // packages have no differential. a.txt passed its first check, and its later failure does not
  // add it.
  CHILD_CHECK(block == L"c.txt;d.txt;e.txt;", "block " + Narrow8(block));
  CHILD_CHECK(s->StartUpdateClient() == 0, "StartUpdateClient does nothing");
  // The patch folder keeps only what the first group may still use.
  CHILD_CHECK(GetFileAttributesW(HostPath(L"updatefile\\stale.bin").c_str()) == INVALID_FILE_ATTRIBUTES, "stale file");
  CHILD_CHECK(GetFileAttributesW(HostPath(L"updatefile\\A_F.zip.ttd").c_str()) != INVALID_FILE_ATTRIBUTES,
              "keep set, without regard to case");
  CHILD_CHECK(GetFileAttributesW(HostPath(L"updatefile\\patch_version.list").c_str()) == INVALID_FILE_ATTRIBUTES,
              "a read list is deleted");
  s->Release(0);
  return ChildFinish();
}

// One list per fault. "many" is expanded by the script into 1025 packages, and a "line" entry
// replaces the generated package line, which allows a wrong number of fields or a URL that nobody
// serves. In gone_version.list x.txt matches its check text, so the differential is the one asked
// for.
const char kFailures[] = R"({
 "install": {"h.txt": "old h", "x.txt": "x"},
 "many": {"many_version.list": 1025},
 "lists": {
  "gone_version.list": [
   {"full": ["base.zip", {"base.txt": "base"}], "files": []},
   {"line": "m_f.zip?{url}nothing.zip?0123?100?m_d.zip?{url}nothing.zip?0123?100", "files": [["x.txt", "x", "y"]]}
  ],
  "patch_version.list": [
   {"full": ["base.zip", {"base.txt": "base"}], "files": []},
   {"full": ["h_f.zip", {"h.txt": "WRONG"}], "diff": ["h_d.zip", {"h.txt": "WRONG"}], "files": [["h.txt", "old h", "new h"]]}
  ],
  "bad_version.list": [
   {"full": ["base.zip", {"base.txt": "base"}], "files": []},
   {"line": "a.zip?u?h", "files": []}
  ],
  "out_version.list": [
   {"full": ["base.zip", {"base.txt": "base"}], "files": [["..\\x.txt", "x", "x"]]}
  ],
  "dir_version.list": [
   {"full": ["..\\base.zip", {"base.txt": "base"}], "files": []}
  ]}})";

// One expected outcome. An event is compared by its first 15 characters, and "fail *" accepts any
// failure. started is the expected result of the start call and also decides how the run is
// awaited.
struct FailRow {
  const char* name;
  std::vector<const wchar_t*> lists;
  std::vector<std::wstring> events;
  i32 started;
};

// All rows share one host folder and one access log, so the closing check on the downloads uses
// zip names that occur in a single row only.
TEST_SCENARIO(diff_failures) {
  Host h(kFailures);
  CHILD_CHECK(h.ok, "host");
  if (!h.ok) return ChildFinish();
  Sink none;
  ITaskStrategy* empty = h.Create(&none);
  VECPACKAGESINFO nothing;
  // Not even "started" is reported, unlike the first row below, where the start also returns 0 but
  // two events follow.
  CHILD_CHECK(empty->StartTaskStrategy(&nothing) == 0 && none.events.empty(), "an empty list fires nothing");
  empty->Release(0);

  const std::vector<FailRow> rows = {
      {"not a version list", {L"version.lst"}, {L"started", L"fail 2c0001e0 0 "}, 0},
      {"differential and full both install a wrong file", {L"patch_version.list"}, {L"started", L"fail 2c0001e2 0 "}, 1},
      {"a package line of three fields", {L"bad_version.list"}, {L"started", L"fail 2c0001e1 0 "}, 1},
      {"a file outside the install folder", {L"out_version.list"}, {L"started", L"fail 2c0001e1 0 "}, 1},
      {"a package name with a folder", {L"dir_version.list"}, {L"started", L"fail 2c0001e1 0 "}, 1},
      {"a group of 1025 packages", {L"many_version.list"}, {L"started", L"fail 2c0001e1 0 "}, 1},
      {"a differential that is not served: the download step's code", {L"gone_version.list"}, {L"started", L"fail *"}, 1},
  };
  for (const FailRow& row : rows) {
    Sink sink;
    ITaskStrategy* s = h.Create(&sink);
    VECPACKAGESINFO tasks;
    for (const wchar_t* l : row.lists) {
      tasks.push_back(h.Task(l));
      // A list that was not served has no hash, so it borrows one. The row then does not depend on
      // how an empty hash is treated.
      if (tasks.back().strFileHash.empty()) tasks.back().strFileHash = h.manifest[L"patch_version.list"].first;
    }
    i32 started = 0;
    // A refused start needs no long wait; a short pump is enough to collect its events and to let
    // a late one show up.
    if (row.started == 0) {
      started = s->StartTaskStrategy(&tasks);
      PumpFor(700);
    } else {
      h.Run(s, &sink, tasks, &started);
    }
    // Works on a copy, so the failure message below can still print the full text.
    std::vector<std::wstring> events = sink.events;
    // The failing step's text follows the code.
    for (std::wstring& e : events) e = e.substr(0, e.compare(0, 5, L"fail ") == 0 ? 15 : e.size());
    std::vector<std::wstring> expected = row.events;
    for (size_t k = 0; k < expected.size(); ++k) {
      expected[k] = expected[k].substr(0, 15);
      // Takes over the actual entry when it is a failure, so the code stays open but the position
      // and the number of events are still compared.
      if (expected[k] == L"fail *" && k < events.size() && events[k].compare(0, 5, L"fail ") == 0) expected[k] = events[k];
    }
    CHILD_CHECK(events == expected && started == row.started, std::string(row.name) + ": " + Joined(sink.events));
    CHILD_CHECK(!sink.afterEnd, std::string(row.name) + ": nothing after the first failure");
    s->Release(0);
  }
  std::vector<std::wstring> gets = h.Gets();
  // The second half is needed because a missing h_f.zip would get the index size() and satisfy the
  // first.
  CHILD_CHECK(IndexOf(gets, L"h_d.zip") < IndexOf(gets, L"h_f.zip") && IndexOf(gets, L"h_f.zip") < gets.size(),
              "the full package after the differential: " + Joined(gets));
  return ChildFinish();
}

// With the host folder as the patch folder the clean-up deletes nothing: the client lives there.
TEST_SCENARIO(diff_patch_folder_is_host) {
  Host h(kTwoGroups, L".");
  CHILD_CHECK(h.ok, "host");
  if (!h.ok) return ChildFinish();
  // An unrelated file like stale.bin in diff_two_groups, which is deleted there; here it has to
  // survive.
  Host::WriteFile(HostPath(L"keep.bin"), "client file");
  Sink sink;
  ITaskStrategy* s = h.Create(&sink);
  VECPACKAGESINFO tasks = {h.Task(L"patch_version.list")};
  i32 started = 0;
  bool ended = h.Run(s, &sink, tasks, &started);
  CHILD_CHECK(ended && !sink.events.empty() && sink.events.back() == L"success", Joined(sink.events));
  CHILD_CHECK(ReadAll(HostPath(L"keep.bin")) == "client file", "a file of the host folder was deleted");
  CHILD_CHECK(GetFileAttributesW(HostPath(L"DruBase.dll").c_str()) != INVALID_FILE_ATTRIBUTES, "the library was deleted");
  s->Release(0);
  return ChildFinish();
}

// Released in the middle of the run: no event afterwards, no call into the freed strategy.
TEST_SCENARIO(diff_released_mid_run) {
  Host h(kTwoGroups);
  CHILD_CHECK(h.ok, "host");
  if (!h.ok) return ChildFinish();
  // The three waits release the strategy at different points: right after the start and after 300
  // and 900 ms. Later passes start from whatever the earlier ones left in the folders, so nothing
  // is asserted about progress.
  for (int wait : {0, 300, 900}) {
    Sink sink;
    ITaskStrategy* s = h.Create(&sink);
    VECPACKAGESINFO tasks = {h.Task(L"patch_version.list")};
    s->StartTaskStrategy(&tasks);
    PumpFor(wait);
    // Events and progress records are counted together, so a late call of either kind changes the
    // sum.
    size_t before = sink.events.size() + sink.records.size();
    s->Release(0);
    // Long enough for two periods of a 500 ms timer, so one that outlived the release would have
    // fired.
    PumpFor(1200);
    CHILD_CHECK(sink.events.size() + sink.records.size() == before, "events after the release, wait " + std::to_string(wait));
  }
  return ChildFinish();
}

// The counterpart of Sink for the tasks manager. It has no flag for late calls; the scenario
// checks for exactly one end and for "all" as the last event.
class ManagerSink : public IEventImpl<ITasksManagerEvent, 1> {
 public:
  void OnTasksAllSuccess(i32) override { Add(L"all", true); }
  void OnTasksFail(u32 code, i32, u32, u32, const wchar_t*) override {
    wchar_t line[32];
    swprintf(line, 32, L"fail %x", code);
    Add(line, true);
  }
  void OnTasksStarted() override { Add(L"started", false); }
  void OnForeGroundTaskSuccess() override {}
  void OnTasksFileName(const wchar_t*) override {}
  void OnTasksManagerLiveUpdateInfo(stFreshUIData*) override {}
  void OnTasksAskUser(u32, i32*) override { Add(L"ask", false); }
  void OnTasksDownloadFinished() override { Add(L"finished", false); }
  void OnTasksSizeNotice(u32 a, u32, u32) override { Add(L"size " + std::to_wstring(a), false); }
  std::vector<std::wstring> events;
  int ends = 0;

 private:
  void Add(const std::wstring& e, bool end) {
    events.push_back(e);
    if (end) ++ends;
  }
};

// Two tasks of the strategy number 33554435 through the tasks manager: the manager releases the
// first strategy inside its success and starts the second.
TEST_SCENARIO(diff_tasks_manager) {
  Host h(kTwoGroups);
  CHILD_CHECK(h.ok, "host");
  if (!h.ok) return ChildFinish();
  ITasksManager* manager = h.host.Create<ITasksManager>(kTasksManagerId);
  CHILD_CHECK(manager != nullptr, "tasks manager");
  if (manager == nullptr) return ChildFinish();
  ManagerSink sink;
  manager->AddEventSink(&sink, 0);
  VECTASKSPACKAGESINFO tasks(2);
  // The strategy number is set on each task here and on each package entry below.
  tasks[0].dwUpdateStrategy = tasks[1].dwUpdateStrategy = kStrategyId;
  tasks[0].vecPackagesInfo = {h.Task(L"patch_version.list")};
  tasks[1].vecPackagesInfo = {h.Task(L"b_version.list")};
  for (stTaskPackagesInfo& t : tasks) t.vecPackagesInfo[0].dwUpdateStrategy = kStrategyId;
  manager->StartTasksManager(&tasks);
  bool ended = PumpUntil([&] { return sink.ends > 0; }, kEndMs);
  // Keeps pumping after the first end, so that a second one would be counted before the check.
  PumpFor(1200);
  CHILD_CHECK(ended && sink.ends == 1, "no single end: " + Joined(sink.events));
  CHILD_CHECK(!sink.events.empty() && sink.events.back() == L"all", Joined(sink.events));
  std::vector<std::wstring> gets = h.Gets();
  // The first task makes five GETs: its list, a_d, d_f, a_f and base1, at 0 to 4. So the second
  // list is at 5, not at 1 as when one strategy gets both lists, and the total is again 11.
  CHILD_CHECK(gets.size() == 11 && IndexOf(gets, L"b_version.list") == 5, "each task's list first: " + Joined(gets));
  CHILD_CHECK(ReadAll(HostPath(L"client\\base2.txt")) == "base two" && ReadAll(HostPath(L"client\\a.txt")) == "new a",
              "both tasks installed");
  manager->Release(0);
  return ChildFinish();
}

bool StartNginx(Peer& nginx) {
  // -p makes the peer's own folder the prefix, so relative paths in the configuration resolve
  // there.
  return nginx.StartProgram("nginx-light", {"/usr/sbin/nginx", "-p", "{dir}", "-c", "{dir}/nginx.conf"}, "nginx.conf.in");
}

// The parent's side of a test. Each call has a new server and a new host folder, so the log
// positions checked in the child start from zero. The server comes first because its port is part
// of the child's argument.
void ExpectScenario(const char* scenario) {
  Peer nginx;
  // In seconds, and longer than the 240000 ms allowed to the child, so the server does not go away
  // under a slow run.
  nginx.lifetimeSeconds = 300;
  ASSERT_TRUE(StartNginx(nginx)) << nginx.error();
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  for (const wchar_t* library : {L"ver_23.dll", L"ver_23_noinvoke.dll", L"QeltMessageBox.dll", L"SecurityVerifier.dll"})
    ASSERT_TRUE(folder.AddFromProgramFolder(library)) << Narrow8(library);
  std::wstring dir = nginx.WinPath("");
  // The folder's last character, its trailing separator, is cut off because the child appends
  // "\www" and "\access.log" itself.
  HostFolder::Result run = folder.Run(scenario, std::to_wstring(nginx.port()) + L";" + dir.substr(0, dir.size() - 1), 240000);
  EXPECT_EQ(0u, run.exitCode) << scenario << "\n" << run.report;
}

TEST(TaskStrategyForceDiffPatch, TwoGroupsThroughNginx) { ExpectScenario("diff_two_groups"); }
TEST(TaskStrategyForceDiffPatch, FailuresEndTheTaskOnce) { ExpectScenario("diff_failures"); }
TEST(TaskStrategyForceDiffPatch, TwoTasksThroughTheTasksManager) { ExpectScenario("diff_tasks_manager"); }
TEST(TaskStrategyForceDiffPatch, PatchFolderIsTheHostFolder) { ExpectScenario("diff_patch_folder_is_host"); }
TEST(TaskStrategyForceDiffPatch, ReleasedMidRun) { ExpectScenario("diff_released_mid_run"); }

}  // namespace
