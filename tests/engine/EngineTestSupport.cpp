/*
 * Supplies the engine tests with a configured host folder, a served set of files, a running engine
 * and a record of its events. WriteTypes must run before an EngineHost is built if the engine is
 * to find the configuration at its creation. The engine's callbacks all pass through
 * EngineSink::Note into one vector, which the query methods and the pumping helpers then search.
 * Files are made and hashed by Linux shell commands, and these helpers report failure as false or
 * an empty string rather than by stopping the test.
 */
#include "EngineTestSupport.h"

#include <stdio.h>
#include <string.h>

#include <sstream>

#include "support/LinuxProcess.h"
#include "support/LinuxShell.h"
#include "support/TempDir.h"

namespace enginetest {

namespace {

std::string Utf8(const std::wstring& text) { return Narrow(text); }

// The config folder is created first whatever path is given; the call's result is ignored, so a
// folder that already exists does no harm.
void WriteText(const std::wstring& path, const std::string& text) {
  CreateDirectoryW(HostPath(L"config").c_str(), nullptr);
  WriteBytes(path, text);
}

// Pads to eight upper-case digits, so 5 becomes 0x00000005. That is ten characters and a
// terminator, which fit the 16.
std::string Hex(u32 code) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

std::map<std::string, std::string> ParseMd5sum(const std::string& output, const std::string& prefix) {
  std::map<std::string, std::string> digests;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // A line holds 32 digest characters, two separators and the name, so 35 is the shortest that
    // names a file.
    if (line.size() < 35) continue;
    std::string name = line.substr(34);
    if (name.compare(0, prefix.size(), prefix) == 0) name = name.substr(prefix.size());
    digests[name] = line.substr(0, 32);
  }
  return digests;
}

// The script runs in a subshell: the runner writes its result file in the folder it started in.
std::string ShellOut(const std::string& script) {
  TempDir dir;
  ShellRun run = RunLinuxShell(dir, "(" + script + ")", 120000);
  // A failed script and one that printed nothing both give an empty string.
  return run.finished && run.exitCode == 0 ? run.output : std::string();
}

// The path must not contain a single quote, which would end the quoting early.
std::string Quote(const std::string& path) { return "'" + path + "'"; }

}  // namespace

// The event is stored before onEvent runs, so a callback that searches the sink already finds it.
// Once offThread is set it stays set.
void EngineSink::Note(const EngineEvent& e) {
  if (GetCurrentThreadId() != owner_) offThread = true;
  events.push_back(e);
  if (onEvent) onEvent(events.back());
}

void EngineSink::OnDownloadSuccess(i32 taskId, const DownloadFileList* files) {
  EngineEvent e = {EngineEvent::kSuccess, taskId, 0, 0, {}};
  // The list is copied, so the record does not depend on the caller's pointer; a null pointer
  // leaves it zeroed.
  if (files != nullptr) e.files = *files;
  Note(e);
}
void EngineSink::OnDownloadError(i32 taskId, u32 errorCode) { Note({EngineEvent::kError, taskId, errorCode, 0, {}}); }
void EngineSink::OnProgressChanged(i32 taskId, u32 total, u32 done, u32, u32) {
  Note({EngineEvent::kProgress, taskId, total, done, {}});
}
void EngineSink::OnProgressVerify(i32 taskId, u32 total, u32 done, u32, u32) {
  Note({EngineEvent::kVerify, taskId, total, done, {}});
}
void EngineSink::OnProgressFixing(i32 taskId, u32 total, u32 done, u32, u32) {
  Note({EngineEvent::kFixing, taskId, total, done, {}});
}
void EngineSink::OnProgressUpdating(i32 taskId, u32 total, u32 done, u32, u32) {
  Note({EngineEvent::kUpdating, taskId, total, done, {}});
}
void EngineSink::OnUpdateSuccess(const DownloadFileList* files) {
  // Update events come without a task id and are stored under 0.
  EngineEvent e = {EngineEvent::kUpdateSuccess, 0, 0, 0, {}};
  if (files != nullptr) e.files = *files;
  Note(e);
}
void EngineSink::OnUpdateFail(u32 errorCode, const DownloadFileList* files) {
  EngineEvent e = {EngineEvent::kUpdateFail, 0, errorCode, 0, {}};
  if (files != nullptr) e.files = *files;
  Note(e);
}

// Counts all end events instead of stopping at the first, so a task that ended twice gives 2.
int EngineSink::Ends(i32 taskId) const {
  int n = 0;
  for (const EngineEvent& e : events) {
    if (e.taskId == taskId && (e.kind == EngineEvent::kSuccess || e.kind == EngineEvent::kError)) ++n;
  }
  return n;
}

std::string EngineSink::Outcome(i32 taskId) const {
  for (const EngineEvent& e : events) {
    if (e.taskId != taskId) continue;
    if (e.kind == EngineEvent::kSuccess) return "success";
    if (e.kind == EngineEvent::kError) return "error " + Hex(e.a);
  }
  return "";
}

bool EngineSink::EventAfterEnd(i32 taskId) const {
  bool ended = false;
  for (const EngineEvent& e : events) {
    if (e.taskId != taskId) continue;
    if (ended) return true;
    // Reached only while ended is still false. Progress, success gives false; progress, success,
    // progress gives true, and so does a second end event.
    ended = e.kind == EngineEvent::kSuccess || e.kind == EngineEvent::kError;
  }
  return false;
}

// Strings go into the XML unescaped, so names and paths must already be valid there.
void WriteTypes(u16 port, const std::vector<TypeSpec>& types, const std::string& address, const std::string& predefined) {
  std::string dltype = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DlType>\n  <Default>\n"
                       "    <Http server=\"local\"/>\n    <param TimeOut=\"60\" NoDataArriveTimeOut=\"20\"/>\n"
                       "  </Default>\n";
  std::string groups = "    <local count=\"1\"><server ip=\"" + address + "\" port=\"" + std::to_string(port) +
                       "\"/></local>\n";
  for (const TypeSpec& t : types) {
    std::string name = Utf8(t.name), local = Utf8(t.localPath);
    dltype += "  <" + name + ">\n    <Path ServerPath=\"" + Utf8(t.serverPath) + "\" LocalPath=\"" + local + "\"/>\n";
    // The download goes where the update would put it: nothing is left to update.
    if (t.sameTarget) dltype += "    <demand list=\"DL2TEM " + local + ";\"/>\n";
    if (t.port != 0) {
      std::string group = "own" + std::to_string(t.port);
      dltype += "    <Http server=\"" + group + "\"/>\n";
      groups += "    <" + group + " count=\"1\"><server ip=\"127.0.0.1\" port=\"" + std::to_string(t.port) + "\"/></" +
                group + ">\n";
    }
    dltype += Utf8(t.extra) + "  </" + name + ">\n";
  }
  dltype += "</DlType>\n";
  WriteText(HostPath(L"config\\Dltype.xml"), dltype);
  WriteText(HostPath(L"config\\DlPredefined.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<predefined>\n" + predefined + "  <http>\n" + groups + "  </http>\n</predefined>\n");
}

// If loading or creation fails, engine stays null and nothing is reported; callers that use it
// directly rely on success.
EngineHost::EngineHost() {
  if (!host.Load()) return;
  engine = host.Create<IDownloadEngine>(IDownloadEngine::DefaultComponentID);
  if (engine != nullptr) engine->AddEventSink(&sink, 0);
}

EngineHost::~EngineHost() { Release(); }

void EngineHost::Release() {
  if (engine == nullptr) return;
  IDownloadEngine* e = engine;
  // Cleared first, so the destructor does nothing after an explicit Release. The sink is then
  // detached while the engine still exists.
  engine = nullptr;
  e->RemoveEventSink(&sink);
  e->Release(0);
}

DownloadFileList MakeList(const std::wstring& type, const std::vector<std::wstring>& names, u32 priority) {
  DownloadFileList list;
  memset(&list, 0, sizeof list);
  // Count keeps the full number of names even above kMaxDownloadFiles, though only that many
  // entries are filled.
  list.Count = static_cast<i32>(names.size());
  for (size_t i = 0; i < names.size() && i < kMaxDownloadFiles; ++i) {
    list.Version[i] = 0xFFFFFFFF;
    list.Priority[i] = priority;
    // Copies at most one character less than the array holds; the zeroed list supplies the
    // terminator for longer names.
    wcsncpy(list.DownloadType[i], type.c_str(), kDownloadNameChars - 1);
    wcsncpy(list.FileName[i], names[i].c_str(), kDownloadNameChars - 1);
  }
  return list;
}

bool StartNginx(Peer& nginx) {
  nginx.lifetimeSeconds = 600;
  bool ok = nginx.StartProgram("nginx-light", {"/usr/sbin/nginx", "-p", "{dir}", "-c", "{dir}/nginx-engine.conf"},
                               "nginx-engine.conf.in");
  if (ok) CreateDirectoryW(nginx.WinPath("www").c_str(), nullptr);
  return ok;
}

bool ServeRandom(const Peer& nginx, const std::string& relative, unsigned long long bytes) {
  std::string path = UnixPath(nginx.WinPath("www")) + "/" + relative;
  // For g/a.bin this is the g folder below www, which mkdir creates if needed.
  std::string folder = path.substr(0, path.rfind('/'));
  TempDir dir;
  ShellRun run = RunLinuxShell(dir, "mkdir -p " + Quote(folder) + " && head -c " + std::to_string(bytes) +
                                        " /dev/urandom > " + Quote(path), 120000);
  return run.finished && run.exitCode == 0;
}

std::string ServedMd5(const Peer& nginx, const std::string& relative) {
  std::string out = ShellOut("md5sum " + Quote(UnixPath(nginx.WinPath("www")) + "/" + relative));
  return out.size() >= 32 ? out.substr(0, 32) : "";
}

std::string Md5Of(const std::wstring& path) {
  std::string unix = UnixPath(path);
  if (unix.empty()) return "";
  std::string out = ShellOut("md5sum " + Quote(unix));
  return out.size() >= 32 ? out.substr(0, 32) : "";
}

std::map<std::string, std::string> ServedMd5s(const Peer& nginx, const std::string& folder) {
  std::string root = UnixPath(nginx.WinPath("www")) + "/" + folder;
  // Changing into the folder first makes the names relative, so this map compares directly with
  // one from Md5s. xargs splits at blanks, so file names must have none.
  return ParseMd5sum(ShellOut("cd " + Quote(root) + " && find . -type f | sort | xargs md5sum"), "./");
}

std::map<std::string, std::string> Md5s(const std::wstring& folder) {
  std::string root = UnixPath(folder);
  return ParseMd5sum(ShellOut("cd " + Quote(root) + " && find . -type f | sort | xargs md5sum"), "./");
}

std::string SavedGroups() {
  TempDir dir;
  dir.Write(L"g.py", "import sys, xml.etree.ElementTree as E\nr = E.parse(sys.argv[1]).getroot()\nassert r.tag == 'Command'\n"
                     "print(len(r), ' '.join(f.get('Name') for g in r for f in g))\n");
  ShellRun run = RunLinuxShell(dir, "python3 g.py " + Quote(UnixPath(HostPath(L"config\\DLScript.xml"))));
  // A parse error or a root other than Command gives text starting with FAILED, which cannot be
  // mistaken for a count. Two groups holding a, b and c give "2 a b c".
  std::string out = run.finished && run.exitCode == 0 ? run.output : "FAILED " + run.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Searches from the first event, so an update that ended before the call counts too. On a timeout
// kind is left untouched.
bool PumpUntilUpdateEnds(EngineHost& run, EngineEvent::Kind* kind, unsigned long ms) {
  return PumpUntil([&] {
    for (const EngineEvent& e : run.sink.events) {
      if (e.kind == EngineEvent::kUpdateSuccess || e.kind == EngineEvent::kUpdateFail) {
        *kind = e.kind;
        return true;
      }
    }
    return false;
  }, ms);
}

// True for folders as well as files.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string ReadBytes(const std::wstring& path) { return TempDir::Read(path); }

void WriteBytes(const std::wstring& path, const std::string& bytes) {
  // Replaces an existing file; if it cannot be opened, nothing is written and the caller is not
  // told.
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD n = 0;
  if (f != INVALID_HANDLE_VALUE) {
    WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(f);
  }
}

// Turns each byte into one character without decoding, which suits ASCII text only.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

bool LogHas(const HostLibrary& host, const std::wstring& text) { return host.LogText().find(text) != std::wstring::npos; }

}  // namespace enginetest
