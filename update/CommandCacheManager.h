#pragma once
#include <set>

#include "framework/ComponentImpl.h"
#include "framework/FileOperator.h"
#include "framework/LogClient.h"
#include "vorel/ICommandCacheManager.h"
#include "vorel/ITinyXMLParser.h"

namespace Vorel {

// The download lists whose update has not ended, one "Group" each under "Command" in
// "config\DLScript.xml". Every operation loads the file afresh under a named mutex and every
// change replaces the file whole, so several instances and processes see one another's groups
// and a crash never leaves half a file.
class CCommandCacheManager : public TComponentImpl<ICommandCacheManager, CCommandCacheManager, 943, 1, 0>,
                             public FileOperator<CCommandCacheManager>,
                             public TLogHelp<CCommandCacheManager, 943> {
 public:
  enum : i32 { kPathChars = 260, kIdChars = 32 };
  // Ids are positive numbers RemoveGroup and the file's "ID" can hold.
  enum : u32 { kMaxGroupId = 0x7FFFFFFF };

  CCommandCacheManager();
  ~CCommandCacheManager() override;

  i32 GetGroupCount() override;
  i32 GetFirstGroup(u32* groupId, DownloadFileList* out) override;
  i32 GetNextGroup(u32* groupId, DownloadFileList* out) override;
  i32 GetGroup(i32 groupId, DownloadFileList* out) override;
  u32 AddGroup(const DownloadFileList* files) override;
  i32 FindGroup(const DownloadFileList* files) override;
  i32 RemoveGroup(i32 groupId) override;
  void RenumberGroups() override;
  void ComponentFinalize() override;

 private:
  // Loads the file and finds "Command"; an unreadable file is set aside and a fresh one made.
  bool Open();
  bool CreateFresh();
  // Writes beside the file and moves the copy over it.
  bool Save();
  // The current group's files; FALSE for a "File" that lacks a needed attribute.
  bool ReadFiles(DownloadFileList* out);
  i32 ReadId();
  // Enters "Command"'s children and positions on the group with that id.
  bool FindById(i32 groupId);
  // The highest usable id in the file, every usable id into ids when given.
  u32 HighestIdInFile(std::set<u32>* ids = nullptr);
  u32 NextFreeId();

  ITinyXMLParser* doc_ = nullptr;
  wchar_t path_[kPathChars] = L"";
  u32 highestId_ = 0;
  u32 position_ = 1;
};

}  // namespace Vorel
