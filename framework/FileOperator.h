#pragma once
#include "framework/PathUtil.h"
#include "vorel/FindFileEntry.h"

namespace Vorel {

// Paths relative to the host executable's folder. Its one virtual slot is the folder
// enumeration callback, so a component carrying the mixin can pass itself to EnumFiles.
template <class CXxx>
class FileOperator : public IEnumFileCallback {
 public:
  i32 OnEnumFile(const wchar_t*, FindFileEntry*) override { return 1; }

  static i32 IsRelativePath(const wchar_t* text) { return Vorel::IsRelativePath(text); }
  static const wchar_t* GetHostExeDirectory() { return Vorel::GetHostExeDirectory(); }
  static i32 JoinHostPath(const wchar_t* relative, wchar_t* out, i32 capacity) {
    return Vorel::JoinHostPath(relative, out, capacity);
  }
  static i32 GetFullPath(const wchar_t* path, wchar_t* out, i32 capacity) {
    return Vorel::GetFullPath(path, out, capacity);
  }
  static i32 IsFileExist(const wchar_t* path) { return Vorel::IsFileExist(path); }
};

}  // namespace Vorel
