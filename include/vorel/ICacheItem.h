#pragma once
#include "vorel/IComponent.h"

namespace Vorel {

struct IPRStorage;

// One open key of the process register: its full name and its values.
struct ICacheItem : IComponent {
  virtual i32 SetName(const wchar_t* fullName) = 0;                                            // 8
  virtual i32 GetName(wchar_t* buf, i32 len) = 0;                                              // 9
  virtual i32 SetValue(const wchar_t* valueName, u32 type, const void* data, u32 size) = 0;    // 10
  virtual i32 EnumValue(u32 index, wchar_t* nameBuf, i32 nameLen, u32* type, void* data, u32* size) = 0;  // 11
  virtual i32 QueryValue(const wchar_t* valueName, u32* type, void* data, u32* size) = 0;      // 12
  virtual i32 DeleteValue(const wchar_t* valueName) = 0;                                       // 13
  virtual i32 ClearValue(const wchar_t* valueName) = 0;                                        // 14
  virtual i32 DeleteStored() = 0;                                                              // 15
  virtual i32 Flush() = 0;                                                                     // 16
};

// A key of the memory store (component 1134): its values live and die with it.
struct IMemCacheItem : ICacheItem {
  enum : u32 { DefaultComponentID = 1134 };
};

// A key of a persistent store (component 1135): every value operation goes to the storage.
struct INormalCacheItem : ICacheItem {
  enum : u32 { DefaultComponentID = 1135 };
  virtual void SetStorage(IPRStorage* storage) = 0;                                            // 17
};

}  // namespace Vorel
