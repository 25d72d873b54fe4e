#pragma once
#include "vorel/Types.h"

namespace Vorel {

// Path buffers of the virtual file system: 259 characters and the terminator.
enum : u32 { kVfsPathCapacity = 260, kVfsPathMaxLength = kVfsPathCapacity - 1 };
// GetPathKind results, also the target kinds of BuildCopyTarget.
enum : i32 { kPathFolder = 0, kPathFile = 1, kPathMissing = 2 };

// '/' becomes '\', trailing spaces go, the copy ends at a tab, CR or LF. Returns the number of
// source characters consumed; -1 when the result would exceed 259 characters, and dst is then
// empty so that no shortened path can name another file. 0 and dst untouched for null arguments.
i32 NormalizePath(const wchar_t* src, wchar_t* dst);
// As NormalizePath, then a backslash is appended to a non-empty result that lacks one; -1 (dst
// empty) when that would exceed 259 characters.
i32 NormalizeMountPoint(const wchar_t* src, wchar_t* dst);
// Removes space, tab, CR and LF at both ends in place; returns how many went. null -> 0.
i32 TrimBlanks(wchar_t* text);
// Trimmed, '/' to '\', ending in '\' (an empty path becomes "\"); returns the new length. -1 when
// the path is 259 characters long without a final '\' (the buffer cannot take it). null -> 0.
i32 ToDirPath(wchar_t* path);
// Trimmed, '/' to '\'; returns the length. null -> 0.
i32 ToBackslashPath(wchar_t* path);
// Removes one trailing '\' or '/'.
void DropTrailingSeparator(wchar_t* path);
// What is on disk at path (one trailing separator ignored): kPathFolder, kPathFile or kPathMissing.
i32 GetPathKind(const wchar_t* path);
// Creates every missing folder before each '\' of path; the part after the last '\' names a file
// and is not created. Failures are ignored; 0 only for null.
i32 CreatePathDirs(const wchar_t* path);
// Lower-cased text after the last '.' of path, unless a separator follows that '.'; 0 and an
// empty ext when there is none.
i32 GetPathExtension(const wchar_t* path, wchar_t* ext);
// Where a copy of file src to dst lands, given what the target file system reports at dst: a
// folder or a missing path ending in a separator receives src's file name. 0 for null arguments
// or a target that would not fit (out empty).
i32 BuildCopyTarget(i32 targetKind, const wchar_t* src, const wchar_t* dst, wchar_t* out);
// 1 when path, joined to a root folder, stays inside it: no ':' (drive or stream), no leading
// separator, and no component that climbs out (".." or dots padded with more dots or blanks,
// which the platform trims to ".."). 0 for null.
i32 IsInsideRootPath(const wchar_t* path);

}  // namespace Vorel
