/*
 * Cleans, tests and builds Windows paths for the virtual file system. The Normalize functions copy
 * a source into a path buffer through NormalizeInto, while TrimBlanks, ToBackslashPath and
 * ToDirPath edit the caller's buffer, each building on the one before. Where text is copied or
 * lengthened, a result above kVfsPathMaxLength is refused and not cut. Buffers that receive a path
 * must hold kVfsPathCapacity characters.
 */
#include "vfs/PathHelpers.h"

#include <windows.h>
#include <wchar.h>

#include <string>

namespace Vorel {

namespace {
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r'; }
bool EndsCopy(wchar_t c) { return c == L'\t' || c == L'\n' || c == L'\r'; }
bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
bool EndsWithSeparator(const std::wstring& text) { return !text.empty() && IsSeparator(text.back()); }

// The copy of NormalizePath into at most maxLength characters; -1 when more would be needed.
i32 NormalizeInto(const wchar_t* src, wchar_t* dst, u32 maxLength, u32* length) {
  // The last non-space of the whole source is found first, so that the copy loop can tell inner
  // spaces, which stay, from the final ones.
  size_t lastNonSpace = 0;
  bool anyNonSpace = false;
  for (size_t i = 0; src[i]; ++i) {
    if (src[i] != L' ') {
      lastNonSpace = i;
      anyNonSpace = true;
    }
  }
  u32 out = 0;
  size_t i = 0;
  for (; src[i] && !EndsCopy(src[i]); ++i) {
    // Only spaces follow: they are dropped.
    if (src[i] == L' ' && (!anyNonSpace || i > lastNonSpace)) continue;
    if (out == maxLength) {
      dst[0] = 0;
      return -1;
    }
    dst[out++] = src[i] == L'/' ? L'\\' : src[i];
  }
  dst[out] = 0;
  *length = out;
  // Counts source characters, dropped spaces included: "ab  " returns 4 while *length is 2.
  return static_cast<i32>(i);
}

void TrimText(std::wstring* text) {
  size_t first = 0, end = text->size();
  while (first < end && IsBlank((*text)[first])) ++first;
  while (end > first && IsBlank((*text)[end - 1])) --end;
  *text = text->substr(first, end - first);
}

// Copies text into a path buffer; an empty buffer and 0 when it does not fit.
i32 PutPath(const std::wstring& text, wchar_t* out) {
  if (text.size() > kVfsPathMaxLength) {
    out[0] = 0;
    return 0;
  }
  wmemcpy(out, text.c_str(), text.size() + 1);
  return 1;
}
}  // namespace

i32 NormalizePath(const wchar_t* src, wchar_t* dst) {
  if (src == nullptr || dst == nullptr) return 0;
  u32 length = 0;
  return NormalizeInto(src, dst, kVfsPathMaxLength, &length);
}

i32 NormalizeMountPoint(const wchar_t* src, wchar_t* dst) {
  if (src == nullptr || dst == nullptr) return 0;
  u32 length = 0;
  i32 consumed = NormalizeInto(src, dst, kVfsPathMaxLength, &length);
  // An over-long source (-1), an empty result and one that already ends in a backslash get nothing
  // appended.
  if (consumed < 0 || length == 0 || dst[length - 1] == L'\\') return consumed;
  if (length == kVfsPathMaxLength) {
    dst[0] = 0;
    return -1;
  }
  dst[length] = L'\\';
  dst[length + 1] = 0;
  return consumed;
}

i32 TrimBlanks(wchar_t* text) {
  if (text == nullptr) return 0;
  size_t length = wcslen(text);
  size_t first = 0, end = length;
  while (first < end && IsBlank(text[first])) ++first;
  while (end > first && IsBlank(text[end - 1])) --end;
  // wmemmove, because source and target overlap when leading blanks go.
  wmemmove(text, text + first, end - first);
  text[end - first] = 0;
  return static_cast<i32>(length - (end - first));
}

i32 ToBackslashPath(wchar_t* path) {
  if (path == nullptr) return 0;
  TrimBlanks(path);
  size_t length = 0;
  for (; path[length]; ++length) {
    if (path[length] == L'/') path[length] = L'\\';
  }
  return static_cast<i32>(length);
}

i32 ToDirPath(wchar_t* path) {
  if (path == nullptr) return 0;
  size_t length = static_cast<size_t>(ToBackslashPath(path));
  if (length > 0 && path[length - 1] == L'\\') return static_cast<i32>(length);
  // A 258-character path still fits: the backslash goes to index 258 and the terminator to 259,
  // the last slot.
  if (length >= kVfsPathMaxLength) return -1;
  path[length] = L'\\';
  path[length + 1] = 0;
  return static_cast<i32>(length + 1);
}

i32 GetPathKind(const wchar_t* path) {
  if (path == nullptr || path[0] == 0) return kPathMissing;
  std::wstring probe = path;
  if (IsSeparator(probe.back())) probe.pop_back();
  // A path of a single separator is empty by now and counts as missing.
  if (probe.empty() || probe.size() > kVfsPathMaxLength) return kPathMissing;
  DWORD attributes = GetFileAttributesW(probe.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return kPathMissing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? kPathFolder : kPathFile;
}

i32 CreatePathDirs(const wchar_t* path) {
  if (path == nullptr) return 0;
  // Goes left to right, because CreateDirectoryW makes one level at a time and needs the parent to
  // exist. For out\a\b.txt it makes out, then out\a. Starting at 1 skips a leading backslash,
  // which would give an empty folder name.
  for (size_t i = 1; path[i]; ++i) {
    if (path[i] != L'\\' || i > kVfsPathMaxLength) continue;
    std::wstring folder(path, i);
    if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) CreateDirectoryW(folder.c_str(), nullptr);
  }
  return 1;
}

i32 GetPathExtension(const wchar_t* path, wchar_t* ext) {
  if (ext == nullptr) return 0;
  ext[0] = 0;
  if (path == nullptr) return 0;
  const wchar_t* dot = wcsrchr(path, L'.');
  if (dot == nullptr || IsSeparator(dot[1])) return 0;
  if (!PutPath(dot + 1, ext)) return 0;
  CharLowerBuffW(ext, static_cast<DWORD>(wcslen(ext)));
  return 1;
}

i32 BuildCopyTarget(i32 targetKind, const wchar_t* src, const wchar_t* dst, wchar_t* out) {
  if (src == nullptr || dst == nullptr || out == nullptr) return 0;
  std::wstring target = dst;
  if (targetKind == kPathFolder || targetKind == kPathMissing) {
    if (targetKind == kPathFolder && !EndsWithSeparator(target)) target += L'\\';
    if (target.empty() || EndsWithSeparator(target)) {
      const wchar_t* slash = wcsrchr(src, L'\\');
      // A src without a backslash, or with nothing behind its last one, is appended whole.
      target += slash == nullptr || slash[1] == 0 ? src : slash + 1;
    }
  }
  TrimText(&target);
  return PutPath(target, out);
}

i32 IsInsideRootPath(const wchar_t* path) {
  if (path == nullptr || IsSeparator(path[0]) || wcschr(path, L':') != nullptr) return 0;
  for (const wchar_t* part = path; *part;) {
    const wchar_t* end = part;
    u32 dots = 0;
    bool onlyDots = true;
    for (; *end && !IsSeparator(*end); ++end) {
      if (*end == L'.') {
        ++dots;
      } else if (!IsBlank(*end)) {
        onlyDots = false;
      }
    }
    // A single dot names the folder itself and passes; "..", "..." and ".. " are refused, while
    // "a..b" passes because a letter clears onlyDots.
    if (onlyDots && dots >= 2) return 0;
    part = *end ? end + 1 : end;
  }
  return 1;
}

void DropTrailingSeparator(wchar_t* path) {
  if (path == nullptr) return;
  size_t n = wcslen(path);
  if (n > 0 && (path[n - 1] == L'\\' || path[n - 1] == L'/')) path[n - 1] = L'\0';
}

}  // namespace Vorel
