#include "processregister/PRChangeLog.h"

namespace Vorel {

namespace {
enum : size_t { kCompactAfter = 64 };
std::wstring SetKey(const std::wstring& key, const std::wstring& value) { return key + L'\n' + value; }
}  // namespace

// A later setting overwrites the element whole and makes the same key elements, so the earlier
// one adds nothing: a host that sets one value in a loop keeps one entry.
void CPRChangeLog::SetValue(const std::wstring& key, const std::wstring& value, u32 type, u32 size,
                            const std::wstring& text) {
  std::wstring id = SetKey(key, value);
  auto it = lastSet_.find(id);
  if (it != lastSet_.end()) {
    changes_[it->second].kind = PRChange::kSuperseded;
    changes_[it->second].text.clear();
    ++superseded_;
  }
  lastSet_[id] = changes_.size();
  Add(PRChange{PRChange::kValue, key, value, type, size, text});
  if (superseded_ > kCompactAfter && superseded_ * 2 > changes_.size()) Compact();
}

void CPRChangeLog::Compact() {
  std::vector<PRChange> kept;
  kept.reserve(changes_.size() - superseded_);
  lastSet_.clear();
  for (PRChange& change : changes_) {
    if (change.kind == PRChange::kSuperseded) continue;
    if (change.kind == PRChange::kValue) lastSet_[SetKey(change.key, change.value)] = kept.size();
    kept.push_back(std::move(change));
  }
  changes_.swap(kept);
  superseded_ = 0;
}

void CPRChangeLog::Clear() {
  changes_.clear();
  lastSet_.clear();
  superseded_ = 0;
}

}  // namespace Vorel
