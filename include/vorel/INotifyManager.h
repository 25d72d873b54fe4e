#pragma once
#include <stddef.h>

#include "vorel/IComponent.h"

namespace Vorel {

// A notification request: which notice of the update configuration to show, and how.
struct stNotifyInfo {
  enum : u32 { kTextChars = 260 };
  u32 hWnd;                   // owner window, 0 for none
  u32 AppID;                  // selects "${BRANCHNAME}"
  u32 ErrorCode;              // selects the ErrorTips entry; "${ERRORCODE}"
  wchar_t Section[kTextChars];  // a notice section; empty for the ErrorTips entry of ErrorCode
  u32 NotifyType;             // message-box style bits, passed on unchanged
  i32 DefaultResult;          // the result when there is no notice to show
  wchar_t PatchProjectName[kTextChars];  // "${PATCHPROJECTNAME}"
};
static_assert(sizeof(stNotifyInfo) == 1060 && offsetof(stNotifyInfo, Section) == 12 &&
                  offsetof(stNotifyInfo, NotifyType) == 532 && offsetof(stNotifyInfo, DefaultResult) == 536 &&
                  offsetof(stNotifyInfo, PatchProjectName) == 540,
              "stNotifyInfo layout");

// Shows notices of the update configuration (component 1010).
struct INotifyManager : IComponent {
  enum : u32 { DefaultComponentID = 1010 };
  // TRUE when the user answered Yes or OK (the notice's address is opened then); FALSE for any
  // other answer; DefaultResult when there was no notice.
  virtual i32 Notify(const stNotifyInfo* info) = 0;  // 8
};

}  // namespace Vorel
