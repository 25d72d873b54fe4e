/*
 * Runs a download step inside a child host and records what it does, with the real engine or a
 * scripted one. StepHost starts the host, writes the configuration and can override component 148,
 * which has to happen before the step creates its engine. Scripted engines log their calls and
 * queue their downloads in the one log behind Engines(); a test answers a queued download through
 * the Fire methods, which call the sinks registered with that engine. The step's own results reach
 * StepSink as text lines, and its ends counter stops the waiting loops.
 */
#include "DownloadStepSupport.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <sstream>

#include "install/UpdateHost.h"
#include "support/LinuxProcess.h"
#include "support/LinuxShell.h"
#include "support/TempDir.h"
#include "vorel/ITXMLConfig.h"

using namespace Vorel;

namespace {
// Exactly 16 characters: Init is given a length of 16, which leaves out the terminating null.
const char kConfigKey[] = "4829305716482930";

// Takes the function type from the pointer passed in, so nothing compares it with the real export;
// the declaration at the caller has to be right. A null module or an unknown name gives null,
// which callers must test.
template <class F>
void Bind(HMODULE module, const char* name, F*& out) {
  out = module != nullptr ? reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

IComponent* CreateScriptedEngine(u32, u32) { return new ScriptedEngine(); }
}  // namespace

void StepSink::OnDownloadAllSuccess() {
  events.push_back(L"all");
  End();
}
void StepSink::OnDownloadFail(u32 code, const wchar_t* text) {
  events.push_back(FailLine(code, text != nullptr ? text : L"null"));
  End();
}
void StepSink::OnDownloadFreshUI(stFreshUIData* data) { fresh.push_back(*data); }
void StepSink::OnDownloadFileName(const wchar_t* text) { events.push_back(L"name " + std::wstring(text)); }
// releaseOnEnd is cleared before Release, so a final event raised during the release cannot
// release the step a second time. The step may be gone afterwards and is not touched again.
void StepSink::End() {
  ++ends;
  if (releaseOnEnd == nullptr) return;
  IDownloadStep* step = releaseOnEnd;
  releaseOnEnd = nullptr;
  step->Release(0);
}

// 6 + 300 + 7 = 313 bytes, long enough that the 126-byte head and tail compared in step_nginx do
// not overlap: 0 to 125 and 187 to 312.
const std::string kBadBody = "<html>" + std::string(300, 'x') + "</html>";

// Repeatable bytes, cut to the low eight bits. The shift makes each block of 256 differ from the
// one before: with seed 'a' (97), byte 0 is 97 and byte 256 is 97 + 1792 + 1 = 1890, which is 98.
std::string Content(char seed, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 8));
  return s;
}

// n must be at least 28, since the offset fills bytes 24 to 27, lowest byte first. blanked is
// copied after both words are set, so the two strings differ nowhere but in those words.
PreDownloaded::PreDownloaded(char seed, size_t n, u32 directoryOffset) : full(Content(seed, n)) {
  memcpy(&full[0], "vfs ", 4);
  memcpy(&full[24], &directoryOffset, 4);
  blanked = full;
  memset(&blanked[0], 0, 4);
  memset(&blanked[24], 0, 4);
}

std::wstring FailLine(u32 code, const std::wstring& text) {
  wchar_t hex[16];
  swprintf(hex, 16, L"%X", code);
  return L"fail " + std::wstring(hex) + L" " + text;
}

int EngineLog::Count(const std::wstring& prefix) const {
  int n = 0;
  for (const std::wstring& c : calls) n += c.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
  return n;
}

// live survives because the engines it counts still exist and will lower it in Release; from 0 it
// would go negative. The rest returns to its defaults, including refuseDownload and zr.
void EngineLog::Clear() {
  EngineLog fresh;
  fresh.live = live;
  *this = fresh;
}

EngineLog& Engines() {
  static EngineLog log;
  return log;
}

ScriptedEngine::ScriptedEngine() {
  ++Engines().live;
  ++Engines().created;
  Engines().calls.push_back(L"create");
}

// The logged number shows how many sinks were still attached. Unanswered downloads of this engine
// leave the shared queue, or a later answer would call a deleted object. After an erase the next
// entry moves to index i, so i stays.
void ScriptedEngine::Release(i32) {
  Engines().calls.push_back(L"release sinks " + std::to_wstring(sinks_.size()));
  --Engines().live;
  auto& pending = Engines().pending;
  for (size_t i = 0; i < pending.size();) {
    if (pending[i].engine == this) {
      pending.erase(pending.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  delete this;
}

void ScriptedEngine::AddEventSink(IEvent* sink, u32 cookie) {
  Engines().calls.push_back(L"sink " + std::to_wstring(cookie));
  sinks_[static_cast<IDownloadAndUpdateEvent*>(sink)] = cookie;
}

i32 ScriptedEngine::RemoveEventSink(IEvent* sink) {
  Engines().calls.push_back(L"unsink");
  return sinks_.erase(static_cast<IDownloadAndUpdateEvent*>(sink)) ? 1 : 0;
}

// Only queues the download: no event is raised here, so the caller has the task id before an
// answer arrives. The ids are shared by all engines of the process and start at 1. A refused call
// is logged but uses no id and queues nothing.
i32 ScriptedEngine::Download(const wchar_t* type, const wchar_t* fileName, u32 version, u32, u32 priority, u32) {
  static i32 s_nextTask = 1;
  Engines().calls.push_back(L"download " + std::wstring(fileName) + L" type[" + type + L"] version " +
                            std::to_wstring(version) + L" priority " + std::to_wstring(priority));
  if (Engines().refuseDownload) return -1;
  i32 id = s_nextTask++;
  Engines().pending.push_back({this, id, fileName});
  return id;
}

// Reads the parameters out during the call and keeps no pointer to config. Each list grows by one
// per registration, with an empty host and port 0 if there are no packets, so one index means the
// same registration in all of them.
void ScriptedEngine::RegisterDownloader(const wchar_t* type, IDownloadConfig* config) {
  Engines().calls.push_back(L"register type[" + std::wstring(type) + L"]");
  P2PParam p2p = {};
  config->GetP2PParam(&p2p);
  Engines().p2p.push_back(p2p);
  wchar_t text[4096] = L"";
  config->GetServerPath(text, 4096);
  Engines().serverPaths.push_back(text);
  config->GetSaveFileName(text, 4096);
  Engines().savePaths.push_back(text);
  IPPortPacketList list = {};
  config->GetIPPortPackets(&list);
  Engines().hosts.push_back(list.count > 0 ? list.packets[0].host : L"");
  Engines().ports.push_back(list.count > 0 ? list.packets[0].port : 0);
}

void ScriptedEngine::UnregisterDownloader(const wchar_t* type) {
  Engines().calls.push_back(L"unregister type[" + std::wstring(type) + L"]");
}

void ScriptedEngine::SetDefaultProxy(const ProxyInfo* proxy) {
  Engines().calls.push_back(L"proxy " + std::to_wstring(proxy->ProxyType) + L" " + proxy->ProxyIP + L":" +
                            std::to_wstring(proxy->ProxyPort));
}

i32 ScriptedEngine::SetP2PSpeedLimit(u32 a, u32 b, i32 c) {
  Engines().calls.push_back(L"speed " + std::to_wstring(a) + L" " + std::to_wstring(b) + L" " + std::to_wstring(c));
  return 7;
}

void ScriptedEngine::IsZRDownload(i32* out) {
  if (Engines().zr >= 0) *out = Engines().zr;
}

void ScriptedEngine::TerminateP2PEngineProcess(i32 mode) {
  Engines().calls.push_back(L"terminate " + std::to_wstring(mode));
}

// Walks a copy, because a handler may add or remove sinks; the lookup in sinks_ skips one that was
// removed meanwhile. The file list passed on is empty.
void ScriptedEngine::FireSuccess(i32 taskId) {
  DownloadFileList list = {};
  auto sinks = sinks_;
  for (auto& s : sinks) {
    if (sinks_.count(s.first)) s.first->OnDownloadSuccess(taskId, &list);
  }
}

void ScriptedEngine::FireError(i32 taskId, u32 code) {
  auto sinks = sinks_;
  for (auto& s : sinks) {
    if (sinks_.count(s.first)) s.first->OnDownloadError(taskId, code);
  }
}

void ScriptedEngine::FireProgress(int kind, i32 taskId, u32 total, u32 done) {
  auto sinks = sinks_;
  for (auto& s : sinks) {
    if (!sinks_.count(s.first)) continue;
    IDownloadAndUpdateEvent* e = s.first;
    if (kind == 0) e->OnProgressChanged(taskId, total, done, 0, 0);
    if (kind == 1) e->OnProgressVerify(taskId, total, done, 0, 0);
    if (kind == 2) e->OnProgressFixing(taskId, total, done, 0, 0);
    if (kind == 3) e->OnProgressUpdating(taskId, total, done, 0, 0);
  }
}

// A name without a colon is placed under the host folder; a path with a drive is used as it is.
// The configuration gets the text unchanged in both cases. An early return leaves ok_ false.
StepHost::StepHost(bool realEngine, const std::wstring& patchFolder)
    : folder_(patchFolder.find(L':') == std::wstring::npos ? HostPath(patchFolder) : patchFolder) {
  if (!StartChildHost(&host)) return;
  ITXMLConfig* config = host.Create<ITXMLConfig>(0x2000011);
  if (config == nullptr) return;
  ok_ = config->Init(HostPath(L"config").c_str(), reinterpret_cast<const u8*>(kConfigKey), 16) != 0 &&
        config->SetString(L"updateconfig.cfg", L"UpdateConfig\\LiveUpdatePath\\downloadpath", patchFolder.c_str()) != 0;
  config->Release(0);
  CreateDirectoryW(folder_.c_str(), nullptr);
  if (!realEngine) {
    void (*setOverride)(u32, PFN_CreateComponent) = nullptr;
    Bind(host.fact, "DruFactSetOverride", setOverride);
    ok_ = ok_ && setOverride != nullptr;
    if (setOverride != nullptr) setOverride(148, &CreateScriptedEngine);
  }
}

IDownloadStep* StepHost::Create(StepSink* sink) {
  IDownloadStep* step = host.Create<IDownloadStep>(kDownloadStepId);
  if (step != nullptr && sink != nullptr) step->AddEventSink(sink, 0);
  return step;
}

std::wstring StepHost::PatchPath(const std::wstring& name) const {
  std::wstring folder = folder_;
  for (wchar_t& c : folder) c = static_cast<wchar_t>(towlower(c));
  return folder + L"\\" + name;
}

// The directory test also skips "." and "..". Attributes are reset first because DeleteFileW
// refuses read-only files. A folder that does not exist counts as empty.
void StepHost::ClearPatchFolder() const {
  WIN32_FIND_DATAW data;
  const std::wstring& folder = folder_;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring path = folder + L"\\" + data.cFileName;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(path.c_str());
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

// GetModuleHandleW loads nothing, so the library must already be in the process. The first call
// asks for the length, the second fills a buffer one character longer, and the last resize drops
// the terminator: 20, 21, 20.
std::wstring StepHost::VerifierLog() const {
  HMODULE verifier = GetModuleHandleW(L"SecurityVerifier.dll");
  u32 (*log)(wchar_t*, u32) = nullptr;
  Bind(verifier, "SecurityVerifierLog", log);
  if (log == nullptr) return L"(no SecurityVerifier.dll)";
  std::wstring text(log(nullptr, 0) + 1, L'\0');
  log(&text[0], static_cast<u32>(text.size()));
  text.resize(text.size() - 1);
  return text;
}

void StepHost::VerifierFire(const std::wstring& path, u32 state) const {
  HMODULE verifier = GetModuleHandleW(L"SecurityVerifier.dll");
  void (*fire)(const wchar_t*, u32) = nullptr;
  Bind(verifier, "SecurityVerifierFire", fire);
  if (fire != nullptr) fire(path.c_str(), state);
}

stPackageInfo Package(const std::wstring& name, const std::string& hash, const std::wstring& url) {
  stPackageInfo p;
  p.strPackageName = name;
  p.strFileName = name;
  p.strFileHash = Wide(hash);
  p.strUrl = url;
  p.dwFileSize = 0;
  return p;
}

// The files are f0, f1 and so on, one md5sum each, so the sums come back in the order of the
// contents. Shorter lines are dropped as not being sums. After a failure the result is still
// padded to full size, so callers can index it.
std::vector<std::string> Md5Sums(const std::vector<std::string>& contents) {
  TempDir dir;
  for (size_t i = 0; i < contents.size(); ++i) dir.Write(L"f" + std::to_wstring(i), contents[i]);
  std::string script;
  for (size_t i = 0; i < contents.size(); ++i) script += "md5sum f" + std::to_string(i) + " | cut -c1-32\n";
  ShellRun run = RunLinuxShell(dir, script);
  std::vector<std::string> sums;
  std::istringstream in(run.output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() >= 32) sums.push_back(line.substr(0, 32));
  }
  if (sums.size() != contents.size()) ChildFail(__FILE__, __LINE__, "md5sum (package coreutils): " + run.output);
  sums.resize(contents.size());
  return sums;
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
  CloseHandle(file);
  return ok;
}

// The assertions leave only this function, not the calling test. The child's report is printed
// when its exit code is not 0.
void ExpectStepScenario(const char* scenario, const std::wstring& argument) {
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(folder.AddFromProgramFolder(L"SecurityVerifier.dll")) << "SecurityVerifier.dll is not built";
  HostFolder::Result run = folder.Run(scenario, argument);
  EXPECT_EQ(0u, run.exitCode) << scenario << " " << Narrow(argument) << "\n" << run.report;
}
