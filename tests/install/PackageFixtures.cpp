/*
 * Makes and inspects the files that install tests work on, and keeps a second process running from
 * a chosen path. A package is written and read back through one manager: OpenManager has to
 * succeed first, and WritePackage and ReadPackage each open and close their own root on it. The
 * other route goes through RunPython, with the script that PackageModelScript locates. Reads that
 * fail give marker strings such as "<absent>" in place of bytes, so a comparison with the expected
 * content fails and shows why.
 */
#include "PackageFixtures.h"

#include "support/LinuxProcess.h"
#include "support/LinuxShell.h"
#include "support/TempDir.h"
#include "vorel/IBuffer.h"

using namespace Vorel;

// The further lines are appended as they stand, so each must bring its own "\r\n".
std::string PackageInfo(const std::wstring& product, const std::string& more) {
  return "[PackageInfo]\r\nProductName=" + Narrow(product) + "\r\nRequiredSpace=10\r\n" + more;
}

IFileSysMgr* OpenManager(HostLibrary* host) {
  IFileSysMgr* mgr = host->Create<IFileSysMgr>(IFileSysMgr::DefaultComponentID);
  // Null stands for both failures, a manager that could not be created and one whose Init failed.
  if (mgr != nullptr && !mgr->Init()) return nullptr;
  return mgr;
}

bool WritePackage(HostLibrary* host, IFileSysMgr* mgr, const std::wstring& path, const PackageFiles& files) {
  u32 root = mgr->OpenRoot(path.c_str(), kRootCreateNew);
  if (root == kInvalidHandle) return false;
  bool ok = true;
  for (const auto& file : files) {
    IBuffer* data = host->Create<IBuffer>(IBuffer::DefaultComponentID);
    i32 size = static_cast<i32>(file.second.size());
    // The second argument is never 0: an empty file asks for Init(0, 1), a 5-byte file for Init(5,
    // 5).
    ok = ok && data != nullptr && data->Init(size, size > 0 ? size : 1);
    if (ok && size > 0) memcpy(data->GetData(), file.second.data(), file.second.size());
    ok = ok && mgr->WriteFile(root, file.first.c_str(), data) == 1;
    if (data != nullptr) data->Release();
  }
  // CloseRoot stands before ok so that && cannot skip it: the root is closed even after a failed
  // write.
  return mgr->CloseRoot(root) == 1 && ok;
}

std::map<std::wstring, std::string> ReadPackage(IFileSysMgr* mgr, const std::wstring& path) {
  std::map<std::wstring, std::string> files;
  u32 root = mgr->OpenRoot(path.c_str(), kRootReadOnly);
  if (root == kInvalidHandle) return {{L"<unopened>", ""}};
  u32 search = mgr->FindFirstFile(root, L"", 1);
  if (search != kInvalidHandle) {
    do {
      const wchar_t* name = mgr->GetFindPathName(search);
      // In a do-while, continue jumps to the condition, so the search still moves on to the next
      // file.
      if (name == nullptr) continue;
      std::wstring entry(name);
      IBuffer* data = mgr->ReadFile(root, entry.c_str());
      files[entry] = data != nullptr ? std::string(reinterpret_cast<const char*>(data->GetData()), data->GetLength())
                                     : "<unreadable>";
      if (data != nullptr) data->Release();
    } while (mgr->FindNextFile(search));
    mgr->FindClose(search);
  }
  mgr->CloseRoot(root);
  return files;
}

std::string ReadBytes(const std::wstring& path) { return Exists(path) ? TempDir::Read(path) : "<absent>"; }

bool WriteBytes(const std::wstring& path, const std::string& bytes) {
  // Creates each parent folder in turn. The search starts at 3 to skip the root's backslash: for
  // "C:\a\b\f.txt" it creates "C:\a", then "C:\a\b". Failures are ignored because a folder may
  // already exist; a real one shows when CreateFileW fails.
  for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1)) {
    CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
  }
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
  CloseHandle(file);
  return ok;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<std::wstring> FindNames(const std::wstring& folder, const std::wstring& pattern) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\" + pattern).c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  // A second pass over "*" is needed because the pattern filters folders too: "*.tmp" would not
  // list a subfolder "sub".
  find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && name != L"." && name != L"..") {
        for (const std::wstring& inner : FindNames(folder + L"\\" + name, pattern)) names.push_back(inner);
      }
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  return names;
}

bool RunPython(const std::string& script, const std::string& arguments, std::string* output) {
  TempDir scratch;
  // The quoted 'EOF' keeps the shell from expanding $ or backquotes in the script. The script must
  // end with a newline, or the closing EOF would not stand on its own line. The arguments are not
  // quoted, so the shell splits them.
  ShellRun run = RunLinuxShell(scratch, "cat > run.py <<'EOF'\n" + script + "EOF\npython3 run.py " + arguments + "\n");
  if (output != nullptr) *output = run.output;
  return run.finished && run.exitCode == 0;
}

std::string PackageModelScript() {
  std::string here = __FILE__;
  // Two steps up from this source: tests/install/PackageFixtures.cpp gives tests/install, then
  // tests.
  std::string folder = here.substr(0, here.find_last_of("/\\"));
  return folder.substr(0, folder.find_last_of("/\\")) + "/vfs/vfs_model.py";
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // Unsigned, so that bytes from 0x80 up give indexes within the table: 0xAB gives 10 and 11,
  // "ab".
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

RunningCopy::RunningCopy(const std::wstring& path) {
  enum : DWORD { kStartWaitMs = 60000 };  // a loaded machine starts a process slowly
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring program(self, n);
  std::wstring child = program.substr(0, program.rfind(L'\\')) + L"\\process_child.exe";
  CreateDirectoryW(path.substr(0, path.rfind(L'\\')).c_str(), nullptr);
  if (!CopyFileW(child.c_str(), path.c_str(), FALSE)) return;
  static int count = 0;
  // Process id and counter keep the event names apart between test processes and between copies in
  // one process.
  std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++count);
  std::wstring readyName = L"install_child_ready_" + tag, stopName = L"install_child_stop_" + tag;
  ready_ = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
  stop_ = CreateEventW(nullptr, TRUE, FALSE, stopName.c_str());
  // CreateProcessW may write to its command line, so it gets a modifiable string.
  std::wstring command = L"\"" + path + L"\" " + readyName + L" " + stopName + L" plain";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (CreateProcessW(path.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    process_ = pi.hProcess;
    CloseHandle(pi.hThread);
    HANDLE both[2] = {ready_, process_};
    // Only the ready event, index 0, counts as started. Waiting on the process as well ends the
    // wait early when the child exits before it is ready.
    started_ = WaitForMultipleObjects(2, both, FALSE, kStartWaitMs) == WAIT_OBJECT_0;
  }
}

RunningCopy::~RunningCopy() {
  SetEvent(stop_);
  if (process_ != nullptr) {
    // Gives the child up to 10 seconds to leave, since Windows does not let a running program's
    // file be deleted.
    WaitForSingleObject(process_, 10000);
    CloseHandle(process_);
  }
  if (ready_ != nullptr) CloseHandle(ready_);
  if (stop_ != nullptr) CloseHandle(stop_);
}
