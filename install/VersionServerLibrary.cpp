/*
 * Finds a version library on disk, loads it by full path and calls its exports through pointers
 * looked up on each call. Load keeps one module for the whole process, and CreateVersionServer and
 * VersionInt2String work through it, while GetVersionByVersionString loads its own reference and
 * gives it back. A missing library or export ends as null or 0, with a log line where the load
 * itself fails.
 */
#include <windows.h>

#include "install/VersionServerLibrary.h"

#include <mutex>

#include "framework/LogClient.h"
#include "framework/PathUtil.h"
#include "framework/SlimLock.h"
#include "framework/StringManipulate.h"
#include "storage/LiveUpdateConfig.h"

namespace Vorel {
namespace VersionServerLibrary {

namespace {

const wchar_t kDefaultName[] = L"ver_23.dll";
const char kInvoke[] = "Invoke";
const char kInt2String[] = "VersionInt2String";
const char kFromString[] = "GetVersionByVersionString";
enum : i32 { kPathChars = 520 };

class CLog : public TLogHelp<CLog, 0> {};

SlimLock g_lock;
// Set once under g_lock and not freed here, so objects and function pointers taken from the module
// stay valid.
HMODULE g_module = nullptr;

// The dependencies of the library are looked up in its own folder, not the working folder.
HMODULE LoadByFullPath(const wchar_t* configured) {
  wchar_t full[kPathChars];
  if (!ResolvePath(configured, full, kPathChars)) {
    CLog::LogError(L"[Update][VersionServerLibrary::Load]path %s does not fit %d characters", configured, kPathChars);
    return nullptr;
  }
  HMODULE module = LoadLibraryExW(full, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    CLog::LogError(L"[Update][VersionServerLibrary::Load]LoadLibrary %s fail!ErrorCode = %d", full,
                   static_cast<i32>(GetLastError()));
  }
  return module;
}

// Accepts a null module, so callers test only the returned pointer. The cast is unchecked: F must
// match the signature and calling convention of the export.
template <class F>
F Export(HMODULE module, const char* name) {
  return module != nullptr ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

}  // namespace

i32 ResolvePath(const wchar_t* configured, wchar_t* out, i32 outLen) {
  if (out == nullptr || outLen < 2) return 0;
  wchar_t joined[kPathChars];
  const wchar_t* path = configured != nullptr ? configured : L"";
  i32 length = StringOps::StrLen(path);
  // The length test comes first, as path[length - 1] needs at least one character. "D:\lib\"
  // becomes "D:\lib\ver_23.dll" and is then copied out unchanged.
  if (length == 0 || path[length - 1] == L'\\' || path[length - 1] == L'/') {
    // A folder: the library of that name in it; nothing: the one beside the host.
    const wchar_t* folder = length == 0 ? GetHostExeDirectory() : path;
    const wchar_t* separator = length == 0 ? L"\\" : L"";
    if (!StringOps::SafeFormat(joined, kPathChars, 0, L"%s%s%s", folder, separator, kDefaultName)) return 0;
    path = joined;
  }
  // Tested after the join, since a folder can be relative too: "lib\" is "lib\ver_23.dll" by now
  // and gets the host folder in front.
  if (IsRelativePath(path)) {
    wchar_t full[kPathChars];
    if (!StringOps::SafeFormat(full, kPathChars, 0, L"%s\\%s", GetHostExeDirectory(), path)) return 0;
    return StringOps::SafeStrCopy(out, outLen, full);
  }
  return StringOps::SafeStrCopy(out, outLen, path);
}

HMODULE Load(const wchar_t* path) {
  // Held during the load, so a second thread waits and gets the same module. A failed load leaves
  // g_module null, and the next call tries again.
  std::lock_guard<SlimLock> hold(g_lock);
  if (g_module == nullptr) g_module = LoadByFullPath(path);
  return g_module;
}

IVersionServer* CreateVersionServer() {
  auto invoke = Export<PFN_VersionServerInvoke>(Load(L""), kInvoke);
  if (invoke == nullptr) {
    CLog::LogError(L"[Update][VersionServerLibrary::CreateVersionServer]no export Invoke");
    return nullptr;
  }
  IVersionServer* server = nullptr;
  invoke(IVersionServer::kInvokeId, &server);
  return server;
}

i32 VersionInt2String(u32 low, u32 high, wchar_t* out, i32 outLen) {
  auto convert = Export<PFN_VersionInt2String>(Load(L""), kInt2String);
  return convert != nullptr ? convert(low, high, out, outLen) : 0;
}

i32 GetVersionByVersionString(const wchar_t* text, u64* out) {
  wchar_t configured[kPathChars] = L"";
  CLiveUpdateConfig config;
  CLiveUpdateConfig::GetTaskInfo(L"VersionFileInfo", L"verprotocal", configured, kPathChars);
  HMODULE module = LoadByFullPath(configured);
  auto convert = Export<PFN_GetVersionByVersionString>(module, kFromString);
  i32 result = convert != nullptr ? convert(0, text, out) : 0;
  // Only after convert has returned, because its code lives in this module. Windows counts
  // references, so a copy held by g_module stays loaded.
  if (module != nullptr) FreeLibrary(module);
  return result;
}

}  // namespace VersionServerLibrary
}  // namespace Vorel
