/*
 * Writes and reads the small XML version files that a test puts into the config folder below the
 * host path. WriteVersionFile builds the text from its entries and hands it to WriteText, which
 * replaces the whole file; ReadText, Exists and Occurrences then look at what is there.
 */
#include "VersionTestSupport.h"

#include <stdio.h>

namespace versiontest {

const wchar_t kLocal[] = L"config\\LocalVersionFile.xml";
const wchar_t kUpdate[] = L"config\\UpdateVersionFile.xml";

void WriteText(const wchar_t* relative, const std::string& text) {
  CreateDirectoryW(HostPath(L"config").c_str(), nullptr);
  std::wstring path = HostPath(relative);
  // A read-only file from an earlier step would make the open for writing fail.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  FILE* f = _wfopen(path.c_str(), L"wb");
  if (f == nullptr) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

void WriteVersionFile(const wchar_t* relative, const std::vector<Entry>& entries) {
  std::string text = "<?xml version=\"1.0\"?>\n<filelist>\n";
  for (const Entry& e : entries) {
    text += "  <file name=\"" + e.name + "\"";
    // A null version leaves the attribute out, while an empty one still writes version="".
    if (e.version != nullptr) text += std::string(" version=\"") + e.version + "\"";
    text += "/>\n";
  }
  WriteText(relative, text + "</filelist>\n");
}

std::string ReadText(const wchar_t* relative) {
  std::string text;
  FILE* f = _wfopen(HostPath(relative).c_str(), L"rb");
  if (f == nullptr) return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  fclose(f);
  return text;
}

bool Exists(const wchar_t* relative) { return GetFileAttributesW(HostPath(relative).c_str()) != INVALID_FILE_ATTRIBUTES; }

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Matches may overlap, as the search resumes one character on: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace versiontest
