/*
 * Reads a version.list profile file into package records. LoadVersionListInfo resolves the path
 * and hands the file to ReadPackages, which takes one numbered line per package and then lets
 * ReadFiles take the numbered file lines from the section named after that package. SplitFields
 * cuts each line and ParseSize reads its sizes, so both decide which lines count as well formed. A
 * bad package line fails the whole load, while a bad file line only ends that package's file list.
 * The file is deleted after reading, whatever the result.
 */
#include "newupdatecenter/VersionList.h"

#include <windows.h>
#include <wchar.h>

#include <limits>

#include "framework/StringManipulate.h"
#include "storage/FullPath.h"

namespace Vorel {

namespace {

const wchar_t kHeader[] = L"Header";
const wchar_t kPackageInfo[] = L"PackageInfo";
// A package line carries four fields for the full package alone, or eight when the diff package
// follows. A file line carries five.
enum : size_t { kShortPackageFields = 4, kLongPackageFields = 8, kFileFields = 5 };
// Shifting right by 10 divides bytes by 1024 and drops the rest: 5000 bytes become 4 KB, and
// anything below 1024 becomes 0.
enum : u32 { kKBShift = 10 };
enum : i32 { kKeyChars = 260 };

// A field longer than its record field is left empty.
template <size_t N>
void CopyField(const std::wstring& field, wchar_t (&out)[N]) {
  out[0] = L'\0';
  // The strict comparison leaves room for the terminator: with N = 4, "abc" is copied and "abcd"
  // is not.
  if (field.size() < N) wcscpy(out, field.c_str());
}

// The profile function's integer; a negative one reads as 0.
i32 ReadCount(const wchar_t* section, const wchar_t* key, const wchar_t* path) {
  i32 value = static_cast<i32>(GetPrivateProfileIntW(section, key, 0, path));
  return value < 0 ? 0 : value;
}

// Folds only the 26 ASCII letters, so the result does not depend on the locale; other characters
// stay as they are.
void FoldAToZ(wchar_t* text) {
  for (; *text; ++text) {
    if (*text >= L'A' && *text <= L'Z') *text = static_cast<wchar_t>(*text + (L'a' - L'A'));
  }
}

void ReadFiles(const wchar_t* section, const wchar_t* path, DiffPatchPackage* package, u32* totalKB) {
  const i32 count = ReadCount(section, L"FileCount", path);
  for (i32 j = 0; j < count; ++j) {
    wchar_t key[kKeyChars], value[CVersionList::kFileLineChars];
    if (!StringOps::SafeFormat(key, kKeyChars, 0, L"File%d", j)) return;
    GetPrivateProfileStringW(section, key, L"", value, CVersionList::kFileLineChars, path);
    std::vector<std::wstring> fields = CVersionList::SplitFields(value);
    // An absent key reads as an empty line with no fields, so a gap in the numbering ends the list
    // too. Files already added stay in the package.
    if (fields.size() != kFileFields) return;
    DiffPatchFile file = {};
    CopyField(fields[0], file.szName);
    FoldAToZ(file.szName);
    CopyField(fields[1], file.szCheckCrc);
    CopyField(fields[2], file.szNewCrc);
    file.dwFirstSizeKB = CVersionList::ParseSize(fields[3]) >> kKBShift;
    file.dwSecondSizeKB = CVersionList::ParseSize(fields[4]) >> kKBShift;
    // The second size counts only when the first rounds down to 0 KB: 500 and 4096 bytes give 0
    // and 4, so 4 is added.
    if (totalKB != nullptr) *totalKB += file.dwFirstSizeKB != 0 ? file.dwFirstSizeKB : file.dwSecondSizeKB;
    package->vecFiles.push_back(file);
  }
}

// 0 at a malformed package line.
i32 ReadPackages(const wchar_t* path, std::vector<DiffPatchPackage>* out, u32* totalKB) {
  const i32 count = ReadCount(kHeader, L"PackageCount", path);
  for (i32 i = 0; i < count; ++i) {
    wchar_t key[kKeyChars];
    if (!StringOps::SafeFormat(key, kKeyChars, 0, L"Package%d", i)) return 0;
    wchar_t value[CVersionList::kPackageLineChars];
    GetPrivateProfileStringW(kPackageInfo, key, L"", value, CVersionList::kPackageLineChars, path);
    std::vector<std::wstring> fields = CVersionList::SplitFields(value);
    // Since empty runs are dropped, an eight-field line with one empty field arrives as seven and
    // is refused.
    if (fields.size() != kShortPackageFields && fields.size() != kLongPackageFields) {
      CVersionList::LogError(L"[Update][CTaskStrategyForceDiffPatch::LoadVersionListInfo]%s has %d fields",
                             key, static_cast<i32>(fields.size()));
      return 0;
    }
    // Zeroed first, so a four-field line leaves the diff fields empty.
    DiffPatchPackage package = {};
    CopyField(fields[0], package.szFullName);
    CopyField(fields[1], package.szFullUrl);
    CopyField(fields[2], package.szFullHash);
    package.dwFullSize = CVersionList::ParseSize(fields[3]);
    if (fields.size() == kLongPackageFields) {
      CopyField(fields[4], package.szDiffName);
      CopyField(fields[5], package.szDiffUrl);
      CopyField(fields[6], package.szDiffHash);
      package.dwDiffSize = CVersionList::ParseSize(fields[7]);
    }
    ReadFiles(key, path, &package, totalKB);  // the section is named like the key
    out->push_back(std::move(package));
  }
  return 1;
}

}  // namespace

std::vector<std::wstring> CVersionList::SplitFields(const wchar_t* value) {
  std::vector<std::wstring> fields;
  std::wstring current;
  for (const wchar_t* c = value; c != nullptr && *c; ++c) {
    if (*c != L'?') {
      current += *c;
    } else if (!current.empty()) {
      fields.push_back(current);
      current.clear();
    }
  }
  if (!current.empty()) fields.push_back(current);
  return fields;
}

u32 CVersionList::ParseSize(const std::wstring& text) {
  size_t first = text.find_first_not_of(L' ');
  if (first == std::wstring::npos) return 0;
  std::wstring t = text.substr(first, text.find_last_not_of(L' ') - first + 1);
  // The length is checked after trimming, so surrounding spaces do not count towards the limit.
  if (t.size() > static_cast<size_t>(kSizeTextChars)) return 0;
  size_t at = 0;
  bool negative = false;
  if (t[at] == L'+' || t[at] == L'-') negative = t[at++] == L'-';
  // The negative range reaches one further: 2147483648 against 2147483647.
  const long long limit = negative ? -static_cast<long long>(std::numeric_limits<i32>::min())
                                   : std::numeric_limits<i32>::max();
  long long value = 0;
  for (; at < t.size() && t[at] >= L'0' && t[at] <= L'9'; ++at) {
    value = value * 10 + (t[at] - L'0');
    // Clamping at every digit keeps the next multiplication far inside 64 bits, however many
    // digits follow.
    if (value > limit) value = limit;
  }
  return static_cast<u32>(static_cast<i32>(negative ? -value : value));
}

i32 CVersionList::LoadVersionListInfo(const wchar_t* path, std::vector<DiffPatchPackage>* out, u32* totalKB) {
  if (path == nullptr || path[0] == L'\0' || out == nullptr) return 1;
  // The profile functions take a relative path from the Windows folder.
  wchar_t full[MAX_PATH];
  if (!ResolveFullPath(path, full)) {
    LogError(L"[Update][CTaskStrategyForceDiffPatch::LoadVersionListInfo]%s does not fit with the host folder", path);
    return 0;
  }
  // With no file there is nothing to add or delete, and the caller sees success.
  if (GetFileAttributesW(full) == INVALID_FILE_ATTRIBUTES) return 1;
  i32 result = ReadPackages(full, out, totalKB);
  BOOL deleted = DeleteFileW(full);
  LogInfo(L"[Update][CTaskStrategyForceDiffPatch::LoadVersionListInfo]Delete Version.list %d, GetLastError= %d", deleted,
          static_cast<i32>(GetLastError()));
  return result;
}

}  // namespace Vorel
