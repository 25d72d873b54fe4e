/*
 * Answers attribute lookups from cached folder listings, and names, writes and reads the small
 * files kept beside unpacked entries. FolderListings reads a folder at the first question about it
 * and does not refresh it, so one object should not outlive changes whose effect must be seen. The
 * backup list is UTF-8 text whose last line shows that it is whole.
 */
#include "update/FileSteps.h"

#include <wctype.h>

#include <string>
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
    // Stored before the search starts: a folder that cannot be listed stays in the cache as empty
    // and is not searched again.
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

std::wstring FreeEntryName(const std::vector<std::wstring>& entries, const wchar_t* stem, const wchar_t* extension) {
  std::unordered_set<std::wstring> taken;
  // Only the part before the first separator counts: the entry "Put-Back.mark\x.txt" takes
  // "put-back.mark", so the mark is named "put-back.1.mark".
  for (const std::wstring& entry : entries) taken.insert(Lower(entry.substr(0, entry.find_first_of(L"\\/"))));
  std::wstring name = std::wstring(stem) + extension;
  for (int n = 1; taken.count(Lower(name)); ++n) name = stem + (L"." + std::to_wstring(n)) + extension;
  return name;
}

bool MakePutBackMark(const std::wstring& path) {
  // OPEN_ALWAYS lets a mark left by an earlier try count as success.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

bool WriteBackupList(const std::wstring& path, const BackupPairs& pairs) {
  std::wstring text;
  for (const auto& pair : pairs) text += pair.first + L"\t" + pair.second + L"\n";
  // Comes last, so a file cut anywhere before its final line break is refused by ReadBackupList.
  text += L"end\n";
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(bytes, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &utf8[0], bytes, nullptr, nullptr);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) && written == utf8.size();
  // CloseHandle may change the last error, so the write's own is kept for the caller.
  DWORD error = GetLastError();
  CloseHandle(file);
  SetLastError(error);
  return ok;
}

bool ReadBackupList(const std::wstring& path, BackupPairs* pairs) {
  pairs->clear();
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size = {};
  std::string utf8;
  // The limit of 1,073,741,824 bytes keeps the size within the DWORD and int that the calls below
  // take.
  bool ok = GetFileSizeEx(file, &size) && size.QuadPart < (1 << 30);
  if (ok) {
    utf8.resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    ok = utf8.empty() || (ReadFile(file, &utf8[0], static_cast<DWORD>(utf8.size()), &got, nullptr) && got == utf8.size());
  }
  CloseHandle(file);
  if (!ok) return false;
  int chars = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(chars, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &text[0], chars);
  for (size_t at = 0, end; (end = text.find(L'\n', at)) != std::wstring::npos; at = end + 1) {
    std::wstring line = text.substr(at, end - at);
    // "end" closes the list only as the very last line. "a.dll<TAB>b.dll", a line break, "end" and
    // a line break give one pair; without the last break the result is false. An earlier "end" has
    // no tab and stops the loop as damaged text.
    if (line == L"end" && end + 1 == text.size()) return true;
    size_t tab = line.find(L'\t');
    if (tab == std::wstring::npos) break;
    pairs->emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  // Pairs read before the damage are dropped, so a caller cannot act on half a list.
  pairs->clear();
  return false;
}

}  // namespace Vorel
