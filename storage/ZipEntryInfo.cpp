/*
 * Translates the raw metadata of a zip entry into Win32 terms: times to FILETIME, external
 * attributes to FILE_ATTRIBUTE bits and UTF-8 names to wide strings. The functions share no state,
 * but ApplyZipUnixTimes overwrites just the times its block carries, so DOS-derived times must be
 * filled in before it runs.
 */
#include "storage/ZipEntryInfo.h"

namespace Vorel {
namespace {

// The top byte is widened first because shifting a value of 0x80 or more by 24 would overflow int.
u32 ReadLE32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

void UnixToFileTime(i32 t, FILETIME* out) {
  // Seconds become 100 ns ticks, shifted by the ticks between 1601 and 1970; t = 0 gives exactly
  // that constant.
  ULONGLONG v = static_cast<ULONGLONG>(static_cast<LONGLONG>(t) * 10000000LL + 116444736000000000LL);
  out->dwLowDateTime = static_cast<DWORD>(v);
  out->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

}  // namespace

void ZipDosTimeToFileTime(u32 dosDate, FILETIME* out) {
  u32 date = dosDate >> 16, time = dosDate & 0xFFFF;
  SYSTEMTIME local = {}, utc = {};
  // A date of 0x5821 splits into 44, 1 and 1, which is 1 January 2024; seconds are stored halved.
  local.wYear = static_cast<WORD>((date >> 9) + 1980);
  local.wMonth = static_cast<WORD>((date >> 5) & 15);
  local.wDay = static_cast<WORD>(date & 31);
  local.wHour = static_cast<WORD>(time >> 11);
  local.wMinute = static_cast<WORD>((time >> 5) & 63);
  local.wSecond = static_cast<WORD>((time & 31) * 2);
  out->dwLowDateTime = out->dwHighDateTime = 0;
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !SystemTimeToFileTime(&utc, out))
    out->dwLowDateTime = out->dwHighDateTime = 0;
}


// The "UT" block: flag byte, then write, access and creation times as signed Unix times.
void ApplyZipUnixTimes(const std::vector<u8>& extra, ZipEntry* e) {
  size_t pos = 0, size = extra.size();
  // Asks for the 4-byte block header plus one data byte, so reading the flags stays in bounds.
  while (pos + 4 < size) {
    u32 dataSize = extra[pos + 2] | (extra[pos + 3] << 8);
    if (extra[pos] != 'U' || extra[pos + 1] != 'T') {
      pos += 4 + dataSize;
      continue;
    }
    size_t end = pos + 4 + dataSize < size ? pos + 4 + dataSize : size;
    u8 flags = extra[pos + 4];
    size_t t = pos + 5;
    FILETIME* slots[] = {&e->writeTime, &e->accessTime, &e->creationTime};
    for (int bit = 0; bit < 3; ++bit) {
      if (!(flags & (1 << bit))) continue;
      // Absent times take no room: flags 5 puts the write time at pos + 5 and the creation time at
      // pos + 9.
      if (t + 4 > end) break;
      UnixToFileTime(static_cast<i32>(ReadLE32(&extra[t])), slots[bit]);
      t += 4;
    }
    return;
  }
}

u32 ZipEntryAttributes(const unz_file_info64& info) {
  u32 ext = static_cast<u32>(info.external_fa);
  // Starts from the Unix mode in the upper 16 bits (directory type, owner write); the host codes
  // tested below use the DOS bits in the low byte instead.
  bool dir = (ext & 0x40000000) != 0, readOnly = (ext & 0x800000) == 0, hidden = false, system = false;
  bool archive = true;
  u32 made = static_cast<u32>(info.version >> 8);
  if (made == 0 || made == 7 || made == 11 || made == 14) {
    readOnly = (ext & 0x01) != 0;
    hidden = (ext & 0x02) != 0;
    system = (ext & 0x04) != 0;
    dir = (ext & 0x10) != 0;
    archive = (ext & 0x20) != 0;
  }
  return (readOnly ? FILE_ATTRIBUTE_READONLY : 0) | (hidden ? FILE_ATTRIBUTE_HIDDEN : 0) |
         (system ? FILE_ATTRIBUTE_SYSTEM : 0) | (dir ? FILE_ATTRIBUTE_DIRECTORY : 0) |
         (archive ? FILE_ATTRIBUTE_ARCHIVE : 0);
}

std::wstring DecodeZipName(const char* bytes, int length) {
  if (length <= 0) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, bytes, length, nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, bytes, length, &out[0], n);
  return out;
}

}  // namespace Vorel
