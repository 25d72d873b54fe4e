#pragma once
#include <windows.h>

#include "vfs/PackageFormat.h"

namespace Vorel {

// The open package file: every read and write of the block and table layers goes through here,
// as one whole transfer at an absolute offset (a short transfer is a failure).
class CPackageFile {
 public:
  explicit CPackageFile(HANDLE file) : file_(file) {}
  virtual ~CPackageFile();
  CPackageFile(const CPackageFile&) = delete;
  CPackageFile& operator=(const CPackageFile&) = delete;

  HANDLE handle() const { return file_; }
  bool valid() const { return file_ != INVALID_HANDLE_VALUE && file_ != nullptr; }
  virtual bool ReadAt(u64 offset, void* bytes, u32 length);
  virtual bool WriteAt(u64 offset, const void* bytes, u32 length);
  virtual bool Flush();
  // 0 when the size cannot be read.
  u64 Size() const;

 private:
  HANDLE file_;
};

}  // namespace Vorel
