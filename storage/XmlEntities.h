#pragma once
#include <string>

#include "vorel/Types.h"

namespace Vorel {

enum : u32 { kEncodeKeepRefs = 8, kEncodeQuotes = 0x100 };

// "<", "&", ">" (and with 0x100 the quotes) as references; with 8, references already in
// the text stay.
std::string EncodeEntities(const char* text, u32 flags);
// Predefined and character references within the first length characters.
std::string DecodeEntities(const char* text, i32 length);
std::string WrapCData(const char* text);

}  // namespace Vorel
