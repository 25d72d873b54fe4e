#pragma once
#include <windows.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "update/InterpreterAdapter.h"
#include "vorel/FindFileEntry.h"
#include "vorel/ICommandInterpreter.h"
#include "vorel/IFileOperator.h"
#include "vorel/IFileSysMgr.h"

namespace Vorel {

enum : u32 { kPackageMutexWaitMs = 1800000 };
extern const wchar_t kPackageMutexName[];
// A path holding this (lower case) names an entry of a package file.
extern const wchar_t kPackageExtension[];
enum : size_t { kPackageExtensionChars = 4 };

// Internal test hook: the wait for the package mutex in milliseconds (0 restores 30 minutes).
void SetPackageMutexWaitForTest(u32 ms);
// Internal test hook: the name of the package mutex of interpreters created after it (null
// restores "UPDATE_VFS_OPERATION_MUTEX").
void SetPackageMutexNameForTest(const wchar_t* name);

// Carries out one file command of an update, reversibly: what a command replaces or deletes is
// first moved to the same path with ".bkp" appended; undo moves it back, commit deletes it. Every
// path of a command must lie inside the client folder (the host executable's folder), since
// command lists come with downloads.
class CCommandInterpreter
    : public IEventProducerImpl<ITaskExecutorEvent, TComponentImpl<ICommandInterpreter, CCommandInterpreter, 278, 1, 0>>,
      public TLogHelp<CCommandInterpreter, 278>,
      public StringManipulate<CCommandInterpreter>,
      public FileManipulate<CCommandInterpreter> {
 public:
  CCommandInterpreter();
  ~CCommandInterpreter() override;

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
  i32 SetCommand(const wchar_t* type, const wchar_t* parameter) override;
  i32 SetMode(u32 flags) override;
  i32 GetCopyPairs(CopyPairList* pairs) override;
  void SetCopyPairs(const CopyPairList* pairs) override;
  void ComponentFinalize() override;

 private:
  typedef InterpreterAdapter<CCommandInterpreter> Adapter;
  typedef i32 (CCommandInterpreter::*SingleOp)(const wchar_t*, const wchar_t*);
  struct Operations {
    std::unique_ptr<Adapter> execute, undo, commit;
  };
  enum WildcardCut { kKeepNames, kCutBackupSuffix };

  // The command table's operations: each picks the single or the '*' form.
  i32 DeleteExecute(const wchar_t* path);
  i32 DeleteUndo(const wchar_t* path);
  i32 DeleteCommit(const wchar_t* path);
  i32 DeleteExCommit(const wchar_t* path);
  i32 CopyExecute(const wchar_t* source, const wchar_t* target);
  i32 CopyUndo(const wchar_t* source, const wchar_t* target);
  i32 CopyCommit(const wchar_t* source, const wchar_t* target);
  i32 InsertExecute(const wchar_t* source, const wchar_t* target);

  // Single-path operations (CommandInterpreterFiles.cpp); the second path is unused by DELETE's.
  i32 DeleteFile(const wchar_t* path, const wchar_t* unused = nullptr);
  i32 UnDeleteFile(const wchar_t* path, const wchar_t* unused = nullptr);
  i32 ClearDeleteFile(const wchar_t* path, const wchar_t* unused = nullptr);
  i32 DeletePath(const wchar_t* folder);
  i32 ReplaceFile(const wchar_t* source, const wchar_t* target);
  i32 UnReplaceFile(const wchar_t* source, const wchar_t* target);
  i32 ClearReplaceFile(const wchar_t* source, const wchar_t* target);
  i32 RecycleEmptyParents(const wchar_t* path);

  // Patterns (CommandInterpreterWildcard.cpp).
  i32 ProcessWildcard(const wchar_t* pattern, const wchar_t* targetFolder, SingleOp op, WildcardCut cut);
  bool ListMatches(const wchar_t* pattern, std::wstring* folder, FindFileEntry** entries, i32* count);
  i32 CollectCopyPairs(const wchar_t* pattern, const wchar_t* targetFolder, CopyPairList* pairs);
  i32 ForEachCopyPair(SingleOp op);

  // Packages (CommandInterpreterPackage.cpp).
  i32 VFSInsertFile(const wchar_t* source, const wchar_t* target);
  i32 VFSDeleteFile(const wchar_t* path, const wchar_t* unused = nullptr);
  bool InitVFS();
  void ReleaseFileSys();
  template <class Operation>
  i32 RunUnderPackageMutex(const wchar_t* what, Operation operation);
  i32 WriteToPackage(const wchar_t* package, const wchar_t* folder, const wchar_t* name, const wchar_t* inside);
  i32 DeleteFromPackage(const wchar_t* package, const wchar_t* inside);

  // Paths (CommandInterpreterPaths.cpp).
  bool MakeAbsolute(const wchar_t* path, std::wstring* out);
  bool BackupOf(const std::wstring& path, std::wstring* out);
  bool MoveFileReplace(const std::wstring& source, const std::wstring& target);
  bool EnsureFileOperator();
  void NoteBackup(const std::wstring& backup);
  void ForgetBackup(const std::wstring& backup);
  static bool IsPattern(const wchar_t* path);

  std::map<std::wstring, Operations> table_;
  CopyPairList copyPairs_;
  wchar_t type_[kCommandPathChars] = {0};
  wchar_t parameter_[kCommandParameterChars] = {0};
  i32 taskId_ = -1;
  u32 errorCode_ = 0;
  u32 mode_ = kCommandModeNone;
  IFileOperator* fileOperator_ = nullptr;
  IFileSysMgr* fileSys_ = nullptr;
  HANDLE packageMutex_ = nullptr;
  i32 packageReady_ = 0;
  i32 finalized_ = 0;
  // The ".bkp" files this interpreter made and has not yet committed or undone, lower case. A
  // later command of the same update never deletes one of them to make its own.
  std::set<std::wstring> backupsMade_;
};

}  // namespace Vorel
