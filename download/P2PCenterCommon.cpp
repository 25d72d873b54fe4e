/*
 * Links engine threads to a center's own thread through a hidden window, and holds the path, URL
 * and error-code helpers used when a download starts or fails. PostBlock copies data to the heap
 * and Post queues the pointer; Procedure later passes the message to the target on the window's
 * thread. A queued block has one owner at a time: the poster until the post succeeds, then whoever
 * takes the message off the queue. Create must succeed before anything can be posted.
 */
#include "download/P2PCenterCommon.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <vector>

#include "framework/PathUtil.h"
#include "framework/StringManipulate.h"

namespace Vorel {
namespace {

const wchar_t kWindowTitle[] = L"P2PCENTERWindows";
const wchar_t kVersionList[] = L"version.list";

}  // namespace

// The messages named here carry a heap block in lParam. Destroy and Procedure decide by this test
// what to free, so a new message that carries a block belongs here too.
bool IsP2PProgressMessage(UINT message) {
  return message == kP2PMsgProgress || message == kP2PMsgVerify || message == kP2PMsgFixing ||
         message == kP2PMsgUpdating;
}

bool P2PCenterWindow::Create(P2PMessageTarget* target) {
  // A second call keeps the window and its first target; the new argument is ignored.
  if (window_ != nullptr) return true;
  window_ = CreateWindowExW(0, L"static", kWindowTitle, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  if (window_ == nullptr) return false;
  // The target is stored before the procedure is replaced, so Procedure finds it from its first
  // message on.
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(target));
  previous_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&P2PCenterWindow::Procedure)));
  return true;
}

void P2PCenterWindow::Destroy() {
  if (window_ == nullptr) return;
  // PeekMessageW can itself deliver sent messages to Procedure; with the user data cleared they no
  // longer reach the target.
  SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  MSG msg;
  while (PeekMessageW(&msg, window_, 0, 0, PM_REMOVE)) {
    if (IsP2PProgressMessage(msg.message)) FreeBlock(msg.lParam);
  }
  SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_));
  DestroyWindow(window_);
  window_ = nullptr;
}

// False before Create, after Destroy or when the queue refuses the message; whatever value points
// to then still belongs to the caller.
bool P2PCenterWindow::Post(UINT message, i32 taskId, LPARAM value) const {
  return window_ != nullptr && PostMessageW(window_, message, static_cast<WPARAM>(taskId), value) != 0;
}

bool P2PCenterWindow::PostBlock(UINT message, i32 taskId, const void* bytes, size_t size) const {
  // malloc(0) may return null, so an empty block asks for one byte and null can only mean that
  // memory ran out.
  void* block = malloc(size > 0 ? size : 1);
  if (block == nullptr) return false;
  if (size > 0) memcpy(block, bytes, size);
  if (Post(message, taskId, reinterpret_cast<LPARAM>(block))) return true;
  free(block);
  return false;
}

void P2PCenterWindow::FreeBlock(LPARAM block) { free(reinterpret_cast<void*>(block)); }

// The host's thread owns the window; destroying it posts nothing to that thread's queue.
LRESULT CALLBACK P2PCenterWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  P2PMessageTarget* target = reinterpret_cast<P2PMessageTarget*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (target != nullptr && target->IsCenterMessage(message)) {
    target->OnCenterMessage(message, wParam, lParam);
  } else if (target == nullptr && IsP2PProgressMessage(message)) {
    FreeBlock(lParam);  // a message that outlived its center
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

bool ResolveP2PSavePath(const wchar_t* savePath, wchar_t* out, i32 capacity) {
  // The limit is kP2PPathChars even for a larger buffer, so a smaller capacity is refused at the
  // start.
  if (savePath == nullptr || savePath[0] == L'\0' || out == nullptr || capacity < kP2PPathChars) return false;
  bool relative = wcschr(savePath, L':') == nullptr && savePath[0] != L'\\';
  i32 n = 0;
  if (relative) {
    n = StringOps::SafeFormat(out, kP2PPathChars, 0, L"%s\\%s", GetHostExeDirectory(), savePath);
  } else {
    n = StringOps::SafeStrCopy(out, kP2PPathChars, savePath);
  }
  return n != 0;
}

bool P2PSaveFolderOf(const wchar_t* resolved, wchar_t* out, i32 capacity) {
  // The search for '/' starts at the last '\': "C:\a/b.bin" and "C:\a\b.bin" both give "C:\a", and
  // "C:/a\b.bin" gives "C:/a".
  const wchar_t* back = wcsrchr(resolved, L'\\');
  const wchar_t* slash = wcsrchr(back != nullptr ? back : resolved, L'/');
  const wchar_t* cut = slash != nullptr ? slash : back;
  if (cut == nullptr || cut == resolved) return false;
  return StringOps::SafeStrNCopy(out, capacity, resolved, static_cast<i32>(cut - resolved)) != 0;
}

u32 MapComEngineResult(const i32* result) {
  if (result == nullptr) return kP2PErrFailed;
  switch (*result) {
    case 0:
      return 0;
    case 1:
    case 8:
      return kP2PErrTimeout;
    case 22:
      return kP2PErrDiskSpace;
    case 3:
      return kP2PErrCreateFile;
    default:
      return kP2PErrFailed;
  }
}

u32 P2PEngineErrorMap::Map(i32 engineError) {
  u32 code = kP2PErrFailed;
  switch (engineError) {
    case 1: code = kP2PErrDiskSpace; break;
    case 2: code = kP2PErrTimeout; break;
    case 3: code = kP2PErrEngine3; break;
    case 4: code = kP2PErrCreateFile; break;
    case 5: code = kP2PErrFolder; break;
    // After error 2, error 6 reports kP2PErrTimeout again; with nothing remembered it gives
    // kP2PErrEngine6, which is then remembered itself. An unknown number in between leaves last_
    // alone.
    case 6: code = last_ != 0 ? last_ : static_cast<u32>(kP2PErrEngine6); break;
    case 12: code = kP2PErrEngine12; break;
    case 13: code = kP2PErrEngine13; break;
    case 14: code = kP2PErrEngine14; break;
    default: break;
  }
  if (code != kP2PErrFailed) last_ = code;
  return code;
}

bool DecorateWithKeyId(const wchar_t* url, IMD5Hash* md5, std::wstring* out) {
  if (url == nullptr || out == nullptr) return false;
  std::wstring text(url);
  size_t tail = wcslen(kVersionList);
  // The length test comes first because size() - tail would wrap around for a text of fewer than
  // 12 characters.
  if (text.size() < tail || _wcsicmp(text.c_str() + text.size() - tail, kVersionList) == 0) {
    *out = text;
    return true;
  }
  if (md5 == nullptr) return false;
  // The port's ':' comes after the scheme; searching after "://" keeps "https://" and a
  // user:password part whole.
  size_t scheme = text.find(L"://");
  size_t from = scheme != std::wstring::npos ? scheme + 3 : 0;
  size_t authorityEnd = text.find_first_of(L"/?#", from);
  if (authorityEnd == std::wstring::npos) authorityEnd = text.size();
  size_t at = text.rfind(L'@', authorityEnd);
  if (at != std::wstring::npos && at >= from) from = at + 1;
  size_t colon = text.find(L':', from);
  if (colon != std::wstring::npos && colon < authorityEnd) {
    size_t slash = text.find(L'/', colon);
    if (slash != std::wstring::npos) text.erase(colon, slash - colon);
  }
  std::wstring hashed = text.substr(0, text.find(L'?'));
  // With an explicit length the count excludes a terminating zero, so only the text's own bytes
  // are hashed; the extra vector element keeps data() valid for an empty text.
  int bytes = WideCharToMultiByte(CP_ACP, 0, hashed.c_str(), static_cast<int>(hashed.size()), nullptr, 0, nullptr, nullptr);
  std::vector<char> ansi(static_cast<size_t>(bytes > 0 ? bytes : 0) + 1, '\0');
  if (bytes > 0) {
    WideCharToMultiByte(CP_ACP, 0, hashed.c_str(), static_cast<int>(hashed.size()), ansi.data(), bytes, nullptr, nullptr);
  }
  u8 digest[16] = {};
  md5->HashBuffer(digest, reinterpret_cast<const u8*>(ansi.data()), static_cast<u32>(bytes > 0 ? bytes : 0));
  static const wchar_t kDigits[] = L"0123456789abcdef";
  wchar_t hex[33] = {};
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  *out = text + (text.find(L'?') != std::wstring::npos ? L"&keyid=" : L"?keyid=") + hex;
  return true;
}

}  // namespace Vorel
