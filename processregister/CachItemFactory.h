#pragma once
#include "framework/ComponentImpl.h"
#include "framework/LogClient.h"
#include "vorel/ICacheItemFactory.h"
#include "vorel/IProcessRegister.h"

namespace Vorel {

struct IPRStorage;

// Stores and cache items by store kind; the normal and the pre store share one storage, made
// with the first persistent item and opened once on the path known then.
class CCachItemFactory : public TComponentImpl<ICacheItemFactory, CCachItemFactory, 1152, 1, 0>,
                         public TLogHelp<CCachItemFactory, 1152> {
 public:
  void SetStoragePath(const wchar_t* path) override;
  i32 CreateItem(u32 storeKind, const wchar_t* fullName, ICacheItem** item) override;
  void DestroyItem(ICacheItem** item) override;
  i32 CreateSet(u32 storeKind, ICacheSet** set) override;
  void DestroySet(ICacheSet** set) override;
  void ComponentFinalize() override;

 private:
  bool EnsureStorage();

  IPRStorage* storage_ = nullptr;
  wchar_t storagePath_[kPRNameChars] = {};
};

}  // namespace Vorel
