#pragma once
#include "vorel/DownloadRecords.h"
#include "vorel/IComponent.h"

namespace Vorel {

// The saved download lists whose update has not ended, one group each, in "config\DLScript.xml"
// (component 943). Group ids stay fixed until RenumberGroups.
struct ICommandCacheManager : IComponent {
  enum : u32 { DefaultComponentID = 943 };
  virtual i32 GetGroupCount() = 0;                                        // 8
  virtual i32 GetFirstGroup(u32* groupId, DownloadFileList* out) = 0;     // 9: restarts the walk
  virtual i32 GetNextGroup(u32* groupId, DownloadFileList* out) = 0;      // 10: 0 at the end
  virtual i32 GetGroup(i32 groupId, DownloadFileList* out) = 0;           // 11
  virtual u32 AddGroup(const DownloadFileList* files) = 0;                // 12: the new id, 0 on failure
  virtual i32 FindGroup(const DownloadFileList* files) = 0;               // 13
  virtual i32 RemoveGroup(i32 groupId) = 0;                               // 14
  virtual void RenumberGroups() = 0;                                      // 15: 1, 2, ... in file order
};

}  // namespace Vorel
