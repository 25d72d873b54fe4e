/*
 * Offers two separate roads to text. One opens a file for reading or writing, works on it by line
 * or position and ends with Close; the other loads a whole file, hands out its lines and ends with
 * FreeMemory. Both deliver wide characters, so the ANSI text of the second road is converted on
 * the way.
 */
#pragma once
#include "vorel/IComponent.h"

namespace Vorel {

// Lines of one UTF-16LE file, and ANSI lines of a whole file loaded into memory (component 183).
struct ITextFile : IComponent {
  enum : u32 { DefaultComponentID = 183 };
  virtual i32 OpenRead(const wchar_t* path) = 0;                          // 8
  virtual i32 OpenWrite(const wchar_t* path, i32 append) = 0;             // 9
  virtual i32 Close() = 0;                                                // 10
  virtual i32 ReadLine(wchar_t* buf, i32 max, i32* complete) = 0;         // 11
  virtual i32 PeekLineLength() = 0;                                       // 12
  virtual i32 WriteLine(const wchar_t* text) = 0;                         // 13
  // A percent sign in format starts a conversion, so text that may contain one belongs in
  // WriteLine.
  virtual i32 WriteFormat(const wchar_t* format, ...) = 0;                // 14
  virtual u32 Seek(i32 offset, i32 origin) = 0;                           // 15
  virtual u32 GetFileSize() = 0;                                          // 16
  virtual i32 Read(wchar_t* buf, i32 n, i32 terminate) = 0;               // 17
  virtual i32 LoadToMemory(const wchar_t* path) = 0;                      // 18
  virtual i32 ReadLineFromMemory(wchar_t* out, i32 max, i32* complete) = 0;  // 19
  virtual void FreeMemory() = 0;                                          // 20
};

}  // namespace Vorel
