#pragma once
#include <stddef.h>

#include "vorel/DownloadRecords.h"
#include "vorel/IComponent.h"

namespace Vorel {

// Files of the resource check road: the entries of a version file that are not current.
struct VersionFileList {
  i32 Count;                                                  // 0 to 20
  u32 Priority[kMaxDownloadFiles];                            // the reader leaves 0
  wchar_t DownloadType[kMaxDownloadFiles][kDownloadNameChars];  // "name" before its at sign
  wchar_t FileName[kMaxDownloadFiles][kDownloadNameChars];      // "name" after it
};

static_assert(sizeof(VersionFileList) == 20884 && offsetof(VersionFileList, Priority) == 4 &&
                  offsetof(VersionFileList, DownloadType) == 84 && offsetof(VersionFileList, FileName) == 10484,
              "VersionFileList layout");

// Walks an update version file and hands out its non-current entries a few at a time; the
// position stays between calls.
struct IVersionReader : IComponent {
  enum : u32 { DefaultComponentID = 946 };
  // 8: loads the file and stands before its first entry; again starts again.
  virtual i32 Open(const wchar_t* path) = 0;
  // 9: at most max (1 to 20) non-current entries, entries without a valid name passed over; FALSE when none.
  virtual i32 Read(VersionFileList* list, i32 max) = 0;
  virtual i32 ReadList(VersionFileList* list, i32 max) = 0;  // 10: the same
  virtual i32 IsEnd() = 0;                                    // 11: no entry follows
  // 12: closes; the file is written back only when nobody changed it since Open.
  virtual i32 Close() = 0;
};

}  // namespace Vorel
