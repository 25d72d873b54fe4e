/*
 * Makes whole transfers on a Windows file handle at absolute offsets by moving the handle's
 * position and then reading or writing there, so calls on one handle must not overlap.
 */
#include "vfs/PackageFile.h"

namespace Vorel {

namespace {
bool Seek(HANDLE file, u64 offset) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0;
}
}  // namespace

CPackageFile::~CPackageFile() {
  if (valid()) CloseHandle(file_);
}

bool CPackageFile::ReadAt(u64 offset, void* bytes, u32 length) {
  DWORD done = 0;
  // ReadFile also succeeds with fewer bytes at the end of the file; the count reveals it.
  return valid() && Seek(file_, offset) && ReadFile(file_, bytes, length, &done, nullptr) && done == length;
}

bool CPackageFile::WriteAt(u64 offset, const void* bytes, u32 length) {
  DWORD done = 0;
  return valid() && Seek(file_, offset) && WriteFile(file_, bytes, length, &done, nullptr) && done == length;
}

bool CPackageFile::Flush() { return valid() && FlushFileBuffers(file_) != 0; }

u64 CPackageFile::Size() const {
  LARGE_INTEGER size;
  if (!valid() || !GetFileSizeEx(file_, &size)) return 0;
  return static_cast<u64>(size.QuadPart);
}

}  // namespace Vorel
