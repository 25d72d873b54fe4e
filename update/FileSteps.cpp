#include "update/FileSteps.h"

#include <string.h>
#include <wctype.h>

#include <vector>

namespace Vorel {

namespace {
std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = towlower(c);
  return text;
}
}  // namespace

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

DWORD FolderListings::Attributes(const std::wstring& path) {
  size_t cut = path.find_last_of(L'\\');
  if (cut == std::wstring::npos) return GetFileAttributesW(path.c_str());
  std::wstring folder = Lower(path.substr(0, cut));
  auto found = folders_.find(folder);
  if (found == folders_.end()) {
    found = folders_.emplace(folder, Listing()).first;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((path.substr(0, cut) + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        found->second[Lower(data.cFileName)] = data.dwFileAttributes;
      } while (FindNextFileW(find, &data));
      FindClose(find);
    }
  }
  std::wstring name = path.substr(cut + 1);
  auto listed = found->second.find(Lower(name));
  if (listed != found->second.end()) return listed->second;
  // A name that ends with a dot or a blank is looked up without it, which no listing shows.
  if (!name.empty() && (name.back() == L'.' || name.back() == L' ')) return GetFileAttributesW(path.c_str());
  return INVALID_FILE_ATTRIBUTES;
}

}  // namespace Vorel
