#pragma once
#include <windows.h>
#include "vorel/IComponent.h"

namespace Vorel {

// The outside component factory (component 361 of "DruFact.dll"). Slots the library does not call
// are kept as placeholders so that the ones it calls stay at their numbers.
struct IVorelComponentFactory : IComponent {
  enum : u32 { DefaultComponentID = 361 };
  virtual IComponent* CreateComponent(u32 id, const wchar_t* registryPath) = 0;  // 8
  virtual void FactoryReserved9() = 0;
  virtual void FactoryReserved10() = 0;
  virtual void FactoryReserved11() = 0;
  virtual void FactoryReserved12() = 0;
  virtual void OnLibraryIdle(HMODULE library) = 0;  // 13
  virtual void FactoryReserved14() = 0;
  virtual void FactoryReserved15() = 0;
  virtual void RegisterSingleton(u32 id, IComponent* instance) = 0;  // 16
  virtual i32 ReleaseComponent(IComponent* component) = 0;           // 17
};

// Signature of the export "CreateComponent" of a component library.
typedef IComponent* (*PFN_CreateComponent)(u32 id, u32 creatorId);

}  // namespace Vorel
