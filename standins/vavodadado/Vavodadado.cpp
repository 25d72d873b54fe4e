// Stand-in of the COM download engine library "vavodadado.dll", used without registration:
// "DllGetClassObject" gives the class factory of the one engine class, "ReleaseCommLib" is
// called before the library is freed. Attach and detach go to the call log.
#include <windows.h>

#include <string>

#include "../VorelDL/StandinLog.h"
#include "ComEngine.h"

namespace {

// One static factory serves the whole process, so references aren't counted: AddRef and Release
// return fixed numbers and nothing is deleted. It must stay without state, since its callers share
// it.
class Factory : public IClassFactory {
 public:
  HRESULT __stdcall QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG __stdcall AddRef() override { return 2; }
  ULONG __stdcall Release() override { return 1; }
  HRESULT __stdcall CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // The engine starts with one reference, QueryInterface adds the caller's and Release drops the
    // first, leaving 1. When the interface is refused, that same Release takes the count to 0 and
    // deletes the engine, with out left null.
    vavodadado::ComEngine* engine = new vavodadado::ComEngine();
    HRESULT result = engine->QueryInterface(iid, out);
    engine->Release();
    voreldl::LogCall("ComCreateInstance", result == S_OK ? "engine=new" : "engine=none");
    return result;
  }
  HRESULT __stdcall LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

}  // namespace

// Logs the request before the script can refuse it. For the engine's class, the factory still
// turns down an iid other than IUnknown or IClassFactory with E_NOINTERFACE.
extern "C" HRESULT __stdcall DllGetClassObject(REFCLSID classId, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  bool ours = IsEqualCLSID(classId, Vorel::kP2PComEngineClassId);
  voreldl::LogCall("ComGetClassObject", ours ? "class=engine" : "class=other");
  if (!ours || voreldl::ScriptHas("no class object")) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(iid, out);
}

extern "C" void __stdcall ReleaseCommLib() { voreldl::LogCall("ReleaseCommLib"); }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t path[MAX_PATH];
    // instance is the library's own handle, so the path is the library's and not the program's.
    DWORD n = GetModuleFileNameW(instance, path, MAX_PATH);
    voreldl::LogCall("ComAttach", "path=" + voreldl::Utf8(std::wstring(path, n)));
  } else if (reason == DLL_PROCESS_DETACH) {
    voreldl::LogCall("ComDetach");
  }
  return TRUE;
}
