#pragma once
#include "framework/Timerable.h"
#include "install/InstallType.h"

namespace Vorel {

class CInstallPackageTypeExe;
typedef IEventProducerImpl<IInstallPackageTypeEvent,
                           TComponentImpl<IInstallPackageType, CInstallPackageTypeExe, kInstallPackageTypeExeId, 1, 0>>
    InstallPackageTypeExeBase;

// Installs a package that is an installer program: runs it silently with the install folder and
// the monitor window's title, follows its reports and restarts it when it vanished without one.
class CInstallPackageTypeExe
    : public TTimerable<CInstallPackageTypeExe, 0>,
      public TInstallType<InstallPackageTypeExeBase, CInstallPackageTypeExe, kInstallPackageTypeExeId> {
 public:
  CInstallPackageTypeExe();
  ~CInstallPackageTypeExe() override;

  i32 StartIntall(const wchar_t* packagePath) override;
  void GetPackageType(wchar_t* out, i32 outChars) override;
  void ComponentFinalize() override;

  // Fires progress 0 and the file name, then starts the installer; on failure fires 266.
  i32 CreateInstallProcess(const wchar_t* path, const wchar_t* commandLine);

 private:
  void GetCommonLine();
};

}  // namespace Vorel
