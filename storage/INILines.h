#pragma once
#include <functional>
#include <string>

#include "vorel/IINIFileStorage.h"
#include "vorel/ITextFile.h"

namespace Vorel {

enum INILineKind { kINIBlank, kINIHeader, kINIKey, kINIKeyless };

// Spaces only, not tabs.
std::wstring TrimBlanks(const wchar_t* text);
// A key or section name as lookups compare it: blank-trimmed, letter case folded. Two names
// match exactly when their folded forms are equal, which is what lets a lookup use an index.
std::wstring FoldININame(const wchar_t* text);
bool SameTrimmedNoCase(const wchar_t* a, const wchar_t* b);

// Sorts one line of an INI file; a header's name goes to name (128 characters), a record to record.
INILineKind ClassifyINILine(const wchar_t* line, wchar_t* name, INIKeyValue* record);
// The line is the header "[section]" (blank-trimmed, case ignored).
bool IsHeaderOf(const wchar_t* line, const wchar_t* section);

// Hands every line of the file to onLine until it answers false. A file that begins with the
// UTF-16LE byte-order mark is read as UTF-16LE after the mark, any other as ANSI text. False when
// the file could not be opened.
bool ReadINILines(ITextFile* reader, const wchar_t* path, const std::function<bool(const wchar_t*)>& onLine);

// A new temporary file in the folder of path (so that replacing path is a rename); empty on failure.
std::wstring MakeSiblingTempFile(const wchar_t* path);
// Puts temp in the place of path in one step; temp is gone afterwards either way.
bool ReplaceWithTemp(const std::wstring& temp, const wchar_t* path);

}  // namespace Vorel
