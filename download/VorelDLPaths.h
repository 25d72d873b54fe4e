#pragma once
#include "vorel/Types.h"

namespace Vorel {

enum : u32 { kVorelDLPathChars = 260 };

// The value of APPDATA; false when it is not set or does not fit.
bool ReadAppData(wchar_t* out, u32 capacity);
// A project name that stays one folder name: no separator, no drive or stream colon, no "..".
bool IsPlainFolderName(const wchar_t* name);
// The per-user folder of the engine files, "<APPDATA>\Valdrin\<project name>\VorelDL", with the
// project name of "updateconfig.cfg"; false when APPDATA is not set, the name could lead
// elsewhere or the path does not fit. Whoever stops the engine process looks for it here as well
// as in the host's "Vorel\VorelDL": the engine manager runs the per-user copy.
bool GetVorelDLUserFolder(wchar_t* out, i32 capacity);

}  // namespace Vorel
