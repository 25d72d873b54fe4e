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
// still the one it was taken from: every change of ours counts up a generation shared by all
// processes, and the file's size and times catch writers that do not count.
//
// Changes go to a log beside the registry ("CacheConfig.xml.log"), one line each, and the
// registry is saved whole only once the log holds more changes than half its entries, and when
// the process's last cache manager goes: a whole save per change made every download cost more
// the more files were recorded. The log names the registry it belongs to, so a log left by a
// save that was cut short, or by a registry rewritten by someone else, is ignored.
// Every member but Attach and Detach runs with the registry's lock (CacheRegistry::Lock) held.
class View {
 public:
  struct Entry {
    std::wstring name;  // as stored
    bool hasVersion = false, hasModified = false, hasSize = false;
    std::wstring version, modified, size;  // attribute texts, as read back
  };
  enum Sync { kReady, kUnreadable, kNoFileList };
  enum : int { kMinLogChanges = 1024 };

  // The view of the registry at path, shared with other users in the process; Detach gives it
  // back, and the last user's Detach saves what the log holds and drops the copy.
  static View* Attach(const wchar_t* path);
  static void Detach(View* view);

  // Makes the copy current, loading the file (and its log) when it changed or was never read.
  Sync Refresh();
  // Index of the first entry whose name equals entryName ignoring the case of A-Z; -1 if none.
  int Find(const wchar_t* entryName) const;
  const Entry& At(int index) const { return entries_[index]; }
  int Count() const { return static_cast<int>(entries_.size()); }

  // Gives the entry named change.name (made when there is none) the attribute texts that change
  // has, and records that; false, with the copy dropped, when it could not be recorded.
  bool Set(const Entry& change);
  // Removes the entry at index and records that; false, with the copy dropped, otherwise.
  bool Remove(int index);

 private:
  struct Stamp {
    LONG generation = 0;
    DWORD sizeLow = 0, sizeHigh = 0;
    FILETIME written = {}, created = {};
    bool SameFile(const Stamp& o) const;
  };
  explicit View(const wchar_t* path);
  ~View();
  bool ReadStamp(Stamp* out) const;
  void Drop();
  void Reindex();
  static std::wstring Folded(const wchar_t* name);

  // The document, its "filelist" entered and the entry at index current; null when there is no
  // current copy.
  ITinyXMLParser* Position(int index);
  bool ApplySet(const Entry& change);
  bool ApplyRemove(int index);

  // The log: its lines from offset on applied; false when its head names another registry.
  bool ReadLog(LONGLONG from);
  bool OpenLog(bool create);
  bool AppendLog(const std::string& line);
  // Starts the log afresh for the registry as it is now.
  bool ResetLog();
  // Saves the registry whole and empties the log; the log stays when the save fails.
  void Compact();
  std::string Head() const;

  std::wstring path_, logPath_;
  int users_ = 0;
  HANDLE generationMap_ = nullptr;
  volatile LONG* generation_ = nullptr;
  ITinyXMLParser* document_ = nullptr;
  bool current_ = false;
  Stamp stamp_;
  std::vector<Entry> entries_;
  std::unordered_map<std::wstring, int> byName_;
  HANDLE log_ = INVALID_HANDLE_VALUE;
  bool logValid_ = false;  // the log on disk belongs to the registry as loaded
  LONGLONG logEnd_ = 0;    // just after its last whole line
  int logChanges_ = 0;
};

}  // namespace CacheRegistry
}  // namespace Vorel
