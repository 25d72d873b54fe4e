// Stand-in of the outside component factory 361: creates its own outside components and
// forwards every other id to the component library that serves it.
#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "CallLog.h"
#include "StandinComponent.h"
#include "StandinFactory.h"
#include "framework/SlimLock.h"

using namespace Vorel;

namespace {

PFN_CreateComponent g_forward;
// A test's own component for one id (a scripted engine), asked before the library.
SlimLock g_overridesLock;
std::map<u32, PFN_CreateComponent> g_overrides;

IComponent* OverrideCreate(u32 id) {
  PFN_CreateComponent create = nullptr;
  {
    std::lock_guard<SlimLock> lock(g_overridesLock);
    auto it = g_overrides.find(id);
    if (it != g_overrides.end()) create = it->second;
  }
  return create != nullptr ? create(id, 361) : nullptr;
}

std::wstring Line(const wchar_t* what, u32 id) { return std::wstring(what) + L" " + std::to_wstring(id); }

PFN_CreateComponent LibraryCreate() {
  if (g_forward != nullptr) return g_forward;
  HMODULE library = GetModuleHandleW(L"DruBase.dll");
  if (library == nullptr) library = LoadLibraryW(L"DruBase.dll");
  if (library == nullptr) return nullptr;
  return reinterpret_cast<PFN_CreateComponent>(reinterpret_cast<void*>(GetProcAddress(library, "CreateComponent")));
}

// Another stand-in library beside this one that serves an outside component.
IComponent* OutsideCreate(const wchar_t* name, u32 id) {
  HMODULE self = nullptr;
  wchar_t path[MAX_PATH];
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&OutsideCreate), &self);
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  std::wstring file(path, n);
  file = file.substr(0, file.find_last_of(L"\\/") + 1) + name;
  HMODULE library = LoadLibraryW(file.c_str());
  if (library == nullptr) return nullptr;
  auto create = reinterpret_cast<PFN_CreateComponent>(reinterpret_cast<void*>(GetProcAddress(library, "CreateComponent")));
  return create ? create(id, 361) : nullptr;
}

class CStandinFactory : public TStandinComponent<IVorelComponentFactory, 361> {
 public:
  IComponent* CreateComponent(u32 id, const wchar_t*) override {
    CallLogAdd(Line(L"CreateComponent", id));
    if (ScriptHas(L"refuse", id)) return nullptr;
    if (id == 361) return this;
    if (id == IMemoryAllocator_ID) return MemoryComponent();
    if (id == ILog_ID) return LogSinkComponent();
    if (id == 1121) return OutsideCreate(L"TinyXMLParser.dll", id);
    if (id == 1378) return OutsideCreate(L"QeltMessageBox.dll", id);
    if (id == 1185) return OutsideCreate(L"SecurityVerifier.dll", id);
    if (id == kScriptedStrategyId) return ScriptedStrategyCreate();
    if (IComponent* scripted = OverrideCreate(id)) return scripted;
    PFN_CreateComponent create = LibraryCreate();
    return create ? create(id, 361) : nullptr;
  }
  void FactoryReserved9() override {}
  void FactoryReserved10() override {}
  void FactoryReserved11() override {}
  void FactoryReserved12() override {}
  void OnLibraryIdle(HMODULE) override { CallLogAdd(L"OnLibraryIdle"); }
  void FactoryReserved14() override {}
  void FactoryReserved15() override {}
  void RegisterSingleton(u32 id, IComponent* instance) override {
    CallLogAdd(Line(L"RegisterSingleton", id));
    std::lock_guard<SlimLock> lock(singletonsLock_);
    singletons_[instance] = id;
  }
  // What the real factory does when a library is unloaded: every singleton ends with a forced
  // release, which runs its finalization. A caller that ended a singleton by force itself has
  // left its address here; hosts leave forced releases to this call.
  void ReleaseSingletons() {
    std::map<IComponent*, u32> singletons;
    singletons.swap(singletons_);
    for (auto& singleton : singletons) {
      CallLogAdd(Line(L"ReleaseSingleton", singleton.second));
      singleton.first->Release(1);
    }
  }
  i32 ReleaseComponent(IComponent* component) override {
    u32 id = component->GetComponentID();
    CallLogAdd(Line(L"ReleaseComponent", id));
    if (component == this || component == MemoryComponent() || component == LogSinkComponent()) return 1;
    // A singleton released by force leaves its address free for a component of another id.
    if (IsSingleton(component, id)) return 1;
    if (ScriptHas(L"takeover", id)) {
      component->Release(0);
      return 1;
    }
    return 0;
  }

 private:
  enum : u32 { IMemoryAllocator_ID = 3, ILog_ID = 0x2000010 };
  bool IsSingleton(IComponent* component, u32 id) {
    std::lock_guard<SlimLock> lock(singletonsLock_);
    auto singleton = singletons_.find(component);
    return singleton != singletons_.end() && singleton->second == id;
  }
  // Components are created and released on task workers too.
  SlimLock singletonsLock_;
  std::map<IComponent*, u32> singletons_;
};

CStandinFactory& Factory() {
  static CStandinFactory factory;
  return factory;
}

u32 CopyOut(const std::wstring& text, wchar_t* out, u32 capacity) {
  if (out != nullptr && capacity > 0) {
    size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    text.copy(out, n);
    out[n] = L'\0';
  }
  return static_cast<u32>(text.size());
}

}  // namespace

extern "C" IComponent* CreateComponent(u32 id, u32) {
  if (id == 361) return &Factory();
  return Factory().CreateComponent(id, nullptr);
}

// Test controls: "refuse ID", "takeover ID", "reset"; the same words may come in DRUFACT_SCRIPT.
extern "C" void DruFactControl(const wchar_t* commands) { ScriptRun(commands); }
extern "C" u32 DruFactCallLog(wchar_t* out, u32 capacity) { return CopyOut(CallLogText(), out, capacity); }
extern "C" u32 DruFactLogText(wchar_t* out, u32 capacity) { return CopyOut(LogSinkText(), out, capacity); }
extern "C" void DruFactClear() {
  CallLogClear();
  LogSinkClear();
}
extern "C" void DruFactSetForward(PFN_CreateComponent create) { g_forward = create; }
// Serves id from create (null: from the library again); a test's scripted component.
extern "C" void DruFactSetOverride(u32 id, PFN_CreateComponent create) {
  std::lock_guard<SlimLock> lock(g_overridesLock);
  if (create != nullptr) {
    g_overrides[id] = create;
  } else {
    g_overrides.erase(id);
  }
}
// Called by a host before it unloads the libraries, never from DllMain: finalization may load,
// write files and release other components.
extern "C" void DruFactReleaseSingletons() { Factory().ReleaseSingletons(); }
