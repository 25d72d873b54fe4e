#pragma once
#include <windows.h>

#include <string>

#include "vorel/Types.h"

namespace Vorel {
// 1 for null; else 1 when the text has no colon anywhere and does not start with a backslash.
i32 IsRelativePath(const wchar_t* text);
// 1 for null, empty, or only spaces and tabs.
i32 IsBlankString(const wchar_t* text);
// Folder of the host executable, without a trailing backslash; computed once.
const wchar_t* GetHostExeDirectory();
// Appends relative to the folder of file (up to its last backslash, else its last slash); a part
// that would not fit the 260-character result is left out.
void JoinToFileFolder(const wchar_t* file, const wchar_t* relative, wchar_t* out);
// Host folder, a backslash and the relative path, cut at capacity - 1; 0 for null arguments or
// a capacity below 2.
i32 JoinHostPath(const wchar_t* relative, wchar_t* out, i32 capacity);
// A relative path joined to the host folder; any other copied whole (0 when it does not fit).
i32 GetFullPath(const wchar_t* path, wchar_t* out, i32 capacity);
// The full path (260 characters) names an existing file or folder.
i32 IsFileExist(const wchar_t* path);
// Renames the file open in `file` (opened with DELETE access) to the full path `target`,
// replacing what stands there.
bool RenameOpenFile(HANDLE file, const std::wstring& target);
}  // namespace Vorel
