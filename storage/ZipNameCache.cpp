/*
 * Answers name lookups by index from one remembered archive. Get stamps the file and calls Load
 * when path, size or write time differ; Load walks the entries once and sets loaded_ last. A
 * failed open leaves the cache empty, so the next Get tries again.
 */
#include "storage/ZipNameCache.h"

#include <wchar.h>

namespace Vorel {

bool ZipNameCache::StampOf(const wchar_t* path, Stamp* stamp) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return false;
  stamp->size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  stamp->written = data.ftLastWriteTime;
  return true;
}

void ZipNameCache::Clear() {
  loaded_ = false;
  path_.clear();
  names_.clear();
  readable_.clear();
}

void ZipNameCache::Load(const wchar_t* zipPath, const Stamp& stamp) {
  Clear();
  ZipHandle* zip = OpenZipFile(zipPath, nullptr);
  if (zip == nullptr) return;
  ZipEntry e;
  // Index -1 returns the number of entries in e.index.
  i32 count = GetZipItem(zip, -1, &e) == kZipOk ? e.index : 0;
  names_.resize(count);
  readable_.assign(count, false);
  // Ascending indexes step the reader forward one entry at a time.
  for (i32 i = 0; i < count; ++i) {
    // An unreadable entry keeps its slot, so later indexes still line up.
    if (GetZipItem(zip, i, &e) != kZipOk) continue;
    names_[i] = e.name;
    readable_[i] = true;
  }
  CloseZip(zip);
  path_ = zipPath;
  // Taken before the walk, so a write during it shows up as a changed stamp at the next Get.
  stamp_ = stamp;
  loaded_ = true;
}

bool ZipNameCache::Get(const wchar_t* zipPath, i32 index, std::wstring* name) {
  Stamp stamp;
  if (!StampOf(zipPath, &stamp)) {
    Clear();
    return false;
  }
  bool same = loaded_ && _wcsicmp(path_.c_str(), zipPath) == 0 && stamp.size == stamp_.size &&
              CompareFileTime(&stamp.written, &stamp_.written) == 0;
  if (!same) Load(zipPath, stamp);
  if (index < 0 || static_cast<size_t>(index) >= names_.size() || !readable_[index]) return false;
  *name = names_[index];
  return true;
}

}  // namespace Vorel
