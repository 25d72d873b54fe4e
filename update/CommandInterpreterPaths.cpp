// Paths of a command: made absolute against the client folder and kept inside it, backups, and
// the move that replaces its target.
#include <wchar.h>

#include <algorithm>

#include "update/CommandInterpreter.h"

namespace Vorel {

namespace {
const wchar_t kBackupSuffix[] = L".bkp";

std::wstring Lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return towlower(c); });
  return text;
}

// path lies below folder (not the folder itself), compared without regard to case.
bool IsBelow(const std::wstring& path, const std::wstring& folder) {
  if (path.size() <= folder.size() + 1 || path[folder.size()] != L'\\') return false;
  return _wcsnicmp(path.c_str(), folder.c_str(), folder.size()) == 0;
}
}  // namespace

// A relative path is joined to the host folder; ".." and "." are resolved. A path that is empty,
// would not fit 260 characters (it is never cut) or lies outside the client folder fails.
bool CCommandInterpreter::MakeAbsolute(const wchar_t* path, std::wstring* out) {
  if (path == nullptr || path[0] == L'\0') return false;
  std::wstring joined = IsRelativePath(path) ? std::wstring(GetHostExeDirectory()) + L"\\" + path : path;
  wchar_t full[2 * kCommandPathChars];
  DWORD n = joined.size() < static_cast<size_t>(kCommandPathChars)
                ? GetFullPathNameW(joined.c_str(), 2 * kCommandPathChars, full, nullptr)
                : 0;
  if (n == 0 || n >= static_cast<DWORD>(kCommandPathChars)) {
    LogInfo(L"[Download][CCommandInterpreter::MakeAbsolute]Error : Path %s does not fit %d characters", path,
            static_cast<int>(kCommandPathChars));
    return false;
  }
  if (!IsBelow(full, GetHostExeDirectory())) {
    LogInfo(L"[Download][CCommandInterpreter::MakeAbsolute]Error : Path %s lies outside the client folder %s", full,
            GetHostExeDirectory());
    return false;
  }
  out->assign(full, n);
  return true;
}

bool CCommandInterpreter::BackupOf(const std::wstring& path, std::wstring* out) {
  *out = path + kBackupSuffix;
  if (out->size() < static_cast<size_t>(kCommandPathChars)) return true;
  LogInfo(L"[Download][CCommandInterpreter::BackupOf]Error : Backup of %s does not fit %d characters", path.c_str(),
          static_cast<int>(kCommandPathChars));
  return false;
}

// What stands at the target is deleted first, unless it is a backup this interpreter made: that
// one holds the only copy of a file the update must be able to put back.
bool CCommandInterpreter::MoveFileReplace(const std::wstring& source, const std::wstring& target) {
  if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (backupsMade_.count(Lower(target))) {
      LogInfo(L"[Download][CCommandInterpreter::MoveFileReplace]Error : %s is a backup of this update, %s not moved",
              target.c_str(), source.c_str());
      errorCode_ = kCommandMoveFailed;
      return false;
    }
    DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(target.c_str());
  }
  if (::MoveFileW(source.c_str(), target.c_str())) return true;
  errorCode_ = kCommandMoveFailed;
  return false;
}

bool CCommandInterpreter::EnsureFileOperator() {
  if (fileOperator_ == nullptr) this->CreateComponent(&fileOperator_);
  return fileOperator_ != nullptr;
}

void CCommandInterpreter::NoteBackup(const std::wstring& backup) { backupsMade_.insert(Lower(backup)); }
void CCommandInterpreter::ForgetBackup(const std::wstring& backup) { backupsMade_.erase(Lower(backup)); }

bool CCommandInterpreter::IsPattern(const wchar_t* path) {
  const wchar_t* back = wcsrchr(path, L'\\');
  const wchar_t* name = back != nullptr ? back + 1 : wcsrchr(path, L'/') ? wcsrchr(path, L'/') + 1 : path;
  while (*name == L' ') ++name;
  return *name == L'*';
}

}  // namespace Vorel
