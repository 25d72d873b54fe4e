/*
 * Declares access to INI values in two styles. Open names a file and section, and the key getters
 * and setters that follow take only a key, so they depend on that choice. The calls for deleting,
 * copying, listing and comparing mostly name their own file and section.
 */
#pragma once
#include <stddef.h>

#include "vorel/IComponent.h"

namespace Vorel {

// One record of a section: a key line, or a line without '=' (empty key, the line as value).
struct INIKeyValue {
  wchar_t key[128];
  wchar_t value[512];
};
// Holds only with a 2-byte wchar_t: 128 characters take 256 bytes and 512 take 1024, 1280
// together. Arrays of records are passed to GetSectionKeys, so a changed size would misplace each
// record after the first.
static_assert(sizeof(INIKeyValue) == 1280 && offsetof(INIKeyValue, value) == 256, "INIKeyValue layout");

// Values and sections of UTF-16LE INI files, direct or cached, plain or enciphered (component 113).
struct IINIFileStorage : IComponent {
  enum : u32 { DefaultComponentID = 113 };
  virtual i32 Open(const wchar_t* file, const wchar_t* section) = 0;                       // 8
  virtual void SetEncrypt(i32 on) = 0;                                                     // 9
  virtual void SetCacheMode(i32 on) = 0;                                                   // 10
  virtual i32 IsCacheMode() = 0;                                                           // 11
  virtual i32 Close() = 0;                                                                 // 12
  // The value goes to out and the return value is separate, so a stored number cannot be confused
  // with the call's own result.
  virtual i32 GetInt(const wchar_t* key, i32* out, i32 def) = 0;                           // 13
  // The unsigned form carries values that i32 cannot, such as 4000000000.
  virtual i32 GetUInt(const wchar_t* key, u32* out, u32 def) = 0;                          // 14
  virtual i32 GetString(const wchar_t* key, wchar_t* out, i32 outLen, const wchar_t* def) = 0;  // 15
  virtual i32 SetInt(const wchar_t* key, i32 value) = 0;                                   // 16
  virtual i32 SetUInt(const wchar_t* key, u32 value) = 0;                                  // 17
  virtual i32 SetString(const wchar_t* key, const wchar_t* value) = 0;                     // 18
  virtual i32 DeleteSection(const wchar_t* file, const wchar_t* section, i32 removeHeader) = 0;  // 19
  virtual i32 DeleteKey(const wchar_t* file, const wchar_t* section, const wchar_t* key) = 0;    // 20
  virtual i32 CopySection(const wchar_t* srcFile, const wchar_t* srcSection, const wchar_t* dstFile,
                          const wchar_t* dstSection) = 0;                                  // 21
  // No file is named here, unlike in CopySection, so both sections belong to the file chosen by
  // Open.
  virtual i32 DuplicateSection(const wchar_t* srcSection, const wchar_t* dstSection) = 0;  // 22
  virtual i32 GetSectionKeys(const wchar_t* file, const wchar_t* section, INIKeyValue* out, i32 max) = 0;  // 23
  // A pointer to rows of 128 characters, not an array of string pointers: row 2 starts at
  // character 256, which is byte 512.
  virtual i32 GetSectionNames(const wchar_t* file, wchar_t (*names)[128], i32 max) = 0;   // 24
  virtual i32 CompareSections(const wchar_t* file1, const wchar_t* section1, const wchar_t* file2,
                              const wchar_t* section2) = 0;                                // 25
};

}  // namespace Vorel
