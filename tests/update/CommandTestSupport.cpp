/*
 * Sets up files in the client folder, fingerprints them, runs one interpreter command and controls
 * a helper process. Before the tests, the global environment points TMP and TEMP at a folder
 * beside the executable, after g_outside has cached the earlier temporary folder. MakeFiles writes
 * a file set and Walk turns a folder into a manifest, so a test can compare the state before and
 * after RunCommand. Holder and its process synchronise through two named events.
 */
#include "CommandTestSupport.h"

#include <gtest/gtest.h>
#include <wctype.h>

#include "framework/Md5Hash.h"

namespace cmdtest {

namespace {
std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring self(path, n);
  return self.substr(0, self.find_last_of(L'\\'));
}

std::wstring g_outside;

// Runs before every test (and is inherited by the scenario children): TempDir then makes its
// folders inside the client folder.
class ClientTempEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Must come before TMP and TEMP change: GetTempPathW reads them, so a first call made later
    // would cache updtmp as the outside folder.
    OutsideFolder();
    std::wstring folder = ClientFolder() + L"\\updtmp";
    CreateDirectoryW(folder.c_str(), nullptr);
    SetEnvironmentVariableW(L"TMP", folder.c_str());
    SetEnvironmentVariableW(L"TEMP", folder.c_str());
  }
};
::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new ClientTempEnvironment);

// Recurses with the lower-case path so far in under, which is empty at the top. Folders get no
// entry of their own, so an empty folder leaves no trace, and a folder that cannot be opened gives
// the same empty manifest.
void Walk(const std::wstring& folder, const std::wstring& under, Manifest* manifest) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    // Names compare as the file system does, without regard to case.
    for (wchar_t& c : name) c = towlower(c);
    std::wstring relative = under.empty() ? name : under + L"\\" + name;
    // Disk access keeps the name's own spelling; only the manifest key is lower case.
    std::wstring full = folder + L"\\" + data.cFileName;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      Walk(full, relative, manifest);
      continue;
    }
    u8 digest[16] = {0};
    HashFileMd5(full.c_str(), digest, nullptr);
    char hex[40];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    (*manifest)[relative] = std::string(hex) + ((data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? " ro" : "");
  } while (FindNextFileW(find, &data));
  FindClose(find);
}
}  // namespace

std::wstring ClientFolder() { return ProgramFolder(); }

std::wstring OutsideFolder() {
  if (g_outside.empty()) {
    wchar_t base[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, base);
    g_outside.assign(base, n);
    if (!g_outside.empty() && g_outside.back() == L'\\') g_outside.pop_back();
  }
  return g_outside;
}

void MakeFiles(const TempDir& dir, const Files& files) {
  for (const File& f : files) {
    std::wstring path = dir.Write(f.name, f.content);
    // Set after the write, since a read-only file could not be opened for writing.
    if (f.readOnly) SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
  }
}

Manifest ManifestOf(const std::wstring& folder) {
  Manifest manifest;
  Walk(folder, L"", &manifest);
  return manifest;
}

// Writes the expected files out and hashes them through the same Walk, so both sides of a
// comparison have keys and digests of one form.
Manifest ManifestOf(const Files& files) {
  TempDir scratch;
  MakeFiles(scratch, files);
  return ManifestOf(scratch.path());
}

std::string Describe(const Manifest& manifest) {
  std::string text;
  for (const auto& entry : manifest) {
    char name[600];
    WideCharToMultiByte(CP_UTF8, 0, entry.first.c_str(), -1, name, sizeof name, nullptr, nullptr);
    text += std::string(name) + " " + entry.second + "\n";
  }
  return text;
}

Outcome RunCommand(ICommandInterpreter* interpreter, const std::wstring& type, const std::wstring& parameter,
                   u32 mode) {
  RecordingSink sink;
  interpreter->AddEventSink(&sink, 0);
  interpreter->SetCommand(type.c_str(), parameter.c_str());
  interpreter->SetMode(mode);
  Outcome outcome;
  outcome.result = interpreter->Execute();
  // Read straight after Execute, before removing the sink or building strings can overwrite the
  // thread's value.
  outcome.lastError = GetLastError();
  interpreter->RemoveEventSink(&sink);
  // Anything but exactly one event becomes a count, such as "events: 2", which matches no expected
  // event text.
  outcome.event = sink.events.size() == 1 ? sink.events[0] : "events: " + std::to_string(sink.events.size());
  return outcome;
}

Holder::Holder(const std::wstring& mode, const std::wstring& what) {
  // As long as the holder itself waits for a mutex another program holds: a loaded machine
  // starts a process slowly, and a wait that ran out would fail the test for nothing.
  enum : DWORD { kStartWaitMs = 60000 };
  static int count;
  std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++count);
  std::wstring readyName = L"update_holder_ready_" + tag, stopName = L"update_holder_stop_" + tag;
  ready_ = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
  stop_ = CreateEventW(nullptr, TRUE, FALSE, stopName.c_str());
  std::wstring exe = ProgramFolder() + L"\\update_holder.exe";
  std::wstring command = L"\"" + exe + L"\" " + readyName + L" " + stopName + L" " + mode + L" \"" + what + L"\"";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    process_ = pi.hProcess;
    CloseHandle(pi.hThread);
    // Waiting on the process too ends the wait early when the helper exits before signalling; that
    // returns WAIT_OBJECT_0 + 1 and started_ stays false.
    HANDLE both[2] = {ready_, process_};
    started_ = WaitForMultipleObjects(2, both, FALSE, kStartWaitMs) == WAIT_OBJECT_0;
  }
}

void Holder::Finish() {
  SetEvent(stop_);
  if (process_ != nullptr) {
    WaitForSingleObject(process_, 10000);
    CloseHandle(process_);
    process_ = nullptr;
  }
}

Holder::~Holder() {
  Finish();
  CloseHandle(ready_);
  CloseHandle(stop_);
}

bool Contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

// The test folder must lie below the client folder, as the + 1 skips the backslash between them.
// With client folder C:\t and test folder C:\t\a b, {D} becomes C:\t\a?b and {R} becomes a?b.
std::wstring Expand(std::wstring text, const TempDir& dir) {
  std::wstring full = dir.path(), relative = full.substr(ClientFolder().size() + 1);
  for (wchar_t& c : full) c = c == L' ' ? L'?' : c;
  for (wchar_t& c : relative) c = c == L' ' ? L'?' : c;
  for (size_t at; (at = text.find(L"{D}")) != std::wstring::npos;) text.replace(at, 3, full);
  for (size_t at; (at = text.find(L"{R}")) != std::wstring::npos;) text.replace(at, 3, relative);
  return text;
}

// Must keep the format of RecordingSink::OnTaskFail, for tests compare the two texts.
std::string FailEventOf(i32 task, u32 code) {
  char text[48];
  snprintf(text, sizeof text, "fail %d 0x%X", static_cast<int>(task), static_cast<unsigned>(code));
  return text;
}

}  // namespace cmdtest
