// The resource check of a launch where every file is current: Check on 2,000 entries, in a host
// folder of its own (the version files lie beside the host executable), against python3's
// xml.etree doing the same comparison (resource_check_ref.py), in one run. Goal: within 20x.
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>

#include <string>

#include "BenchFiles.h"
#include "support/LinuxProcess.h"
#include "vorel/IResourceChecker.h"

using namespace Vorel;

namespace {

// kRuns is also passed to the Python script, so both sides are given the same number of repeated
// checks.
const int kEntries = 2000, kRuns = 10;
// A name added here must also be added to the delete list at the end of main, or the temporary
// folder stays behind because it is not empty.
const wchar_t* const kCopied[] = {L"DruBase.dll", L"DruFact.dll", L"TinyXMLParser.dll"};

// The trailing backslash is dropped: "C:\a\b.exe" gives "C:\a". A path without a backslash comes
// back whole, because substr then gets npos as its length.
std::wstring FolderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

std::wstring Program() {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  return exe;
}

// Entry 250, for example, becomes game@data\pack2\file250.bin with version 1250. main writes this
// one text as both version files, which is what makes every entry current.
std::string VersionFile() {
  std::string text = "<?xml version=\"1.0\"?>\n<filelist>\n";
  for (int i = 0; i < kEntries; ++i) {
    text += "  <file name=\"game@data\\pack" + std::to_string(i / 100) + "\\file" + std::to_string(i) +
            ".bin\" version=\"" + std::to_string(1000 + i) + "\"/>\n";
  }
  return text + "</filelist>\n";
}

// In the host folder: the first Check (both files parsed) and the mean of kRuns more.
int RunChecks(const std::wstring& result) {
  // The bare names resolve to the copies main placed beside the host, since the loader looks in
  // the executable's own folder.
  HMODULE fact = LoadLibraryW(L"DruFact.dll"), base = LoadLibraryW(L"DruBase.dll");
  // Codes 2 to 5 tell which step stopped the run. A Check that fails does not change the exit
  // code; it is reported as the third figure in the result file.
  if (fact == nullptr || base == nullptr) return 2;
  auto setFactory = reinterpret_cast<HMODULE (*)(HMODULE)>(reinterpret_cast<void*>(GetProcAddress(base, "SetFactoryHandle")));
  auto create = reinterpret_cast<IComponent* (*)(u32, u32)>(reinterpret_cast<void*>(GetProcAddress(base, "CreateComponent")));
  if (setFactory == nullptr || create == nullptr) return 3;
  setFactory(fact);
  auto* storage = static_cast<IResourceStorage*>(create(IResourceStorage::DefaultComponentID, 0));
  auto* checker = static_cast<IResourceChecker*>(create(IResourceChecker::DefaultComponentID, 0));
  if (storage == nullptr || checker == nullptr) return 4;
  double start = Now();
  bool ok = checker->Check(storage) == 0;
  double first = Now() - start;
  start = Now();
  // Check stands to the left of &&, so it still runs after an earlier failure. Otherwise fewer
  // than kRuns checks would be divided by kRuns and the mean would come out too small.
  for (int i = 0; i < kRuns; ++i) ok = checker->Check(storage) == 0 && ok;
  double repeated = (Now() - start) / kRuns;
  checker->Release(0);
  storage->Release(0);
  char line[128];
  // n is the full length the text needs and becomes the string's size, so the line has to fit in
  // the 128 bytes.
  int n = snprintf(line, sizeof line, "%f %f %d\n", first, repeated, ok ? 1 : 0);
  return WriteBytes(result, std::string(line, n)) ? 0 : 5;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// True only if all three figures were read. Figures parsed before a mismatch are already stored,
// so the callers start with -1 or 0 and test the result as well.
bool ReadFigures(const std::wstring& path, double* a, double* b, int* c) {
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (f == nullptr) return false;
  bool ok = fscanf(f, "%lf %lf %d", a, b, c) == 3;
  fclose(f);
  return ok;
}

}  // namespace

// The program plays two roles. Started plainly, it fills a temporary folder, starts its own copy
// there with "run" and a result path, then times the Python script on the same folder. Started
// with "run", it only does the checks. The figures travel between the processes in a text file,
// and the exit code tells whether that file was written.
int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc >= 3 && std::wstring(argv[1]) == L"run") return RunChecks(argv[2]);

  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // The process id keeps the folders of simultaneous runs apart.
  std::wstring folder = std::wstring(temp) + L"drubase-bench-rc-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(folder.c_str(), nullptr);
  CreateDirectoryW((folder + L"\\config").c_str(), nullptr);
  std::wstring from = FolderOf(Program()), host = folder + L"\\bench_resource_check.exe";
  bool ok = CopyFileW(Program().c_str(), host.c_str(), FALSE) != 0;
  for (const wchar_t* name : kCopied) ok = CopyFileW((from + L"\\" + name).c_str(), (folder + L"\\" + name).c_str(), FALSE) && ok;
  std::string files = VersionFile();
  ok = WriteBytes(folder + L"\\config\\UpdateVersionFile.xml", files) && ok;
  ok = WriteBytes(folder + L"\\config\\LocalVersionFile.xml", files) && ok;
  if (!ok) {
    fprintf(stderr, "cannot set up %ls\n", folder.c_str());
    return 1;
  }

  // The quotes keep paths with spaces as single arguments. The string is passed as &line[0]
  // because CreateProcessW needs a command line it may write to.
  std::wstring ours = folder + L"\\ours.txt", line = L"\"" + host + L"\" run \"" + ours + L"\"";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  // Stays 1 if the process cannot be started, so the run counts as not measured.
  DWORD code = 1;
  if (CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si, &pi)) {
    // After ten minutes the wait gives up. The exit code is then STILL_ACTIVE (259), which is not
    // 0, so no figures are read.
    WaitForSingleObject(pi.hProcess, 600000);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  double ourFirst = -1, ourRepeated = -1;
  int ourOk = 0;
  bool measured = code == 0 && ReadFigures(ours, &ourFirst, &ourRepeated, &ourOk);

  std::wstring ref = folder + L"\\ref.txt";
  std::string here = __FILE__;
  // __FILE__ is the path given at build time, so the script is looked for beside the source, not
  // beside the executable.
  std::string script = here.substr(0, here.find_last_of("/\\")) + "/resource_check_ref.py";
  bool started = StartLinuxProgram("/usr/bin/python3 " + script + " " + UnixPath(folder) + " " + UnixPath(ref) + " " +
                                   std::to_string(kRuns));
  // The end of the script is noticed only by its result file appearing: up to 6,000 sleeps of 50
  // ms, five minutes in all.
  for (int waited = 0; started && !Exists(ref) && waited < 300000; waited += 50) Sleep(50);
  double refFirst = -1, refRepeated = -1;
  // Starts at -1 so that an unread result is not taken for zero stale entries.
  int stale = -1;
  bool referenced = started && ReadFigures(ref, &refFirst, &refRepeated, &stale);

  printf("Check on %d entries, every one current\n", kEntries);
  printf("  resource checker: first %.4f s, then %.4f s a check%s\n", ourFirst, ourRepeated,
         measured && ourOk ? "" : " (a check failed)");
  printf("  python3 xml.etree: first %.4f s, then %.4f s a check%s\n", refFirst, refRepeated,
         referenced && stale == 0 ? "" : " (did not run or found stale entries)");
  if (measured && referenced)
    printf("  ratio (goal within 20x): first %.2fx, then %.2fx\n", ourFirst / refFirst, ourRepeated / refRepeated);
  // RemoveDirectoryW removes only empty folders, so the files go first, then config, then the
  // folder itself. Deleting a name that does not exist just fails and is ignored.
  for (const wchar_t* name : {L"config\\UpdateVersionFile.xml", L"config\\LocalVersionFile.xml", L"config\\UpdateVersionFile.xml.tmp",
                              L"ours.txt", L"ref.txt", L"bench_resource_check.exe", L"DruBase.dll", L"DruFact.dll",
                              L"TinyXMLParser.dll"})
    DeleteFileW((folder + L"\\" + name).c_str());
  RemoveDirectoryW((folder + L"\\config").c_str());
  RemoveDirectoryW(folder.c_str());
  // The ratio is only printed; missing the 20x goal does not change the exit code.
  return measured && ourOk && referenced && stale == 0 ? 0 : 1;
}
