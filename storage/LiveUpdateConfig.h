#pragma once
#include "framework/FileOperator.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "vorel/ITXMLConfig.h"

namespace Vorel {

// The key of "updateconfig.cfg" and "commonconfig.cfg": [LiveUpdateConfig] CipherKey of the
// framework configuration file, 16 printable ASCII characters; the built-in key otherwise.
void LoadConfigurationKey(u8* key);
// A new XML configuration component on the folder "config" with that key; null when none.
ITXMLConfig* OpenConfigurationFolder();

// Values of "updateconfig.cfg" at UpdateConfig\<section>\<key>. Instances share one configuration
// object, opened by the first and released with the last.
class CLiveUpdateConfig {
 public:
  CLiveUpdateConfig();
  ~CLiveUpdateConfig();
  CLiveUpdateConfig(const CLiveUpdateConfig&) = delete;
  CLiveUpdateConfig& operator=(const CLiveUpdateConfig&) = delete;

  static void GetTaskInfo(const wchar_t* section, const wchar_t* key, i32* out);
  static void GetTaskInfo(const wchar_t* section, const wchar_t* key, wchar_t* out, i32 outLen);
  // The value with every "${PROJECTNAME}" replaced by ProjectOption\projectname.
  static void GetLiveUpdateInfo(const wchar_t* section, const wchar_t* key, wchar_t* out, i32 outLen);
  // Key of the ErrorTips element whose ErrorCode attribute is the code; empty when missing or
  // too long for out.
  static void GetErrorTips(i32 errorCode, const wchar_t* key, wchar_t* out, i32 outLen);
  static void GetPatchSavePath(wchar_t* out, i32 outLen);
  static void GetInstallPath(wchar_t* out, i32 outLen);
  static void GetInstallMonitorWindowName(wchar_t* out, i32 outLen);

  // Trims, turns slashes into backslashes, folds "\.\" and "element\..\", lower-cases A-Z;
  // 0 when an occurrence of "\..\" had nothing before it or no room was left.
  static i32 NormalizePath(wchar_t* path, i32 capacity);

 private:
  class CAssist : public StringManipulate<CAssist>, public FileOperator<CAssist>, public TLogHelp<CAssist, 0> {};
  // Full and normalised path of a configured folder; 0 when it does not fit out.
  static i32 ResolveFolder(const wchar_t* configured, wchar_t* out, i32 outLen);
};

}  // namespace Vorel
