#pragma once
#include "vorel/Types.h"

namespace Vorel {
namespace PRNames {

// The name of a root handle (low 30 bits 0x3FFFFFF1 to 0x3FFFFFF5), or null.
const wchar_t* RootName(u32 key);
// Copies text into buf when it is shorter than len; 0 otherwise.
i32 CopyIfShorter(const wchar_t* text, wchar_t* buf, i32 len);
// Folds A-Z only: the same folding the full key names get.
void LowerAscii(wchar_t* text);
bool EqualFoldingAscii(const wchar_t* a, const wchar_t* b);
// A name the file can hold as an element name and read back: an XML name without a colon.
bool IsElementName(const wchar_t* name, i32 length);
// Unsigned decimal: spaces cut at both ends, leading digits read, saturating; 0 for an empty
// text, one longer than 127 characters after cutting, or one without leading digits.
u32 ParseNumber(const wchar_t* text);

}  // namespace PRNames
}  // namespace Vorel
