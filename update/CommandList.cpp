/*
 * Cuts a semicolon-separated text into type and parameter pairs. ParseCommandList walks a cursor
 * over the text, and TakeSegment moves it past a ';' only once the segment is accepted, so the
 * first refusal ends the walk while the pairs gathered before it are still returned.
 */
#include "update/CommandList.h"

#include <wchar.h>

namespace Vorel {

namespace {
bool IsTokenEnd(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

std::wstring CutBlanks(const std::wstring& text) {
  size_t first = text.find_first_not_of(L' ');
  if (first == std::wstring::npos) return std::wstring();
  return text.substr(first, text.find_last_not_of(L' ') - first + 1);
}

// One segment from the cursor; false when it cannot be taken.
bool TakeSegment(const wchar_t** cursor, ListedCommand* command) {
  const wchar_t* end = wcschr(*cursor, L';');
  if (end == nullptr || end == *cursor || end - *cursor >= kCommandSegmentChars) return false;
  std::wstring segment = CutBlanks(std::wstring(*cursor, end));
  size_t typeEnd = 0;
  while (typeEnd < segment.size() && !IsTokenEnd(segment[typeEnd])) ++typeEnd;
  if (typeEnd == 0 || typeEnd >= static_cast<size_t>(kCommandTypeChars)) return false;
  command->type = segment.substr(0, typeEnd);
  // "UNZIP a.zip out" gives the type "UNZIP" and the parameter "a.zip out". One token end is
  // skipped; CutBlanks then cuts only blanks, so a second tab would stay.
  command->parameter = typeEnd < segment.size() ? CutBlanks(segment.substr(typeEnd + 1)) : std::wstring();
  *cursor = end + 1;
  return true;
}
}  // namespace

std::vector<ListedCommand> ParseCommandList(const wchar_t* list) {
  std::vector<ListedCommand> commands;
  if (list == nullptr) return commands;
  ListedCommand command;
  for (const wchar_t* cursor = list; *cursor != L'\0' && TakeSegment(&cursor, &command);) commands.push_back(command);
  return commands;
}

}  // namespace Vorel
