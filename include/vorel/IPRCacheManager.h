/*
 * Declares the handle-based layer behind IProcessRegister: CreateKey or OpenKey yields a handle,
 * and the value, name and enumeration calls take it. Slots 8 to 17 run in the same order as in
 * IProcessRegister, but CreateKey there has one more argument and slot 18 is DeleteValue here and
 * GetKeyName there, so a pointer to one interface cannot stand in for the other.
 */
#pragma once
#include "vorel/IComponent.h"

namespace Vorel {

// Carries out the process register's operations (component 1140): full key names, routing by
// the store bits of a handle, stores made on first use.
struct IPRCacheManager : IComponent {
  enum : u32 { DefaultComponentID = 1140 };
  virtual i32 SetStorageFile(const wchar_t* path) = 0;                                         // 8
  // A root may carry any store bits, so storeKind names the store instead. The handle has that
  // kind in bits 31-30: key number 5 of the normal store (kind 2) is 0x80000005.
  virtual i32 CreateKey(u32 parent, const wchar_t* subKey, u32 storeKind, u32 reserved, u32* key,
                        u32* disposition) = 0;                                                 // 9
  virtual i32 DeleteKey(u32 key) = 0;                                                          // 10
  virtual i32 OpenKey(u32 parent, const wchar_t* subKey, u32 storeKind, u32 reserved, u32* key) = 0;  // 11
  virtual i32 CloseKey(u32 key) = 0;                                                           // 12
  virtual i32 ReleaseKey(u32 key) = 0;                                                         // 13
  virtual i32 QueryValue(u32 key, const wchar_t* valueName, u32* type, void* data, u32* size) = 0;  // 14
  virtual i32 EnumValue(u32 key, u32 index, wchar_t* nameBuf, i32 nameLen, u32* type, void* data,
                        u32* size) = 0;                                                        // 15
  virtual i32 SetValue(u32 key, const wchar_t* valueName, u32 type, const void* data, u32 size) = 0;  // 16
  // Unlike DeleteValue, keeps the value's entry and leaves it with type 0 and size 0.
  virtual i32 ClearValue(u32 key, const wchar_t* valueName) = 0;                               // 17
  virtual i32 DeleteValue(u32 key, const wchar_t* valueName) = 0;                              // 18
  virtual i32 GetKeyName(u32 key, wchar_t* buf, i32 len) = 0;                                  // 19
  virtual i32 EnumKey(u32 parent, u32 index, wchar_t* buf, i32 len) = 0;                       // 20
  virtual i32 Flush() = 0;                                                                     // 21
  virtual void CloseAllKeys() = 0;                                                             // 22
};

}  // namespace Vorel
