#pragma once
#include "vorel/IComponent.h"

namespace Vorel {

// Single values of XML configuration files in one folder, by file name and element path
// ("Root\Child\Item[name=value]\Leaf"); with a key every file is stored enciphered as a whole.
// Returned texts stay valid until the calling thread's next call of the same operation.
struct ITXMLConfig : IComponent {
  enum : u32 { DefaultComponentID = 0x2000011 };
  virtual i32 Init(const wchar_t* folder, const u8* key, u32 keyLength) = 0;                            // 8
  virtual i32 GetInt(const wchar_t* file, const wchar_t* path, i32 def) = 0;                            // 9
  virtual double GetFloat(const wchar_t* file, const wchar_t* path, double def) = 0;                    // 10
  virtual const wchar_t* GetString(const wchar_t* file, const wchar_t* path, const wchar_t* def) = 0;   // 11
  virtual i32 GetAttrInt(const wchar_t* file, const wchar_t* path, const wchar_t* attr, i32 def) = 0;   // 12
  virtual double GetAttrFloat(const wchar_t* file, const wchar_t* path, const wchar_t* attr, double def) = 0;
  virtual const wchar_t* GetAttrString(const wchar_t* file, const wchar_t* path, const wchar_t* attr,
                                       const wchar_t* def) = 0;                                         // 14
  virtual i32 SetInt(const wchar_t* file, const wchar_t* path, i32 value) = 0;                          // 15
  virtual i32 SetFloat(const wchar_t* file, const wchar_t* path, double value) = 0;                     // 16
  virtual i32 SetString(const wchar_t* file, const wchar_t* path, const wchar_t* text) = 0;             // 17
  virtual i32 SetAttrInt(const wchar_t* file, const wchar_t* path, const wchar_t* attr, i32 value) = 0;
  virtual i32 SetAttrFloat(const wchar_t* file, const wchar_t* path, const wchar_t* attr, double value) = 0;
  virtual i32 SetAttrString(const wchar_t* file, const wchar_t* path, const wchar_t* attr,
                            const wchar_t* text) = 0;                                                   // 20
};

}  // namespace Vorel
