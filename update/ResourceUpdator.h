#pragma once
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "update/CommandList.h"
#include "update/InterpreterGate.h"
#include "vorel/IResourceUpdator.h"
#include "vorel/IUpdateJournal.h"
#include "vorel/IUnzipInterpreter.h"

namespace Vorel {

// Runs one command list as one task on the worker that runs it: each command goes to its
// interpreter in list order; the commit and undo passes walk them backward, so that a command is
// taken back or made final only after every later one (an archive's backup, named like the copy
// that brought the archive, stays until the unpacking is final).
class CResourceUpdator
    : public IEventProducerImpl<ITaskExecutorEvent, TComponentImpl<IResourceUpdator, CResourceUpdator, 277, 1, 0>>,
      public IEventImpl<ITaskExecutorEvent, 1>,
      public TLogHelp<CResourceUpdator, 277>,
      public StringManipulate<CResourceUpdator>,
      public FileManipulate<CResourceUpdator>,
      public IUpdateJournalClient {
 public:
  CResourceUpdator();
  ~CResourceUpdator() override;

  i32 GetTaskID() override;
  void SetTaskID(i32 id) override;
  i32 Execute() override;
  i32 Cancel() override;
  i32 Stop() override;
  i32 Suspend() override;
  i32 Resume() override;
  i32 IsFinished() override;
  float GetProgressRate() override;
  i32 Finalize() override;
  i32 SetCommandList(const wchar_t* list, u32 priority) override;
  void RegisterInterpreter(const wchar_t* type, ICommandInterpreter* interpreter) override;
  void SetMode(u32 flags) override;
  void SetJournal(IUpdateJournal* journal, i32 list) override;
  void ComponentFinalize() override;

  // The results of an interpreter that returned 1.
  void OnTaskSuccess(i32 taskId) override;
  void OnTaskFail(i32 taskId, u32 errorCode) override;
  void OnProgressChanged(i32 taskId, u32 total, u32 done) override;

 private:
  enum Pass : u32 { kNoPass = 0, kExecutePass = 1, kUndoPass = 2, kCommitPass = 4 };

  void BeginPass(Pass pass);
  i32 RunCommands(i32 last);
  i32 SubmitCommand(i32 position);
  ICommandInterpreter* FindInterpreter(const std::wstring& type);
  bool IsRegistered(const ICommandInterpreter* interpreter) const;
  // Ends the command that has not reported yet: its interpreter takes it back.
  void TakeBackPending();
  void EndPending();
  void Report(i32 r, u32 failCode);

  std::map<std::wstring, ICommandInterpreter*> registered_;
  ICommandInterpreter* commandInterpreter_ = nullptr;
  IUnzipInterpreter* unzipInterpreter_ = nullptr;
  std::vector<i32> results_;
  Pass pass_ = kNoPass;
  u32 mode_ = kCommandModeNone;
  bool pending_ = false;
  const wchar_t* list_ = nullptr;
  u32 priority_ = 0;
  i32 taskId_ = -1;
  ICommandInterpreter* current_ = nullptr;
  std::map<i32, CopyPairList> copyPairs_;
  std::vector<ListedCommand> commands_;  // the list's commands, read at the start of each pass
  std::vector<i32> order_;               // the positions this pass runs, in its order
  size_t next_ = 0;                      // into order_
  i32 commandIndex_ = 0;
  u32 asyncErrorCode_ = 0;
  volatile LONG stopRequested_ = 0;
  InterpreterGate gate_;
  IUpdateJournal* journal_ = nullptr;
  i32 journalList_ = -1;
};

}  // namespace Vorel
