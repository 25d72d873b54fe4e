#pragma once
#include <functional>
#include <string>
#include <vector>

#include "vorel/Types.h"

namespace Vorel {

enum : u32 { kMarkCurrent = 1, kMarkChild = 2, kMarkInUse = 4, kMarkLastSlot = 8 };

struct PositionMark {
  std::string name;
  u32 position = 0;
  u32 flags = 0;
};

// Named cursor positions in 7 buckets by the byte sum of the name.
class XmlPositionMarks {
 public:
  void Save(const char* name, u32 position, u32 flags);
  const PositionMark* Find(const char* name) const;
  void Clear() { buckets_.clear(); }
  // Drops the marks in use whose position the predicate names, keeping the rest in order.
  void Prune(const std::function<bool(u32)>& gone);

 private:
  static u32 BucketOf(const char* name);
  std::vector<std::vector<PositionMark>> buckets_;  // empty until the first mark
};

}  // namespace Vorel
