/*
 * Appends version texts to an INI file and reads them back through the Windows profile functions,
 * keeping the count and the numbered keys in step. Append readies the history, copies it to a side
 * file, adds the entry and raises the count there, lets Trim shorten a long one, and moves the
 * copy over the original. Count and Entry read whichever path they are given, so they serve the
 * copy as well as the history itself.
 */
#include "newupdatecenter/versionupdater_componentmode/VersionHistory.h"

#include <windows.h>

#include "framework/StringManipulate.h"

namespace Vorel {

namespace {

const wchar_t kSection[] = L"version";
const wchar_t kCountKey[] = L"count";
const wchar_t kEntryKey[] = L"version";
// The longest key is "version" with ten digits, 18 characters with the terminator; a count needs
// at most 12 with a sign.
enum : i32 { kKeyChars = 32, kNumberChars = 16, kPathBuffer = 280 };
const wchar_t kAsideSuffix[] = L".writing";

// The buffer must hold kKeyChars characters, as its size is not passed. Index 7 gives "version7".
void KeyOf(i32 index, wchar_t* key) { StringOps::SafeFormat(key, kKeyChars, 1, L"%s%d", kEntryKey, index); }

bool WriteCount(const wchar_t* path, i32 count) {
  wchar_t number[kNumberChars];
  StringOps::SafeFormat(number, kNumberChars, 1, L"%d", count);
  return WritePrivateProfileStringW(kSection, kCountKey, number, path) != 0;
}

// A missing history is made empty; a read-only one is made writable.
void PrepareFile(const wchar_t* path) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // CREATE_NEW fails on an existing file, so a history that appeared since the attribute check
    // is not emptied. A failure here is only logged; Append then stops at its copy step if there
    // is still no file.
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      CVersionHistory::LogError(L"[Update][CCommonVersionUpdater::AddVersionInConfig]Create File %s Fail!ErrorCode = %d",
                                path, static_cast<i32>(GetLastError()));
      return;
    }
    CloseHandle(file);
    CVersionHistory::LogInfo(L"[Update][CCommonVersionUpdater::AddVersionInConfig]Create File %s Success!", path);
    return;
  }
  // CopyFileW carries attributes over, so a read-only history would give a read-only copy that the
  // profile functions cannot write. Setting NORMAL also drops other flags such as hidden.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 && !SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL)) {
    CVersionHistory::LogError(
        L"[Update][CCommonVersionUpdater::AddVersionInConfig]SetFileAttributes %s FILE_ATTRIBUTE_NORMAL Fail!LastError : %d",
        path, static_cast<i32>(GetLastError()));
  }
}

}  // namespace

i32 CVersionHistory::Count(const wchar_t* path) {
  i32 count = static_cast<i32>(GetPrivateProfileIntW(kSection, kCountKey, 0, path));
  return count < 0 ? 0 : count;
}

// A missing key and an empty text look the same to the caller, which lets Trim skip both. A longer
// text is cut to kTextChars - 1 characters.
std::wstring CVersionHistory::Entry(const wchar_t* path, i32 index) {
  wchar_t key[kKeyChars];
  KeyOf(index, key);
  wchar_t text[kTextChars] = L"";
  GetPrivateProfileStringW(kSection, key, L"", text, kTextChars, path);
  return text;
}

i32 CVersionHistory::Append(const wchar_t* path, const wchar_t* version) {
  if (path == nullptr || path[0] == L'\0' || version == nullptr || version[0] == L'\0') return 0;
  PrepareFile(path);
  // The profile functions rewrite the whole file: a full disk half way would leave a truncated
  // history. They work on a copy, which replaces the history only when every write succeeded.
  wchar_t aside[kPathBuffer];
  // The path must be a full one: for a bare name the profile functions look in the Windows
  // directory, while the copy and the move use the current one.
  if (!StringOps::SafeFormat(aside, kPathBuffer, 0, L"%s%s", path, kAsideSuffix)) return 0;
  // FALSE lets the copy overwrite a side file left behind by an interrupted run.
  if (!CopyFileW(path, aside, FALSE)) {
    LogError(L"[Update][CCommonVersionUpdater::AddVersionInConfig]copy %s fail!ErrorCode = %d", path,
             static_cast<i32>(GetLastError()));
    DeleteFileW(aside);
    return 0;
  }
  i32 count = Count(aside);
  if (count >= 0x7FFFFFFF - 1) count = kTrimAt;  // a damaged count still leaves room for one more
  wchar_t key[kKeyChars];
  KeyOf(count + 1, key);
  // The count is raised only once the entry is in, so it does not name a key that was not written.
  i32 ok = WritePrivateProfileStringW(kSection, key, version, aside) && WriteCount(aside, count + 1) ? 1 : 0;
  if (!ok) {
    LogError(L"[Update][CCommonVersionUpdater::AddVersionInConfig]write %s to %s fail!ErrorCode = %d", version, path,
             static_cast<i32>(GetLastError()));
  } else if (count + 1 >= kTrimAt) {
    // With 999 entries stored the new one is number 1000 and the history is cut to 500, so the
    // next trim comes 500 appends later.
    ok = Trim(aside, count + 1);
  }
  WritePrivateProfileStringW(nullptr, nullptr, nullptr, aside);  // nothing of the copy left cached
  if (ok && !MoveFileExW(aside, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    LogError(L"[Update][CCommonVersionUpdater::AddVersionInConfig]replace %s fail!ErrorCode = %d", path,
             static_cast<i32>(GetLastError()));
    ok = 0;
  }
  if (!ok) DeleteFileW(aside);
  return ok;
}

// Keeps the newest kKeep texts. Only the top kTrimAt keys are looked at: a count that a damaged
// file made huge must not turn into billions of reads.
i32 CVersionHistory::Trim(const wchar_t* path, i32 count) {
  std::vector<std::wstring> newest;
  // Walks down from the newest, so newest[0] is the latest text. Gaps do not count towards kKeep:
  // older keys are read in their place, within the kTrimAt limit.
  for (i32 i = count; i >= 1 && count - i < kTrimAt && static_cast<i32>(newest.size()) < kKeep; --i) {
    std::wstring text = Entry(path, i);
    if (!text.empty()) newest.push_back(text);
  }
  // A null key removes the whole section. Without this, version501 to version1000 would stay
  // behind as keys above the new count. The texts must be read before this step.
  if (!WritePrivateProfileStringW(kSection, nullptr, nullptr, path)) {
    LogError(L"[Update][CCommonVersionUpdater::AddVersionInConfig]empty section of %s fail!ErrorCode = %d", path,
             static_cast<i32>(GetLastError()));
    return 0;
  }
  const i32 held = static_cast<i32>(newest.size());
  bool ok = WriteCount(path, held);
  wchar_t key[kKeyChars];
  for (i32 n = 1; ok && n <= held; ++n) {
    KeyOf(n, key);
    // The list is newest first and the keys oldest first, hence the reversed index: with 500 held,
    // version1 takes newest[499] and version500 takes newest[0].
    ok = WritePrivateProfileStringW(kSection, key, newest[held - n].c_str(), path) != 0;
  }
  if (!ok) {
    LogError(L"[Update][CCommonVersionUpdater::AddVersionInConfig]rewrite of %s fail!ErrorCode = %d", path,
             static_cast<i32>(GetLastError()));
  }
  return ok ? 1 : 0;
}

}  // namespace Vorel
