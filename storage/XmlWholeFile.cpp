/*
 * Moves a whole document between disk and memory in binary mode and touches the destination only
 * in its last step. A read gathers the bytes in a local string and swaps that into the caller's
 * document; a write fills a temporary file and then renames it over the target. Both return 1 or 0
 * and leave a byte count or an error text in result, for which Win32 move errors are first mapped
 * to errno values.
 */
#include "storage/XmlWholeFile.h"

#include <windows.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <new>

namespace Vorel {
namespace {

std::string ByteCount(size_t n) {
  char text[48];
  snprintf(text, sizeof text, "%s%d bytes", "", static_cast<int>(n));
  return text;
}

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    default: return EIO;
  }
}

}  // namespace

i32 ReadWholeFile(const char* path, std::string& document, std::string& result) {
  FILE* f = path ? fopen(path, "rb") : nullptr;
  if (f == nullptr) {
    result = strerror(path ? errno : EINVAL);
    return 0;
  }
  long size = -1;
  // A failed seek leaves size at -1, so the next test catches a failure of either call.
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
    result = strerror(errno);
    fclose(f);
    return 0;
  }
  std::string bytes;
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    fclose(f);
    result = strerror(ENOMEM);
    return 0;
  }
  size_t got = size ? fread(&bytes[0], 1, bytes.size(), f) : 0;
  fclose(f);
  bytes.resize(got);
  document.swap(bytes);
  result = ByteCount(got);
  return 1;
}

i32 WriteWholeFile(const char* path, const std::string& document, std::string& result) {
  if (path == nullptr || path[0] == 0) {
    result = strerror(EINVAL);
    return 0;
  }
  // A short name in the file's own folder, so that the move never crosses volumes.
  const char* slash = strrchr(path, '\\');
  const char* other = strrchr(path, '/');
  // The later of the two separators ends the folder: for "a\b/c" that is the slash, so folder is
  // 4.
  if (other && (!slash || other > slash)) slash = other;
  int folder = slash ? static_cast<int>(slash - path + 1) : 0;
  char temp[MAX_PATH + 32];
  snprintf(temp, sizeof temp, "%.*s~xml%lx.tmp", folder, path, GetCurrentProcessId());
  FILE* f = fopen(temp, "wb");
  if (f == nullptr) {
    result = strerror(errno);
    return 0;
  }
  bool ok = document.empty() || fwrite(document.data(), 1, document.size(), f) == document.size();
  // Taken before fclose, which may overwrite errno.
  int err = ok ? 0 : errno;
  if (fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // The temporary file has to be closed by now, since its open handle would block the rename.
  if (ok && !MoveFileExA(temp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    err = ErrnoOf(GetLastError());
  }
  if (!ok) {
    DeleteFileA(temp);
    result = strerror(err ? err : EIO);
    return 0;
  }
  result = ByteCount(document.size());
  return 1;
}

}  // namespace Vorel
