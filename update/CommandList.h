#pragma once
#include <string>
#include <vector>

#include "vorel/Types.h"

namespace Vorel {

enum : i32 { kCommandSegmentChars = 1024, kCommandTypeChars = 260 };

struct ListedCommand {
  std::wstring type;
  std::wstring parameter;
};

// The commands of a list: segments each ended by ';', blanks cut from both ends; the type is the
// first token (blanks, tabs, CR, LF), the parameter the rest with blanks cut. The list ends at the
// first segment that cannot be taken: no ';' after it, empty, 1,024 characters or longer, no
// token, or a type of 260 characters or more.
std::vector<ListedCommand> ParseCommandList(const wchar_t* list);

}  // namespace Vorel
