/*
 * Prepares a text for the message box component and returns the box's answer. Line breaks are
 * replaced first, then the result is checked for markup, and plain text is wrapped while marked-up
 * text is copied as it is. Both steps work in fixed buffers of 1024 characters on the stack.
 */
#include "install/QeltMessageBoxImpl.h"

#include <wchar.h>

#include "framework/ComponentRegistry.h"
#include "framework/StringManipulate.h"
#include "framework/VorelPtr.h"
#include "vorel/IQeltMessageBox.h"

namespace Vorel {

namespace MessageBoxText {

const wchar_t kFontOpen[] = L"<font>";
const wchar_t kFontClose[] = L"</font>";

i32 WrapInFont(const wchar_t* text, wchar_t* out, i32 capacity) {
  const i32 tags = StringOps::StrLen(kFontOpen) + StringOps::StrLen(kFontClose);
  // The tags take 13 characters and the terminator one, so a capacity of 1024 leaves room for 1010
  // characters of text.
  i32 room = capacity - 1 - tags;
  if (text == nullptr || out == nullptr || room < 0) return 0;
  i32 length = StringOps::StrLen(text);
  // The precision of %.*s cuts the text, not the closing tag.
  return StringOps::SafeFormat(out, capacity, 0, L"%s%.*s%s", kFontOpen, length < room ? length : room, text,
                               kFontClose);
}

}  // namespace MessageBoxText

namespace {

enum : i32 { kShownChars = 1024 };
const wchar_t kLinkClose[] = L"</a>";

}  // namespace

i32 QeltMessageBoxImpl(HWND owner, const wchar_t* text, const wchar_t* caption, u32 type) {
  TVorelPtr<IQeltMessageBox, 1> box;
  if (!box || text == nullptr) return 0;
  DebugLine(L"QeltMessageBoxImpl : %s\n", text);
  wchar_t converted[kShownChars];
  StringOps::ReplaceAll(text, L"\n", L"<br>", converted, kShownChars);
  wchar_t shown[kShownChars];
  // Text that brings its own tags must not be wrapped again, and cutting it to fit the font run
  // could split a tag.
  if (wcsstr(converted, MessageBoxText::kFontOpen) != nullptr || wcsstr(converted, kLinkClose) != nullptr) {
    StringOps::SafeStrCopy(shown, kShownChars, converted);
  } else {
    MessageBoxText::WrapInFont(converted, shown, kShownChars);
  }
  return box->ShowMessageBox(static_cast<u32>(reinterpret_cast<UINT_PTR>(owner)), shown, caption != nullptr ? caption : L"",
                             type, IQeltMessageBox::kShowFlag);
}

}  // namespace Vorel
