// Commands on package files (".vfs"): serialised with every other writer of packages, in this
// and other processes, by the named mutex.
#include <wchar.h>

#include <algorithm>

#include "update/CommandInterpreter.h"

namespace Vorel {

const wchar_t kPackageMutexName[] = L"UPDATE_VFS_OPERATION_MUTEX";
const wchar_t kPackageExtension[] = L".vfs";

namespace {
u32 g_packageMutexWaitMs = kPackageMutexWaitMs;
const wchar_t* g_packageMutexName = kPackageMutexName;

// Package path (up to and including the first ".vfs") and the path inside it, both lower case.
bool SplitVFSPath(const std::wstring& path, std::wstring* package, std::wstring* inside) {
  std::wstring lower(path);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; });
  size_t at = lower.find(kPackageExtension);
  if (at == std::wstring::npos) return false;
  size_t end = at + kPackageExtensionChars;
  *package = lower.substr(0, end);
  std::wstring rest = end + 1 < lower.size() ? lower.substr(end + 1) : std::wstring();
  size_t first = rest.find_first_not_of(L' ');
  rest = first == std::wstring::npos ? std::wstring() : rest.substr(first, rest.find_last_not_of(L' ') - first + 1);
  if (!rest.empty() && (rest[0] == L'\\' || rest[0] == L'/')) rest.erase(0, 1);
  *inside = rest;
  return true;
}
}  // namespace

void SetPackageMutexWaitForTest(u32 ms) { g_packageMutexWaitMs = ms != 0 ? ms : kPackageMutexWaitMs; }
void SetPackageMutexNameForTest(const wchar_t* name) { g_packageMutexName = name != nullptr ? name : kPackageMutexName; }

i32 CCommandInterpreter::VFSInsertFile(const wchar_t* source, const wchar_t* target) {
  std::wstring a, t, package, inside;
  if (source == nullptr || target == nullptr || !MakeAbsolute(source, &a) || !MakeAbsolute(target, &t) ||
      !SplitVFSPath(t, &package, &inside)) {
    return 0;
  }
  size_t cut = a.find_last_of(L"\\/");
  std::wstring folder = a.substr(0, cut), name = a.substr(cut + 1);
  std::wstring entry = inside.empty()            ? name
                       : inside.back() == L'\\' ? inside + name
                                                 : inside + L"\\" + name;
  if (GetFileAttributesW(a.c_str()) == INVALID_FILE_ATTRIBUTES) {
    LogInfo(L"[Download][CCommandInterpreter::VFSInsertFile]Error : File【%s】Inexist", a.c_str());
    errorCode_ = kCommandSourceMissing;
    return 0;
  }
  if (!InitVFS()) return 0;
  return RunUnderPackageMutex(L"VFSInsertFile",
                              [&] { return WriteToPackage(package.c_str(), folder.c_str(), name.c_str(), entry.c_str()); });
}

// No backup is made: an entry deleted inside a package is not put back by undo.
i32 CCommandInterpreter::VFSDeleteFile(const wchar_t* path, const wchar_t*) {
  std::wstring p, package, inside;
  if (!MakeAbsolute(path, &p) || !SplitVFSPath(p, &package, &inside)) return 0;
  if (inside.empty()) {
    LogInfo(L"[Download][CCommandInterpreter::VFSDeleteFile]Error : %s names no entry inside %s", p.c_str(),
            package.c_str());
    return 0;
  }
  if (!InitVFS()) return 0;
  return RunUnderPackageMutex(L"VFSDeleteFile", [&] { return DeleteFromPackage(package.c_str(), inside.c_str()); });
}

bool CCommandInterpreter::InitVFS() {
  if (finalized_) {
    LogInfo(L"[Download][CCommandInterpreter::InitVFS]Error : the interpreter is finalized");
    return false;
  }
  if (packageReady_) return true;
  if (packageMutex_ == nullptr) packageMutex_ = CreateMutexW(nullptr, FALSE, g_packageMutexName);
  if (packageMutex_ == nullptr) {
    LogInfo(L"[Download][CCommandInterpreter::InitVFS]Error : Create Mutex %s Fail, ErrorID = 【%d】", g_packageMutexName,
            static_cast<int>(GetLastError()));
    return false;
  }
  if (fileSys_ == nullptr) this->CreateComponent(&fileSys_);
  if (fileSys_ == nullptr || !fileSys_->Init()) {
    LogInfo(L"[Download][CCommandInterpreter::InitVFS]Error : No package file system");
    errorCode_ = kCommandPackageSystemUnavailable;
    return false;
  }
  packageReady_ = 1;
  return true;
}

void CCommandInterpreter::ReleaseFileSys() {
  if (fileSys_ == nullptr) return;
  fileSys_->Release();
  this->ReleaseComponent(&fileSys_);
}

// A holder that ended without releasing the mutex leaves it to us: the wait then owns it. A wait
// that times out runs nothing and fails; it is never reported as done.
template <class Operation>
i32 CCommandInterpreter::RunUnderPackageMutex(const wchar_t* what, Operation operation) {
  DWORD wait = WaitForSingleObject(packageMutex_, g_packageMutexWaitMs);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    LogInfo(L"[Download][CCommandInterpreter::%s]Error : Wait For Mutex %s Fail, Wait = %d, ErrorID = 【%d】", what,
            g_packageMutexName, static_cast<int>(wait), static_cast<int>(GetLastError()));
    errorCode_ = kCommandPackageMutexTimeout;
    return 0;
  }
  if (wait == WAIT_ABANDONED) {
    LogInfo(L"[Download][CCommandInterpreter::%s]Mutex %s was abandoned by its holder, taken over", what,
            g_packageMutexName);
  }
  i32 result = operation();
  ReleaseMutex(packageMutex_);
  return result;
}

// The file reaches the package's directory table only when its root is closed, so the source is
// deleted after that close: a package that could not be written never costs the only copy.
i32 CCommandInterpreter::WriteToPackage(const wchar_t* package, const wchar_t* folder, const wchar_t* name,
                                        const wchar_t* inside) {
  u32 packageRoot = fileSys_->OpenRoot(package, kRootCreate);
  u32 folderRoot = fileSys_->OpenRoot(folder, kRootCreate);
  bool copied = packageRoot != kInvalidHandle && folderRoot != kInvalidHandle &&
                fileSys_->CopyFile(folderRoot, name, packageRoot, inside) == 1;
  bool written = packageRoot != kInvalidHandle && fileSys_->CloseRoot(packageRoot) == 1;
  bool moved = copied && written && fileSys_->DelFile(folderRoot, name) == 1;
  bool closed = folderRoot != kInvalidHandle && fileSys_->CloseRoot(folderRoot) == 1;
  if (moved && closed) return 1;
  LogInfo(L"[Download][CCommandInterpreter::VFSInsertFile]Error : %s\\%s not inserted into %s as %s (package root "
          L"%d, folder root %d, copied %d, package written %d, source deleted %d)",
          folder, name, package, inside, static_cast<int>(packageRoot), static_cast<int>(folderRoot),
          static_cast<int>(copied), static_cast<int>(written), static_cast<int>(moved));
  return 0;
}

// An existing package only: deleting inside a missing one must not leave a new empty package.
i32 CCommandInterpreter::DeleteFromPackage(const wchar_t* package, const wchar_t* inside) {
  u32 root = fileSys_->OpenRoot(package, kRootReadWrite);
  bool deleted = root != kInvalidHandle && fileSys_->DelFile(root, inside) == 1;
  bool written = root != kInvalidHandle && fileSys_->CloseRoot(root) == 1;
  if (deleted && written) return 1;
  LogInfo(L"[Download][CCommandInterpreter::VFSDeleteFile]Error : %s not deleted inside %s (root %d, deleted %d, "
          L"package written %d)",
          inside, package, static_cast<int>(root), static_cast<int>(deleted), static_cast<int>(written));
  return 0;
}

}  // namespace Vorel
