#pragma once
#include <stdint.h>

#include "framework/FileOperator.h"

namespace Vorel {

// File-system helpers of the download and update components; every path is made full first.
namespace FileOps {
i32 PathExists(const wchar_t* path);
i32 FileExists(const wchar_t* path, i32 allowFolder);
i32 HasValidPathChars(const wchar_t* path);
i32 GetParentFolder(const wchar_t* path, wchar_t* out, i32 capacity);
i32 CreateFolderIfMissing(const wchar_t* path);
i32 EnsureParentFolder(const wchar_t* path);
i32 ForceDeleteFile(const wchar_t* path);
i32 NormalizeSlashes(wchar_t* path, i32 capacity);
// The text after the last backslash, or else after the last slash; the whole text without either.
i32 GetFileNamePart(const wchar_t* path, wchar_t* out, i32 capacity);
// 1 when the bytes free to the caller on the disk of the current folder are more than bytes; 0
// when they are not or cannot be read.
i32 HasFreeSpaceFor(uint64_t bytes);
}  // namespace FileOps

template <class CXxx>
class FileManipulate : public FileOperator<CXxx> {
 public:
  static i32 PathExists(const wchar_t* path) { return FileOps::PathExists(path); }
  static i32 FileExists(const wchar_t* path, i32 allowFolder) { return FileOps::FileExists(path, allowFolder); }
  static i32 HasValidPathChars(const wchar_t* path) { return FileOps::HasValidPathChars(path); }
  static i32 GetParentFolder(const wchar_t* path, wchar_t* out, i32 capacity) {
    return FileOps::GetParentFolder(path, out, capacity);
  }
  static i32 CreateFolderIfMissing(const wchar_t* path) { return FileOps::CreateFolderIfMissing(path); }
  static i32 EnsureParentFolder(const wchar_t* path) { return FileOps::EnsureParentFolder(path); }
  static i32 ForceDeleteFile(const wchar_t* path) { return FileOps::ForceDeleteFile(path); }
  static i32 NormalizeSlashes(wchar_t* path, i32 capacity) { return FileOps::NormalizeSlashes(path, capacity); }
  static i32 GetFileNamePart(const wchar_t* path, wchar_t* out, i32 capacity) {
    return FileOps::GetFileNamePart(path, out, capacity);
  }
  static i32 HasFreeSpaceFor(uint64_t bytes) { return FileOps::HasFreeSpaceFor(bytes); }
};

}  // namespace Vorel
