// The process register against python's own stores, in one run: 1,000 normal keys of four
// values, each key flushed, then read back in a new process, against python3's json (the same
// persistence points) and sqlite3 modules; 100,000 memory-store set/get pairs against
// configparser.
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>

#include <string>

#include "support/LinuxProcess.h"
#include "vorel/IProcessRegister.h"

using namespace Vorel;

namespace {

// The parent process writes the normal keys, runs the memory-store pairs and releases the
// register, then starts this same program with "read" so that the values are checked from the file
// by a process that never held them. The python script then runs its own stores and leaves its
// figures in a text file, which is parsed for the ratios. The exit code is 0 only when the writes,
// the read-back, the memory pairs and the references all succeeded.
const u32 kKeys = 1000, kMemoryPairs = 100000;
const unsigned char kBlob[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

double Now() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) / double(f.QuadPart);
}

struct Libraries {
  HMODULE base = nullptr, fact = nullptr;
  // Returns null when a library or an entry point is missing. The factory handle is handed over
  // before the component is created. End uses the handle stored here, so it may follow only a
  // successful Load.
  IProcessRegister* Load() {
    fact = LoadLibraryW(L"DruFact.dll");
    base = LoadLibraryW(L"DruBase.dll");
    if (base == nullptr || fact == nullptr) return nullptr;
    auto setFactory = reinterpret_cast<HMODULE (*)(HMODULE)>(reinterpret_cast<void*>(GetProcAddress(base, "SetFactoryHandle")));
    auto create = reinterpret_cast<IComponent* (*)(u32, u32)>(reinterpret_cast<void*>(GetProcAddress(base, "CreateComponent")));
    if (setFactory == nullptr || create == nullptr) return nullptr;
    setFactory(fact);
    return static_cast<IProcessRegister*>(create(IProcessRegister::DefaultComponentID, 0));
  }
  // The file gets what the register still holds, as at a host's unload.
  void End() {
    auto release = reinterpret_cast<void (*)()>(reinterpret_cast<void*>(GetProcAddress(fact, "DruFactReleaseSingletons")));
    if (release != nullptr) release();
  }
};

std::wstring KeyName(u32 k) {
  wchar_t name[32];
  _snwprintf(name, 32, L"bench/k%04u", k);
  return name;
}

bool SetText(IProcessRegister* pr, u32 key, const wchar_t* name, const std::wstring& text) {
  // The size is in bytes and counts the terminator: "value 7" has 7 characters, so (7 + 1) * 2 =
  // 16 bytes.
  return pr->SetValue(key, name, kPRTypeText, text.c_str(), static_cast<u32>((text.size() + 1) * sizeof(wchar_t))) != 0;
}

std::wstring PathText(u32 k) { return L"c:\\games\\client\\" + std::to_wstring(k); }

// Each call stands to the left of "&& ok", so it still runs after an earlier failure; one failed
// call marks the result but does not shorten the timed work.
bool WriteKeys(IProcessRegister* pr, const std::wstring& file) {
  pr->SetStorageFile(file.c_str());
  bool ok = true;
  for (u32 k = 0; k < kKeys; ++k) {
    u32 key = 0, how = 0;
    ok = pr->CreateKey(kPRKeyRoot, KeyName(k).c_str(), kPRStoreNormal, 0, &key, &how, 0) && ok;
    ok = SetText(pr, key, L"name", L"value " + std::to_wstring(k)) && ok;
    ok = pr->SetValue(key, L"count", kPRTypeNumber, &k, sizeof k) && ok;
    ok = pr->SetValue(key, L"blob", kPRTypeBytes, kBlob, sizeof kBlob) && ok;
    ok = SetText(pr, key, L"path", PathText(k)) && ok;
    ok = pr->Flush() && ok;
    pr->CloseKey(key);
  }
  return ok;
}

// The result becomes the exit code of the child process. Each step has its own number, so a
// failure tells which value was lost or differed; the parent itself tests only for 0.
int ReadKeys(const wchar_t* file) {
  Libraries libraries;
  IProcessRegister* pr = libraries.Load();
  if (pr == nullptr) return 3;
  pr->SetStorageFile(file);
  for (u32 k = 0; k < kKeys; ++k) {
    u32 key = 0, how = 0, type = 0, count = 0, size = 0;
    wchar_t text[64];
    unsigned char blob[16];
    if (!pr->CreateKey(kPRKeyRoot, KeyName(k).c_str(), kPRStoreNormal, 0, &key, &how, 0)) return 4;
    // The size goes in by address as the buffer's capacity in bytes, so it is set again before
    // each query that takes one.
    size = sizeof text;
    if (!pr->QueryValue(key, L"name", &type, text, &size) || L"value " + std::to_wstring(k) != text) return 5;
    if (!pr->QueryDWORD(key, L"count", &count) || count != k) return 6;
    size = sizeof blob;
    if (!pr->QueryBinary(key, L"blob", blob, &size) || memcmp(blob, kBlob, sizeof blob) != 0) return 7;
    size = sizeof text;
    if (!pr->QueryString(key, L"path", text, &size) || PathText(k) != text) return 8;
    pr->CloseKey(key);
  }
  libraries.End();
  return 0;
}

// Seconds from starting a new process of this program that reads every key back to its end.
double ReadInNewProcess(const std::wstring& file, DWORD* exitCode) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // The quotes keep a path with blanks in one argument; main expects "read" as argv[1] and the
  // file as argv[2].
  std::wstring line = L"\"" + std::wstring(exe) + L"\" read \"" + file + L"\"";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  double start = Now();
  // CreateProcessW may write to the command line, so it gets the string's own buffer and not a
  // constant. On failure exitCode stays as the caller set it, which is why main starts it at 1.
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  WaitForSingleObject(pi.hProcess, INFINITE);
  double seconds = Now() - start;
  GetExitCodeProcess(pi.hProcess, exitCode);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return seconds;
}

double MemoryPairs(IProcessRegister* pr, bool* ok) {
  u32 key = 0, how = 0;
  *ok = pr->CreateKey(kPRKeyRoot, L"bench/memory", kPRStoreMemory, 0, &key, &how, 0) != 0;
  double start = Now();
  // The loop ends at the first failed or differing pair, so the seconds stand for all pairs only
  // when ok is still true.
  for (u32 i = 0; i < kMemoryPairs && *ok; ++i) {
    wchar_t name[16], text[32], back[32];
    _snwprintf(name, 16, L"v%u", i);
    // n leaves out the terminator, so one is added for the stored size: "value 99999" has 11
    // characters and is stored as 24 bytes.
    int n = _snwprintf(text, 32, L"value %u", i);
    u32 type = 0, size = sizeof back;
    *ok = pr->SetValue(key, name, kPRTypeText, text, static_cast<u32>((n + 1) * sizeof(wchar_t))) &&
          pr->QueryValue(key, name, &type, back, &size) && wcscmp(text, back) == 0;
  }
  double seconds = Now() - start;
  pr->CloseKey(key);
  return seconds;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The python references, measured inside python so that its start-up is left out of the writes.
bool RunReferences(const std::wstring& folder, std::string* lines) {
  std::wstring result = folder + L"\\ref.txt";
  DeleteFileW(result.c_str());  // a figure left by an earlier run must not count
  // __FILE__ is the source path given at compile time, so the script must still lie beside this
  // source when the program runs.
  std::string here = __FILE__;
  std::string script = here.substr(0, here.find_last_of("/\\")) + "/process_register_ref.py";
  if (!StartLinuxProgram("/usr/bin/python3 " + script + " " + UnixPath(folder) + " " + UnixPath(result))) return false;
  // The appearance of the result file is the sign that the script is done. The wait counts its own
  // sleeps, 50 ms each, and gives up after 600,000 ms, or ten minutes.
  for (int waited = 0; !Exists(result) && waited < 600000; waited += 50) Sleep(50);
  HANDLE f = CreateFileW(result.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  char buffer[4096];
  DWORD n = 0;
  ReadFile(f, buffer, sizeof buffer - 1, &n, nullptr);
  CloseHandle(f);
  lines->assign(buffer, n);
  return true;
}

double Figure(const std::string& lines, const char* name, int column) {
  // Takes the first place where the name is followed by a blank. With "json 0.50 0.20", column 0
  // gives 0.50 and column 1 gives 0.20. A missing name or number gives -1.
  size_t at = lines.find(std::string(name) + " ");
  if (at == std::string::npos) return -1;
  double write = -1, read = -1;
  sscanf(lines.c_str() + at + strlen(name) + 1, "%lf %lf", &write, &read);
  return column == 0 ? write : read;
}

std::wstring MakeFolder() {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  // The process id keeps runs at the same time out of each other's folder. GetTempPathW ends its
  // path with a backslash, so none is added.
  std::wstring folder = std::wstring(base) + L"drubase-bench-pr-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  // The child's branch comes first, before a folder is made or the benchmark starts; without it
  // the child would run the whole benchmark again.
  if (argc >= 3 && std::wstring(argv[1]) == L"read") return ReadKeys(argv[2]);

  std::wstring folder = MakeFolder(), file = folder + L"\\bench.xml";
  DeleteFileW(file.c_str());
  Libraries libraries;
  IProcessRegister* pr = libraries.Load();
  if (pr == nullptr) {
    fprintf(stderr, "cannot load DruBase.dll and DruFact.dll\n");
    return 1;
  }
  double start = Now();
  bool wrote = WriteKeys(pr, file);
  double ourWrite = Now() - start;
  bool memoryOk = false;
  double ourMemory = MemoryPairs(pr, &memoryOk);
  // The register must let go of what it holds before the child opens the file. This lies outside
  // both the write and the memory timing, and pr is not used after it.
  libraries.End();
  DWORD readCode = 1;
  double ourRead = ReadInNewProcess(file, &readCode);

  std::string reference;
  bool referenced = RunReferences(folder, &reference);
  double jsonWrite = Figure(reference, "json", 0), jsonRead = Figure(reference, "json", 1);
  double sqliteWrite = Figure(reference, "sqlite", 0), sqliteRead = Figure(reference, "sqlite", 1);
  double configparser = Figure(reference, "configparser", 0);

  printf("%u normal keys x 4 values, a flush per key, read back in a new process\n", kKeys);
  printf("  process register: write %.3f s, read %.3f s%s\n", ourWrite, ourRead,
         wrote && readCode == 0 ? "" : " (a call failed)");
  printf("  python3 json:     write %.3f s, read %.3f s\n", jsonWrite, jsonRead);
  printf("  python3 sqlite3:  write %.3f s, read %.3f s\n", sqliteWrite, sqliteRead);
  // A ratio is our time over the reference's, so lower is better: 0.60 s against 0.20 s prints
  // 3.00x, just at the goal. The total divides the sums and is not the mean of the two ratios.
  printf("  ratio to json (goal within 3x): write %.2fx, read %.2fx, total %.2fx\n", ourWrite / jsonWrite,
         ourRead / jsonRead, (ourWrite + ourRead) / (jsonWrite + jsonRead));
  printf("%u memory-store set/get pairs\n", kMemoryPairs);
  printf("  process register: %.3f s%s\n", ourMemory, memoryOk ? "" : " (a call failed)");
  printf("  python3 configparser: %.3f s\n", configparser);
  printf("  ratio (goal 1x): %.2fx\n", ourMemory / configparser);
  // RemoveDirectoryW removes only an empty folder, so the files go first; deleting one that does
  // not exist merely fails.
  for (const wchar_t* name : {L"bench.xml", L"ref.txt", L"ref.json", L"ref.sqlite"}) DeleteFileW((folder + L"\\" + name).c_str());
  RemoveDirectoryW(folder.c_str());
  if (!referenced) printf("  (the python3 references did not run: install the Debian package python3)\n");
  return wrote && readCode == 0 && memoryOk && referenced ? 0 : 1;
}
