/*
 * Asks the Windows loader to report each DLL load and counts a factory change when the base name
 * matches the factory library's. Starting registers the callback once and keeps its cookie;
 * stopping takes the cookie back and unregisters. If ntdll lacks the exports, the watch simply
 * stays off.
 */
#include "framework/FactoryLoadWatch.h"

#include <windows.h>
#include <winternl.h>

#include "framework/FactoryLoader.h"

namespace Vorel {
namespace {

// The loader's DLL notifications, which the system exports from ntdll by name only.
enum : ULONG { kDllLoaded = 1 };
// The loader fills this structure, so the order and types of its fields must stay as they are.
struct DllNotificationData {
  ULONG flags;
  const UNICODE_STRING* fullName;
  const UNICODE_STRING* baseName;
  void* base;
  ULONG imageSize;
};
typedef void(CALLBACK* DllNotificationFn)(ULONG reason, const DllNotificationData* data, void* context);
typedef LONG(NTAPI* RegisterFn)(ULONG flags, DllNotificationFn callback, void* context, void** cookie);
typedef LONG(NTAPI* UnregisterFn)(void* cookie);

volatile LONG g_started;
void* volatile g_cookie;

FARPROC NtdllExport(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr ? GetProcAddress(ntdll, name) : nullptr;
}

// Folds A to Z only, which needs no locale call while the loader lock is held.
wchar_t FoldAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// Runs under the loader lock: compares and counts, nothing else.
void CALLBACK OnDllNotification(ULONG reason, const DllNotificationData* data, void*) {
  if (reason != kDllLoaded || data == nullptr || data->baseName == nullptr) return;
  const UNICODE_STRING& name = *data->baseName;
  // Length counts bytes and the buffer need not be terminated: "DruFact.dll" has Length 22, which
  // gives 11 characters.
  size_t length = name.Length / sizeof(wchar_t), i = 0;
  for (; i < length && kFactoryModuleName[i] != L'\0'; ++i) {
    if (FoldAscii(name.Buffer[i]) != FoldAscii(kFactoryModuleName[i])) return;
  }
  // Both names must end together, so "DruFact" and "DruFact.dll.bak" do not match.
  if (i == length && kFactoryModuleName[i] == L'\0') NoteFactoryChange();
}

}  // namespace

void StartFactoryLoadWatch() {
  // Only the first caller registers. The flag is not reset by StopFactoryLoadWatch, so a start
  // after a stop does nothing.
  if (InterlockedCompareExchange(&g_started, 1, 0) != 0) return;
  RegisterFn registerFn = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(NtdllExport("LdrRegisterDllNotification")));
  void* cookie = nullptr;
  if (registerFn != nullptr && registerFn(0, &OnDllNotification, nullptr, &cookie) == 0) g_cookie = cookie;
}

void StopFactoryLoadWatch() {
  // The exchange hands the cookie to one caller only, so a repeated stop finds null and returns.
  void* cookie = InterlockedExchangePointer(&g_cookie, nullptr);
  if (cookie == nullptr) return;
  UnregisterFn unregisterFn =
      reinterpret_cast<UnregisterFn>(reinterpret_cast<void*>(NtdllExport("LdrUnregisterDllNotification")));
  if (unregisterFn != nullptr) unregisterFn(cookie);
}

}  // namespace Vorel
