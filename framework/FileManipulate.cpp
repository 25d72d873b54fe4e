/*
 * File-system helpers that return 1 for success or yes and 0 otherwise. Those that reach a named
 * file first expand its path into a MAX_PATH buffer and give up if that fails, while the purely
 * textual ones work on the path as passed.
 */
#include "framework/FileManipulate.h"

#include <windows.h>
#include <wchar.h>

#include "framework/StringManipulate.h"
#include "framework/TINIFileManipulate.h"

namespace Vorel {
namespace FileOps {
namespace {

// full must hold MAX_PATH characters. A path that cannot be expanded gives the same result as a
// missing file, so callers need one test for both.
DWORD FullAttributes(const wchar_t* path, wchar_t* full) {
  if (!GetFullPath(path, full, MAX_PATH)) return INVALID_FILE_ATTRIBUTES;
  return GetFileAttributesW(full);
}

}  // namespace

i32 PathExists(const wchar_t* path) { return IsFileExist(path); }

i32 FileExists(const wchar_t* path, i32 allowFolder) {
  if (path == nullptr || path[0] == L'\0') return 0;
  wchar_t full[MAX_PATH];
  DWORD attributes = FullAttributes(path, full);
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
  if (!allowFolder && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
  return 1;
}

i32 HasValidPathChars(const wchar_t* path) {
  if (path == nullptr) return 0;
  // Colons and both kinds of slash are not in the set, so drive letters and separators pass;
  // wildcards do not.
  return wcspbrk(path, L"<>\"|*?") == nullptr ? 1 : 0;
}

i32 GetParentFolder(const wchar_t* path, wchar_t* out, i32 capacity) {
  if (out == nullptr || capacity < 1) return 0;
  wchar_t full[MAX_PATH];
  if (!GetFullPath(path, full, MAX_PATH)) return 0;
  wchar_t* cut = wcsrchr(full, L'\\');
  wchar_t* slash = wcsrchr(full, L'/');
  // With mixed separators the later one counts.
  if (slash != nullptr && (cut == nullptr || slash > cut)) cut = slash;
  if (cut == nullptr) return 0;
  // The separator itself is left out: in "C:\a\b.txt" the last one is at index 4, so the four
  // characters "C:\a" are copied.
  return StringOps::SafeStrNCopy(out, capacity, full, static_cast<i32>(cut - full));
}

i32 CreateFolderIfMissing(const wchar_t* path) {
  wchar_t full[MAX_PATH];
  if (!GetFullPath(path, full, MAX_PATH)) return 0;
  // Anything already at that path counts as success, a plain file included.
  if (GetFileAttributesW(full) != INVALID_FILE_ATTRIBUTES) return 1;
  // CreateDirectoryW makes one level only, so the call fails when the folder above is missing too.
  return CreateDirectoryW(full, nullptr) ? 1 : 0;
}

// Covers just the direct parent; folders further up must already exist.
i32 EnsureParentFolder(const wchar_t* path) {
  if (!HasValidPathChars(path)) return 0;
  wchar_t parent[MAX_PATH];
  if (!GetParentFolder(path, parent, MAX_PATH)) return 0;
  return CreateFolderIfMissing(parent);
}

i32 ForceDeleteFile(const wchar_t* path) {
  wchar_t full[MAX_PATH];
  if (FullAttributes(path, full) == INVALID_FILE_ATTRIBUTES) return 0;
  // DeleteFileW refuses read-only files, so the attributes are reset first. If the deletion still
  // fails, the file keeps the reset attributes.
  SetFileAttributesW(full, FILE_ATTRIBUTE_NORMAL);
  return DeleteFileW(full) ? 1 : 0;
}

i32 NormalizeSlashes(wchar_t* path, i32 capacity) {
  if (path == nullptr) return 0;
  // Stops at the terminator or at capacity, whichever comes first, so the buffer may be
  // unterminated.
  for (i32 i = 0; i < capacity && path[i]; ++i) {
    if (path[i] == L'/') path[i] = L'\\';
  }
  return 1;
}

i32 GetFileNamePart(const wchar_t* path, wchar_t* out, i32 capacity) {
  if (path == nullptr || out == nullptr || capacity < 1) return 0;
  const wchar_t* cut = wcsrchr(path, L'\\');
  if (cut == nullptr) cut = wcsrchr(path, L'/');
  return StringOps::SafeStrCopy(out, capacity, cut != nullptr ? cut + 1 : path);
}

i32 HasFreeSpaceFor(uint64_t bytes) {
  ULARGE_INTEGER freeToCaller;
  if (!GetDiskFreeSpaceExW(nullptr, &freeToCaller, nullptr, nullptr)) return 0;
  // Strictly more is required: free space exactly equal to bytes gives 0.
  return freeToCaller.QuadPart > bytes ? 1 : 0;
}

i32 ReadIniString(const wchar_t* file, const wchar_t* section, const wchar_t* key, wchar_t* out, i32 capacity) {
  if (file == nullptr || section == nullptr || key == nullptr || out == nullptr || capacity < 1) return 0;
  wchar_t full[MAX_PATH];
  // Cleared before the path is expanded, so a failure there leaves an empty string in out.
  out[0] = L'\0';
  if (!GetFullPath(file, full, MAX_PATH)) return 0;
  GetPrivateProfileStringW(section, key, L"", out, static_cast<DWORD>(capacity), full);
  // A key that exists with an empty value gives 0, just like a missing one.
  return out[0] != L'\0' ? 1 : 0;
}

}  // namespace FileOps
}  // namespace Vorel
