#pragma once
#include <stddef.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "vorel/IINIFileStorage.h"

namespace Vorel {

// The records of one section of the cached model, in file order, with an index from the key as
// lookups match it (FoldININame) to its first record, so that a lookup does not walk the section.
class INISectionRecords {
 public:
  const std::vector<INIKeyValue>& Records() const { return records_; }
  // The first record whose key matches, or null.
  INIKeyValue* Find(const wchar_t* key);
  INIKeyValue& Append(const INIKeyValue& record);
  // Removes the first record whose key matches; false when none does.
  bool EraseFirst(const wchar_t* key);
  void Assign(const std::vector<INIKeyValue>& records);
  void Clear();

 private:
  // Where the first record of one folded key stands, and how many records share that key.
  struct Entry {
    size_t first;
    size_t count;
  };

  std::vector<INIKeyValue> records_;
  std::unordered_map<std::wstring, Entry> index_;
};

}  // namespace Vorel
