#pragma once
#include "vorel/Types.h"

namespace Vorel {

enum : i32 {
  kCommandPathChars = 260,       // one path of a command, terminator included
  kCommandParameterChars = 520,  // the parameter text a command keeps
  kCommandMaxPaths = 3,
};

// Splits a command's parameter into `count` paths: tokens at blanks, tabs, CR and LF; in each
// token "?" stands for a blank, and blanks at its ends are cut. Tokens after the needed ones are
// ignored. False when the text does not fit count paths, has fewer tokens, or a path does not
// fit 260 characters.
bool ParseCommandPaths(const wchar_t* parameter, i32 count, wchar_t (*paths)[kCommandPathChars]);

}  // namespace Vorel
