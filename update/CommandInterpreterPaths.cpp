// Paths of a command: made absolute against the client folder and kept inside it, backups, and
// the move that replaces its target.
#include <wchar.h>

#include <algorithm>

#include "update/CommandInterpreter.h"
#include "update/CommandPaths.h"

namespace Vorel {

namespace {
const wchar_t kBackupSuffix[] = L".bkp";

std::wstring Lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return towlower(c); });
  return text;
}
}  // namespace

bool CCommandInterpreter::MakeAbsolute(const wchar_t* path, std::wstring* out) {
  CommandPathCheck check = ResolveCommandPath(path, out);
  if (check == kCommandPathTooLong) {
    LogInfo(L"[Download][CCommandInterpreter::MakeAbsolute]Error : Path %s does not fit %d characters",
            path != nullptr ? path : L"", static_cast<int>(kCommandPathChars));
  } else if (check == kCommandPathOutside) {
    LogInfo(L"[Download][CCommandInterpreter::MakeAbsolute]Error : Path %s lies outside the client folder %s", path,
            GetHostExeDirectory());
  }
  return check == kCommandPathOk;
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
