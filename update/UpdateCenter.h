#pragma once
#include <map>
#include <memory>
#include <string>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "update/CommandList.h"
#include "update/UpdateJournal.h"
#include "vorel/IBatchUpdateExecutor.h"
#include "vorel/ITaskManager.h"
#include "vorel/IUpdateCenter.h"

namespace Vorel {

// Turns a finished download into one batch update executor on its own active task manager, the
// executor's lists on its own multi-thread task manager, and reports each batch's end once by
// the id CreateUpdateTask gave. Each batch keeps a journal on disk; a new update center takes
// back, or finishes committing, every batch that a crash left unfinished, from what the journal
// says was started and what the disk shows done. Host's thread only.
class CUpdateCenter : public IEventProducerImpl<IUpdateCenterEvent, TComponentImpl<IUpdateCenter, CUpdateCenter, 941, 1, 0>>,
                      public IEventImpl<ITaskExecutorEvent, 1>,
                      public FileManipulate<CUpdateCenter>,
                      public StringManipulate<CUpdateCenter>,
                      public TLogHelp<CUpdateCenter, 941> {
 public:
  enum : i32 { kStartingParallelTasks = 4, kExecutorPriority = 4, kPathChars = 260 };

  CUpdateCenter();
  ~CUpdateCenter() override;

  i32 CreateUpdateTask(const UpdateTaskInfo* info) override;
  void SetValue(const wchar_t* name, u32 value) override;
  void RemoveValue(const wchar_t* name) override;
  i32 SetMaxUpdateTasks(i32 n) override;
  void ComponentFinalize() override;

  void OnTaskSuccess(i32 taskId) override;
  void OnTaskFail(i32 taskId, u32 errorCode) override;
  void OnProgressChanged(i32 taskId, u32 total, u32 done) override;

  // The command lists of an update record: a "COPY" of the download to its place first, an
  // "UNZIP THIS" dropped for a file that is no zip, "THIS" replaced by the file's path. FALSE,
  // the list unusable, when a path holds a ';', which would add a command of its own.
  static bool BuildUpdateCommands(const UpdateTaskInfo* info, UpdateCommandList* list);

 private:
  bool Initialize();
  i32 CreateNewUpdateTask(const UpdateTaskInfo* info);
  bool InitBatchUpdateExecutor(IBatchUpdateExecutor* executor, const UpdateCommandList* list);
  void RemoveFinishedTask(i32 taskId);
  void RemoveAllTasks(ITaskManager* manager);
  void EndJournal(i32 taskId);

  // The journals of batches a crash cut off (UpdateCenterRecovery.cpp).
  void RecoverUnfinishedBatches();
  bool Recover(UpdateJournal* journal);
  bool UndoCommand(const ListedCommand& command);
  bool CommitCommand(const ListedCommand& command);
  bool UndoUnzip(const std::wstring& archive, const std::wstring& folder);
  bool CommitUnzip(const std::wstring& archive, const std::wstring& folder);
  bool ReadArchiveItems(const std::wstring& archive, std::vector<std::wstring>* files,
                        std::vector<std::wstring>* entries);
  bool MovePath(const std::wstring& from, const std::wstring& to);
  bool RemovePath(const std::wstring& path);
  // A batch of the same lists was committed by an earlier process, which ended before its engine
  // heard of it; the journal saying so is used up.
  bool AlreadyCommitted(const UpdateCommandList& list);

  IActiveTaskManager* activeTasks_ = nullptr;
  IMultiThreadTaskManager* commandTasks_ = nullptr;
  std::map<std::wstring, u32> values_;
  std::map<i32, std::unique_ptr<UpdateJournal>> journals_;  // by executor task id
  bool initialised_ = false;
};

}  // namespace Vorel
