#pragma once
#include "vorel/IComponent.h"

namespace Vorel {

// The process-register file (component 1139): keys and values of both persistent stores as one
// XML document, positioned on a key's element by its full name before each value operation.
struct IPRStorage : IComponent {
  enum : u32 { DefaultComponentID = 1139 };
  virtual i32 Open(const wchar_t* path) = 0;                                                   // 8
  virtual i32 CreateKey(const wchar_t* fullName) = 0;                                          // 9
  virtual i32 SetValue(const wchar_t* fullName, const wchar_t* valueName, u32 type, const void* data,
                       u32 size) = 0;                                                          // 10
  virtual i32 QueryValue(const wchar_t* fullName, const wchar_t* valueName, u32* type, void* data,
                         u32* size) = 0;                                                       // 11
  virtual i32 FindValue(const wchar_t* fullName, const wchar_t* valueName) = 0;                // 12
  virtual i32 DeleteValue(const wchar_t* fullName, const wchar_t* valueName) = 0;              // 13
  virtual i32 DeleteKey(const wchar_t* fullName) = 0;                                          // 14
  virtual i32 GetEntryName(const wchar_t* fullName, i32 index, wchar_t* buf, i32 len) = 0;     // 15
  virtual i32 GetValueName(const wchar_t* fullName, i32 index, wchar_t* buf, i32 len) = 0;     // 16
  virtual i32 Save() = 0;                                                                      // 17
  // Empties a value in place (type 0, size 0), as the memory store does.
  virtual i32 ClearValue(const wchar_t* fullName, const wchar_t* valueName) = 0;               // 18
};

}  // namespace Vorel
