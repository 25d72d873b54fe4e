/*
 * Feeds the unzip library from a file handle or a memory block through one set of callbacks. A
 * Make function builds the ZipInput, the library receives it as the "path", and OpenInput hands
 * the same pointer back as the stream. Reading, seeking and telling branch on isHandle; a handle
 * seek only changes filePosition, and the file is touched at the next read, through a read-ahead
 * cache. LocateZipEnd has to run before the library opens the input, because it decides where a
 * seek from the end lands. CloseInput frees the input, so FreeZipInput must not be called again
 * after it.
 */
#include "storage/ZipInput.h"

#include <string.h>

#include <new>

#include "ioapi.h"

namespace Vorel {
namespace {

enum : u32 {
  kCacheSize = 65536,
  kEndRecordSize = 22,  // "PK\5\6", disk numbers, entry counts, directory size and offset, comment length
  kCommentLengthAt = 20,
  kLongestComment = 0xFFFF,
};

bool HandlePosition(HANDLE h, LONGLONG* out) {
  // A move by zero from the current position reports the position without changing it.
  LARGE_INTEGER zero = {}, pos = {};
  if (!SetFilePointerEx(h, zero, &pos, FILE_CURRENT)) return false;
  *out = pos.QuadPart;
  return true;
}

bool ReadAt(ZipInput* in, LONGLONG at, void* buf, u32 size, u32* got) {
  LARGE_INTEGER to;
  to.QuadPart = at;
  DWORD n = 0;
  *got = 0;
  // Seeks before each read, since filePosition is tracked apart from the handle's own pointer. A
  // failure sets readError, which ErrorInput reports and no later success clears.
  if (!SetFilePointerEx(in->handle, to, nullptr, FILE_BEGIN) || !ReadFile(in->handle, buf, size, &n, nullptr)) {
    in->readError = 1;
    return false;
  }
  *got = n;
  return true;
}

// Serves what the cache covers, then refills it and goes round again. With 65536 bytes cached from
// offset 0, a 10-byte read at 65530 copies 6 bytes, refills at 65536 and copies the other 4. On
// failure or end of file it returns the bytes copied so far.
u32 ReadHandle(ZipInput* in, u8* out, u32 size) {
  u32 done = 0;
  while (done < size) {
    LONGLONG pos = in->filePosition;
    if (pos >= in->cacheStart && pos < in->cacheStart + in->cacheLength) {
      u32 skip = static_cast<u32>(pos - in->cacheStart);
      u32 n = in->cacheLength - skip;
      if (n > size - done) n = size - done;
      memcpy(out + done, in->cache + skip, n);
      done += n;
      in->filePosition += n;
      continue;
    }
    u32 got = 0;
    // A request as large as the cache gains nothing from it and goes straight to the caller's
    // buffer.
    if (size - done >= kCacheSize || in->cache == nullptr) {
      if (!ReadAt(in, pos, out + done, size - done, &got)) break;
      done += got;
      in->filePosition += got;
      break;
    }
    // Emptied first, because a failed read may have overwritten part of the buffer while the old
    // range still claimed it.
    in->cacheLength = 0;
    if (!ReadAt(in, pos, in->cache, kCacheSize, &got) || got == 0) break;
    in->cacheStart = pos;
    in->cacheLength = got;
  }
  return done;
}

voidpf ZCALLBACK OpenInput(voidpf, const void* input, int) { return const_cast<void*>(input); }

uLong ZCALLBACK ReadInput(voidpf, voidpf stream, void* buf, uLong size) {
  ZipInput* in = static_cast<ZipInput*>(stream);
  if (in->isHandle) return ReadHandle(in, static_cast<u8*>(buf), size);
  // Cannot wrap below zero: SeekInput keeps position within length, and LocateZipEnd rewinds after
  // shortening length.
  u32 left = in->length - in->position;
  u32 n = size < left ? size : left;
  memcpy(buf, in->block + in->position, n);
  in->position += n;
  return n;
}

uLong ZCALLBACK WriteInput(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK TellInput(voidpf, voidpf stream) {
  ZipInput* in = static_cast<ZipInput*>(stream);
  if (!in->isHandle) return in->position;
  if (!in->seekable) return 0;
  // Positions count from where the handle stood at the start, so an archive that begins partway
  // into a file still sees itself at 0.
  return in->filePosition - in->initialOffset;
}

long SeekHandle(ZipInput* in, LONGLONG delta, int origin) {
  if (!in->seekable) return 29;
  LONGLONG pos;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: pos = in->initialOffset + delta; break;
    case ZLIB_FILEFUNC_SEEK_CUR: pos = in->filePosition + delta; break;
    case ZLIB_FILEFUNC_SEEK_END: {
      LARGE_INTEGER size;
      // With initialOffset 100 and end 500, a seek to the end lands at file offset 600, whatever
      // follows there.
      if (in->end >= 0) {
        size.QuadPart = in->initialOffset + in->end;
      } else if (!GetFileSizeEx(in->handle, &size)) {
        return -1;
      }
      pos = size.QuadPart + delta;
      break;
    }
    default: return 19;
  }
  if (pos < 0) return -1;
  // There is no upper limit here: a read beyond the end of the file simply gets no bytes.
  in->filePosition = pos;
  return 0;
}

long ZCALLBACK SeekInput(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  ZipInput* in = static_cast<ZipInput*>(stream);
  // The unsigned offset is taken as signed, so a backward move from the current position or the
  // end works.
  LONGLONG delta = static_cast<LONGLONG>(offset);
  if (in->isHandle) return SeekHandle(in, delta, origin);
  LONGLONG pos;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: pos = delta; break;
    case ZLIB_FILEFUNC_SEEK_CUR: pos = in->position + delta; break;
    case ZLIB_FILEFUNC_SEEK_END: pos = in->length + delta; break;
    default: return 19;
  }
  // A position outside the block would let a read run past it.
  if (pos < 0 || pos > in->length) return -1;
  in->position = static_cast<u32>(pos);
  return 0;
}

int ZCALLBACK CloseInput(voidpf, voidpf stream) {
  if (stream == nullptr) return -1;
  FreeZipInput(static_cast<ZipInput*>(stream));
  return 0;
}

int ZCALLBACK ErrorInput(voidpf, voidpf stream) {
  ZipInput* in = static_cast<ZipInput*>(stream);
  return in->isHandle ? in->readError : 0;
}

ZipInput* NewInput() {
  ZipInput* in = new (std::nothrow) ZipInput;
  if (in == nullptr) return nullptr;
  memset(in, 0, sizeof(*in));
  // After the memset, 0 would count as a located end; -1 means the real one.
  in->end = -1;
  return in;
}

ZipInput* NewHandleInput(HANDLE h, LONGLONG position) {
  ZipInput* in = NewInput();
  if (in == nullptr) return nullptr;
  in->isHandle = 1;
  in->seekable = 1;
  in->handle = h;
  in->initialOffset = static_cast<u32>(position);
  in->filePosition = position;
  in->cache = new (std::nothrow) u8[kCacheSize];  // without it every read goes to the file
  return in;
}

}  // namespace

ZipInput* MakeZipFileInput(const wchar_t* path) {
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  ZipInput* in = NewHandleInput(h, 0);
  if (in == nullptr) {
    CloseHandle(h);
    return nullptr;
  }
  // Only an input that opened its own file closes it; a handle passed to MakeZipHandleInput stays
  // the caller's to close.
  in->ownsHandle = 1;
  return in;
}

ZipInput* MakeZipHandleInput(HANDLE handle) {
  LONGLONG pos = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !HandlePosition(handle, &pos)) return nullptr;
  return NewHandleInput(handle, pos);
}

ZipInput* MakeZipMemoryInput(const void* block, u32 length) {
  ZipInput* in = NewInput();
  if (in == nullptr) return nullptr;
  in->seekable = 1;
  // Borrowed, not copied: the block must outlive the input, and FreeZipInput leaves it alone.
  in->block = static_cast<const u8*>(block);
  in->length = length;
  return in;
}

bool IsEmptyZipArchive(ZipInput* input) {
  u8 record[22];
  if (SeekInput(nullptr, input, 0, ZLIB_FILEFUNC_SEEK_END) != 0) return false;
  ZPOS64_T size = TellInput(nullptr, input);
  // The size must be the record plus its comment, so a 5-byte comment needs exactly 27 bytes. The
  // loop below then wants bytes 4 to 19, the disk numbers, counts, directory size and offset, to
  // be zero.
  bool empty = size >= sizeof(record) && SeekInput(nullptr, input, 0, ZLIB_FILEFUNC_SEEK_SET) == 0 &&
               ReadInput(nullptr, input, record, sizeof(record)) == sizeof(record) &&
               memcmp(record, "PK\x05\x06", 4) == 0 && size == sizeof(record) + (record[20] | (record[21] << 8));
  for (int i = 4; empty && i < 20; ++i) empty = record[i] == 0;
  // Rewinds, so that the library can start from the beginning whatever the answer.
  SeekInput(nullptr, input, 0, ZLIB_FILEFUNC_SEEK_SET);
  return empty;
}

// The record whose comment reaches exactly to the end of the input; failing that, the last
// signature, which is what a search from the end would take.
void LocateZipEnd(ZipInput* input) {
  if (SeekInput(nullptr, input, 0, ZLIB_FILEFUNC_SEEK_END) != 0) return;
  ZPOS64_T size = TellInput(nullptr, input);
  // The record can start at most 22 + 65535 bytes before the end, so no more than that is read.
  u32 span = size < kEndRecordSize + kLongestComment ? static_cast<u32>(size) : kEndRecordSize + kLongestComment;
  u8* tail = new (std::nothrow) u8[span];
  // A span under 22 would make the unsigned start of the search below wrap round.
  if (tail == nullptr || span < kEndRecordSize) {
    delete[] tail;
    SeekInput(nullptr, input, 0, ZLIB_FILEFUNC_SEEK_SET);
    return;
  }
  bool read = SeekInput(nullptr, input, size - span, ZLIB_FILEFUNC_SEEK_SET) == 0 &&
              ReadInput(nullptr, input, tail, span) == span;
  LONGLONG found = -1;
  for (LONGLONG at = span - kEndRecordSize; read && at >= 0; --at) {
    if (memcmp(tail + at, "PK\x05\x06", 4) != 0) continue;
    u32 comment = tail[at + kCommentLengthAt] | (tail[at + kCommentLengthAt + 1] << 8);
    // In a span of 100, a signature inside the comment at 75 is met first and kept as the
    // fallback. The real record at 70 with an 8-byte comment then fits, as 70 + 22 + 8 = 100, and
    // replaces it.
    if (found < 0) found = at;
    if (at + kEndRecordSize + comment == span) {
      found = at;
      break;
    }
  }
  delete[] tail;
  if (found >= 0) {
    // Leaves the comment out: with size and span 1000 and the record at 970 the end becomes 992,
    // so the library meets the record at once when it searches backwards.
    ZPOS64_T end = size - span + found + kEndRecordSize;
    if (input->isHandle)
      input->end = static_cast<LONGLONG>(end);
    else
      input->length = static_cast<u32>(end);
  }
  SeekInput(nullptr, input, 0, ZLIB_FILEFUNC_SEEK_SET);
}

void FreeZipInput(ZipInput* input) {
  if (input == nullptr) return;
  if (input->isHandle && input->ownsHandle) CloseHandle(input->handle);
  delete[] input->cache;
  delete input;
}

void FillZipInputFunctions(zlib_filefunc64_def_s* f) {
  f->zopen64_file = OpenInput;
  f->zread_file = ReadInput;
  f->zwrite_file = WriteInput;
  f->ztell64_file = TellInput;
  f->zseek64_file = SeekInput;
  f->zclose_file = CloseInput;
  f->zerror_file = ErrorInput;
  f->opaque = nullptr;
}

}  // namespace Vorel
