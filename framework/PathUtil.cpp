#include "framework/PathUtil.h"

#include <windows.h>
#include <string.h>
#include <wchar.h>

#include <vector>

#include "framework/StringManipulate.h"

namespace Vorel {

i32 IsRelativePath(const wchar_t* text) {
  if (text == nullptr) return 1;
  if (wcschr(text, L':') != nullptr) return 0;
  return text[0] == L'\\' ? 0 : 1;
}

i32 IsBlankString(const wchar_t* text) {
  if (text == nullptr) return 1;
  for (; *text; ++text) {
    if (*text != L' ' && *text != L'\t') return 0;
  }
  return 1;
}

namespace {
struct ExeFolder {
  wchar_t path[MAX_PATH] = {};
  ExeFolder() {
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n >= MAX_PATH) n = 0;
    path[n] = L'\0';
    wchar_t* slash = wcsrchr(path, L'\\');
    if (slash != nullptr) *slash = L'\0';
  }
};
}  // namespace

// Workers resolve their first relative path while the host thread may resolve its own: the folder
// is made once, whole, before any caller reads it (a caller once read the program's own path
// while another thread was writing the buffer, and made "app.exe\config").
const wchar_t* GetHostExeDirectory() {
  static const ExeFolder folder;
  return folder.path;
}

static void AppendIfFits(wchar_t* out, const wchar_t* part) {
  size_t have = wcslen(out), add = wcslen(part);
  if (have + add < MAX_PATH) wcscat(out, part);
}

void JoinToFileFolder(const wchar_t* file, const wchar_t* relative, wchar_t* out) {
  out[0] = L'\0';
  const wchar_t* cut = wcsrchr(file, L'\\');
  if (cut == nullptr) cut = wcsrchr(file, L'/');
  if (cut != nullptr) {
    size_t n = static_cast<size_t>(cut - file) + 1;
    if (n < MAX_PATH) {
      wmemcpy(out, file, n);
      out[n] = L'\0';
    }
  } else {
    AppendIfFits(out, file);
    AppendIfFits(out, L"\\");
  }
  AppendIfFits(out, relative);
}

i32 JoinHostPath(const wchar_t* relative, wchar_t* out, i32 capacity) {
  if (relative == nullptr || out == nullptr || capacity < 2) return 0;
  StringOps::SafeFormat(out, capacity, 1, L"%s\\%s", GetHostExeDirectory(), relative);
  return 1;
}

i32 GetFullPath(const wchar_t* path, wchar_t* out, i32 capacity) {
  if (IsRelativePath(path)) return JoinHostPath(path, out, capacity);
  return StringOps::SafeStrCopy(out, capacity, path);
}

i32 IsFileExist(const wchar_t* path) {
  wchar_t full[MAX_PATH];
  if (!GetFullPath(path, full, MAX_PATH)) return 0;
  return GetFileAttributesW(full) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

bool RenameOpenFile(HANDLE file, const std::wstring& target) {
  // A rename by handle takes the native form of the name: \??\C:\... or \??\UNC\server\...
  std::wstring name;
  if (target.compare(0, 4, L"\\\\?\\") == 0)
    name = L"\\??\\" + target.substr(4);
  else if (target.compare(0, 2, L"\\\\") == 0)
    name = L"\\??\\UNC\\" + target.substr(2);
  else
    name = L"\\??\\" + target;
  std::vector<BYTE> block(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*>(block.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  memcpy(info->FileName, name.c_str(), info->FileNameLength + sizeof(wchar_t));
  return SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(block.size())) != 0;
}

}  // namespace Vorel
