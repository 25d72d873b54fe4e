#pragma once
#include <string>

#include "vorel/Types.h"

namespace Vorel {

enum : u32 { kEncodeKeepRefs = 8, kEncodeQuotes = 0x100 };

// "<", "&", ">" (and with 0x100 the quotes) as references; with 8, references already in
// the text stay.
std::string EncodeEntities(const char* text, u32 flags);
enum : u32 { kDocumentCodePage = 0 };  // the machine's ANSI code page, which the document is in

// Predefined and character references within the first length characters; a character
// reference comes out in the code page of the text around it, as a literal character would
// stand there (the code page's default character when it has no form in it).
std::string DecodeEntities(const char* text, i32 length, u32 codePage = kDocumentCodePage);
std::string WrapCData(const char* text);

}  // namespace Vorel
