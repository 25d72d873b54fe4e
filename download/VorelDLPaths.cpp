/*
 * Builds the per-user engine folder path from the APPDATA variable and the configured project
 * name, giving up with false at the first check that fails.
 */
#include "download/VorelDLPaths.h"

#include <wchar.h>
#include <windows.h>

#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "storage/LiveUpdateConfig.h"

namespace Vorel {

bool ReadAppData(wchar_t* out, u32 capacity) {
  DWORD n = GetEnvironmentVariableW(L"APPDATA", out, capacity);
  // For a buffer that is too small the call returns the size it needs, so n >= capacity means the
  // value was not stored.
  return n > 0 && n < capacity;
}

bool IsPlainFolderName(const wchar_t* name) {
  return wcspbrk(name, L"\\/:") == nullptr && wcsstr(name, L"..") == nullptr;
}

bool GetVorelDLUserFolder(wchar_t* out, i32 capacity) {
  wchar_t appData[kVorelDLPathChars];
  if (out == nullptr || capacity < 1 || !ReadAppData(appData, kVorelDLPathChars)) return false;
  wchar_t project[kVorelDLPathChars] = {};
  {
    CLiveUpdateConfig config;
    CLiveUpdateConfig::GetLiveUpdateInfo(L"ProjectOption", L"projectname", project, kVorelDLPathChars);
  }
  if (!IsPlainFolderName(project)) {
    LogError(L"[Download][CVorelDLManager::GetVorelDLUserFolder]project name refused: %s", project);
    return false;
  }
  // The smaller of the two limits applies: a larger caller buffer still gets at most 260
  // characters.
  i32 cap = capacity < static_cast<i32>(kVorelDLPathChars) ? capacity : static_cast<i32>(kVorelDLPathChars);
  return StringOps::SafeFormat(out, cap, 0, L"%s\\Valdrin\\%s\\VorelDL", appData, project) != 0;
}

}  // namespace Vorel
