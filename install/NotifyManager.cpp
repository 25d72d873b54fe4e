/*
 * Builds the text of a login notice from configuration, shows it in a message box and opens the
 * linked address when the user agrees. Notify drives the path: GetNotifyInfo looks up notice,
 * address and underlined text, falls back to default texts and has MarkUp turn them into font and
 * link tags, then the remaining placeholders are expanded and NotifyByType shows the box. Notice
 * and address travel in buffers owned by Notify, sized kNoticeChars and kAddressChars, which the
 * helpers rewrite in place. An empty notice means no box and the caller's default result.
 */
#include "install/NotifyManager.h"

#include <shellapi.h>
#include <wchar.h>

#include "install/QeltMessageBoxImpl.h"
#include "vorel/IQeltMessageBox.h"
#include "storage/CommonConfig.h"

namespace Vorel {

namespace {

const wchar_t kCaption[] = L"登录提示";
const wchar_t kLinkFormat[] = L"<font>%.*s</font><a href=\"%s\" underline=\"1\">%s</a>";
const wchar_t kLinkFormatAfter[] = L"<font>%.*s</font><a href=\"%s\" underline=\"1\">%s</a><font>%.*s</font>";
// The longest %d text is "-2147483648", 11 characters plus the terminator, so 16 is enough.
enum : i32 { kNumberChars = 16 };

// A fixed text field of the caller's record, read within its size.
void CopyField(const wchar_t* field, i32 fieldChars, wchar_t* out, i32 outLen) {
  // The field may fill its whole array without a terminator, so the scan stops at fieldChars.
  i32 n = static_cast<i32>(wcsnlen(field, fieldChars));
  if (n >= outLen) n = outLen - 1;
  wmemcpy(out, field, n);
  out[n] = L'\0';
}

// Every occurrence replaced while the result fits the notice; a value is not searched again.
void Expand(wchar_t* notice, const wchar_t* placeholder, const wchar_t* value) {
  wchar_t out[CNotifyManager::kNoticeChars];
  StringOps::ReplaceAll(notice, placeholder, value, out, CNotifyManager::kNoticeChars);
  wcscpy(notice, out);
}

bool StartsWithNoCase(const wchar_t* text, const wchar_t* prefix) {
  return _wcsnicmp(text, prefix, wcslen(prefix)) == 0;
}

}  // namespace

// Returns 1 when the user answers Yes or OK, 0 for another answer or a null record, and
// DefaultResult when there is no notice to show.
i32 CNotifyManager::Notify(const stNotifyInfo* info) {
  _CallStackCounter guard(this);
  if (info == nullptr) return 0;
  wchar_t section[stNotifyInfo::kTextChars];
  CopyField(info->Section, stNotifyInfo::kTextChars, section, stNotifyInfo::kTextChars);
  LogInfo(L"[Update][CNotifyManager::Notify]Wnd=%u , AppID = %d, ErrorCode=%d, Section=%s", info->hWnd, info->AppID,
          info->ErrorCode, section);
  wchar_t notice[kNoticeChars] = L"", address[kAddressChars] = L"";
  GetNotifyInfo(info->ErrorCode, info->AppID, section, notice, address);

  wchar_t code[kNumberChars], project[kNoticeChars] = L"", patchProject[stNotifyInfo::kTextChars];
  SafeFormat(code, kNumberChars, 0, L"%d", static_cast<i32>(info->ErrorCode));
  CLiveUpdateConfig::GetTaskInfo(L"ProjectOption", L"projectname", project, kNoticeChars);
  CopyField(info->PatchProjectName, stNotifyInfo::kTextChars, patchProject, stNotifyInfo::kTextChars);
  // These run after the markup is in place and change the notice only; the address that is opened
  // later keeps the form GetNotifyInfo gave it.
  Expand(notice, L"${ERRORCODE}", code);
  Expand(notice, L"${PROJECTNAME}", project);
  Expand(notice, L"${PATCHPROJECTNAME}", patchProject);
  return NotifyByType(info, notice, address);
}

void CNotifyManager::ReadSection(const wchar_t* section, const wchar_t* key, wchar_t* out, i32 outLen) {
  wchar_t value[kWorkChars] = L"", project[kNoticeChars] = L"";
  CLiveUpdateConfig::GetTaskInfo(section, key, value, kWorkChars);
  CLiveUpdateConfig::GetTaskInfo(L"ProjectOption", L"projectname", project, kNoticeChars);
  wchar_t expanded[kWorkChars];
  // The project name is expanded here for all three keys: the address gets no later expansion, and
  // MarkUp must still find the underlined text inside the notice.
  StringOps::ReplaceAll(value, L"${PROJECTNAME}", project, expanded, kWorkChars);
  // When the copy reports failure the value becomes empty; for a notice that leads GetNotifyInfo
  // to its default texts.
  if (!SafeStrCopy(out, outLen, expanded)) out[0] = L'\0';
}

void CNotifyManager::GetNotifyInfo(u32 errorCode, u32 appId, const wchar_t* section, wchar_t* notice,
                                   wchar_t* address) {
  LogInfo(L"[Update][CNotifyManager::GetNotifyInfo]UseDefultNotice = %d", 1);
  wchar_t underline[kUnderlineChars] = L"";
  const i32 code = static_cast<i32>(errorCode);
  // Without a section the texts are looked up by error code; a named section takes precedence and
  // the code then matters only for the fallback.
  if (section[0] == L'\0') {
    CLiveUpdateConfig::GetErrorTips(code, L"Notice", notice, kNoticeChars);
    CLiveUpdateConfig::GetErrorTips(code, L"OpenAddr", address, kAddressChars);
    CLiveUpdateConfig::GetErrorTips(code, L"UnderLine", underline, kUnderlineChars);
  } else {
    ReadSection(section, L"Notice", notice, kNoticeChars);
    ReadSection(section, L"OpenAddr", address, kAddressChars);
    ReadSection(section, L"UnderLine", underline, kUnderlineChars);
  }
  if (notice[0] == L'\0') {
    // Code 0 replaces only the notice, so an address and underlined text found above stay in use.
    if (errorCode == 0) {
      CLiveUpdateConfig::GetTaskInfo(L"DefaultErrorTip", L"Notice", notice, kNoticeChars);
    } else {
      wchar_t text[kNoticeChars] = L"", number[kNumberChars];
      // Cleared first so that a link from the lookup above cannot be paired with the general error
      // text.
      address[0] = underline[0] = L'\0';
      CLiveUpdateConfig::GetTaskInfo(L"DefaultErrorCodeTip", L"Notice", text, kNoticeChars);
      CLiveUpdateConfig::GetTaskInfo(L"DefaultErrorCodeTip", L"OpenAddr", address, kAddressChars);
      CLiveUpdateConfig::GetTaskInfo(L"DefaultErrorCodeTip", L"UnderLine", underline, kUnderlineChars);
      SafeFormat(number, kNumberChars, 0, L"%d", code);
      StringOps::ReplaceAll(text, L"${ERRORCODE}", number, notice, kNoticeChars);
    }
  }
  MarkUp(notice, address, underline);

  wchar_t branchSection[kNumberChars + 8], branch[kNoticeChars] = L"";
  if (appId != 0) {
    CCommonConfig common;
    // An appId of 7 reads the name from section "branch7"; an appId of 0 skips the lookup and
    // leaves the branch name empty.
    SafeFormat(branchSection, kNumberChars + 8, 0, L"branch%d", static_cast<i32>(appId));
    CCommonConfig::GetConfigInfo(branchSection, L"name", branch, kNoticeChars, L"");
  }
  wchar_t named[kWorkChars];
  StringOps::ReplaceAll(notice, L"${BRANCHNAME}", branch, named, kWorkChars);
  // The tags are already in the notice, so a result that does not fit is discarded whole and the
  // placeholder stays, since a cut could split a tag.
  if (StrLen(named) < kNoticeChars) wcscpy(notice, named);
  LogInfo(L"[Update][CNotifyManager::GetNotifyInfo]Section=%s, Notice=%s, OpenAdd=%s", section, notice, address);
}

// The plain parts are what gets cut, so that every tag survives; a link that leaves no room even
// for them gives the notice as one font run.
void CNotifyManager::MarkUp(wchar_t* notice, const wchar_t* address, const wchar_t* underline) {
  wchar_t out[kNoticeChars];
  if (notice[0] == L'\0') return;
  // A link needs both its text and its address; lacking either, the whole notice becomes one font
  // run, or stays as it was if the wrapped form does not fit.
  if (underline[0] == L'\0' || address[0] == L'\0') {
    if (MessageBoxText::WrapInFont(notice, out, kNoticeChars)) wcscpy(notice, out);
    return;
  }
  const wchar_t* at = wcsstr(notice, underline);
  // Underlined text that does not occur in the notice leaves it without tags, but the address is
  // still opened on agreement.
  if (at == nullptr) return;
  const i32 before = static_cast<i32>(at - notice);
  // Only the first occurrence becomes the link; later ones stay in the plain text after it.
  const wchar_t* rest = at + StrLen(underline);
  const i32 after = StrLen(rest);
  wchar_t empty[1] = L"";
  i32 fixed = 0;
  {
    // A trial format with both plain parts at zero length measures what cannot be cut: the tags,
    // the address and the link text.
    wchar_t probe[kWorkChars];
    if (after == 0) {
      SafeFormat(probe, kWorkChars, 1, kLinkFormat, 0, empty, address, underline);
    } else {
      SafeFormat(probe, kWorkChars, 1, kLinkFormatAfter, 0, empty, address, underline, 0, empty);
    }
    fixed = StrLen(probe);
  }
  i32 room = kNoticeChars - 1 - fixed;
  if (room < 0) {
    if (MessageBoxText::WrapInFont(notice, out, kNoticeChars)) wcscpy(notice, out);
    return;
  }
  const i32 keepBefore = before < room ? before : room;
  // The text before the link gets the room first. With room 100, before 70 and after 50, it keeps
  // 70 and the text after the link is cut to 30.
  const i32 keepAfter = after < room - keepBefore ? after : room - keepBefore;
  if (after == 0) {
    SafeFormat(out, kNoticeChars, 1, kLinkFormat, keepBefore, notice, address, underline);
  } else {
    SafeFormat(out, kNoticeChars, 1, kLinkFormatAfter, keepBefore, notice, address, underline, keepAfter, rest);
  }
  // The result is built in out because notice and rest are still being read while it is formatted.
  wcscpy(notice, out);
}

i32 CNotifyManager::NotifyByType(const stNotifyInfo* info, const wchar_t* notice, const wchar_t* address) {
  LogInfo(L"[Update][CNotifyManager::NotifyByType]");
  return NotifyWinMsgBox(reinterpret_cast<HWND>(static_cast<UINT_PTR>(info->hWnd)), info->NotifyType, notice, address,
                         info->DefaultResult);
}

i32 CNotifyManager::NotifyWinMsgBox(HWND owner, u32 type, const wchar_t* notice, const wchar_t* address,
                                    i32 defaultResult) {
  LogInfo(L"[Update][CNotifyManager::NotifyWinMsgBox]MSGBoxType = %d, Notice = %s, OpenAddr = %s", type, notice,
          address);
  if (notice[0] == L'\0') return defaultResult;
  LogInfo(L"[Update][CNotifyManager::NotifyWinMsgBox]enmMsgBoxType = ENM_MSGBOXTYPE_YN");
  i32 answer = QeltMessageBoxImpl(owner, notice, kCaption, type);
  // Any answer other than Yes or OK, closing the box included, gives 0 and opens nothing.
  if (answer != IQeltMessageBox::kAnswerYes && answer != IQeltMessageBox::kAnswerOk) return 0;
  OpenAddress(address);
  // The result reports the user's answer, not whether an address was present or could be opened.
  return 1;
}

bool CNotifyManager::IsWebAddress(const wchar_t* address) {
  return StartsWithNoCase(address, L"http://") || StartsWithNoCase(address, L"https://");
}

void CNotifyManager::OpenAddress(const wchar_t* address) {
  LogInfo(L"[Update][CNotifyManager::OpenAddress]OpenAddr=%s", address);
  if (address[0] == L'\0') return;
  // The open verb of ShellExecuteW also starts programs and opens local files, so anything without
  // an http or https prefix, in either letter case, is logged and left alone.
  if (!IsWebAddress(address)) {
    LogError(L"[Update][CNotifyManager::OpenAddress]%s is not an http or https address; not opened", address);
    return;
  }
  ShellExecuteW(nullptr, L"open", address, nullptr, nullptr, SW_SHOWNORMAL);
}

VOREL_REGISTER_COMPONENT(CNotifyManager);

}  // namespace Vorel
