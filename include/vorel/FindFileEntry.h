#pragma once
#include <stddef.h>

#include "vorel/Types.h"

namespace Vorel {

// One directory entry as the file operator's FindFiles reports it.
struct FindFileEntry {
  wchar_t name[260];  // file name only, not a path
  u32 isFile;         // exactly one of the two flags is 1
  u32 isDirectory;
  u32 size;  // low 32 bits of the file size
};
static_assert(sizeof(FindFileEntry) == 532 && offsetof(FindFileEntry, isFile) == 520 &&
                  offsetof(FindFileEntry, size) == 528,
              "FindFileEntry layout");

// Per-file callback of a folder enumeration: its one slot gets the full path and the entry;
// an answer of 0 stops the enumeration.
struct IEnumFileCallback {
  virtual i32 OnEnumFile(const wchar_t* fullPath, FindFileEntry* entry) = 0;
};

}  // namespace Vorel
