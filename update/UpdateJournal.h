#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "vorel/IBatchUpdateExecutor.h"
#include "vorel/IUpdateJournal.h"

namespace Vorel {

// The journal of one batch in "config\UpdateJournal" of the client folder: its lists, how many
// commands of each the execute pass started, and the phase. Every change is written aside,
// flushed and moved over the file, so the file always holds one whole record. A lock file beside
// it, held open without sharing, says that a living batch owns it. Format: docs/update-journal.md.
class UpdateJournal : public IUpdateJournal {
 public:
  struct List {
    i32 index = 0;      // the entry of the update task
    std::wstring text;  // its command list
    i32 executed = 0;   // commands the execute pass started
    i32 passDone = 0;   // commands the undo or commit pass started
  };

  ~UpdateJournal();  // gives up the lock; the file stays unless Remove was called

  // A fresh journal for the non-empty lists of commands, in the execute phase; null when it could
  // not be written, and the batch must not start then.
  static std::unique_ptr<UpdateJournal> Begin(const UpdateCommandList& commands);
  // Every journal that no living batch owns, each locked by the returned object.
  static std::vector<std::unique_ptr<UpdateJournal>> TakeOrphans();

  void PhaseChanging(u32 phase) override;
  i32 CommandStarting(i32 list, i32 position) override;
  void Remove();

  u32 phase() const { return phase_; }
  const std::vector<List>& lists() const { return lists_; }
  const std::wstring& path() const { return path_; }
  // The same lists as commands would give to a batch.
  bool SameLists(const UpdateCommandList& commands) const;

  static std::wstring Folder();
  static std::vector<List> ListsOf(const UpdateCommandList& commands);

 private:
  UpdateJournal() = default;
  bool Lock();
  bool Save();
  bool Load();

  std::wstring path_;
  HANDLE lock_ = INVALID_HANDLE_VALUE;
  CRITICAL_SECTION guard_;
  bool guardReady_ = false;
  u32 phase_ = kJournalExecute;
  std::vector<List> lists_;
};

}  // namespace Vorel
