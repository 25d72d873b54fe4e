// The live update's roll back: back through the version history, one recorded version at a
// time, each step restoring the install folder from the backup kept for the version left.
#include "newupdatecenter/LiveUpdate.h"

#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "framework/StringManipulate.h"
#include "install/VersionServerLibrary.h"
#include "newupdatecenter/versionupdater_componentmode/VersionHistory.h"
#include "vorel/IFileOperator.h"

namespace Vorel {

namespace {

enum : u32 { kRollBackFolderFailed = 0x2C000184, kRollBackStrategy = 1 };
enum : i32 { kVersionChars = 64, kPathBuffer = 2 * MAX_PATH };
const wchar_t kRollBackFolder[] = L"rollback";

std::wstring Text(u64 version) {
  wchar_t text[kVersionChars] = L"";
  if (!VersionServerLibrary::VersionInt2String(static_cast<u32>(version), static_cast<u32>(version >> 32), text,
                                               kVersionChars) ||
      text[0] == L'\0') {
    StringOps::SafeFormat(text, kVersionChars, 1, L"%u.%u.%u.%u", static_cast<u32>((version >> 48) & 0xFFFF),
                          static_cast<u32>((version >> 32) & 0xFFFF), static_cast<u32>((version >> 16) & 0xFFFF),
                          static_cast<u32>(version & 0xFFFF));
  }
  return text;
}

// The history's versions, oldest first; an entry that is not a version is 0. A count larger
// than any history the updater keeps is a damaged file and reads as empty.
std::vector<u64> ReadHistory(const wchar_t* path) {
  std::vector<u64> versions;
  const i32 count = CVersionHistory::Count(path);
  if (count > CVersionHistory::kTrimAt) return versions;
  for (i32 i = 1; i <= count; ++i) {
    u64 value = 0;
    if (!VersionServerLibrary::GetVersionByVersionString(CVersionHistory::Entry(path, i).c_str(), &value)) value = 0;
    versions.push_back(value);
  }
  return versions;
}

// The entry just older than v, walking from the newest entry down; 0 when v is not in the
// history or is its oldest entry.
u64 EntryBefore(const std::vector<u64>& history, u64 v) {
  bool remembered = false;
  u64 previous = 0;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (remembered) {
      if (previous == v) return *it;
      if (previous < v) return 0;
    }
    previous = *it;
    remembered = true;
  }
  return 0;
}

}  // namespace

void CLiveUpdate::RollBack(u64 current, u64 target, const wchar_t* text, u64 lowest) {
  if (Ended()) return;
  VOREL_CALL_GUARD();
  stFreshUIData info = {};
  info.dwUpdateStrategy = kRollBackStrategy;
  StringOps::SafeStrCopy(info.szVersion, stFreshUIData::kVersionChars, Text(target).c_str());
  if (text != nullptr) CopyWhenItFits(info.szDescription, stFreshUIData::kVersionChars, text);
  Fire(&ILiveUpdateEvent::OnLiveUpdateInfo, &info);
  if (Ended()) return;

  bool success = false;
  u32 code = 0;
  std::vector<u64> history;
  if (target >= lowest) history = ReadHistory(m_szVersionHistoryPath);
  if (!history.empty() && history.front() <= target && target <= history.back()) {
    if (current == 0 || target == 0) {
      // An unreadable client version is no roll back done.
      LogError(L"[Update][CLiveUpdate::RollBack]Start Roll back from %s to %s, param invalid", Text(current).c_str(),
               Text(target).c_str());
    } else {
      LogInfo(L"[Update][CLiveUpdate::RollBack]Start To Roll back from %s to %s", Text(current).c_str(),
              Text(target).c_str());
      u64 v = current;
      while (v > target) {
        const u64 p = EntryBefore(history, v);
        // Only a step to an older version: a history that returns to a version it left (a
        // roll back's target is appended) would otherwise walk in a circle.
        bool stepped = p != 0 && p < v;
        if (stepped) {
          stepped = RestoreFolder(Text(v).c_str());
          if (!stepped) code = kRollBackFolderFailed;
        }
        if (!stepped) {
          LogError(L"[Update][CLiveUpdate::RollBack]Roll back from %s to %s fail!", Text(v).c_str(), Text(p).c_str());
          break;
        }
        LogInfo(L"[Update][CLiveUpdate::RollBack]Roll Back from %s to %s success!", Text(v).c_str(), Text(p).c_str());
        v = p;
      }
      success = v == target;
    }
  }
  if (success) {
    Fire(&ILiveUpdateEvent::OnLiveUpdateSuccess);
  } else {
    Fire(&ILiveUpdateEvent::OnLiveUpdateFail, code, L"");
  }
}

bool CLiveUpdate::RestoreFolder(const wchar_t* version) {
  wchar_t install[kPathBuffer] = L"";
  CLiveUpdateConfig::GetInstallPath(install, kPathBuffer);
  wchar_t backup[kPathBuffer];
  if (install[0] == L'\0' ||
      !StringOps::SafeFormat(backup, kPathBuffer, 0, L"%s\\%s\\%s", install, kRollBackFolder, version)) {
    return false;
  }
  TVorelPtr<IFileOperator, 1> files(nullptr, IFileOperator::DefaultComponentID);
  return files && files->ReplaceFolder(backup, install) != 0;
}

}  // namespace Vorel
