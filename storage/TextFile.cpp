/*
 * Reads and writes text files as raw UTF-16 characters and, separately, reads lines from a file
 * held in memory as ANSI bytes. OpenRead or OpenWrite must succeed before the other file calls
 * have anything to work on. Line reading goes through a read-ahead buffer, so the system's file
 * pointer runs ahead of the caller's place. Position and SetPosition account for that gap, and
 * code that moves the pointer must drop the buffer. LoadToMemory and ReadLineFromMemory use fields
 * of their own and leave an open file alone.
 */
#include "storage/TextFile.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <new>
#include <vector>

#include "storage/FullPath.h"

namespace Vorel {

namespace {
const wchar_t kCR = L'\r';
const wchar_t kLF = L'\n';
}  // namespace

CTextFile::~CTextFile() {
  Close();
  FreeMemory();
}

i32 CTextFile::OpenRead(const wchar_t* path) {
  Close();
  wchar_t full[MAX_PATH] = {0};
  if (!ResolveFullPath(path, full)) return 0;
  file_ = CreateFileW(full, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) return 0;
  mode_ = 1;
  return 1;
}

i32 CTextFile::OpenWrite(const wchar_t* path, i32 append) {
  Close();
  wchar_t full[MAX_PATH] = {0};
  if (!ResolveFullPath(path, full)) return 0;
  DWORD disposition = append ? OPEN_ALWAYS : CREATE_ALWAYS;
  file_ = CreateFileW(full, GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) return 0;
  if (append) {
    LARGE_INTEGER zero = {};
    // OPEN_ALWAYS starts at offset 0, so without this move appended lines would overwrite the
    // beginning of the file.
    if (!SetFilePointerEx(file_, zero, nullptr, FILE_END)) {
      Close();
      return 0;
    }
  }
  mode_ = 2;
  return 1;
}

i32 CTextFile::Close() {
  DropReadAhead();
  i32 result = 0;
  if (file_ != INVALID_HANDLE_VALUE) result = CloseHandle(file_) ? 1 : 0;
  file_ = INVALID_HANDLE_VALUE;
  mode_ = 0;
  return result;
}

void CTextFile::DropReadAhead() { aheadPos_ = aheadLen_ = 0; }

// Serves bytes from the read-ahead first; a request that is larger than what is left goes to the file.
bool CTextFile::ReadBytes(void* out, DWORD count, DWORD* got) {
  u8* dst = static_cast<u8*>(out);
  DWORD fromAhead = aheadLen_ - aheadPos_;
  if (fromAhead > count) fromAhead = count;
  if (fromAhead > 0) memcpy(dst, ahead_.get() + aheadPos_, fromAhead);
  aheadPos_ += fromAhead;
  *got = fromAhead;
  if (fromAhead == count) return true;
  DWORD more = 0;
  BOOL ok = ::ReadFile(file_, dst + fromAhead, count - fromAhead, &more, nullptr);
  *got += more;
  return ok != 0;
}

bool CTextFile::ReadChar(wchar_t* c) {
  if (mode_ == 0) return false;
  if (aheadLen_ - aheadPos_ < sizeof(wchar_t)) {
    if (!ahead_) ahead_.reset(new (std::nothrow) u8[kReadAhead]);
    if (!ahead_) return false;
    DWORD left = aheadLen_ - aheadPos_;
    // At most one byte is left here. Moving it to the front joins it with the next read, so a
    // character split between two reads comes out whole.
    memmove(ahead_.get(), ahead_.get() + aheadPos_, left);
    DWORD got = 0;
    if (!::ReadFile(file_, ahead_.get() + left, kReadAhead - left, &got, nullptr)) got = 0;
    aheadPos_ = 0;
    aheadLen_ = left + got;
    if (aheadLen_ < sizeof(wchar_t)) return false;
  }
  memcpy(c, ahead_.get() + aheadPos_, sizeof(wchar_t));
  aheadPos_ += sizeof(wchar_t);
  return true;
}

LONGLONG CTextFile::Position() {
  LARGE_INTEGER zero = {}, now = {};
  if (!SetFilePointerEx(file_, zero, &now, FILE_CURRENT)) return -1;
  // The system pointer stands past the bytes read ahead: when it is at 4096 and 3996 of them are
  // unread, the caller is at 100.
  return now.QuadPart - (aheadLen_ - aheadPos_);
}

bool CTextFile::SetPosition(LONGLONG pos) {
  DropReadAhead();
  LARGE_INTEGER to;
  to.QuadPart = pos;
  return pos >= 0 && SetFilePointerEx(file_, to, nullptr, FILE_BEGIN);
}

i32 CTextFile::ReadLine(wchar_t* buf, i32 max, i32* complete) {
  if (mode_ == 0 || buf == nullptr || complete == nullptr || max < 2) return 0;
  *complete = 1;
  i32 stored = 0;
  bool consumed = false;
  wchar_t c;
  while (ReadChar(&c)) {
    consumed = true;
    // The line end is tested before the room in buf, so with max 4 the line "abc" still fits and
    // counts as complete.
    if (c == kCR || c == kLF) {
      wchar_t next;
      // CR LF counts as one line end even when the buffer's edge splits the pair. Stepping back
      // over a different character is possible because the refill has just put it in the buffer.
      if (c == kCR && aheadLen_ - aheadPos_ < sizeof(wchar_t)) {
        // The read-ahead is empty: look at the next character through a refill.
        if (ReadChar(&next) && next != kLF) aheadPos_ -= sizeof(wchar_t);
      } else if (c == kCR) {
        memcpy(&next, ahead_.get() + aheadPos_, sizeof(wchar_t));
        if (next == kLF) aheadPos_ += sizeof(wchar_t);
      }
      buf[stored] = L'\0';
      return 1;
    }
    if (stored == max - 1) {
      *complete = 0;
      buf[max - 1] = L'\0';
      return 1;
    }
    buf[stored++] = c;
  }
  buf[stored] = L'\0';
  // An empty line has already returned 1 above. Here 0 means that the file ended before a single
  // character, while a last line without a line end still returns 1.
  return consumed ? 1 : 0;
}

i32 CTextFile::PeekLineLength() {
  if (mode_ == 0) return 0;
  // Counting moves the position, so it is noted here and restored below. An empty line and the end
  // of the file both give 0.
  LONGLONG start = Position();
  i32 count = 0;
  wchar_t c;
  while (ReadChar(&c) && c != kCR && c != kLF) ++count;
  SetPosition(start);
  return count;
}

i32 CTextFile::WriteLine(const wchar_t* text) {
  if (file_ == INVALID_HANDLE_VALUE || text == nullptr) return 0;
  DWORD bytes = static_cast<DWORD>(wcslen(text) * sizeof(wchar_t)), written = 0;
  BOOL ok = ::WriteFile(file_, text, bytes, &written, nullptr) && written == bytes;
  static const wchar_t kEnd[] = {kCR, kLF};
  DWORD endWritten = 0;
  BOOL endOk = ::WriteFile(file_, kEnd, sizeof(kEnd), &endWritten, nullptr) && endWritten == sizeof(kEnd);
  return ok && endOk ? 1 : 0;
}

i32 CTextFile::WriteFormat(const wchar_t* format, ...) {
  if (format == nullptr) return 0;
  wchar_t line[1024];
  // _vsnwprintf writes no null when the text fills its 1023 places; the zeroed last element then
  // ends the string, and longer text is cut.
  wmemset(line, 0, 1024);
  va_list args;
  va_start(args, format);
  _vsnwprintf(line, 1023, format, args);
  va_end(args);
  return static_cast<ITextFile*>(this)->WriteLine(line);
}

u32 CTextFile::Seek(i32 offset, i32 origin) {
  if (file_ == INVALID_HANDLE_VALUE) return INVALID_SET_FILE_POINTER;
  LARGE_INTEGER to, now = {};
  to.QuadPart = offset;
  DWORD method = static_cast<DWORD>(origin);
  if (origin == FILE_CURRENT) {
    // FILE_CURRENT would count from the system pointer, which is past the caller's place. The
    // offset is made absolute here, before DropReadAhead erases the difference.
    to.QuadPart += Position();
    method = FILE_BEGIN;
  }
  DropReadAhead();
  if (!SetFilePointerEx(file_, to, &now, method)) return INVALID_SET_FILE_POINTER;
  return now.LowPart;
}

u32 CTextFile::GetFileSize() {
  if (file_ == INVALID_HANDLE_VALUE) return 0;
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file_, &size)) return 0;
  return size.LowPart;
}

i32 CTextFile::Read(wchar_t* buf, i32 n, i32 terminate) {
  if (mode_ != 1 || buf == nullptr || n <= 0) return 0;
  i32 count = n;
  // n includes the null: n = 10 asks for 9 characters, which are 18 bytes.
  if (terminate) {
    buf[n - 1] = L'\0';
    count = n - 1;
  }
  DWORD got = 0;
  return ReadBytes(buf, static_cast<DWORD>(count) * sizeof(wchar_t), &got) ? 1 : 0;
}

i32 CTextFile::LoadToMemory(const wchar_t* path) {
  // The earlier content goes first, so a failed load leaves nothing in memory.
  FreeMemory();
  wchar_t full[MAX_PATH] = {0};
  if (!ResolveFullPath(path, full)) return 0;
  HANDLE h = CreateFileW(full, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  LARGE_INTEGER size = {};
  // Empty files are refused, and so are those of 4 GB or more, whose size does not fit the 32-bit
  // counters.
  bool ok = GetFileSizeEx(h, &size) && size.QuadPart > 0 && size.HighPart == 0;
  std::unique_ptr<u8[]> bytes;
  if (ok) bytes.reset(new (std::nothrow) u8[size.LowPart]());
  ok = ok && bytes;
  DWORD total = 0;
  while (ok && total < size.LowPart) {
    DWORD got = 0;
    // ReadFile may deliver less than was asked, hence the loop; got > 0 ends it if the file turns
    // out shorter than its reported size.
    ok = ::ReadFile(h, bytes.get() + total, size.LowPart - total, &got, nullptr) && got > 0;
    total += got;
  }
  CloseHandle(h);
  if (!ok) return 0;
  memory_ = std::move(bytes);
  memorySize_ = size.LowPart;
  memoryPos_ = 0;
  return 1;
}

bool CTextFile::TakeMemoryByte(u8* b) {
  if (memoryPos_ >= memorySize_) return false;
  *b = memory_[memoryPos_++];
  return true;
}

i32 CTextFile::ReadLineFromMemory(wchar_t* out, i32 max, i32* complete) {
  if (!memory_ || out == nullptr || complete == nullptr || max < 2) {
    if (out != nullptr && max >= 1) out[0] = L'\0';
    return 0;
  }
  std::vector<char> work(static_cast<size_t>(max) + 1, 0);
  *complete = 1;
  i32 n = 0;
  bool consumed = false;
  u8 b;
  while (TakeMemoryByte(&b)) {
    consumed = true;
    if (b == '\n') break;
    if (b == '\r') {
      if (memoryPos_ < memorySize_ && memory_[memoryPos_] == '\n') ++memoryPos_;
      break;
    }
    if (n == max - 1) {
      *complete = 0;
      break;
    }
    work[n++] = static_cast<char>(b);
  }
  // The bytes are converted together after the loop, since one ANSI character may take more than
  // one byte. The limit of max - 1 leaves room for the null.
  int chars = n > 0 ? MultiByteToWideChar(CP_ACP, 0, work.data(), n, out, max - 1) : 0;
  out[chars > 0 ? chars : 0] = L'\0';
  return consumed ? 1 : 0;
}

void CTextFile::FreeMemory() {
  memory_.reset();
  memoryPos_ = memorySize_ = 0;
}

void CTextFile::ComponentFinalize() {
  Close();
  FreeMemory();
}

VOREL_REGISTER_COMPONENT(CTextFile);

}  // namespace Vorel
