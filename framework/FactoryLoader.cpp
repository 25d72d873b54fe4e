/*
 * Finds the factory library, loads it, creates its factory component and publishes that in one
 * process-wide pointer. Unless a module is already at hand, the path comes from a configuration
 * file: its location is resolved from the registry path, redirects are followed, and the library
 * name is read from the file reached. A change counter is raised once the pointer is in place, so
 * that others can tell when to ask again.
 */
#include "framework/FactoryLoader.h"

#include <wchar.h>

#include <set>
#include <string>

#include "framework/ComponentRegistry.h"
#include "framework/PathUtil.h"

namespace Vorel {
namespace {

IVorelComponentFactory* volatile g_factory;
volatile LONG g_factoryChanges;

enum : u32 { kValueChars = 1024, kMaxRedirects = 64 };

// out must hold kValueChars characters; a missing file, section or key leaves it empty.
void ReadValue(const wchar_t* file, const wchar_t* section, const wchar_t* key, wchar_t* out) {
  GetPrivateProfileStringW(section, key, L"", out, kValueChars, file);
}

// Text that does not fit gives an empty result, not a shortened one, since a cut path would name a
// different file.
void CopyBounded(const wchar_t* text, wchar_t* out, u32 capacity) {
  if (out == nullptr || capacity == 0) return;
  if (wcslen(text) < capacity) {
    wcscpy(out, text);
  } else {
    out[0] = L'\0';
  }
}

void FormatJoin(const wchar_t* folder, const wchar_t* name, wchar_t* out, u32 capacity) {
  wchar_t joined[MAX_PATH];
  _snwprintf(joined, MAX_PATH - 1, L"%s\\%s", folder, name);
  // _snwprintf writes no terminator when the text fills its limit, so the last place is set by
  // hand.
  joined[MAX_PATH - 1] = L'\0';
  CopyBounded(joined, out, capacity);
}

// Makes paths that differ only in case compare equal in the redirect check.
std::wstring Lowered(const wchar_t* path) {
  std::wstring s(path);
  for (wchar_t& c : s) c = towlower(c);
  return s;
}

// Does nothing once a factory is set. A failure leaves the pointer null, so a later call tries
// again from the start.
void LoadWith(HMODULE (*loadLibrary)(const wchar_t*), const wchar_t* registryPath) {
  if (g_factory != nullptr) return;
  HMODULE module = loadLibrary(registryPath);
  if (module == nullptr) {
    DebugLine(L"[Vorel_Error] Load DruFact.dll Fail.\n");
    return;
  }
  IVorelComponentFactory* factory = CreateFactoryComponent(module, IVorelComponentFactory::DefaultComponentID);
  if (factory == nullptr) {
    DebugLine(L"[Vorel_Error] Create ComponentFactory in DruFact.dll Fail\n");
    return;
  }
  // Two threads may load at once (a worker's first log line); the first one's factory stays.
  InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&g_factory), factory, nullptr);
  // Comes after the exchange, so a reader who sees the new count also finds a factory.
  NoteFactoryChange();
}

HMODULE LoadFromConfig(const wchar_t* registryPath) {
  wchar_t file[MAX_PATH], library[MAX_PATH];
  ResolveConfigFile(registryPath, file, MAX_PATH);
  GetFactoryLibraryPath(file, library, MAX_PATH);
  return LoadLibraryW(library);
}

}  // namespace

const wchar_t kFactoryModuleName[] = L"DruFact.dll";

IVorelComponentFactory* ComponentFactory() { return g_factory; }

u32 FactoryChangeCount() { return static_cast<u32>(g_factoryChanges); }

void NoteFactoryChange() { InterlockedIncrement(&g_factoryChanges); }

void LoadComponentFactory(const wchar_t* registryPath) { LoadWith(LoadFactoryLibrary, registryPath); }

void LoadComponentFactoryByModuleName(const wchar_t* registryPath) {
  LoadWith(LoadFactoryLibraryByModuleName, registryPath);
}

HMODULE LoadFactoryLibrary(const wchar_t* registryPath) {
  // A module named by the host wins, and the configuration is then not read at all.
  if (FactoryModule() != nullptr) return FactoryModule();
  return LoadFromConfig(registryPath);
}

HMODULE LoadFactoryLibraryByModuleName(const wchar_t* registryPath) {
  // GetModuleHandleW adds no reference, unlike the LoadLibraryW call behind LoadFromConfig.
  HMODULE loaded = GetModuleHandleW(kFactoryModuleName);
  if (loaded != nullptr) return loaded;
  return LoadFromConfig(registryPath);
}

// An empty path means Vorel.ini in the host executable's folder, a relative one is taken from that
// same folder, and an absolute one is used as given. The redirects of the chosen file are then
// followed.
void ResolveConfigFile(const wchar_t* registryPath, wchar_t* out, u32 capacity) {
  wchar_t file[MAX_PATH];
  if (registryPath == nullptr || registryPath[0] == L'\0') {
    FormatJoin(GetHostExeDirectory(), L"Vorel.ini", file, MAX_PATH);
  } else if (IsRelativePath(registryPath)) {
    FormatJoin(GetHostExeDirectory(), registryPath, file, MAX_PATH);
  } else {
    CopyBounded(registryPath, file, MAX_PATH);
  }
  FollowConfigRedirect(file, out, capacity);
}

// An absolute redirect may lead on to further files; a chain that comes back to a file it
// has seen, or grows past a sane length, ends at the file that pointed back.
void FollowConfigRedirect(const wchar_t* file, wchar_t* out, u32 capacity) {
  std::set<std::wstring> seen;
  wchar_t current[MAX_PATH];
  CopyBounded(file, current, MAX_PATH);
  for (u32 hop = 0;; ++hop) {
    // Entered before its redirect is read, so a file that points to itself is caught on the first
    // hop.
    seen.insert(Lowered(current));
    wchar_t redirect[kValueChars];
    ReadValue(current, L"Redirect", L"Path", redirect);
    if (IsBlankString(redirect)) break;
    // A relative redirect is final: the file it leads to is not searched for a redirect of its
    // own.
    if (IsRelativePath(redirect)) {
      wchar_t joined[MAX_PATH];
      JoinToFileFolder(current, redirect, joined);
      CopyBounded(joined, current, MAX_PATH);
      break;
    }
    // At most 63 absolute redirects are followed, as the one read at hop 63 fails the test 63 + 1
    // >= 64. The length test keeps the copy below within current.
    if (seen.count(Lowered(redirect)) || hop + 1 >= kMaxRedirects || wcslen(redirect) >= MAX_PATH) {
      DebugLine(L"[Vorel_Error] Redirect chain of %s ends here.\n", current);
      break;
    }
    wcscpy(current, redirect);
  }
  CopyBounded(current, out, capacity);
}

// out needs maxChars + 1 places, which is why callers pass one less than their array size.
void TrimConfigValue(const wchar_t* value, wchar_t* out, u32 maxChars) {
  while (*value == L' ' || *value == L'\t') ++value;
  size_t n = wcslen(value);
  while (n > 0 && (value[n - 1] == L' ' || value[n - 1] == L'\t')) --n;
  if (n > maxChars) n = 0;
  wmemcpy(out, value, n);
  out[n] = L'\0';
}

// An absolute DLL name is used directly. A relative one is joined to the configuration file's
// folder when NotUseDefaultDllPath begins with 1, and otherwise goes behind DllPath first, if that
// is set.
void GetFactoryLibraryPath(const wchar_t* file, wchar_t* out, u32 capacity) {
  wchar_t raw[kValueChars], name[MAX_PATH], flag[10], result[MAX_PATH];
  ReadValue(file, L"361", L"DLL", raw);
  TrimConfigValue(raw, name, MAX_PATH - 1);
  if (!IsRelativePath(name)) {
    CopyBounded(name, out, capacity);
    return;
  }
  ReadValue(file, L"361", L"NotUseDefaultDllPath", raw);
  if (raw[0] == L'\0') wcscpy(raw, L"0");
  TrimConfigValue(raw, flag, 9);
  // Only the first character counts, so "1" and "10" both switch the default path off.
  if (flag[0] == L'1') {
    JoinToFileFolder(file, name, result);
    CopyBounded(result, out, capacity);
    return;
  }
  wchar_t dllPath[kValueChars], candidate[MAX_PATH];
  ReadValue(file, L"DefaultValue", L"DllPath", dllPath);
  if (IsBlankString(dllPath)) {
    wcscpy(candidate, name);
  } else {
    FormatJoin(dllPath, name, candidate, MAX_PATH);
  }
  // DllPath may itself be relative: "bin" and "DruFact.dll" give "bin\DruFact.dll", which is still
  // joined to the configuration file's folder.
  if (IsRelativePath(candidate)) {
    JoinToFileFolder(file, candidate, result);
    CopyBounded(result, out, capacity);
  } else {
    CopyBounded(candidate, out, capacity);
  }
}

IVorelComponentFactory* CreateFactoryComponent(HMODULE module, u32 id) {
  PFN_CreateComponent create = reinterpret_cast<PFN_CreateComponent>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateComponent")));
  if (create == nullptr) {
    DebugLine(L"[Vorel_Error] Can't find CreateComponent().\n");
    return nullptr;
  }
  IComponent* component = create(id, 0);
  if (component == nullptr) {
    DebugLine(L"[Vorel_Error] CreateComponent(ComponentId=%u) return null.\n", id);
    return nullptr;
  }
  // The cast checks nothing, so id must be one for which the module creates an
  // IVorelComponentFactory.
  return static_cast<IVorelComponentFactory*>(component);
}

}  // namespace Vorel
