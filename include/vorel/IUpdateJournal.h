#pragma once
#include "vorel/Types.h"

namespace Vorel {

// Passes of a batch as its journal records them.
enum UpdateJournalPhase : u32 {
  kJournalExecute = 1,
  kJournalUndo = 2,
  kJournalCommit = 4,
  kJournalCommitted = 8,  // every list committed: the new files stand
  kJournalUndone = 16,    // every list taken back: the old files stand
};

// The on-disk journal of one running batch, so that a later update center can take back or
// finish a batch that a crash cut off. Each call returns once the record is on disk. Any thread.
struct IUpdateJournal {
  // Before the first list of a pass starts, and once the batch has ended.
  virtual void PhaseChanging(u32 phase) = 0;
  // Before the command at position (0 first) of list runs in the current pass. FALSE when the
  // record could not be written: the command must not run then.
  virtual i32 CommandStarting(i32 list, i32 position) = 0;
};

// Taken besides its own interface by a component that runs a batch or a list of it (the batch
// executor, list -1, and the resource updater): the journal is not owned. A command whose start
// could not be recorded does not run in the execute pass.
struct IUpdateJournalClient {
  virtual void SetJournal(IUpdateJournal* journal, i32 list) = 0;
};

}  // namespace Vorel
