#pragma once
#include <memory>
#include <string>
#include <vector>

#include "framework/Timerable.h"
#include "install/InstallType.h"
#include "vorel/IFileSysMgr.h"

namespace Vorel {

class CInstallPackageTypeVfs;
typedef IEventProducerImpl<IInstallPackageTypeEvent,
                           TComponentImpl<IInstallPackageType, CInstallPackageTypeVfs, kInstallPackageTypeVfsId, 1, 0>>
    InstallPackageTypeVfsBase;

struct VfsExtractJob;

// Installs a package that is itself a package file: checks its "__package_info__", refuses while
// a program it names runs from the install folder, then writes its files into the install folder
// and applies its "vfsconfig.ini" patch list on a worker that reports through the monitor window.
class CInstallPackageTypeVfs
    : public TTimerable<CInstallPackageTypeVfs, 0>,
      public TInstallType<InstallPackageTypeVfsBase, CInstallPackageTypeVfs, kInstallPackageTypeVfsId> {
 public:
  CInstallPackageTypeVfs();
  ~CInstallPackageTypeVfs() override;

  i32 StartIntall(const wchar_t* packagePath) override;
  HANDLE GetInstallProcessHandle() override { return nullptr; }
  void GetPackageType(wchar_t* out, i32 outChars) override;
  void ComponentFinalize() override;

  // Reports are handled while the worker waits in SendMessage; finalising inside one must not
  // wait for that worker.
  void InstallerCopyDataInfo(i32 code, const COPYDATASTRUCT* data);

 private:
  i32 InstallVFSPackage();
  i32 ReadPackageInfo();
  i32 CheckPackageProduct();
  i32 CheckModuleExist(const wchar_t* path);
  i32 Fail(i32 code, const wchar_t* text);
  void StopWorker();

  IFileSysMgr* m_pFileSys = nullptr;
  bool m_bFileSysReady = false;
  u32 m_hPackageRoot = 0xFFFFFFFF;
  wchar_t m_szInstallFolder[kInstallFieldChars] = {};
  u32 m_dwRequiredSpace = 0;
  wchar_t m_szOldVersion[kInstallFieldChars] = {};
  wchar_t m_szNewVersion[kInstallFieldChars] = {};
  std::vector<std::wstring> m_vecPrograms;
  u32 m_dwDescriptionsEnabled = 0;
  wchar_t m_szOldDescription[kInstallFieldChars] = {};
  wchar_t m_szNewDescription[kInstallFieldChars] = {};
  wchar_t m_szBranchFolder[kInstallFieldChars] = {};
  // Shared with the worker, which may outlive this object when it is released inside a report.
  std::shared_ptr<VfsExtractJob> m_job;
  HANDLE m_hWorker = nullptr;
  i32 m_nReportDepth = 0;
};

// Internal test hook: the longest wait in ComponentFinalize for a worker to stop (0 restores it).
void SetVfsWorkerStopWaitForTest(u32 ms);
// Internal test hook: the name of the package mutex (null restores "UPDATE_VFS_OPERATION_MUTEX").
void SetVfsPackageMutexNameForTest(const wchar_t* name);

}  // namespace Vorel
