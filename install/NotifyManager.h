#pragma once
#include <windows.h>

#include "framework/ComponentImpl.h"
#include "framework/FileOperator.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "storage/LiveUpdateConfig.h"
#include "vorel/INotifyManager.h"

namespace Vorel {

// Turns a notification request into a notice of the update configuration, shows it in the
// message box and opens the notice's web address when the user agrees.
class CNotifyManager : public TComponentImpl<INotifyManager, CNotifyManager, 1010, 1, 0>,
                       public FileOperator<CNotifyManager>,
                       public StringManipulate<CNotifyManager>,
                       public TLogHelp<INotifyManager, 1010> {
 public:
  enum : i32 { kNoticeChars = 260, kAddressChars = 520, kUnderlineChars = 260, kWorkChars = 1040 };

  CNotifyManager() = default;

  i32 Notify(const stNotifyInfo* info) override;
  void ComponentFinalize() override {}

  // Only web addresses are handed to the shell: configuration arrives with updates, and a path
  // or another scheme would start a program.
  static bool IsWebAddress(const wchar_t* address);

 private:
  void GetNotifyInfo(u32 errorCode, u32 appId, const wchar_t* section, wchar_t* notice, wchar_t* address);
  i32 NotifyByType(const stNotifyInfo* info, const wchar_t* notice, const wchar_t* address);
  i32 NotifyWinMsgBox(HWND owner, u32 type, const wchar_t* notice, const wchar_t* address, i32 defaultResult);
  void OpenAddress(const wchar_t* address);
  // The notice with its link, in at most kNoticeChars - 1 characters.
  void MarkUp(wchar_t* notice, const wchar_t* address, const wchar_t* underline);
  static void ReadSection(const wchar_t* section, const wchar_t* key, wchar_t* out, i32 outLen);

  CLiveUpdateConfig config_;
};

}  // namespace Vorel
