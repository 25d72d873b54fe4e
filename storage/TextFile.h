/*
 * Declares a text file component whose object can hold an open file and, independently of it, the
 * bytes of a file loaded into memory, both released on destruction or by ComponentFinalize.
 */
#pragma once
#include <windows.h>

#include <memory>

#include "framework/ComponentImpl.h"
#include "vorel/ITextFile.h"

namespace Vorel {

class CTextFile : public TComponentImpl<ITextFile, CTextFile, 183, 1, 0> {
 public:
  CTextFile() = default;
  ~CTextFile() override;

  i32 OpenRead(const wchar_t* path) override;
  i32 OpenWrite(const wchar_t* path, i32 append) override;
  i32 Close() override;
  i32 ReadLine(wchar_t* buf, i32 max, i32* complete) override;
  i32 PeekLineLength() override;
  i32 WriteLine(const wchar_t* text) override;
  i32 WriteFormat(const wchar_t* format, ...) override;
  u32 Seek(i32 offset, i32 origin) override;
  u32 GetFileSize() override;
  i32 Read(wchar_t* buf, i32 n, i32 terminate) override;
  i32 LoadToMemory(const wchar_t* path) override;
  i32 ReadLineFromMemory(wchar_t* out, i32 max, i32* complete) override;
  void FreeMemory() override;
  void ComponentFinalize() override;

 private:
  enum { kReadAhead = 4096 };

  bool ReadChar(wchar_t* c);
  bool ReadBytes(void* out, DWORD count, DWORD* got);
  void DropReadAhead();
  LONGLONG Position();
  bool SetPosition(LONGLONG pos);
  bool TakeMemoryByte(u8* b);

  // 0 is closed, 1 reading, 2 writing. The open calls set it last, so a nonzero value means that
  // file_ is valid.
  i32 mode_ = 0;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<u8[]> memory_;
  u32 memoryPos_ = 0;
  u32 memorySize_ = 0;
  // Read-ahead of mode 1, so that a line is not one system call per character.
  std::unique_ptr<u8[]> ahead_;
  // aheadPos_ must not pass aheadLen_: their unsigned difference is taken as the number of bytes
  // still unread.
  DWORD aheadPos_ = 0;
  DWORD aheadLen_ = 0;
};

}  // namespace Vorel
