#pragma once
#include <stddef.h>

#include "vorel/Types.h"

namespace Vorel {

enum : i32 { kMaxDownloadFiles = 20, kDownloadNameChars = 260, kUpdateCommandListChars = 1024 };

// The files of one download task, as a caller hands them to the download engine. Only the first
// Count entries are used; the rest are zero.
struct DownloadFileList {
  i32 Count;                                                  // 1 to 20
  u32 Version[kMaxDownloadFiles];                             // 0xFFFFFFFF: none
  u32 Priority[kMaxDownloadFiles];                            // 2 to 8
  wchar_t DownloadType[kMaxDownloadFiles][kDownloadNameChars];
  wchar_t FileName[kMaxDownloadFiles][kDownloadNameChars];   // relative to the type's paths
};

// What the download engine hands the update center for one finished download task.
struct UpdateTaskInfo {
  i32 Count;
  u32 Priority[kMaxDownloadFiles];
  wchar_t DownloadType[kMaxDownloadFiles][kDownloadNameChars];
  wchar_t SubstituteFileName[kMaxDownloadFiles][kDownloadNameChars];  // the path the commands work on
  wchar_t SaveFileName[kMaxDownloadFiles][kDownloadNameChars];        // where the download lies
  wchar_t CommandList[kMaxDownloadFiles][kUpdateCommandListChars];
};

// A list count every reader accepts before it walks the arrays.
inline bool IsDownloadFileCountValid(i32 count) { return count >= 1 && count <= kMaxDownloadFiles; }

static_assert(sizeof(DownloadFileList) == 20964 && offsetof(DownloadFileList, Version) == 4 &&
                  offsetof(DownloadFileList, Priority) == 84 && offsetof(DownloadFileList, DownloadType) == 164 &&
                  offsetof(DownloadFileList, FileName) == 10564,
              "DownloadFileList layout");
static_assert(sizeof(UpdateTaskInfo) == 72244 && offsetof(UpdateTaskInfo, Priority) == 4 &&
                  offsetof(UpdateTaskInfo, DownloadType) == 84 && offsetof(UpdateTaskInfo, SubstituteFileName) == 10484 &&
                  offsetof(UpdateTaskInfo, SaveFileName) == 20884 && offsetof(UpdateTaskInfo, CommandList) == 31284,
              "UpdateTaskInfo layout");

}  // namespace Vorel
