/*
 * Loads the two libraries at run time and calls them through function pointers looked up by export
 * name. Load must succeed first: it fills the module handles and the pointers that the other
 * members rely on. The log and control helpers look up their DruFact.dll export anew on each call
 * and do nothing, or return an empty result, when it is absent. Nothing here frees the libraries,
 * so they stay loaded until the user of the struct releases base and fact.
 */
#include "support/HostLibrary.h"

#include "vorel/Exports.h"

namespace {
template <class F>
void Bind(HMODULE module, const char* name, F& fn) {
  // F is taken from the pointer passed in, so the declared type of fn decides the signature. A
  // missing export leaves fn null.
  fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::wstring ReadText(HMODULE fact, const char* name) {
  Vorel::u32 (*read)(wchar_t*, Vorel::u32) = nullptr;
  Bind(fact, name, read);
  if (read == nullptr) return L"";
  // The first call, with no buffer, gives the length without the terminator. A length of 5 makes a
  // buffer of 6, and pop_back brings the text back to 5.
  std::wstring text(read(nullptr, 0) + 1, L'\0');
  read(&text[0], static_cast<Vorel::u32>(text.size()));
  text.pop_back();
  return text;
}
}  // namespace

bool HostLibrary::Load(bool setFactory) {
  base = LoadLibraryW(L"DruBase.dll");
  fact = LoadLibraryW(L"DruFact.dll");
  if (base == nullptr || fact == nullptr) return false;
  Bind(base, "CreateComponent", CreateComponent);
  Bind(base, "SetDLLRegistry", SetDLLRegistry);
  Bind(base, "VorelDllFreeMap", VorelDllFreeMap);
  Bind(base, "VorelDllCanUnloadNow", VorelDllCanUnloadNow);
  Bind(base, "SetFactoryHandle", SetFactoryHandle);
  Bind(base, "VorelSetDllSafe", VorelSetDllSafe);
  Bind(base, "GetComponentIDs", GetComponentIDs);
  if (setFactory) SetFactoryHandle(fact);
  // True only when all seven exports were found.
  return CreateComponent && SetDLLRegistry && VorelDllFreeMap && VorelDllCanUnloadNow && SetFactoryHandle &&
         VorelSetDllSafe && GetComponentIDs;
}

std::wstring HostLibrary::CallLog() const { return ReadText(fact, "DruFactCallLog"); }
std::wstring HostLibrary::LogText() const { return ReadText(fact, "DruFactLogText"); }

Vorel::u32 HostLibrary::LogCount() const {
  Vorel::u32 (*count)() = nullptr;
  Bind(fact, "DruFactLogCount", count);
  return count ? count() : 0;
}

void HostLibrary::Control(const wchar_t* commands) const {
  void (*control)(const wchar_t*) = nullptr;
  Bind(fact, "DruFactControl", control);
  if (control) control(commands);
}

void HostLibrary::Clear() const {
  void (*clear)() = nullptr;
  Bind(fact, "DruFactClear", clear);
  if (clear) clear();
}

void ForwardFactoryToThisProgram() {
  HMODULE fact = LoadLibraryW(L"DruFact.dll");
  void (*setForward)(Vorel::PFN_CreateComponent) = nullptr;
  Bind(fact, "DruFactSetForward", setForward);
  // The leading :: picks the functions linked into this program, not the pointers of the same
  // names in HostLibrary.
  if (setForward) setForward(&::CreateComponent);
  ::SetFactoryHandle(fact);
}
