#pragma once
#include "vorel/IComponent.h"

namespace Vorel {

struct ICacheItem;
struct ICacheSet;

// Makes and destroys the stores and cache items of the process register by store kind, and owns
// the one storage both persistent stores share (component 1152).
struct ICacheItemFactory : IComponent {
  enum : u32 { DefaultComponentID = 1152 };
  virtual void SetStoragePath(const wchar_t* path) = 0;                                        // 8
  virtual i32 CreateItem(u32 storeKind, const wchar_t* fullName, ICacheItem** item) = 0;       // 9
  virtual void DestroyItem(ICacheItem** item) = 0;                                             // 10
  virtual i32 CreateSet(u32 storeKind, ICacheSet** set) = 0;                                   // 11
  virtual void DestroySet(ICacheSet** set) = 0;                                                // 12
};

}  // namespace Vorel
