/*
 * Resolves a handle or a store kind to a cache set and lets the set do the work, while the item
 * factory makes and destroys both sets and items. CreateKey and OpenKey first build the full name
 * and look it up in the chosen set; CreateKey adds a new item when nothing is found. Ending a key
 * takes two steps: the set gives up the item, then the factory destroys it.
 */
#include "processregister/PRCacheManager.h"

#include "processregister/PRNames.h"
#include "vorel/ICacheItem.h"
#include "vorel/ICacheItemFactory.h"
#include "vorel/ICacheSet.h"
#include "vorel/IProcessRegister.h"

namespace Vorel {

VOREL_REGISTER_COMPONENT(CPRCacheManager);

// If no factory can be made, GetSet returns null, so the operations that need a store return 0.
CPRCacheManager::CPRCacheManager() { CreateComponent(&factory_); }

// The keys go first, because destroying items and sets needs the factory.
void CPRCacheManager::ComponentFinalize() {
  CloseAllKeys();
  if (factory_ != nullptr) ReleaseComponent(&factory_);
}

i32 CPRCacheManager::SetStorageFile(const wchar_t* path) {
  VOREL_CALL_GUARD();
  if (path == nullptr || factory_ == nullptr) return 0;
  // A return of 1 says only that the path was handed on.
  factory_->SetStoragePath(path);
  return 1;
}

ICacheSet* CPRCacheManager::GetSet(u32 storeKind) {
  if (storeKind < kPRStoreMemory || storeKind > kPRStorePre || factory_ == nullptr) return nullptr;
  auto it = stores_.find(storeKind);
  // A set is kept for later calls, so handles given out by it keep leading to the same set.
  if (it != stores_.end() && it->second != nullptr) return it->second;
  ICacheSet* set = nullptr;
  if (!factory_->CreateSet(storeKind, &set) || set == nullptr) return nullptr;
  stores_[storeKind] = set;
  return set;
}

// The parent's name (a root's, or an open key's of the parent's own store), "/" and the
// sub-key, lower-cased A-Z only.
i32 CPRCacheManager::BuildFullName(u32 parent, const wchar_t* subKey, wchar_t* out, i32 len) {
  // With the root "vorel" as parent and the sub-key "App/Cfg" the result is "vorel/app/cfg". A
  // part that does not fit fails the whole name, so a shortened name is not looked up.
  if (parent == 0 || subKey == nullptr || out == nullptr || len < 1) return 0;
  if (!GetKeyName(parent, out, len)) return 0;
  if (!SafeStrCat(out, len, L"/") || !SafeStrCat(out, len, subKey)) return 0;
  PRNames::LowerAscii(out);
  return 1;
}

i32 CPRCacheManager::CreateKey(u32 parent, const wchar_t* subKey, u32 storeKind, u32, u32* key, u32* disposition) {
  VOREL_CALL_GUARD();
  if (key == nullptr || disposition == nullptr) return 0;
  wchar_t fullName[kPRNameChars];
  if (!BuildFullName(parent, subKey, fullName, kPRNameChars)) return 0;
  // The parent supplies only its name. The store comes from storeKind, so a key can be made in
  // another store than its parent's.
  ICacheSet* set = GetSet(storeKind);
  if (set == nullptr) return 0;
  *key = set->FindKey(fullName);
  if (*key != 0) {
    *disposition = kPRKeyWasOpen;
    return 1;
  }
  ICacheItem* item = nullptr;
  if (!factory_->CreateItem(storeKind, fullName, &item) || item == nullptr) return 0;
  *key = set->AddKey(fullName, item);
  // The set did not take the item, so it still belongs to this method and has to be destroyed
  // here.
  if (*key == 0) {
    factory_->DestroyItem(&item);
    return 0;
  }
  *disposition = kPRKeyOpenedNow;
  return 1;
}

// Makes no item, unlike CreateKey: a name the set does not find returns 0 with *key set to 0. The
// earlier failures leave *key as it was.
i32 CPRCacheManager::OpenKey(u32 parent, const wchar_t* subKey, u32 storeKind, u32, u32* key) {
  VOREL_CALL_GUARD();
  if (key == nullptr) return 0;
  wchar_t fullName[kPRNameChars];
  if (!BuildFullName(parent, subKey, fullName, kPRNameChars)) return 0;
  ICacheSet* set = GetSet(storeKind);
  if (set == nullptr) return 0;
  *key = set->FindKey(fullName);
  return *key != 0 ? 1 : 0;
}

i32 CPRCacheManager::DeleteKey(u32 key) {
  VOREL_CALL_GUARD();
  ICacheSet* set = SetOf(key);
  ICacheItem* item = set != nullptr ? set->RemoveKey(key) : nullptr;
  if (item == nullptr) return 0;
  // factory_ needs no test here or in CloseKey and ReleaseKey: without a factory SetOf gives no
  // set, and so no item.
  factory_->DestroyItem(&item);
  return 1;
}

i32 CPRCacheManager::CloseKey(u32 key) {
  VOREL_CALL_GUARD();
  ICacheSet* set = SetOf(key);
  ICacheItem* item = set != nullptr ? set->DetachKey(key) : nullptr;
  if (item == nullptr) return 0;
  factory_->DestroyItem(&item);
  return 1;
}

i32 CPRCacheManager::ReleaseKey(u32 key) {
  VOREL_CALL_GUARD();
  ICacheSet* set = SetOf(key);
  ICacheItem* item = set != nullptr ? set->ReleaseKey(key) : nullptr;
  if (item == nullptr) return 0;
  factory_->DestroyItem(&item);
  return 1;
}

i32 CPRCacheManager::QueryValue(u32 key, const wchar_t* valueName, u32* type, void* data, u32* size) {
  VOREL_CALL_GUARD();
  ICacheSet* set = SetOf(key);
  return set != nullptr ? set->QueryValue(key, valueName, type, data, size) : 0;
}

i32 CPRCacheManager::EnumValue(u32 key, u32 index, wchar_t* nameBuf, i32 nameLen, u32* type, void* data, u32* size) {
  VOREL_CALL_GUARD();
  ICacheSet* set = SetOf(key);
  return set != nullptr ? set->EnumValue(key, index, nameBuf, nameLen, type, data, size) : 0;
}

i32 CPRCacheManager::SetValue(u32 key, const wchar_t* valueName, u32 type, const void* data, u32 size) {
  VOREL_CALL_GUARD();
  ICacheSet* set = SetOf(key);
  return set != nullptr ? set->SetValue(key, valueName, type, data, size) : 0;
}

i32 CPRCacheManager::ClearValue(u32 key, const wchar_t* valueName) {
  VOREL_CALL_GUARD();
  ICacheSet* set = SetOf(key);
  return set != nullptr ? set->ClearValue(key, valueName) : 0;
}

i32 CPRCacheManager::DeleteValue(u32 key, const wchar_t* valueName) {
  VOREL_CALL_GUARD();
  ICacheSet* set = SetOf(key);
  return set != nullptr ? set->DeleteValue(key, valueName) : 0;
}

i32 CPRCacheManager::GetKeyName(u32 key, wchar_t* buf, i32 len) {
  VOREL_CALL_GUARD();
  // Roots are answered from a fixed table before a set is looked for, so their names need neither
  // a store nor a factory.
  if (const wchar_t* root = PRNames::RootName(key)) return PRNames::CopyIfShorter(root, buf, len);
  ICacheSet* set = SetOf(key);
  return set != nullptr ? set->GetKeyName(key, buf, len) : 0;
}

i32 CPRCacheManager::EnumKey(u32 parent, u32 index, wchar_t* buf, i32 len) {
  VOREL_CALL_GUARD();
  ICacheSet* set = SetOf(parent);
  return set != nullptr ? set->EnumKey(parent, index, buf, len) : 0;
}

// The memory store has nothing to write; a persistent store writes the whole file through its
// first key, and one with no open key fails.
i32 CPRCacheManager::Flush() {
  VOREL_CALL_GUARD();
  i32 ok = 1;
  // Stores are visited in rising order of kind, and the first failure ends the loop, leaving the
  // later ones unwritten.
  for (auto it = stores_.begin(); it != stores_.end() && ok; ++it) {
    if (it->first == kPRStoreMemory || it->second == nullptr) continue;
    ok = it->second->Flush() != 0 ? 1 : 0;
  }
  return ok;
}

void CPRCacheManager::DestroySetItems(ICacheSet* set) {
  u32 key = 0;
  set->GetFirstKey(&key);
  while (key != 0) {
    ICacheItem* item = set->DetachKey(key);
    factory_->DestroyItem(&item);
    // The key was detached just above, so GetNextKey must find the next handle without relying on
    // that entry still being there.
    set->GetNextKey(&key);
  }
}

void CPRCacheManager::CloseAllKeys() {
  VOREL_CALL_GUARD();
  if (factory_ == nullptr) return;
  // Each set is emptied before it is destroyed. The factory stays, so a later call can make the
  // stores anew.
  for (auto& entry : stores_) {
    if (entry.second == nullptr) continue;
    DestroySetItems(entry.second);
    factory_->DestroySet(&entry.second);
    entry.second = nullptr;
  }
  stores_.clear();
}

}  // namespace Vorel
