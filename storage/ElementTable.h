#pragma once
#include "storage/XmlMarkupTypes.h"

namespace Vorel {

// Segmented array of entries: growth never moves more than one segment of 65,536 entries.
class ElementTable {
 public:
  enum : u32 { kSegmentBits = 16, kSegmentSize = 1u << kSegmentBits };

  ElementTable() = default;
  ~ElementTable();
  ElementTable(const ElementTable&) = delete;
  ElementTable& operator=(const ElementTable&) = delete;

  // Entry references are invalidated by Reserve.
  ElementEntry& operator[](u32 i) { return segments_[i >> kSegmentBits][i & (kSegmentSize - 1)]; }
  const ElementEntry& operator[](u32 i) const {
    return segments_[i >> kSegmentBits][i & (kSegmentSize - 1)];
  }
  u32 Size() const { return size_; }
  // Grows towards n entries, by at most one segment per call; false when out of memory.
  bool Reserve(u32 n);

 private:
  u32 SegmentCount() const { return size_ == 0 ? 0 : ((size_ - 1) >> kSegmentBits) + 1; }
  bool ResizeSegment(u32 seg, u32 oldCount, u32 newCount);

  ElementEntry** segments_ = nullptr;
  u32 size_ = 0;
  u32 capacity_ = 0;
};

}  // namespace Vorel
