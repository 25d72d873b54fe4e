// A second process working on one package through the package file system, as a host's update
// commands do: each step opens the package, changes it and closes it again, then records how
// many steps are closed. The test kills it at random moments.
// vfs_writer PACKAGE SEED PROGRESS   runs until killed (or a minute passes)
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "support/HostLibrary.h"
#include "vfs/PackageSteps.h"
#include "vorel/IBuffer.h"
#include "vorel/IFileSys.h"

using namespace Vorel;

namespace {

const DWORD kLifetimeMs = 60000;  // never outlives a test that died

// The count goes beside the progress file, then replaces it.
bool Record(const wchar_t* progress, unsigned closed) {
  std::wstring temp = std::wstring(progress) + L".tmp";
  FILE* out = _wfopen(temp.c_str(), L"w");
  if (out == nullptr) return false;
  fprintf(out, "%u\n", closed);
  fclose(out);
  return MoveFileExW(temp.c_str(), progress, MOVEFILE_REPLACE_EXISTING) != 0;
}

bool Apply(IFileSys* vfs, u32 root, const PackageStep& step) {
  if (step.kind == PackageStep::kWrite) {
    IBuffer* data = CreateBuffer(static_cast<i32>(step.data.size()), 0);
    if (data == nullptr) return false;
    if (!step.data.empty()) memcpy(data->GetData(), step.data.data(), step.data.size());
    i32 written = vfs->WriteFile(root, step.path.c_str(), data);
    data->Release();
    return written == 1;
  }
  if (vfs->GetPathType(root, step.path.c_str()) == 2) return true;  // nothing to delete
  return step.kind == PackageStep::kDelete ? vfs->DelFile(root, step.path.c_str()) == 1
                                           : vfs->DelTree(root, step.path.c_str()) == 1;
}

int Run(const wchar_t* package, unsigned seed, const wchar_t* progress) {
  HostLibrary host;
  if (!host.Load()) return 3;
  ForwardFactoryToThisProgram();
  IFileSys* vfs = CreateVFileSys(nullptr, nullptr, nullptr, 0);
  if (vfs == nullptr) return 4;
  u32 root = vfs->OpenRoot(package, kRootCreateNew);
  if (root == kInvalidHandle || !vfs->CloseRoot(root) || !Record(progress, 0)) return 5;
  DWORD start = GetTickCount();
  for (unsigned i = 0; GetTickCount() - start < kLifetimeMs; ++i) {
    root = vfs->OpenRoot(package, kRootReadWrite);
    if (root == kInvalidHandle) return 6;
    if (!Apply(vfs, root, MakePackageStep(seed, i))) return 7;
    if (!vfs->CloseRoot(root)) return 8;
    if (!Record(progress, i + 1)) return 9;
  }
  vfs->Release();
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  int rc = argc < 4 ? 2 : Run(argv[1], static_cast<unsigned>(wcstoul(argv[2], nullptr, 10)), argv[3]);
  LocalFree(argv);
  return rc;
}
