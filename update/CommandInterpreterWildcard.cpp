// Commands whose path names its entries with a pattern ('*' at the start of the file part).
#include <wchar.h>

#include "update/CommandInterpreter.h"

namespace Vorel {

namespace {
// folder and name joined; false when the result would not fit a path.
bool JoinEntry(const std::wstring& folder, const wchar_t* name, std::wstring* out) {
  *out = folder + L"\\" + name;
  return out->size() < static_cast<size_t>(kCommandPathChars);
}
}  // namespace

// The entries matching the absolute pattern, in an array of the memory component (none when
// nothing matches), and the pattern's folder.
bool CCommandInterpreter::ListMatches(const wchar_t* pattern, std::wstring* folder, FindFileEntry** entries,
                                      i32* count) {
  *entries = nullptr;
  *count = 0;
  std::wstring full;
  if (!EnsureFileOperator() || !MakeAbsolute(pattern, &full)) return false;
  *folder = full.substr(0, full.find_last_of(L"\\/"));
  i32 n = fileOperator_->FindFiles(full.c_str(), nullptr, 0, 0);
  if (n <= 0) return true;
  if (!this->Alloc(entries, static_cast<u32>(n) * sizeof(FindFileEntry), 1, ComponentID)) return false;
  *count = fileOperator_->FindFiles(full.c_str(), *entries, n, 0);
  if (*count > 0) return true;
  this->Free(*entries);
  *entries = nullptr;
  return false;
}

i32 CCommandInterpreter::ProcessWildcard(const wchar_t* pattern, const wchar_t* targetFolder, SingleOp op,
                                         WildcardCut cut) {
  std::wstring folder;
  FindFileEntry* entries = nullptr;
  i32 count = 0;
  if (!ListMatches(pattern, &folder, &entries, &count)) return 0;
  i32 result = 1;
  for (i32 i = 0; result && i < count; ++i) {
    std::wstring source, target;
    if (!JoinEntry(folder, entries[i].name, &source)) {
      result = 0;
      break;
    }
    if (targetFolder != nullptr && !JoinEntry(targetFolder, entries[i].name, &target)) {
      result = 0;
      break;
    }
    if (cut == kCutBackupSuffix) {
      size_t at = source.rfind(L".bkp");
      if (at != std::wstring::npos) source.erase(at);
    }
    result = (this->*op)(source.c_str(), targetFolder != nullptr ? target.c_str() : nullptr);
  }
  if (entries != nullptr) this->Free(entries);
  return result;
}

i32 CCommandInterpreter::CollectCopyPairs(const wchar_t* pattern, const wchar_t* targetFolder, CopyPairList* pairs) {
  std::wstring folder;
  FindFileEntry* entries = nullptr;
  i32 count = 0;
  pairs->clear();
  if (!ListMatches(pattern, &folder, &entries, &count)) return 0;
  i32 result = 1;
  for (i32 i = 0; result && i < count; ++i) {
    std::wstring source, target;
    if (!JoinEntry(folder, entries[i].name, &source) || !JoinEntry(targetFolder, entries[i].name, &target)) {
      result = 0;
      break;
    }
    CopyPair pair = {};
    wcscpy(pair.source, source.c_str());
    wcscpy(pair.target, target.c_str());
    pairs->push_back(pair);
  }
  if (entries != nullptr) this->Free(entries);
  return result;
}

// The pairs are used once: the undo or the commit of the command they were listed for.
i32 CCommandInterpreter::ForEachCopyPair(SingleOp op) {
  i32 result = 1;
  for (const CopyPair& pair : copyPairs_) {
    result = (this->*op)(pair.source, pair.target);
    if (!result) break;
  }
  copyPairs_.clear();
  return result;
}

}  // namespace Vorel
