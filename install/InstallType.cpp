/*
 * Gives the install types common ground for watching an installer and for handling text and paths
 * that come from outside. Apart from the process-wide check period the functions keep no state,
 * and they answer unusable input with null, false or 0.
 */
#include "install/InstallType.h"

#include <string>

#include "framework/StringManipulate.h"

namespace Vorel {

namespace {
u32 g_checkPeriodMs = kInstallCheckPeriodMs;
}  // namespace

void SetInstallCheckPeriodForTest(u32 ms) { g_checkPeriodMs = ms != 0 ? ms : kInstallCheckPeriodMs; }

u32 InstallCheckPeriodMs() { return g_checkPeriodMs; }

const wchar_t* ReportText(const COPYDATASTRUCT* data, wchar_t* out, i32 outChars) {
  if (data == nullptr || data->lpData == nullptr || out == nullptr || outChars < 1) return nullptr;
  const char* bytes = static_cast<const char*>(data->lpData);
  // A character of the ANSI code page takes at most two bytes: more than that is never shown.
  DWORD limit = data->cbData;
  // For 260 output characters at most 520 bytes are examined, however large cbData is.
  if (limit > static_cast<DWORD>(2 * outChars)) limit = 2 * outChars;
  DWORD length = 0;
  while (length < limit && bytes[length] != '\0') ++length;
  std::wstring wide(length, L'\0');
  // A zero length would make the conversion fail, so it is skipped; a failed conversion also gives
  // 0, and out is then an empty string, not null.
  i32 n = length == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(length), &wide[0], length);
  if (n > outChars - 1) n = outChars - 1;
  wmemcpy(out, wide.data(), n);
  out[n] = L'\0';
  return out;
}

// The zero timeout only polls; a failed wait counts as not running.
bool ProcessRuns(HANDLE process) { return process != nullptr && WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

i32 JoinInsideFolder(const wchar_t* folder, const wchar_t* relative, wchar_t* out, i32 outChars) {
  if (folder == nullptr || relative == nullptr || out == nullptr || outChars < 1) return 0;
  if (relative[0] == L'\\' || relative[0] == L'/' || relative[0] == L'\0' || wcschr(relative, L':') != nullptr) return 0;
  i32 depth = 0;
  for (const wchar_t* part = relative; *part != L'\0';) {
    const wchar_t* end = part;
    while (*end != L'\0' && *end != L'\\' && *end != L'/') ++end;
    size_t length = static_cast<size_t>(end - part);
    if (length == 2 && part[0] == L'.' && part[1] == L'.') {
      // For "a\..\..\b" the depth goes 1, 0, -1, so the path is refused even though it descends
      // again afterwards.
      if (--depth < 0) return 0;
    } else if (length != 0 && !(length == 1 && part[0] == L'.')) {
      ++depth;
    }
    part = *end != L'\0' ? end + 1 : end;
  }
  if (depth == 0) return 0;  // names the folder itself
  return StringOps::SafeFormat(out, outChars, 0, L"%s\\%s", folder, relative);
}

}  // namespace Vorel
