#pragma once
#include <map>
#include <string>
#include <vector>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "vorel/IBatchUpdateExecutor.h"
#include "vorel/IResourceUpdator.h"
#include "vorel/IUpdateJournal.h"

namespace Vorel {

// One update task: a resource updater per list on the multi-thread task manager, all executed,
// then all committed, or all undone once one failed. Lists that touch a common path (one target
// twice, two archives unpacked into one folder) would race on one backup name, so they run one
// after another in waves: execute and commit in list order, undo in the reverse order. A pass
// never takes a running list off its worker: the list is told to stop before its next command
// and the pass goes on once it has reported. Host's thread only.
class CBatchUpdateExecutor
    : public IEventProducerImpl<ITaskExecutorEvent,
                                TComponentImpl<IBatchUpdateExecutor, CBatchUpdateExecutor, 942, 1, 0>>,
      public IEventImpl<ITaskExecutorEvent, 1>,
      public StringManipulate<CBatchUpdateExecutor>,
      public TLogHelp<CBatchUpdateExecutor, 942>,
      public IUpdateJournalClient {
 public:
  enum Phase : u32 { kPhaseExecute = 1, kPhaseUndo = 2, kPhaseCommit = 4 };

  CBatchUpdateExecutor();
  ~CBatchUpdateExecutor() override;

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
  i32 SetCommandList(const UpdateCommandList* list) override;
  void SetValue(const wchar_t* name, u32 value) override;
  i32 SetTaskManager(ITaskManager* manager) override;
  void SetJournal(IUpdateJournal* journal, i32 list) override;
  void ComponentFinalize() override;

  // The results of the resource updaters.
  void OnTaskSuccess(i32 taskId) override;
  void OnTaskFail(i32 taskId, u32 errorCode) override;
  void OnProgressChanged(i32 taskId, u32 total, u32 done) override;

  // The wave of each list (1 first): one after the last earlier list it shares a path with.
  static std::vector<i32> PlanWaves(const std::vector<std::wstring>& lists);

 private:
  struct Entry {
    IResourceUpdator* updater = nullptr;
    i32 taskId = -1;
    u32 priority = 0;
    i32 wave = 1;
    bool started = false;
    bool finished = false;
  };

  bool AddCommandTask(i32 index);
  void DumpInfo();
  Entry* FindEntry(i32 taskId);
  // Starts the entries of the current wave; false when one could not be started.
  bool StartWave();
  bool AnyRunning() const;
  // Tells every running list to stop before its next command.
  void StopRunning();
  void OnEntryEnd(i32 taskId, bool success, u32 errorCode);
  void Advance();
  // Puts every list back on the manager in the pass's mode and starts the pass's first wave.
  void BeginPass(Phase phase);
  bool NextWave();
  void ReleaseEntries();
  // ended: the pass ran to its end, so the journal may say which tree stands.
  void Finish(bool success, bool ended = true);
  void Journal(u32 phase);

  UpdateCommandList commands_;
  std::map<std::wstring, u32> values_;
  std::vector<Entry> entries_;
  ITaskManager* manager_ = nullptr;
  IUpdateJournal* journal_ = nullptr;
  Phase phase_ = kPhaseExecute;
  bool prepared_ = false;
  bool failing_ = false;   // the execute pass failed: the undo follows once nothing runs
  bool reported_ = false;
  bool passFailed_ = false;  // a list's undo or commit failed: the journal keeps the pass for later
  i32 wave_ = 1;
  i32 taskId_ = -1;
  u32 errorCode_ = 0;
};

}  // namespace Vorel
