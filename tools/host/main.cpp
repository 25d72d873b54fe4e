// The demo host: loads DruBase.dll as a launcher does, lists what it serves and exercises it.
#include <stdio.h>
#include <windows.h>

#include <vector>

#include "vorel/IComponent.h"

using namespace Vorel;

namespace {
template <class F>
F Export(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  HMODULE factory = LoadLibraryW(L"DruFact.dll");
  HMODULE library = LoadLibraryW(L"DruBase.dll");
  if (library == nullptr || factory == nullptr) {
    fwprintf(stderr, L"cannot load DruBase.dll or DruFact.dll (error %lu)\n", GetLastError());
    return 1;
  }
  auto setFactoryHandle = Export<HMODULE (*)(HMODULE)>(library, "SetFactoryHandle");
  auto setRegistry = Export<i32 (*)(const wchar_t*)>(library, "SetDLLRegistry");
  auto getIds = Export<u32 (*)(u32*, u32)>(library, "GetComponentIDs");
  auto create = Export<IComponent* (*)(u32, u32)>(library, "CreateComponent");
  auto canUnload = Export<i32 (*)()>(library, "VorelDllCanUnloadNow");
  setFactoryHandle(factory);
  setRegistry(argc > 1 ? argv[1] : nullptr);

  u32 count = getIds(nullptr, 0);
  std::vector<u32> ids(count);
  getIds(ids.data(), count);
  wprintf(L"DruBase.dll serves %u components\n", count);
  for (u32 id : ids) {
    IComponent* component = create(id, 0);
    if (component == nullptr) {
      wprintf(L"  component %u (0x%x): not created\n", id, id);
      continue;
    }
    wprintf(L"  component %u (0x%x): created, id %u, released\n", id, id, component->GetComponentID());
    component->Release(1);
  }
  wprintf(L"library idle: %s\n", canUnload() ? L"yes" : L"no");
  return 0;
}
