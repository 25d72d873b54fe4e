#include "update/FileSteps.h"

#include <wctype.h>

#include <unordered_set>

namespace Vorel {

namespace {
std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = towlower(c);
  return text;
}
}  // namespace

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

std::wstring PutBackMarkName(const std::vector<std::wstring>& entries) {
  std::unordered_set<std::wstring> taken;
  for (const std::wstring& entry : entries) taken.insert(Lower(entry.substr(0, entry.find_first_of(L"\\/"))));
  std::wstring name = L"put-back.mark";
  for (int n = 1; taken.count(name); ++n) name = L"put-back." + std::to_wstring(n) + L".mark";
  return name;
}

}  // namespace Vorel
