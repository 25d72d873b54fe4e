#pragma once
// Version files beside a child's host executable, as "config\LocalVersionFile.xml" and
// "config\UpdateVersionFile.xml" are found.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "support/HostFolder.h"

namespace versiontest {

// One child of "filelist": its name, and its version attribute's text or none.
struct Entry {
  std::string name;
  const char* version;
};

extern const wchar_t kLocal[];
extern const wchar_t kUpdate[];

// Writes a version file of the entries (UTF-8, as the outside side writes it).
void WriteVersionFile(const wchar_t* relative, const std::vector<Entry>& entries);
void WriteText(const wchar_t* relative, const std::string& text);
std::string ReadText(const wchar_t* relative);
bool Exists(const wchar_t* relative);
// How often the text occurs.
size_t Occurrences(const std::string& text, const std::string& what);

}  // namespace versiontest
