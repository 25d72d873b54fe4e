#pragma once
#include "vorel/ICommandInterpreter.h"

namespace Vorel {

// A pass of a command list that could not be taken, or a command of it that failed.
enum : u32 { kUpdateListFailed = 0x2C000190 };

// Passes of a command list (SetMode): the interpreters' modes.
enum : u32 { kUpdateModeExecute = kCommandModeExecute, kUpdateModeCommit = kCommandModeCommit,
             kUpdateModeUndo = kCommandModeUndo };

// Runs one command list ("TYPE parameter;" after one another, blanks in paths written as "?") as
// one task: the execute pass applies the commands in list order, the commit pass makes them
// final, the undo pass takes back what the execute pass did, last command first. "UNZIP" goes
// to the unzip interpreter (944), a registered type to its interpreter, any other type to the
// command interpreter (278). The commit pass goes last command first as well, so that a command's
// backups go before those of the commands it builds on.
struct IResourceUpdator : ITaskExecutor {
  enum : u32 { DefaultComponentID = 277 };
  // 18: FALSE for a null list. The text is not copied: it must stay as it is while the updater
  // lives. The priority has no effect here.
  virtual i32 SetCommandList(const wchar_t* list, u32 priority) = 0;
  // 19: commands of this type go to the interpreter from now on; it is not owned. An interpreter
  // registered with several updaters is called by one of them at a time.
  virtual void RegisterInterpreter(const wchar_t* type, ICommandInterpreter* interpreter) = 0;
  // 20: kUpdateMode*; the next Execute runs that pass.
  virtual void SetMode(u32 flags) = 0;
};

}  // namespace Vorel
