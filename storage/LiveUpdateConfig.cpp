/*
 * Reads the live-update settings from an XML configuration object that all CLiveUpdateConfig
 * instances share. The constructor counts a holder and opens the object if there is none; the
 * destructor of the last holder gives it up. The static getters work on a counted copy of the
 * pointer, so an instance has to be alive for them to find anything. Folders and names are fetched
 * through GetTaskInfo and then expanded or normalised.
 */
#include "storage/LiveUpdateConfig.h"

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>

#include "framework/ComponentRegistry.h"
#include "framework/FactoryLoader.h"
#include "framework/SlimLock.h"
#include "framework/VorelPtr.h"

namespace Vorel {

namespace {

const wchar_t kFile[] = L"updateconfig.cfg";
// Has to be exactly kKeyChars printable characters, because LoadConfigurationKey does not check it
// again when falling back to it.
const wchar_t kDefaultKey[] = L"4829305716482930";
const i32 kKeyChars = 16;
const i32 kPath = 260;

// The last holder drops the shared object; a read in progress keeps it until the read ends. No
// lock is held while it is created or released, as both pass through the component registry.
// Never destroyed: a holder left at unload must not release a component after the registry is gone.
SlimLock g_lock;
std::shared_ptr<ITXMLConfig>& g_update = *new std::shared_ptr<ITXMLConfig>;
// Guarded by g_lock. It counts instances whose open failed as well, so the destructor can count
// down without asking.
i32 g_holders = 0;

std::shared_ptr<ITXMLConfig> Current() {
  std::lock_guard<SlimLock> hold(g_lock);
  return g_update;
}

bool IsPrintableKey(const wchar_t* text) {
  i32 n = 0;
  for (; text[n]; ++n) {
    if (text[n] < 0x20 || text[n] > 0x7E) return false;
  }
  return n == kKeyChars;
}

// Address UpdateConfig\section\key; false when it does not fit.
bool TaskPath(const wchar_t* section, const wchar_t* key, wchar_t* path) {
  if (section == nullptr || key == nullptr) return false;
  return StringOps::SafeFormat(path, kPath, 0, L"%s\\%s\\%s", L"UpdateConfig", section, key) != 0;
}

}  // namespace

void LoadConfigurationKey(u8* key) {
  wchar_t registry[kPath], file[kPath], text[64];
  CopyRegistryPath(registry, kPath);
  ResolveConfigFile(registry, file, kPath);
  // The buffer is longer than a key, so that an overlong entry shows its excess: 17 characters are
  // counted as 17 and refused, not cut to 16.
  GetPrivateProfileStringW(L"LiveUpdateConfig", L"CipherKey", kDefaultKey, text, 64, file);
  if (!IsPrintableKey(text)) {
    LogError(L"[CLiveUpdateConfig] CipherKey in %s is not 16 printable characters; the built-in key is used", file);
    StringOps::SafeStrCopy(text, 64, kDefaultKey);
  }
  // Each character lies between 0x20 and 0x7E here, so the cast loses nothing. Exactly 16 bytes
  // are written, with no terminator.
  for (i32 i = 0; i < kKeyChars; ++i) key[i] = static_cast<u8>(text[i]);
}

// Detach hands the component over, so the caller has to release it.
ITXMLConfig* OpenConfigurationFolder() {
  TVorelPtr<ITXMLConfig, 1> holder;
  if (!holder) return nullptr;
  u8 key[kKeyChars];
  LoadConfigurationKey(key);
  holder->Init(L"config", key, kKeyChars);
  // Unlike a plain memset before the end of a scope, this clearing is not optimised away.
  SecureZeroMemory(key, sizeof(key));
  return holder.Detach();
}

CLiveUpdateConfig::CLiveUpdateConfig() {
  {
    std::lock_guard<SlimLock> hold(g_lock);
    // Counted before the object is opened, so another instance that goes away meanwhile does not
    // bring the count to zero.
    ++g_holders;
    if (g_update) return;
  }
  ITXMLConfig* fresh = OpenConfigurationFolder();
  if (fresh == nullptr) return;
  std::shared_ptr<ITXMLConfig> made(fresh, [](ITXMLConfig* c) { c->Release(0); });
  // Declared after made, so the lock is let go before made is destroyed and possibly releases the
  // component.
  std::lock_guard<SlimLock> hold(g_lock);
  if (!g_update) g_update = made;  // else another thread was first; ours goes with made, unlocked
}

CLiveUpdateConfig::~CLiveUpdateConfig() {
  // Declared before the lock guard and therefore destroyed after it, so the component is released
  // with the lock free.
  std::shared_ptr<ITXMLConfig> drop;
  std::lock_guard<SlimLock> hold(g_lock);
  if (--g_holders == 0) drop.swap(g_update);
}

// Without an open configuration out keeps the caller's value; with one, an address that cannot be
// built gives 0.
void CLiveUpdateConfig::GetTaskInfo(const wchar_t* section, const wchar_t* key, i32* out) {
  std::shared_ptr<ITXMLConfig> config = Current();
  if (!config || out == nullptr) return;
  wchar_t path[kPath];
  *out = TaskPath(section, key, path) ? config->GetInt(kFile, path, 0) : 0;
  CAssist::LogInfo(L"CLiveUpdateConfig::GetTaskInfo, Section=%s, Key=%s, Value=%d", section, key, *out);
}

void CLiveUpdateConfig::GetTaskInfo(const wchar_t* section, const wchar_t* key, wchar_t* out, i32 outLen) {
  std::shared_ptr<ITXMLConfig> config = Current();
  if (!config || out == nullptr) return;
  wchar_t path[kPath];
  const wchar_t* value = TaskPath(section, key, path) ? config->GetString(kFile, path, L"") : L"";
  if (value == nullptr) value = L"";
  if (!CAssist::SafeStrCopy(out, outLen, value)) {
    CAssist::LogError(L"CLiveUpdateConfig::GetTaskInfo, Section=%s, Key=%s, value of %d characters does not fit %d",
                      section, key, CAssist::StrLen(value), outLen);
  }
  CAssist::LogInfo(L"CLiveUpdateConfig::GetTaskInfo, Section=%s, Key=%s, Value=%s", section, key, out);
}

void CLiveUpdateConfig::GetLiveUpdateInfo(const wchar_t* section, const wchar_t* key, wchar_t* out, i32 outLen) {
  std::shared_ptr<ITXMLConfig> config = Current();
  if (out == nullptr || !config) return;
  // Both start empty because GetTaskInfo leaves its output alone when there is no configuration.
  wchar_t value[kPath] = L"", project[kPath] = L"";
  GetTaskInfo(section, key, value, kPath);
  GetTaskInfo(L"ProjectOption", L"projectname", project, kPath);
  // With the project "Demo", "${PROJECTNAME}_setup" becomes "Demo_setup".
  CAssist::ReplaceAll(value, L"${PROJECTNAME}", project, out, outLen);
  CAssist::LogInfo(L"CLiveUpdateConfig::GetLiveUpdateInfo, Section=%s, Key=%s, Value=%s", section, key, out);
}

void CLiveUpdateConfig::GetErrorTips(i32 errorCode, const wchar_t* key, wchar_t* out, i32 outLen) {
  std::shared_ptr<ITXMLConfig> config = Current();
  if (!config || out == nullptr || outLen < 1 || key == nullptr) return;
  wchar_t path[kPath];
  const wchar_t* value = L"";
  // Code 5 and key "Text" give UpdateConfig\ErrorTips[ErrorCode=5]\Text; the brackets select the
  // element by its attribute.
  if (StringOps::SafeFormat(path, kPath, 0, L"%s\\ErrorTips[ErrorCode=%d]\\%s", L"UpdateConfig", errorCode, key)) {
    value = config->GetString(kFile, path, L"");
  }
  // outLen is at least 1 here, so the terminator can be written.
  if (value == nullptr || !CAssist::SafeStrCopy(out, outLen, value)) out[0] = L'\0';
  CAssist::LogInfo(L"CLiveUpdateConfig::GetErrorTips, ErrorCode=%d, Key=%s, Tips=%s", errorCode, key, out);
}

void CLiveUpdateConfig::GetPatchSavePath(wchar_t* out, i32 outLen) {
  if (out == nullptr) return;
  wchar_t value[kPath] = L"";
  GetTaskInfo(L"LiveUpdatePath", L"downloadpath", value, kPath);
  // A missing setting means the relative folder "updatefile", which ResolveFolder then makes a
  // full path.
  if (value[0] == L'\0') CAssist::SafeStrCopy(value, kPath, L"updatefile");
  if (!ResolveFolder(value, out, outLen)) {
    CAssist::LogError(L"CLiveUpdateConfig::GetPatchSavePath, %s does not fit %d characters", value, outLen);
    return;
  }
  CAssist::LogInfo(L"CLiveUpdateConfig::GetPatchSavePath, PatchSavePath=%s", out);
}

void CLiveUpdateConfig::GetInstallPath(wchar_t* out, i32 outLen) {
  if (out == nullptr) return;
  wchar_t value[kPath] = L"";
  GetTaskInfo(L"InstallRelativePath", L"installrelativepath", value, kPath);
  // A configured folder is made full and normalised; the fallback, the folder of the host
  // executable, is copied as it stands.
  i32 ok = value[0] != L'\0' ? ResolveFolder(value, out, outLen)
                             : CAssist::SafeStrCopy(out, outLen, CAssist::GetHostExeDirectory());
  if (!ok) {
    CAssist::LogError(L"CLiveUpdateConfig::GetInstallPath, %s does not fit %d characters", value, outLen);
    return;
  }
  CAssist::LogInfo(L"CLiveUpdateConfig::GetInstallPath, InstallPath=%s", out);
}

void CLiveUpdateConfig::GetInstallMonitorWindowName(wchar_t* out, i32 outLen) {
  if (out == nullptr) return;
  // The suffix added below has 23 characters, so with a project of up to 259 and the terminator at
  // most 283 of the 292 places are used.
  wchar_t project[kPath] = L"", name[kPath + 32];
  GetTaskInfo(L"ProjectOption", L"ProjectName", project, kPath);
  CAssist::SafeFormat(name, kPath + 32, 0, L"%s_INSTALL_MONITOR_WINDOW", project);
  // Blanks become underscores: "My App" gives "My_App_INSTALL_MONITOR_WINDOW".
  CAssist::ReplaceAll(name, L" ", L"_", out, outLen);
  CAssist::LogInfo(L"CLiveUpdateConfig::GetInstallMonitorWindowName, WindowName=%s", out);
}

i32 CLiveUpdateConfig::ResolveFolder(const wchar_t* configured, wchar_t* out, i32 outLen) {
  // Twice the usual length, as a path may be too long before its "\..\" parts are folded and fit
  // afterwards.
  wchar_t full[2 * kPath];
  if (!CAssist::GetFullPath(configured, full, 2 * kPath)) return 0;
  NormalizePath(full, 2 * kPath);
  return CAssist::SafeStrCopy(out, outLen, full);
}

i32 CLiveUpdateConfig::NormalizePath(wchar_t* path, i32 capacity) {
  if (path == nullptr) return 0;
  i32 length = static_cast<i32>(wcslen(path));
  if (length == 0 || capacity <= length) return 1;
  std::wstring p(path);
  size_t first = p.find_first_not_of(L' ');
  p = first == std::wstring::npos ? L"" : p.substr(first, p.find_last_not_of(L' ') - first + 1);
  for (wchar_t& c : p) {
    if (c == L'/') c = L'\\';
  }
  i32 result = 1;
  bool appended = false;
  // A closing backslash is lent to the path so that a final "." or ".." is also found between two
  // backslashes; it is taken off again below.
  if (p.empty() || p.back() != L'\\') {
    if (static_cast<i32>(p.size()) + 1 < capacity) {
      p += L'\\';
      appended = true;
    } else {
      result = 0;
    }
  }
  // Two characters go and the second backslash stays: "a\.\b" becomes "a\b".
  for (size_t at; (at = p.find(L"\\.\\")) != std::wstring::npos;) p.erase(at, 2);
  // Each round removes the leftmost "\..\" with the element before it. In "c:\a\b\..\" it stands
  // at 6 and the element starts at 5, so five characters go and "c:\a\" is left.
  for (size_t at; (at = p.find(L"\\..\\")) != std::wstring::npos;) {
    size_t slash = at == 0 ? std::wstring::npos : p.rfind(L'\\', at - 1);
    size_t from = slash == std::wstring::npos ? 0 : slash + 1;
    bool drive = at - from == 2 && p[from + 1] == L':';  // "c:\..\" stays on the drive
    if (at == 0 || drive) {
      result = 0;
      break;
    }
    p.erase(from, at + 4 - from);
  }
  if (appended && !p.empty() && p.back() == L'\\') p.pop_back();
  for (wchar_t& c : p) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
  }
  // The text has grown by at most the one backslash for which room was checked, so it fits.
  wcscpy(path, p.c_str());
  return result;
}

}  // namespace Vorel
