/*
 * Keeps a table from path to a root and a value behind one lock; mapping a path again replaces its
 * entry. A lookup returns the root and passes the value out through a pointer, with 0xFFFFFFFF for
 * a null or absent path. Enumeration runs over a copy of the paths, so the table may change
 * between its calls.
 */
#include "vfs/FileMapper.h"

#include <new>

#include "framework/Locker.h"

namespace Vorel {

i32 CFileMapper::MapFile(const wchar_t* path, u32 root, u32 value) {
  if (path == nullptr) return 0;
  bool stored = true;
  {
    CLocker<CCSWrapper> hold(lock_);
    try {
      entries_[path] = MapEntry{root, value};
    } catch (const std::bad_alloc&) {
      stored = false;
    }
  }
  if (!stored) {
    LogError(L"[vfs][MapFile] Memory Not Enough");
    return 0;
  }
  LogInfo(L"[vfs][FileMapper] Map File \"%s\" %d", path, root);
  return 1;
}

u32 CFileMapper::GetMap(const wchar_t* path, u32* value) {
  if (path == nullptr) return 0xFFFFFFFFu;
  CLocker<CCSWrapper> hold(lock_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return 0xFFFFFFFFu;
  if (value != nullptr) *value = it->second.value;
  return it->second.root;
}

void CFileMapper::Clear() {
  CLocker<CCSWrapper> hold(lock_);
  entries_.clear();
}

void CFileMapper::Release() {
  Clear();
  delete this;
}

const wchar_t* CFileMapper::GetNextMappedPath() {
  CLocker<CCSWrapper> hold(lock_);
  // With two entries, two calls return the paths, the third returns null and the fourth takes a
  // new snapshot.
  if (!walking_) {
    walk_.clear();
    try {
      walk_.reserve(entries_.size());
      for (const auto& entry : entries_) walk_.push_back(entry.first);
    } catch (const std::bad_alloc&) {
      walk_.clear();
    }
    walkPos_ = 0;
    walking_ = true;
  }
  if (walkPos_ < walk_.size()) return walk_[walkPos_++].c_str();
  walking_ = false;
  walk_.clear();
  return nullptr;
}

}  // namespace Vorel

namespace Vorel {
IFileMapper* CreateFileMapper() { return new (std::nothrow) CFileMapper(); }
}  // namespace Vorel
