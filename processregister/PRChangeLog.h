#pragma once
#include <map>
#include <string>
#include <vector>

#include "vorel/Types.h"

namespace Vorel {

// One edit of this process to the register file, in the file's own terms.
struct PRChange {
  enum Kind : u32 { kSuperseded, kKey, kValue, kDeleteValue, kDeleteKey };
  Kind kind;
  std::wstring key;    // full key name
  std::wstring value;  // value name (kValue, kDeleteValue)
  u32 type, size;      // kValue: its "type" and "size"
  std::wstring text;   // kValue: its text
};

// This process's edits since it last wrote the file, in order, so that a save can lay them over
// the file as other processes left it. A value set again supersedes its earlier setting.
class CPRChangeLog {
 public:
  void AddKey(const std::wstring& key) { Add(PRChange{PRChange::kKey, key, L"", 0, 0, L""}); }
  void SetValue(const std::wstring& key, const std::wstring& value, u32 type, u32 size, const std::wstring& text);
  void DeleteValue(const std::wstring& key, const std::wstring& value) {
    Add(PRChange{PRChange::kDeleteValue, key, value, 0, 0, L""});
  }
  void DeleteKey(const std::wstring& key) { Add(PRChange{PRChange::kDeleteKey, key, L"", 0, 0, L""}); }
  void Clear();
  bool Empty() const { return changes_.empty(); }
  // Superseded entries stay in place as kSuperseded.
  const std::vector<PRChange>& Changes() const { return changes_; }

 private:
  void Add(PRChange change) { changes_.push_back(std::move(change)); }
  void Compact();

  std::vector<PRChange> changes_;
  std::map<std::wstring, size_t> lastSet_;  // key "\n" value -> index of its latest kValue
  size_t superseded_ = 0;
};

}  // namespace Vorel
