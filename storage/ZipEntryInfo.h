#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "storage/ZipReader.h"
#include "unzip.h"

namespace Vorel {

// A DOS date and time (date in the high half) taken as local time, as a UTC file time.
void ZipDosTimeToFileTime(u32 dosDate, FILETIME* out);
// Times from the "UT" block of a local extra field replace the DOS-derived ones.
void ApplyZipUnixTimes(const std::vector<u8>& extra, ZipEntry* e);
// Win32 attributes from the external attributes and the system that made the entry.
u32 ZipEntryAttributes(const unz_file_info64& info);
std::wstring DecodeZipName(const char* bytes, int length);

}  // namespace Vorel
