/*
 * Stores named positions in a small hash table whose slots are reused and whose buckets grow when
 * full. Saving under a known name overwrites its mark, so a name is held once. Pruning closes the
 * gaps that dropped marks leave.
 */
#include "storage/XmlPositionMarks.h"

#include <string.h>

namespace Vorel {

u32 XmlPositionMarks::BucketOf(const char* name) {
  u32 sum = 0;
  // Bytes are summed unsigned, so the remainder is never negative: "ab" gives 195 and bucket 6.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) sum += *p;
  return sum % 7;
}

void XmlPositionMarks::Save(const char* name, u32 position, u32 flags) {
  if (buckets_.empty()) buckets_.resize(7);
  std::vector<PositionMark>& bucket = buckets_[BucketOf(name)];
  if (bucket.empty()) {
    bucket.resize(2);
    bucket[1].flags = kMarkLastSlot;
  }
  PositionMark* slot = nullptr;
  for (PositionMark& m : bucket) {
    if ((m.flags & kMarkInUse) && m.name == name) {
      slot = &m;
      break;
    }
  }
  if (slot == nullptr) {
    for (PositionMark& m : bucket) {
      if (!(m.flags & kMarkInUse)) {
        slot = &m;
        break;
      }
    }
  }
  if (slot == nullptr) {
    size_t last = bucket.size() - 1;
    bucket[last].flags &= ~kMarkLastSlot;
    // A full bucket of 2 grows to 14, and the new mark takes index 2, the first added slot.
    bucket.resize(last * 2 + 12);
    bucket.back().flags = kMarkLastSlot;
    slot = &bucket[last + 1];
  }
  slot->name = name;
  slot->position = position;
  slot->flags = (slot->flags & kMarkLastSlot) | kMarkInUse | flags;
}

const PositionMark* XmlPositionMarks::Find(const char* name) const {
  if (buckets_.empty()) return nullptr;
  for (const PositionMark& m : buckets_[BucketOf(name)])
    if ((m.flags & kMarkInUse) && m.name == name) return &m;
  return nullptr;
}

void XmlPositionMarks::Prune(const std::function<bool(u32)>& gone) {
  for (std::vector<PositionMark>& bucket : buckets_) {
    size_t keep = 0;
    for (size_t i = 0; i < bucket.size(); ++i) {
      PositionMark& m = bucket[i];
      if (!(m.flags & kMarkInUse) || gone(m.position)) continue;
      if (keep != i) {
        bucket[keep].name.swap(m.name);
        bucket[keep].position = m.position;
        // kMarkLastSlot belongs to the slot and not to the mark, so it stays behind when a mark
        // moves down.
        bucket[keep].flags = (bucket[keep].flags & kMarkLastSlot) | (m.flags & ~kMarkLastSlot);
      }
      ++keep;
    }
    for (size_t i = keep; i < bucket.size(); ++i) {
      bucket[i].name.clear();
      bucket[i].flags &= kMarkLastSlot;
    }
  }
}

}  // namespace Vorel
