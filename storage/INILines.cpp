/*
 * Reads INI text line by line, sorts the lines into headers, keys and other records, and helps to
 * rewrite a file through a temporary one. ReadINILines feeds a callback, which can pass each line
 * to ClassifyINILine or IsHeaderOf. Names are compared in the form FoldININame gives them, so an
 * index built on that form agrees with a direct comparison.
 */
#include "storage/INILines.h"

#include <windows.h>
#include <wchar.h>

namespace Vorel {

std::wstring TrimBlanks(const wchar_t* text) {
  if (text == nullptr) return std::wstring();
  const wchar_t* begin = text;
  while (*begin == L' ') ++begin;
  const wchar_t* end = begin + wcslen(begin);
  while (end > begin && end[-1] == L' ') --end;
  return std::wstring(begin, end);
}

// Folds each character as the runtime's case-blind comparison does, one character at a time.
std::wstring FoldININame(const wchar_t* text) {
  std::wstring folded = TrimBlanks(text);
  for (wchar_t& c : folded) c = static_cast<wchar_t>(towlower(c));
  return folded;
}

// Null matches nothing, not even another null, although FoldININame would turn both into an empty
// name.
bool SameTrimmedNoCase(const wchar_t* a, const wchar_t* b) {
  if (a == nullptr || b == nullptr) return false;
  return FoldININame(a) == FoldININame(b);
}

// A value that contains '[' is still a value: only a line that begins with '[' is a header.
INILineKind ClassifyINILine(const wchar_t* line, wchar_t* name, INIKeyValue* record) {
  std::wstring trimmed = TrimBlanks(line);
  if (trimmed.empty()) return kINIBlank;
  if (trimmed[0] == L'[') {
    // Drops the first and the last character: "[Net]" gives "Net", and a lone "[" gives an empty
    // name.
    std::wstring inner = trimmed.substr(1, trimmed.size() >= 2 ? trimmed.size() - 2 : 0);
    if (inner.size() > 127) inner.resize(127);
    wcscpy(name, inner.c_str());
    return kINIHeader;
  }
  // Emptied first, since a key of 128 or a value of 512 characters or more is not copied below and
  // must not show the previous line's text.
  record->key[0] = record->value[0] = L'\0';
  // The first '=' divides the line, so "a=b=c" gives the key "a" and the value "b=c".
  size_t eq = trimmed.find(L'=');
  if (eq == std::wstring::npos) {
    if (trimmed.size() < 512) wcscpy(record->value, trimmed.c_str());
    return kINIKeyless;
  }
  std::wstring key = TrimBlanks(trimmed.substr(0, eq).c_str());
  std::wstring value = TrimBlanks(trimmed.substr(eq + 1).c_str());
  if (key.size() < 128) wcscpy(record->key, key.c_str());
  if (value.size() < 512) wcscpy(record->value, value.c_str());
  return kINIKey;
}

bool IsHeaderOf(const wchar_t* line, const wchar_t* section) {
  std::wstring trimmed = TrimBlanks(line);
  if (trimmed.empty() || trimmed[0] != L'[') return false;
  // Blanks inside the brackets count: "[ Net ]" is not the header of "Net". The section must not
  // be null.
  std::wstring header = L"[" + std::wstring(section) + L"]";
  return SameTrimmedNoCase(trimmed.c_str(), header.c_str());
}

static bool ReadUtf16Lines(ITextFile* reader, const std::function<bool(const wchar_t*)>& onLine) {
  wchar_t line[1024];
  i32 complete = 0;
  while (reader->ReadLine(line, 1024, &complete)) {
    if (!onLine(line)) break;
  }
  reader->Close();
  return true;
}

bool ReadINILines(ITextFile* reader, const wchar_t* path, const std::function<bool(const wchar_t*)>& onLine) {
  if (!reader->OpenRead(path)) return false;
  wchar_t mark = 0;
  // The bytes FF FE read as one little-endian character are 0xFEFF. The reader stays open behind
  // them for ReadUtf16Lines.
  if (reader->GetFileSize() >= 2 && reader->Read(&mark, 1, 0) && mark == 0xFEFF) {
    return ReadUtf16Lines(reader, onLine);
  }
  reader->Close();
  if (!reader->LoadToMemory(path)) return true;  // empty
  wchar_t line[1024];
  i32 complete = 0;
  while (reader->ReadLineFromMemory(line, 1024, &complete)) {
    if (!onLine(line)) break;
  }
  reader->FreeMemory();
  return true;
}

std::wstring MakeSiblingTempFile(const wchar_t* path) {
  std::wstring folder(path);
  size_t cut = folder.find_last_of(L"\\/");
  folder.resize(cut == std::wstring::npos ? 0 : cut);
  if (folder.empty()) folder = L".";
  wchar_t temp[MAX_PATH];
  // With 0 as the number the call also creates the file, so the caller has to move or delete it.
  if (!GetTempFileNameW(folder.c_str(), L"Vorel", 0, temp)) return std::wstring();
  return temp;
}

bool ReplaceWithTemp(const std::wstring& temp, const wchar_t* path) {
  // Without a flag that allows copying, the move works only within one volume, hence the temporary
  // file beside path.
  if (MoveFileExW(temp.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  DeleteFileW(temp.c_str());
  return false;
}

}  // namespace Vorel
