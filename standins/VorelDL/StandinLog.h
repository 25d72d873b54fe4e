#pragma once
// The call log and script of the stand-in engine, shared by "VorelDL.dll" and "VorelDL.exe".
//
// VORELDL_LOG: a file every call is appended to, one UTF-8 line each, in the form
//   <what> pid=<process id> thread=<thread id>[ <details>]
// VORELDL_SCRIPT: a file of lines, each a verb the stand-in obeys:
//   create null     ordinal 1 gives no engine
//   exit crash      Exit raises an access violation
//   noprocess       Init starts no engine process
// and those of the engine's tasks and of the COM engine (Engine.cpp, vavodadado/ComEngine.cpp).
// Both stand-in engines share these two variables.
#include <windows.h>

#include <string>

namespace voreldl {

std::wstring Variable(const wchar_t* name);
std::string Utf8(const std::wstring& text);
// Appends "<what> pid=.. thread=..[ details]" to the call log; nothing when no log is named.
void LogCall(const std::string& what, const std::string& details = std::string());
// Whether the script holds this line.
bool ScriptHas(const char* line);
// The number of the script's line "<key> <number>", fallback when there is none.
long ScriptNumber(const char* key, long fallback);
// The folder of a module (the library's own, or the program's with null).
std::wstring ModuleFolder(HMODULE module);

}  // namespace voreldl
