/*
 * Keeps the records of a section in a vector in file order, and beside it an index from each
 * folded key to its first record and the number of records sharing it. Each change has to update
 * both, because Find uses the stored position unchecked.
 */
#include "storage/INISectionRecords.h"

#include "storage/INILines.h"

namespace Vorel {

// The pointer leads into the vector, so Append or EraseFirst may invalidate it. Changing the key
// through it would leave the index stale.
INIKeyValue* INISectionRecords::Find(const wchar_t* key) {
  auto it = index_.find(FoldININame(key));
  return it == index_.end() ? nullptr : &records_[it->second.first];
}

INIKeyValue& INISectionRecords::Append(const INIKeyValue& record) {
  // emplace leaves an existing entry alone, so a duplicate key only raises the count and first
  // stays at the earliest record.
  auto added = index_.emplace(FoldININame(record.key), Entry{records_.size(), 0});
  ++added.first->second.count;
  records_.push_back(record);
  return records_.back();
}

// Records behind the removed one move up by one; a key that other records share passes to the
// next of them in file order.
bool INISectionRecords::EraseFirst(const wchar_t* key) {
  std::wstring folded = FoldININame(key);
  auto it = index_.find(folded);
  if (it == index_.end()) return false;
  size_t removed = it->second.first;
  records_.erase(records_.begin() + removed);
  if (--it->second.count == 0) index_.erase(it);
  for (auto& entry : index_) {
    if (entry.second.first > removed) --entry.second.first;
  }
  it = index_.find(folded);
  if (it == index_.end()) return true;
  // The removed record was the first with this key, so the next one cannot stand before its place.
  for (size_t i = removed; i < records_.size(); ++i) {
    if (FoldININame(records_[i].key) != folded) continue;
    it->second.first = i;
    break;
  }
  return true;
}

void INISectionRecords::Assign(const std::vector<INIKeyValue>& records) {
  Clear();
  records_.reserve(records.size());
  for (const INIKeyValue& record : records) Append(record);
}

void INISectionRecords::Clear() {
  records_.clear();
  index_.clear();
}

}  // namespace Vorel
