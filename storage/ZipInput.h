#pragma once
#include <windows.h>

#include "vorel/Types.h"

struct zlib_filefunc64_def_s;

namespace Vorel {

// The source the unzip library reads: a Win32 file handle or a block of memory.
struct ZipInput {
  u8 isHandle;
  u8 seekable;
  HANDLE handle;
  u8 readError;
  u32 initialOffset;
  u8 ownsHandle;
  const u8* block;
  u32 length;
  u32 position;
  // Read-ahead of a handle input: the unzip library reads headers a few bytes at a time.
  u8* cache;
  u32 cacheLength;
  LONGLONG cacheStart;
  LONGLONG filePosition;  // where the next read of a handle input starts
  // Where the unzip library is told the archive ends (relative to its start): just after the end
  // record; -1 for the real end.
  LONGLONG end;
};

// Opens path for reading; null when it cannot be opened.
ZipInput* MakeZipFileInput(const wchar_t* path);
// Uses an open handle unchanged; null when its position cannot be read.
ZipInput* MakeZipHandleInput(HANDLE handle);
ZipInput* MakeZipMemoryInput(const void* block, u32 length);
// True for an archive of nothing but its end record, which the unzip library cannot open.
bool IsEmptyZipArchive(ZipInput* input);
// Finds the end record behind a comment of any length and makes it the input's end for the
// unzip library; an input without one is left as it is.
void LocateZipEnd(ZipInput* input);
// Frees an input the unzip library never took over.
void FreeZipInput(ZipInput* input);
// Input functions for unzOpen2_64; the input itself is passed as the "path".
void FillZipInputFunctions(zlib_filefunc64_def_s* functions);

}  // namespace Vorel
