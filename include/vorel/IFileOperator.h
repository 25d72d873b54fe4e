/*
 * Declares the file and folder operations that callers reach through a component pointer: copying,
 * moving, deleting, comparing, searching, and reading or writing file contents. Paths are passed
 * as wide strings on each call, so no open handle travels between methods. Results come back in
 * the return value, in a caller's buffer with its capacity, or through a callback.
 */
#pragma once
// The platform header first: several operation names are also its macros, and every user must see
// them spelled the same way.
#include <windows.h>

#include "vorel/FindFileEntry.h"
#include "vorel/IComponent.h"

namespace Vorel {

// File and folder operations of the download and update components (component 178).
struct IFileOperator : IComponent {
  // The slots start at 8 because the inherited interface fills those before. A new method belongs
  // after slot 27; one inserted earlier would shift the later slots under callers that are already
  // built.
  enum : u32 { DefaultComponentID = 178 };
  virtual i32 CreateDirectory(const wchar_t* path) = 0;                                          // 8
  virtual i32 MakeUniqueName(const wchar_t* folder, const wchar_t* prefix, wchar_t* out, i32 capacity) = 0;  // 9
  virtual i32 MoveFile(const wchar_t* source, const wchar_t* target) = 0;                        // 10
  // The two output buffers have separate capacities, so each size must match its own buffer.
  virtual i32 RebasePath(const wchar_t* path, const wchar_t* oldBase, const wchar_t* newBase, wchar_t* out,
                         i32 capacity, wchar_t* relative, i32 relativeCapacity) = 0;             // 11
  virtual i32 CopyFile(const wchar_t* source, const wchar_t* target) = 0;                        // 12
  // The second argument is a folder, where CopyFile takes a full target name; both are plain wide
  // strings, so the compiler cannot catch a mix-up.
  virtual i32 CopyFileToDir(const wchar_t* source, const wchar_t* folder) = 0;                   // 13
  virtual i32 DeleteToRecycleBin(const wchar_t* path) = 0;                                       // 14
  virtual i32 DeleteFolder(const wchar_t* path) = 0;                                             // 15
  virtual i32 MoveFolder(const wchar_t* source, const wchar_t* target) = 0;                      // 16
  virtual i32 CopyFolder(const wchar_t* source, const wchar_t* target) = 0;                      // 17
  virtual i32 FindFiles(const wchar_t* pattern, FindFileEntry* entries, i32 capacity, u32 unused) = 0;  // 18
  virtual i32 CopyDir(const wchar_t* source, const wchar_t* target, i32 useShell) = 0;           // 19
  virtual i32 CompareFiles(const wchar_t* a, const wchar_t* b) = 0;                              // 20
  virtual i32 CompareFileHashes(const wchar_t* a, const wchar_t* b) = 0;                         // 21
  // Matches go to a callback, so unlike FindFiles no array capacity limits how many can be
  // reported.
  virtual i32 EnumFiles(const wchar_t* folder, const wchar_t* pattern, i32 recursive,
                        IEnumFileCallback* callback) = 0;                                        // 22
  // A 32-bit result cannot express 4 GiB or more; the largest value is 4294967295.
  virtual u32 GetFileSize(const wchar_t* path) = 0;                                              // 23
  virtual i32 IsReadOnly(const wchar_t* path) = 0;                                               // 24
  virtual u32 ReadFile(void* buffer, u32 count, const wchar_t* path) = 0;                        // 25
  virtual u32 WriteFile(const void* buffer, u32 count, const wchar_t* path, i32 append) = 0;     // 26
  virtual i32 ReplaceFolder(const wchar_t* source, const wchar_t* target) = 0;                   // 27
};

}  // namespace Vorel
