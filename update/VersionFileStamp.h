#pragma once
#include <windows.h>
#include <stdint.h>

namespace Vorel {

// What tells a version file changed: its size and last write time. FALSE for a missing file or
// a folder.
inline bool ReadFileStamp(const wchar_t* path, uint64_t* size, uint64_t* writeTime) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return false;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  *writeTime = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  return true;
}

}  // namespace Vorel
