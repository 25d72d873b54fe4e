/*
 * Declares the interface that reaches register keys by a u32 handle or by full name. The value
 * calls take the same arguments as those of ICacheItem, with the handle put in front. Items enter
 * through AddKey as pointers and come back as pointers from ReleaseKey, DetachKey and RemoveKey,
 * so their lifetime is managed outside the set.
 */
#pragma once
#include "vorel/IComponent.h"

namespace Vorel {

struct ICacheItem;

// One store of the process register: hands out key handles, finds and enumerates keys, and
// passes value operations to a key's cache item. It never destroys an item.
struct ICacheSet : IComponent {
  // The trailing numbers are virtual table slots: a method inserted here would shift the later
  // ones and break callers built against the old order.
  virtual u32 AddKey(const wchar_t* fullName, ICacheItem* item) = 0;                           // 8
  virtual ICacheItem* GetFirstKey(u32* key) = 0;                                               // 9
  virtual ICacheItem* GetNextKey(u32* key) = 0;                                                // 10
  virtual i32 EnumValue(u32 key, u32 index, wchar_t* nameBuf, i32 nameLen, u32* type, void* data,
                        u32* size) = 0;                                                        // 11
  virtual i32 QueryValue(u32 key, const wchar_t* valueName, u32* type, void* data, u32* size) = 0;  // 12
  virtual i32 SetValue(u32 key, const wchar_t* valueName, u32 type, const void* data, u32 size) = 0;  // 13
  virtual i32 ClearValue(u32 key, const wchar_t* valueName) = 0;                               // 14
  virtual i32 DeleteValue(u32 key, const wchar_t* valueName) = 0;                              // 15
  virtual ICacheItem* ReleaseKey(u32 key) = 0;                                                 // 16
  virtual ICacheItem* DetachKey(u32 key) = 0;                                                  // 17
  virtual ICacheItem* RemoveKey(u32 key) = 0;                                                  // 18
  virtual i32 GetKeyName(u32 key, wchar_t* buf, i32 len) = 0;                                  // 19
  virtual u32 FindKey(const wchar_t* fullName) = 0;                                            // 20
  virtual i32 EnumKey(u32 parent, u32 index, wchar_t* buf, i32 len) = 0;                       // 21
  virtual i32 Flush() = 0;                                                                     // 22
};

// This and the two below add no methods; they differ only in component id, so code holding an
// ICacheSet pointer works with each of them.
struct IMemCacheSet : ICacheSet {
  enum : u32 { DefaultComponentID = 1138 };
};
struct INormalCacheSet : ICacheSet {
  enum : u32 { DefaultComponentID = 1136 };
};
struct IPreCacheSet : ICacheSet {
  enum : u32 { DefaultComponentID = 1137 };
};

}  // namespace Vorel
