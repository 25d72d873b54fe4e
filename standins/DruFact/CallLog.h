#pragma once
#include <string>

// What the stand-in was asked to do, one line per call, for tests to read back; and the script
// that tells it which ids to refuse or whose releases to take over.
void CallLogAdd(const std::wstring& line);
std::wstring CallLogText();
void CallLogClear();
bool ScriptHas(const wchar_t* verb, unsigned id);
void ScriptRun(const wchar_t* commands);
