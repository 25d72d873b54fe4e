/*
 * Creates and releases cache items and sets by store kind, each as a component of its own. Memory
 * items stand alone, while normal and pre items are tied to one storage that EnsureStorage makes
 * on first need and ComponentFinalize releases. SetStoragePath therefore has to come before the
 * first persistent item; later it changes only the remembered text.
 */
#include "processregister/CachItemFactory.h"

#include <wchar.h>

#include "vorel/ICacheItem.h"
#include "vorel/ICacheSet.h"
#include "vorel/IPRStorage.h"

namespace Vorel {

VOREL_REGISTER_COMPONENT(CCachItemFactory);

void CCachItemFactory::ComponentFinalize() {
  // The storage writes unsaved edits to its file as it goes.
  if (storage_ != nullptr) ReleaseComponent(&storage_);
}

void CCachItemFactory::SetStoragePath(const wchar_t* path) {
  VOREL_CALL_GUARD();
  // A path too long for the buffer with its terminator is dropped whole, not cut, and the earlier
  // path stays.
  if (path == nullptr || wcslen(path) >= static_cast<size_t>(kPRNameChars)) return;
  wcscpy(storagePath_, path);
}

bool CCachItemFactory::EnsureStorage() {
  if (storage_ != nullptr) return true;
  if (!CreateComponent(&storage_) || storage_ == nullptr) return false;
  // With no path set, the storage is still made and handed to items, but is not opened here.
  if (storagePath_[0] != L'\0') storage_->Open(storagePath_);
  return true;
}

// A persistent item is bound to the storage before it is named, so that naming it makes the
// key's elements; without a storage no item is made at all.
i32 CCachItemFactory::CreateItem(u32 storeKind, const wchar_t* fullName, ICacheItem** item) {
  VOREL_CALL_GUARD();
  if (fullName == nullptr || item == nullptr) return 0;
  *item = nullptr;
  if (storeKind == kPRStoreMemory) {
    IMemCacheItem* memory = nullptr;
    if (!CreateComponent(&memory) || memory == nullptr) return 0;
    *item = memory;
  } else if (storeKind == kPRStoreNormal || storeKind == kPRStorePre) {
    if (!EnsureStorage()) return 0;
    INormalCacheItem* normal = nullptr;
    if (!CreateComponent(&normal) || normal == nullptr) return 0;
    normal->SetStorage(storage_);
    *item = normal;
  } else {
    return 0;
  }
  // The return below reads *item, so a failed naming is reported by the release clearing that
  // pointer.
  if (!(*item)->SetName(fullName)) ReleaseComponent(item);
  return *item != nullptr ? 1 : 0;
}

void CCachItemFactory::DestroyItem(ICacheItem** item) {
  VOREL_CALL_GUARD();
  if (item != nullptr && *item != nullptr) ReleaseComponent(item);
}

// Unlike CreateItem this does not touch the storage. An unknown kind leaves *set null and gives 0.
i32 CCachItemFactory::CreateSet(u32 storeKind, ICacheSet** set) {
  VOREL_CALL_GUARD();
  if (set == nullptr) return 0;
  *set = nullptr;
  if (storeKind == kPRStoreMemory) {
    IMemCacheSet* memory = nullptr;
    if (CreateComponent(&memory)) *set = memory;
  } else if (storeKind == kPRStoreNormal) {
    INormalCacheSet* normal = nullptr;
    if (CreateComponent(&normal)) *set = normal;
  } else if (storeKind == kPRStorePre) {
    IPreCacheSet* pre = nullptr;
    if (CreateComponent(&pre)) *set = pre;
  }
  return *set != nullptr ? 1 : 0;
}

void CCachItemFactory::DestroySet(ICacheSet** set) {
  VOREL_CALL_GUARD();
  if (set != nullptr && *set != nullptr) ReleaseComponent(set);
}

}  // namespace Vorel
