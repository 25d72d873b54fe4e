#pragma once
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
}  // namespace Vorel
