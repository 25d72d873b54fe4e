#pragma once
// Fixtures of the package-file install type and the update client step: packages written through
// the library's file system manager or by the independent Python model of the format, read back
// the same way, and a copy of the child program that runs from a chosen path.
#include <windows.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/HostFolder.h"
#include "support/HostLibrary.h"
#include "vorel/IFileSysMgr.h"

typedef std::vector<std::pair<std::wstring, std::string>> PackageFiles;

// "__package_info__" text: [PackageInfo] ProductName, then the given further lines.
std::string PackageInfo(const std::wstring& product, const std::string& more = "");

// The library's manager, initialised, in a child that loaded the libraries.
Vorel::IFileSysMgr* OpenManager(HostLibrary* host);
// Writes a new package file holding the files, in order, through the manager.
bool WritePackage(HostLibrary* host, Vorel::IFileSysMgr* mgr, const std::wstring& path, const PackageFiles& files);
// Every file of a package with its bytes; "<unopened>" as the only key when it does not open.
std::map<std::wstring, std::string> ReadPackage(Vorel::IFileSysMgr* mgr, const std::wstring& path);
std::string ReadBytes(const std::wstring& path);
bool WriteBytes(const std::wstring& path, const std::string& bytes);
bool Exists(const std::wstring& path);
// The names (not paths) in a folder that match a pattern such as "*.tmp", recursively.
std::vector<std::wstring> FindNames(const std::wstring& folder, const std::wstring& pattern);

// Runs python3 on a script with the given arguments in the parent, from a scratch folder.
bool RunPython(const std::string& script, const std::string& arguments, std::string* output = nullptr);
// The path of the Python model of the package format (tests/vfs/vfs_model.py) for python3.
std::string PackageModelScript();
// Hex of bytes, for the model's specs.
std::string Hex(const std::string& bytes);

// A copy of the child program started from path; it ends when the object goes.
class RunningCopy {
 public:
  explicit RunningCopy(const std::wstring& path);
  ~RunningCopy();
  bool started() const { return started_; }

 private:
  HANDLE ready_ = nullptr, stop_ = nullptr, process_ = nullptr;
  bool started_ = false;
};
