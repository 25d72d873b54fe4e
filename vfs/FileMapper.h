/*
 * An in-memory table of paths with a cursor for listing them, both guarded by the same lock.
 */
#pragma once
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/CSWrapper.h"
#include "framework/LogClient.h"
#include "vorel/IFileMapper.h"

namespace Vorel {

class CFileMapper : public IFileMapper, public TLogHelp<CFileMapper, 263> {
 public:
  struct MapEntry {
    u32 root;
    u32 value;
  };

  CFileMapper() = default;
  i32 MapFile(const wchar_t* path, u32 root, u32 value) override;
  u32 GetMap(const wchar_t* path, u32* value) override;
  void Clear() override;
  void Release() override;
  const wchar_t* GetNextMappedPath() override;

 private:
  std::unordered_map<std::wstring, MapEntry> entries_;
  std::vector<std::wstring> walk_;  // the enumeration's snapshot
  size_t walkPos_ = 0;
  // True from the first enumeration call until the one that returns null. Clear leaves it alone,
  // so a walk under way still lists the old paths.
  bool walking_ = false;
  CCSWrapper lock_;
};

}  // namespace Vorel
