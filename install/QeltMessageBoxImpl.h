#pragma once
#include <windows.h>

#include "vorel/Types.h"

namespace Vorel {

// Shows a plain or marked-up text in the outside message box (component 1378): line breaks
// become "<br>", and a text without "<font>" or "</a>" is put into one font run. The box's
// answer (1 OK, 6 Yes, ...); 0 when there is no message box or no text.
i32 QeltMessageBoxImpl(HWND owner, const wchar_t* text, const wchar_t* caption, u32 type);

// Markup helpers shared with the notice builder.
namespace MessageBoxText {
extern const wchar_t kFontOpen[];
extern const wchar_t kFontClose[];
// "<font>" text "</font>", the text cut so that the closing tag stays; 0 when even the tags do
// not fit capacity.
i32 WrapInFont(const wchar_t* text, wchar_t* out, i32 capacity);
}  // namespace MessageBoxText

}  // namespace Vorel
