#pragma once
#include <stddef.h>

#include "vorel/DownloadRecords.h"
#include "vorel/ITaskExecutor.h"
#include "vorel/ITaskManager.h"

namespace Vorel {

// The update center's rewritten command lists of one update task, one entry per downloaded file.
struct UpdateCommandList {
  i32 Count;                                                  // 0 to 20
  u32 Priority[kMaxDownloadFiles];
  wchar_t DownloadType[kMaxDownloadFiles][kDownloadNameChars];
  wchar_t Command[kMaxDownloadFiles][kUpdateCommandListChars];
};
static_assert(sizeof(UpdateCommandList) == 51444 && offsetof(UpdateCommandList, DownloadType) == 84 &&
                  offsetof(UpdateCommandList, Command) == 10484,
              "UpdateCommandList layout");

// Error codes of a batch.
enum : u32 {
  kBatchUpdateListFailed = 0x2C000190,   // a list failed, or one could not be started
  kBatchUpdateRequeueFailed = 0x2C00018C, // a list could not be put back for its commit or undo
};

// One update task: a resource updater per non-empty list on the given multi-thread task manager,
// every list executed, then every list committed, or every list undone when one failed. Ends with
// one OnTaskSuccess (committed) or OnTaskFail (undone, the first error code) (component 942).
struct IBatchUpdateExecutor : ITaskExecutor {
  enum : u32 { DefaultComponentID = 942 };
  virtual i32 SetCommandList(const UpdateCommandList* list) = 0;      // 18
  virtual void SetValue(const wchar_t* name, u32 value) = 0;          // 19: an interpreter's address by type
  virtual i32 SetTaskManager(ITaskManager* manager) = 0;              // 20: not owned
};

}  // namespace Vorel
