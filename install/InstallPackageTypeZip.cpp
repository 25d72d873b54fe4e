/*
 * Unpacks a package into the configured install folder and turns the outcome into install events.
 * StartIntall reports progress 0, resolves the folder and hands the work to the unzip component;
 * OnDecompressSuccess or OnDecompressFail then carries the result to the sinks. The constructor
 * subscribes to those callbacks and ComponentFinalize ends the subscription, both through the same
 * m_pUnzip.
 */
#include "install/InstallPackageTypeZip.h"

#include "framework/StringManipulate.h"

namespace Vorel {

namespace {
const wchar_t kPackageType[] = L"zlib";
}  // namespace

CInstallPackageTypeZip::CInstallPackageTypeZip() {
  if (m_pUnzip) m_pUnzip->AddEventSink(static_cast<IZipUtilityThreadEvent*>(this), 0);
}

i32 CInstallPackageTypeZip::StartIntall(const wchar_t* packagePath) {
  VOREL_CALL_GUARD();
  const wchar_t* path = packagePath != nullptr ? packagePath : L"";
  Fire(&IInstallPackageTypeEvent::OnInstallProgress, 0);
  // A sink may finalize the component while handling the progress event; the start then ends with
  // 0 and no failure event.
  if (IsFinalized()) return 0;
  wchar_t folder[kInstallFieldChars] = L"";
  CLiveUpdateConfig::GetInstallPath(folder, kInstallFieldChars);
  CLiveUpdateConfig::NormalizePath(folder, kInstallFieldChars);
  LogInfo(L"[Update][CInstallPackageTypeZip::StartIntall]InstallPackageFullName = %s, ZipFolder = %s", path, folder);
  // A missing unzip component gives 0 just like a refused start, so both take the failure branch
  // below.
  i32 started = m_pUnzip ? m_pUnzip->UnzipFile(path, folder, 0) : 0;
  if (!started) {
    // The update client step acts on events only: a start that fails must end the install too.
    LogError(L"[Update][CInstallPackageTypeZip::StartIntall]ZipFile = %s, unzip not started (unzip component %s), "
             L"OnInstallFail, ERROR_UNZIP_ONDECOMPRESSFAIL",
             path, m_pUnzip ? L"refused" : L"missing");
    Fire(&IInstallPackageTypeEvent::OnInstallFail, static_cast<i32>(kInstallErrUnzipFail), path);
  }
  return started;
}

void CInstallPackageTypeZip::OnDecompressSuccess(const wchar_t* zipPath) {
  // An outcome that arrives after finalization is dropped, so sinks hear nothing from an ended
  // install.
  if (IsFinalized()) return;
  VOREL_CALL_GUARD();
  LogInfo(L"[Update][CInstallPackageTypeZip::OnDecompressSuccess]ZipFile = %s, OnInstallSuccess", zipPath);
  Fire(&IInstallPackageTypeEvent::OnInstallSuccess);
}

void CInstallPackageTypeZip::OnDecompressFail(const wchar_t* zipPath) {
  if (IsFinalized()) return;
  VOREL_CALL_GUARD();
  LogInfo(L"[Update][CInstallPackageTypeZip::OnDecompressFail]ZipFile = %s, OnInstallFail, "
          L"ERROR_UNZIP_ONDECOMPRESSFAIL",
          zipPath);
  Fire(&IInstallPackageTypeEvent::OnInstallFail, static_cast<i32>(kInstallErrUnzipFail), zipPath);
}

void CInstallPackageTypeZip::GetPackageType(wchar_t* out, i32 outChars) {
  VOREL_CALL_GUARD();
  StringOps::SafeStrCopy(out, outChars, kPackageType);
}

void CInstallPackageTypeZip::ComponentFinalize() {
  if (m_pUnzip) m_pUnzip->RemoveEventSink(static_cast<IZipUtilityThreadEvent*>(this));
}

VOREL_REGISTER_COMPONENT(CInstallPackageTypeZip);

}  // namespace Vorel
