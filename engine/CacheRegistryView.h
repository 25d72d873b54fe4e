#pragma once
#include <windows.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "vorel/ITinyXMLParser.h"
#include "vorel/Types.h"

namespace Vorel {
namespace CacheRegistry {

// One process's loaded copy of the registry, shared by every cache manager of the process: the
// document as last read or saved and an index of its entries. Without it each operation parsed
// the whole file again and every handler's first question did so twice, so the cost of a
// download grew with the number of files recorded. The copy is used only while the file is
// still the one it was taken from: every save of ours counts up a generation shared by all
// processes, and the file's size and times catch writers that do not count.
// Every member but Attach and Detach runs with the registry's lock (CacheRegistry::Lock) held.
class View {
 public:
  struct Entry {
    std::wstring name;  // as stored
    bool hasVersion = false, hasModified = false, hasSize = false;
    std::wstring version, modified, size;  // attribute texts, as read back
  };
  enum Sync { kReady, kUnreadable, kNoFileList };

  // The view of the registry at path, shared with other users in the process; Detach gives it
  // back, and the last user's Detach drops the copy.
  static View* Attach(const wchar_t* path);
  static void Detach(View* view);

  // Makes the copy current, loading the file when it changed or was never read.
  Sync Refresh();
  // Index of the first entry whose name equals entryName ignoring the case of A-Z; -1 if none.
  int Find(const wchar_t* entryName) const;
  const Entry& At(int index) const { return entries_[index]; }
  int Count() const { return static_cast<int>(entries_.size()); }

  // The document, its "filelist" entered and the entry at index current (Count() for after the
  // last one, where a new entry goes); null when there is no current copy.
  ITinyXMLParser* Position(int index);
  // After the caller changed the document at Position: saves it. On success the index takes the
  // change (entry replaced, appended when index is Count(), removed when removed is set); on a
  // failure the copy is dropped, so that the next operation reads the file again.
  bool Save(int index, const Entry* entry, bool removed);
  // After a change the document refused: the copy goes without a save.
  void Discard() { Drop(); }

 private:
  struct Stamp {
    LONG generation = 0;
    DWORD sizeLow = 0, sizeHigh = 0;
    FILETIME written = {}, created = {};
    bool operator==(const Stamp& o) const;
  };
  explicit View(const wchar_t* path);
  ~View();
  bool ReadStamp(Stamp* out) const;
  void Drop();
  void Reindex();
  static std::wstring Folded(const wchar_t* name);

  std::wstring path_;
  int users_ = 0;
  HANDLE generationMap_ = nullptr;
  volatile LONG* generation_ = nullptr;
  ITinyXMLParser* document_ = nullptr;
  bool current_ = false;
  Stamp stamp_;
  std::vector<Entry> entries_;
  std::unordered_map<std::wstring, int> byName_;
};

}  // namespace CacheRegistry
}  // namespace Vorel
