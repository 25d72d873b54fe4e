#pragma once
#include "install/InstallType.h"
#include "vorel/IZipUtility.h"

namespace Vorel {

class CInstallPackageTypeZip;
typedef IEventProducerImpl<IInstallPackageTypeEvent,
                           TComponentImpl<IInstallPackageType, CInstallPackageTypeZip, kInstallPackageTypeZipId, 1, 0>>
    InstallPackageTypeZipBase;

// Installs a zip package by unpacking it into the install folder on the unzip worker (355).
class CInstallPackageTypeZip
    : public TInstallType<InstallPackageTypeZipBase, CInstallPackageTypeZip, kInstallPackageTypeZipId>,
      public IEventImpl<IZipUtilityThreadEvent, 1> {
 public:
  CInstallPackageTypeZip();

  i32 StartIntall(const wchar_t* packagePath) override;
  HANDLE GetInstallProcessHandle() override { return nullptr; }
  void GetPackageType(wchar_t* out, i32 outChars) override;
  void ComponentFinalize() override;

  void OnDecompressSuccess(const wchar_t* zipPath) override;
  void OnDecompressFail(const wchar_t* zipPath) override;

 private:
  // The update configuration stays open through the base's reader.
  TVorelPtr<IZipUtilityThread, 1> m_pUnzip;
};

}  // namespace Vorel
