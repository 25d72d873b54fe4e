#pragma once
#include "framework/FileOperator.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"

namespace Vorel {

// Values of "commonconfig.cfg" at <section>\<key>; the configuration object, opened by the first
// instance, lives until the process ends.
class CCommonConfig {
 public:
  CCommonConfig();
  ~CCommonConfig() {}
  CCommonConfig(const CCommonConfig&) = delete;
  CCommonConfig& operator=(const CCommonConfig&) = delete;

  static void GetConfigInfo(const wchar_t* section, const wchar_t* key, wchar_t* out, i32 outLen,
                            const wchar_t* def);

 private:
  class CAssist : public StringManipulate<CAssist>, public FileOperator<CAssist>, public TLogHelp<CAssist, 0> {};
};

}  // namespace Vorel
