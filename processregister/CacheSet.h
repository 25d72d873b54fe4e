/*
 * Keeps the open keys of one store in two maps, name to handle and handle to item, and passes
 * value calls on to the item behind a handle. AddKey fills both maps with a handle from
 * NextHandle. Releasing, detaching and removing all end in Take, which clears both maps and hands
 * the item back to the caller; only removal also makes the item delete what it has stored.
 * GetFirstKey resets the position that GetNextKey walks by.
 */
#pragma once
#include <wchar.h>

#include <map>
#include <string>

#include "processregister/PRNames.h"
#include "vorel/ICacheItem.h"
#include "vorel/ICacheSet.h"
#include "vorel/IProcessRegister.h"

namespace Vorel {

// One store: open keys by lower-case full name and by handle. Handles are the store's mask
// with a number counted from 1; the items belong to the cache manager.
template <class Base, class C, u32 mask>
class TCacheSet : public Base {
 public:
  // The name is cut to kPRNameChars - 1 characters and lower-cased before it is stored. Adding a
  // name that is already open points the name at the new handle, while the old handle still
  // reaches its own item.
  u32 AddKey(const wchar_t* fullName, ICacheItem* item) override {
    typename Base::_CallStackCounter guard(this);
    if (fullName == nullptr || item == nullptr) return 0;
    u32 handle = NextHandle();
    std::wstring name(fullName, wcsnlen(fullName, kPRNameChars - 1));
    PRNames::LowerAscii(&name[0]);
    names_[name] = handle;
    items_[handle] = item;
    return handle;
  }

  // For an empty store *key is left untouched, whereas GetNextKey sets it to 0 at the end.
  ICacheItem* GetFirstKey(u32* key) override {
    typename Base::_CallStackCounter guard(this);
    position_ = 0;
    if (items_.empty()) return nullptr;
    if (key != nullptr) *key = items_.begin()->first;
    return items_.begin()->second;
  }

  // Stays at its position while keys remain, so that a caller detaching each key it is given
  // visits every key once.
  ICacheItem* GetNextKey(u32* key) override {
    typename Base::_CallStackCounter guard(this);
    if (key != nullptr) *key = 0;
    // With handles 1, 2 and 3, the first call gives 1; once the caller detaches it, index 0 holds
    // 2, and so on. A caller that detaches nothing gets the same key again.
    if (position_ >= 0 && static_cast<size_t>(position_) < items_.size()) {
      auto it = items_.begin();
      std::advance(it, position_);
      if (key != nullptr) *key = it->first;
      return it->second;
    }
    // Steps past the end, so that a single key added after the walk is over is not handed out
    // before GetFirstKey starts a new one.
    if (static_cast<size_t>(position_) == items_.size()) ++position_;
    return nullptr;
  }

  // This and the next four calls share one pattern: an unknown handle gives 0, otherwise the
  // item's own result is passed through.
  i32 EnumValue(u32 key, u32 index, wchar_t* nameBuf, i32 nameLen, u32* type, void* data, u32* size) override {
    typename Base::_CallStackCounter guard(this);
    ICacheItem* item = Item(key);
    return item != nullptr ? item->EnumValue(index, nameBuf, nameLen, type, data, size) : 0;
  }
  i32 QueryValue(u32 key, const wchar_t* valueName, u32* type, void* data, u32* size) override {
    typename Base::_CallStackCounter guard(this);
    ICacheItem* item = Item(key);
    return item != nullptr ? item->QueryValue(valueName, type, data, size) : 0;
  }
  i32 SetValue(u32 key, const wchar_t* valueName, u32 type, const void* data, u32 size) override {
    typename Base::_CallStackCounter guard(this);
    ICacheItem* item = Item(key);
    return item != nullptr ? item->SetValue(valueName, type, data, size) : 0;
  }
  i32 ClearValue(u32 key, const wchar_t* valueName) override {
    typename Base::_CallStackCounter guard(this);
    ICacheItem* item = Item(key);
    return item != nullptr ? item->ClearValue(valueName) : 0;
  }
  i32 DeleteValue(u32 key, const wchar_t* valueName) override {
    typename Base::_CallStackCounter guard(this);
    ICacheItem* item = Item(key);
    return item != nullptr ? item->DeleteValue(valueName) : 0;
  }

  // Takes no guard of its own, because DetachKey does.
  ICacheItem* ReleaseKey(u32 key) override { return DetachKey(key); }

  ICacheItem* DetachKey(u32 key) override {
    typename Base::_CallStackCounter guard(this);
    return Take(key, false);
  }

  ICacheItem* RemoveKey(u32 key) override {
    typename Base::_CallStackCounter guard(this);
    return Take(key, true);
  }

  i32 GetKeyName(u32 key, wchar_t* buf, i32 len) override {
    typename Base::_CallStackCounter guard(this);
    // Root handles are answered from fixed names before the map is searched; NextHandle skips
    // their numbers, so no item's number collides with one.
    if (const wchar_t* root = PRNames::RootName(key)) return PRNames::CopyIfShorter(root, buf, len);
    ICacheItem* item = Item(key);
    return item != nullptr ? item->GetName(buf, len) : 0;
  }

  // The name is looked up as given, so the caller must pass it in lower case, the form AddKey
  // stores.
  u32 FindKey(const wchar_t* fullName) override {
    typename Base::_CallStackCounter guard(this);
    if (fullName == nullptr) return 0;
    auto it = names_.find(fullName);
    return it != names_.end() ? it->second : 0;
  }

  // Every open key below the parent, at any depth, in name order: the names that begin with
  // the parent's name and "/".
  i32 EnumKey(u32 parent, u32 index, wchar_t* buf, i32 len) override {
    typename Base::_CallStackCounter guard(this);
    if (buf == nullptr || len < 1) return 0;
    wchar_t prefix[kPRNameChars];
    if (!GetKeyName(parent, prefix, kPRNameChars)) return 0;
    size_t n = wcslen(prefix);
    if (n + 1 < static_cast<size_t>(kPRNameChars)) {
      // The slash keeps siblings out: for parent "a/b" the prefix "a/b/" matches "a/b/c" and
      // "a/b/c/d" but not "a/bc".
      prefix[n++] = L'/';
      prefix[n] = L'\0';
    }
    u32 at = 0;
    // The map is sorted, so the names sharing the prefix lie together: lower_bound jumps to the
    // first, and the first mismatch ends the search.
    for (auto it = names_.lower_bound(prefix); it != names_.end(); ++it, ++at) {
      if (it->first.compare(0, n, prefix) != 0) return 0;
      if (at == index) return PRNames::CopyIfShorter(it->first.c_str(), buf, len);
    }
    return 0;
  }

  i32 Flush() override {
    typename Base::_CallStackCounter guard(this);
    if (items_.empty()) return 0;
    // One item speaks for the store, as the factory binds persistent items to a single storage.
    return items_.begin()->second->Flush();
  }

  // The items are not released here, since they are not owned.
  void ComponentFinalize() override {}

 protected:
  // Numbers that would read as no key (0) or as a root are passed over, and so are numbers of
  // keys still open once the counter has gone round.
  u32 NextHandle() {
    for (;;) {
      // The AND brings the counter back to 0 after kPRNumberMask, and the check below then skips
      // that 0. The loop relies on some number being free.
      counter_ = (counter_ + 1) & kPRNumberMask;
      u32 handle = counter_ | mask;
      if (counter_ == 0 || PRNames::RootName(counter_) != nullptr || items_.count(handle)) continue;
      return handle;
    }
  }

  u32 counter_ = 0;

 private:
  ICacheItem* Item(u32 key) {
    auto it = items_.find(key);
    return it != items_.end() ? it->second : nullptr;
  }

  ICacheItem* Take(u32 key, bool deleteStored) {
    // The map is keyed by name, so the handle has to be searched for. It stands under one name at
    // most, which allows the break.
    for (auto it = names_.begin(); it != names_.end(); ++it) {
      if (it->second != key) continue;
      names_.erase(it);
      break;
    }
    auto it = items_.find(key);
    if (it == items_.end()) return nullptr;
    ICacheItem* item = it->second;
    // Must happen while the item is still in hand; after the return it is the caller's.
    if (deleteStored) item->DeleteStored();
    items_.erase(it);
    return item;
  }

  // Each handle found here is also in items_. The reverse can fail after a name was added twice.
  std::map<std::wstring, u32> names_;
  std::map<u32, ICacheItem*> items_;
  i32 position_ = 0;
};

}  // namespace Vorel
