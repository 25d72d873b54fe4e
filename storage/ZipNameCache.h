#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "storage/ZipReader.h"

namespace Vorel {

// The entry names of the archive last asked about, read in one walk: asking for every name by
// index would read the directory from its start for each one. The archive is not held open; a
// change of its path, size or write time reads it again.
class ZipNameCache {
 public:
  // The stored (made safe) name of entry index; false when the archive or the entry cannot be
  // read.
  bool Get(const wchar_t* zipPath, i32 index, std::wstring* name);
  void Clear();

 private:
  struct Stamp {
    ULONGLONG size = 0;
    FILETIME written = {0, 0};
  };
  static bool StampOf(const wchar_t* path, Stamp* stamp);
  void Load(const wchar_t* zipPath, const Stamp& stamp);

  std::wstring path_;
  Stamp stamp_;
  bool loaded_ = false;
  std::vector<std::wstring> names_;
  std::vector<bool> readable_;
};

}  // namespace Vorel
