#pragma once
#include <windows.h>

#include "vorel/IComponent.h"
#include "vorel/IEvent.h"

namespace Vorel {

// Ids of the install package types; the update client step picks one by the package's type word.
enum : u32 {
  kInstallPackageTypeZipId = 1232,
  kInstallPackageTypeExeId = 1233,
  kInstallPackageTypeVfsId = 0x2000000,
};

// Failure codes of OnInstallFail besides the installer's own values.
enum : i32 {
  kInstallErrCreateProcess = 266,           // text "F:<installer path>E:<system error>"
  kInstallErrVfsFails = 268,                // the installer reported NSIS_INSTALL_VFS_FAILS; empty text
  kInstallErrUnzipFail = 0x2C00018B,        // ERROR_UNZIP_ONDECOMPRESSFAIL; text: the archive's path
  kInstallErrInstallerGone = 0x2C00019F,    // the installer vanished without a report; text ";"
  // The package-file type; the text is the package path unless said otherwise.
  kInstallErrProgramRunning = 262,          // text: the [CheckRunningProgram] entry that runs
  kInstallErrVfsInit = 0x2C0001C5,          // no package file system
  kInstallErrPackageInfo = 0x2C0001C6,      // no or unreadable "__package_info__"
  kInstallErrExtract = 0x2C0001C7,          // a file could not be written
  kInstallErrOpenPackage = 0x2C0001CB,      // the package file could not be opened
  kInstallErrProduct = 0x2C0001CD,          // ProductName is not the project's
};

struct IInstallPackageTypeEvent : IEvent {
  virtual void OnInstallSuccess() = 0;                             // 1
  virtual void OnInstallVFS() = 0;                                 // 2: the package-file stage reached its patch step
  virtual void OnInstallFail(i32 code, const wchar_t* text) = 0;   // 3: text may be null
  virtual void OnInstallProgress(i32 percent) = 0;                 // 4: 0..100
  virtual void OnInstallFileName(const wchar_t* name) = 0;         // 5: the package being installed
};

// Installs one downloaded package file; one component per package. Events arrive on the thread
// that called StartIntall, which must pump messages.
struct IInstallPackageType : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = 0 };
  virtual i32 StartIntall(const wchar_t* packagePath) = 0;                  // 8
  virtual HANDLE GetInstallProcessHandle() = 0;                             // 9: 0 when no installer runs
  virtual void SetVersion(const wchar_t* version, const wchar_t* second) = 0;  // 10
  virtual void GetPackageType(wchar_t* out, i32 outChars) = 0;              // 11: "exe", "vfs" or "zlib"
  virtual const wchar_t* GetProductName() = 0;                              // 12: empty unless the package named one
};

}  // namespace Vorel
