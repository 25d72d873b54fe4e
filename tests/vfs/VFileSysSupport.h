#pragma once
// The package file system beside a plain-disk one, on one handle allocator with a mapper and a
// cache each, as the file system manager builds them.
#include <map>
#include <string>

#include "FileSysSupport.h"
#include "PackageChecker.h"
#include "vfs/PackageFormat.h"

class VFileSysTest : public FileSysTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::wstring At(const std::wstring& name) const { return dir / name; }
  // A new package (mode 3) holding the files, closed again; its path.
  std::wstring Package(const std::wstring& name, const std::map<std::wstring, std::string>& files);
  bool Put(Vorel::u32 root, const wchar_t* path, const std::string& bytes);
  // The file's bytes through ReadFile, or "<null>".
  std::string Get(Vorel::u32 root, const wchar_t* path);
  // The opened file's bytes through the cache, or "<none>".
  std::string Served(Vorel::u32 file);
  // Runs the format model in the test folder; false with its output when it fails.
  bool Model(const std::string& args, std::string* output = nullptr);
  // A package the model builds from a JSON spec (see vfs_model.py build).
  std::wstring ModelPackage(const std::wstring& name, const std::string& spec);
  void ExpectSound(const std::wstring& package);

  Vorel::IFileMapper* packageMapper = nullptr;
  Vorel::IBufferCache* packageCache = nullptr;
  Vorel::IFileSys* vfs = nullptr;
};
