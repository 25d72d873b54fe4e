#pragma once
#include "vorel/IComponent.h"

namespace Vorel {

// The outside message box (component 1378). It shows a rich text: "<font>" runs, "<br>" line
// breaks and "<a href=...>" links; it is modal on the calling thread.
struct IQeltMessageBox : IComponent {
  enum : u32 { DefaultComponentID = 1378 };
  enum : u32 { kShowFlag = 1 };  // the fifth argument, always this
  enum : i32 { kAnswerOk = 1, kAnswerCancel = 2, kAnswerYes = 6, kAnswerNo = 7 };
  // The id of the button the user chose.
  virtual i32 ShowMessageBox(u32 owner, const wchar_t* text, const wchar_t* caption, u32 type, u32 flag) = 0;  // 8
};

}  // namespace Vorel
