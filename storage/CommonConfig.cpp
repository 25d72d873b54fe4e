/*
 * Reads texts from one configuration object shared by the whole process. The first constructor
 * that manages to open it publishes it in g_common; from then on the pointer doesn't change, so
 * GetConfigInfo can use it after the lock is released. Until then GetConfigInfo leaves out
 * untouched.
 */
#include "storage/CommonConfig.h"

#include <mutex>
#include <utility>

#include "framework/SlimLock.h"
#include "storage/LiveUpdateConfig.h"
#include "vorel/ITXMLConfig.h"

namespace Vorel {

namespace {

const wchar_t kFile[] = L"commonconfig.cfg";
const i32 kPath = 260;

ITXMLConfig* g_common = nullptr;  // kept until the process ends

SlimLock& CommonLock() {
  static SlimLock lock;
  return lock;
}

ITXMLConfig* Common() {
  std::lock_guard<SlimLock> hold(CommonLock());
  return g_common;
}

}  // namespace

// Created outside the lock: creation passes through the component registry.
CCommonConfig::CCommonConfig() {
  if (Common() != nullptr) return;
  ITXMLConfig* fresh = OpenConfigurationFolder();
  if (fresh == nullptr) return;
  {
    std::lock_guard<SlimLock> hold(CommonLock());
    if (g_common == nullptr) std::swap(g_common, fresh);
  }
  // After the swap fresh is null; it is still set here when another thread published first, and
  // that spare object is released.
  if (fresh != nullptr) fresh->Release(0);
}

void CCommonConfig::GetConfigInfo(const wchar_t* section, const wchar_t* key, wchar_t* out, i32 outLen,
                                  const wchar_t* def) {
  ITXMLConfig* common = Common();
  if (common == nullptr || out == nullptr || section == nullptr || key == nullptr) return;
  wchar_t path[kPath];
  const wchar_t* value = def;
  // If the joined path can't be formatted, def is copied instead.
  if (CAssist::SafeFormat(path, kPath, 0, L"%s\\%s", section, key)) value = common->GetString(kFile, path, def);
  if (value != nullptr) CAssist::SafeStrCopy(out, outLen, value);
}

}  // namespace Vorel
