/*
 * Keeps zero-initialised entries in an array of segments that grows at its end. Growing
 * reallocates just the last segment, so entries in full segments keep their address while those in
 * a partly filled one move. Entries are copied bytewise and must allow that.
 */
#include "storage/ElementTable.h"

#include <string.h>

#include <new>

namespace Vorel {

ElementTable::~ElementTable() {
  for (u32 s = 0; s < SegmentCount(); ++s) delete[] segments_[s];
  delete[] segments_;
}

bool ElementTable::ResizeSegment(u32 seg, u32 oldCount, u32 newCount) {
  ElementEntry* fresh = new (std::nothrow) ElementEntry[newCount];
  if (fresh == nullptr) return false;
  memset(fresh, 0, sizeof(ElementEntry) * newCount);
  if (oldCount) memcpy(fresh, segments_[seg], sizeof(ElementEntry) * oldCount);
  delete[] segments_[seg];
  segments_[seg] = fresh;
  return true;
}

// Adds at most one segment per call, so true can come back with size_ still below n, and a caller
// needing more must call again. On failure size_ stays as it was and the entries below it remain
// valid.
bool ElementTable::Reserve(u32 n) {
  if (size_ >= n) return true;
  u32 oldSegments = SegmentCount();
  // One segment at most beyond the present last one.
  u32 limit = (oldSegments + 1) * kSegmentSize;
  if (n > limit) n = limit;
  u32 newLast = (n - 1) >> kSegmentBits;
  if (newLast + 1 > capacity_) {
    // The first array gets 4 slots; the fifth segment (newLast 4) grows it to 12.
    u32 cap = newLast * 2 + 4;
    ElementEntry** fresh = new (std::nothrow) ElementEntry*[cap];
    if (fresh == nullptr) return false;
    memset(fresh, 0, sizeof(ElementEntry*) * cap);
    if (segments_) memcpy(fresh, segments_, sizeof(ElementEntry*) * oldSegments);
    delete[] segments_;
    segments_ = fresh;
    capacity_ = cap;
  }
  u32 lastCount = oldSegments ? size_ - (oldSegments - 1) * kSegmentSize : 0;
  u32 newCount = n - newLast * kSegmentSize;
  if (oldSegments == newLast + 1) {
    if (!ResizeSegment(newLast, lastCount, newCount)) return false;
  } else {
    if (oldSegments && lastCount < kSegmentSize &&
        !ResizeSegment(oldSegments - 1, lastCount, kSegmentSize))
      return false;
    segments_[newLast] = nullptr;
    if (!ResizeSegment(newLast, 0, newCount)) return false;
  }
  size_ = n;
  return true;
}

}  // namespace Vorel
