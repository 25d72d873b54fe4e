#pragma once
#include <windows.h>

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "vorel/IUnzipInterpreter.h"
#include "vorel/IZipUtility.h"

namespace Vorel {

// Carries out "UNZIP": the archive is unpacked into a folder of its own beside the targets, then
// each unpacked file replaces its target, whose old content waits at its ".bkp"; the archive
// waits at its own ".bkp". Everything stays reversible until the commit. Each command keeps its
// own entries and the backups it made, so that several "UNZIP" of one list, and the commands
// around them, never act on each other's files.
class CUnzipInterpreter
    : public IEventProducerImpl<ITaskExecutorEvent, TComponentImpl<IUnzipInterpreter, CUnzipInterpreter, 944, 1, 0>>,
      public TLogHelp<CUnzipInterpreter, 944>,
      public StringManipulate<CUnzipInterpreter>,
      public FileManipulate<CUnzipInterpreter> {
 public:
  CUnzipInterpreter();
  ~CUnzipInterpreter() override;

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
  // One entry of an archive and what this command did with it.
  struct Item {
    std::wstring name;       // relative, '\' separated; a folder entry ends with '\'
    std::wstring backup;     // where its old target went; empty when there was none
    bool installed = false;  // the unpacked file went onto the target
  };
  // What one command (one archive into one target folder) left for its commit or undo.
  struct Record {
    std::wstring temporary;
    std::wstring archiveBackup;
    std::vector<Item> items;
  };
  // One move of a list walk; moved tells the walk back which ones to take back.
  struct Move {
    std::wstring from, to;
    bool moved = false;
    DWORD attributes = 0;  // of the source (0: not looked up yet), given back when the move is taken back
  };
  // The unpacked files land without read-only; every other move keeps the file as it is.
  enum MoveKind { kKeepAttributes, kClearReadOnly, kAside };

  bool Unzip();
  bool Commit();
  bool Undo();

  // Unpacking (UnzipInterpreter.cpp).
  bool InitZip();
  void ReleaseZip();
  bool ReadItems(std::vector<Item>* items);
  bool CheckItemPaths(const std::vector<Item>& items);
  bool PutArchiveAside(Record* record);
  bool PutArchiveBack(const std::wstring& backup);
  void DeleteTemporary(const std::wstring& folder);

  // Moving files (UnzipInterpreterFiles.cpp).
  static std::vector<std::wstring> EntryNames(const Record& record);
  bool InstallFiles(Record* record);
  // reserved: names (lower case) no backup may take.
  bool MoveResource(std::vector<Move>* moves, MoveKind kind, const std::unordered_set<std::wstring>* reserved = nullptr);
  void WalkBack(std::vector<Move>* moves, size_t failed, const std::vector<std::wstring>& created);
  bool EnsureFolderOf(const std::wstring& path, std::unordered_set<std::wstring>* known,
                      std::vector<std::wstring>* created);
  bool MoveReplacing(const std::wstring& from, const std::wstring& to);
  bool MoveOpen(const std::wstring& from, const std::wstring& to);
  bool DeleteBackups(const Record& record);
  bool PutBackTargets(Record* record);
  static bool ForceDelete(const std::wstring& path);
  // The folder with all it holds, read-only files too; the shell's delete takes milliseconds a
  // file, which an undo of thousands of files cannot afford.
  static bool DeleteTree(const std::wstring& folder);

  std::wstring ExtractedPath(const Record& record, const Item& item) const;
  std::wstring TargetPath(const Item& item) const;
  static std::wstring BackupOf(const std::wstring& path) { return path + L".bkp"; }
  // path + ".bkp", or when that is taken (by a command before this one, or reserved for a target
  // of this one) path + ".N.bkp"; empty when none fits.
  static std::wstring FreeBackupOf(const std::wstring& path,
                                   const std::unordered_set<std::wstring>* reserved = nullptr);
  static std::wstring LowerPath(std::wstring path);
  std::wstring Key() const;
  bool MakeAbsolute(const wchar_t* path, std::wstring* out);

  std::wstring archive_;
  std::wstring target_;     // without a trailing separator
  std::wstring temporary_;  // "%s\\%s%s" of the target folder, the archive's stem and ".Folder"
  bool commandReady_ = false;
  std::map<std::wstring, Record> records_;  // by archive and target folder, lower case
  IZipUtility* zip_ = nullptr;
  i32 taskId_ = -1;
  u32 mode_ = kCommandModeNone;
  u32 errorCode_ = 0;
  i32 zipReady_ = 0;
};

}  // namespace Vorel
