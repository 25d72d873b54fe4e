#include "install/CRCOperator.h"

#include <windows.h>
#include <stdio.h>
#include <wchar.h>
#include <zlib.h>

#include <new>

namespace Vorel {

namespace {

const wchar_t kCRCFormat[] = L"%x";
const i32 kHexDigitsOf32Bits = 8;
const DWORD kCancelPieceBytes = 1u << 20;

void DebugReadFailure(DWORD error) {
  wchar_t line[128];
  _snwprintf(line, 127, L"[update][CRCOperator]Read File fail!GetLastError : %d", static_cast<i32>(error));
  line[127] = L'\0';
  OutputDebugStringW(line);
}

bool Cancelled(const u8* cancel) { return cancel != nullptr && *cancel != 0; }

HANDLE OpenForCRC(const wchar_t* path) {
  return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// "%x" text; false when it does not fit.
bool WriteCRC(uLong crc, wchar_t* out, i32 outChars) {
  wchar_t text[kHexDigitsOf32Bits + 1];
  _snwprintf(text, kHexDigitsOf32Bits + 1, kCRCFormat, static_cast<u32>(crc));
  text[kHexDigitsOf32Bits] = L'\0';
  if (static_cast<i32>(wcslen(text)) > outChars - 1) return false;
  wcscpy(out, text);
  return true;
}

// Hexadecimal text, blanks around it cut, leading zeros allowed; false when not a 32-bit number.
bool ParseCRC(const wchar_t* text, u32* value) {
  if (text == nullptr) return false;
  while (*text == L' ') ++text;
  while (text[0] == L'0' && text[1] != L'\0' && text[1] != L' ') ++text;
  u32 v = 0;
  i32 digits = 0;
  for (; *text != L'\0' && *text != L' '; ++text, ++digits) {
    wchar_t c = *text;
    u32 d;
    if (c >= L'0' && c <= L'9') {
      d = c - L'0';
    } else if (c >= L'a' && c <= L'f') {
      d = c - L'a' + 10;
    } else if (c >= L'A' && c <= L'F') {
      d = c - L'A' + 10;
    } else {
      return false;
    }
    if (digits == kHexDigitsOf32Bits) return false;
    v = v << 4 | d;
  }
  while (*text == L' ') ++text;
  if (digits == 0 || *text != L'\0') return false;
  *value = v;
  return true;
}

}  // namespace

CRCOperator::~CRCOperator() { FreeReadBuffer(); }

i32 CRCOperator::AllocReadBuffer() {
  if (m_pReadBuffer == nullptr) m_pReadBuffer = new (std::nothrow) u8[kReadBufferBytes];
  return m_pReadBuffer != nullptr ? 1 : 0;
}

void CRCOperator::FreeReadBuffer() {
  delete[] m_pReadBuffer;
  m_pReadBuffer = nullptr;
}

i32 CRCOperator::GetFileCRC(const wchar_t* path, const u8* cancel, wchar_t* out, i32 outChars,
                            ProgressCallback callback, void* argument) {
  if (path == nullptr || out == nullptr || outChars < 1) return 0;
  // Without a buffer nothing could be read, and a "0" would pass for an empty file.
  if (m_pReadBuffer == nullptr) return 0;
  HANDLE file = OpenForCRC(path);
  if (file == INVALID_HANDLE_VALUE) return 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  bool ok = true, whole = false;
  // Most installed files fit one piece: a short first read saves the size query, which under
  // Wine is a large part of the cost of a small file.
  if (!Cancelled(cancel)) {
    DWORD read = 0;
    ok = ReadFile(file, m_pReadBuffer, kCancelPieceBytes, &read, nullptr) != 0;
    if (ok && read < kCancelPieceBytes) {
      whole = true;
      if (read != 0) {
        crc = crc32(crc, m_pReadBuffer, read);
        if (callback != nullptr) callback(kPerMille, argument);
      }
    } else if (ok) {
      LARGE_INTEGER start = {};
      ok = SetFilePointerEx(file, start, nullptr, FILE_BEGIN) != 0;
    } else {
      DebugReadFailure(GetLastError());
    }
  }
  LARGE_INTEGER size = {};
  ok = ok && (whole || GetFileSizeEx(file, &size) != 0);
  ULONGLONG remaining = ok && !whole ? static_cast<ULONGLONG>(size.QuadPart) : 0;
  ULONGLONG offset = 0;
  while (ok && remaining != 0 && !Cancelled(cancel)) {
    DWORD want;
    if (remaining <= kReadBufferBytes) {
      want = static_cast<DWORD>(remaining);
      remaining = 0;
    } else {
      LARGE_INTEGER at;
      at.QuadPart = static_cast<LONGLONG>(offset);
      ok = SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0;
      remaining -= kReadBufferBytes;
      offset += kReadBufferBytes;
      want = kReadBufferBytes;
    }
    // The chunk is read in pieces so that a cancel is seen within one piece, not 20 MiB.
    DWORD got = 0;
    while (ok && got < want && !Cancelled(cancel)) {
      DWORD piece = want - got < kCancelPieceBytes ? want - got : kCancelPieceBytes;
      DWORD read = 0;
      ok = ReadFile(file, m_pReadBuffer + got, piece, &read, nullptr) != 0;
      got += read;
      if (ok && read < piece) break;  // the file ended early
    }
    if (callback != nullptr) {
      double done = static_cast<double>(size.QuadPart - remaining) * kPerMille / static_cast<double>(size.QuadPart);
      callback(static_cast<i32>(done), argument);
    }
    if (!ok) {
      DebugReadFailure(GetLastError());
      break;
    }
    crc = crc32(crc, m_pReadBuffer, got);
  }
  CloseHandle(file);
  // A read error would otherwise report the CRC of part of the file as the file's.
  if (!ok || !WriteCRC(crc, out, outChars)) return 0;
  return Cancelled(cancel) ? 0 : 1;
}

i32 CRCOperator::GetSmallFileCRC(const wchar_t* path, u8* buffer, u32 bytes, wchar_t* out, i32 outChars) {
  if (path == nullptr || buffer == nullptr || bytes == 0 || out == nullptr || outChars < 1) return 0;
  HANDLE file = OpenForCRC(path);
  if (file == INVALID_HANDLE_VALUE) return 0;
  DWORD read = 0;
  bool ok = ReadFile(file, buffer, bytes, &read, nullptr) != 0;
  if (!ok) DebugReadFailure(GetLastError());
  CloseHandle(file);
  if (!ok) return 0;
  if (read == bytes) return kFileTooLarge;
  return WriteCRC(crc32(crc32(0L, Z_NULL, 0), buffer, read), out, outChars) ? 1 : 0;
}

i32 CRCOperator::IsSameCRC(const wchar_t* first, const wchar_t* second) {
  u32 a = 0, b = 0;
  return ParseCRC(first, &a) && ParseCRC(second, &b) && a == b ? 1 : 0;
}

}  // namespace Vorel
