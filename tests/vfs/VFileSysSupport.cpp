/*
 * Builds a second file system over packages on top of the base fixture, together with helpers that
 * write, read and check package files. SetUp creates the mapper, then the cache that takes the
 * mapper, then the file system that takes both, and TearDown releases them in the opposite order.
 * Packages come either from Package, through the code under test, or from ModelPackage, through a
 * Python script that serves as a second implementation of the format.
 */
#include "VFileSysSupport.h"

#include <windows.h>

using namespace Vorel;

void VFileSysTest::SetUp() {
  FileSysTest::SetUp();
  packageMapper = CreateFileMapper();
  ASSERT_NE(nullptr, packageMapper);
  packageCache = CreateBufferCache(handles, packageMapper, kCacheBytes, 0);
  ASSERT_NE(nullptr, packageCache);
  vfs = CreateVFileSys(handles, packageMapper, packageCache, 0);
  ASSERT_NE(nullptr, vfs);
}

// A failed ASSERT leaves SetUp early, so each pointer may still be null here.
void VFileSysTest::TearDown() {
  if (vfs) vfs->Release();
  if (packageCache) packageCache->Release();
  if (packageMapper) packageMapper->Release();
  FileSysTest::TearDown();
}

std::wstring VFileSysTest::Package(const std::wstring& name, const std::map<std::wstring, std::string>& files) {
  std::wstring path = At(name);
  u32 root = vfs->OpenRoot(path.c_str(), kRootCreateNew);
  EXPECT_NE(kInvalidHandle, root) << testing::PrintToString(path);
  for (const auto& f : files) EXPECT_TRUE(Put(root, f.first.c_str(), f.second)) << testing::PrintToString(f.first);
  EXPECT_EQ(1, vfs->CloseRoot(root));
  return path;
}

bool VFileSysTest::Put(u32 root, const wchar_t* path, const std::string& bytes) {
  Held data(Bytes(bytes));
  return vfs->WriteFile(root, path, data) == 1;
}

std::string VFileSysTest::Get(u32 root, const wchar_t* path) {
  IBuffer* buffer = vfs->ReadFile(root, path);
  if (buffer == nullptr) return "<null>";
  std::string text = Text(buffer);
  buffer->Release();
  return text;
}

// Does not release the buffer, whereas Get releases the one that ReadFile hands it.
std::string VFileSysTest::Served(u32 file) {
  IBuffer* buffer = vfs->GetFileBuffer(file);
  return buffer == nullptr ? "<none>" : Text(buffer);
}

bool VFileSysTest::Model(const std::string& args, std::string* output) {
  std::string here = __FILE__;
  // The script is looked up beside this source file, so the tests need the source tree at the path
  // it was compiled from.
  std::string script = here.substr(0, here.find_last_of("/\\")) + "/vfs_model.py";
  ShellRun run = RunLinuxShell(dir, "python3 '" + script + "' " + args);
  if (output) *output = run.output;
  EXPECT_TRUE(run.finished) << "python3 (package python3) did not finish: " << args;
  return run.finished && run.exitCode == 0;
}

std::wstring VFileSysTest::ModelPackage(const std::wstring& name, const std::string& spec) {
  // Narrows one character at a time, so names must be plain ASCII.
  std::string narrow(name.begin(), name.end());
  dir.Write(name + L".json", spec);
  std::string output;
  EXPECT_TRUE(Model("build '" + narrow + ".json' '" + narrow + "'", &output)) << output;
  return At(name);
}

void VFileSysTest::ExpectSound(const std::wstring& package) {
  PackageCheck check = CheckPackage(package);
  EXPECT_TRUE(check.ok()) << check.Text();
  EXPECT_EQ(0u, check.leakedUnits);
}
