#pragma once
#include "vorel/IComponent.h"

namespace Vorel {

// Key handles: bits 31-30 name the store, bits 29-0 the key's number in it. The five roots are
// told apart by their low 30 bits alone, so a root may carry any store bits.
enum : u32 {
  kPRStoreShift = 30,
  kPRStoreMask = 0xC0000000,
  kPRNumberMask = 0x3FFFFFFF,
  kPRKeyRoot = 0x3FFFFFF1,
  kPRKeyVorel = 0x3FFFFFF2,
  kPRKeyShare = 0x3FFFFFF3,
  kPRKeyUser = 0x3FFFFFF4,
  kPRKeyWinreg = 0x3FFFFFF5,
};

// Stores: memory values last while their key is open; normal and pre keys live in the file.
// A store's handles carry its kind in bits 31-30.
enum : u32 { kPRStoreMemory = 1, kPRStoreNormal = 2, kPRStorePre = 3 };
enum : u32 { kPRHandlesMemory = 0x40000000, kPRHandlesNormal = 0x80000000, kPRHandlesPre = 0xC0000000 };

// Value types: a wide text (size in bytes with its terminator), a 32-bit number, bytes.
enum : u32 { kPRTypeCleared = 0, kPRTypeText = 1, kPRTypeNumber = 2, kPRTypeBytes = 3 };

// CreateKey's disposition: opened now, or already open in that store.
enum : u32 { kPRKeyOpenedNow = 1, kPRKeyWasOpen = 2 };

// Full key names, with their terminator.
enum : i32 { kPRNameChars = 260 };

// The host's registry-like key store (component 991, one object per library). Non-zero is
// success; every failure is 0 with no error code set. Sizes are in bytes.
struct IProcessRegister : IComponent {
  enum : u32 { DefaultComponentID = 991 };
  virtual i32 SetStorageFile(const wchar_t* path) = 0;                                        // 8
  virtual i32 CreateKey(u32 parent, const wchar_t* subKey, u32 storeKind, u32 reserved, u32* key,
                        u32* disposition, u32 reserved2) = 0;                                  // 9
  virtual i32 DeleteKey(u32 key) = 0;                                                          // 10
  virtual i32 OpenKey(u32 parent, const wchar_t* subKey, u32 storeKind, u32 reserved, u32* key) = 0;  // 11
  virtual i32 CloseKey(u32 key) = 0;                                                           // 12
  virtual i32 ReleaseKey(u32 key) = 0;                                                         // 13
  virtual i32 QueryValue(u32 key, const wchar_t* valueName, u32* type, void* data, u32* size) = 0;  // 14
  virtual i32 EnumValue(u32 key, u32 index, wchar_t* nameBuf, i32 nameLen, u32* type, void* data,
                        u32* size) = 0;                                                        // 15
  virtual i32 SetValue(u32 key, const wchar_t* valueName, u32 type, const void* data, u32 size) = 0;  // 16
  virtual i32 ClearValue(u32 key, const wchar_t* valueName) = 0;                               // 17
  virtual i32 GetKeyName(u32 key, wchar_t* buf, i32 len) = 0;                                  // 18
  virtual i32 QueryString(u32 key, const wchar_t* valueName, wchar_t* buf, u32* size) = 0;     // 19
  virtual i32 QueryDWORD(u32 key, const wchar_t* valueName, u32* value) = 0;                   // 20
  virtual i32 QueryBinary(u32 key, const wchar_t* valueName, void* buf, u32* size) = 0;        // 21
  virtual i32 DeleteValue(u32 key, const wchar_t* valueName) = 0;                              // 22
  virtual i32 EnumKey(u32 parent, u32 index, wchar_t* buf, i32 len) = 0;                       // 23
  virtual i32 Flush() = 0;                                                                     // 24
  virtual void CloseAllKeys() = 0;                                                             // 25
};

}  // namespace Vorel
