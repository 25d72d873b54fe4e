/*
 * Reads zip archives through the unzip library and hands out their entries as records, as pieces
 * of memory or as files on disk. Opening turns a path, a file handle or a memory block into one
 * input and one reader, which has a single library cursor and a single entry stream. Listing an
 * entry, or extracting another one, therefore closes a half-read entry and moves the cursor where
 * needed. Nothing locks a reader, so threads that unpack side by side each need their own handle.
 * The last result is shared by the whole process, while the stop flag belongs to one thread.
 */
#include "storage/ZipReader.h"

#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include <atomic>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "framework/PathUtil.h"
#include "storage/ZipEntryInfo.h"
#include "storage/ZipEntryStream.h"
#include "storage/ZipInput.h"
#include "storage/ZipNames.h"
#include "unzip.h"

namespace Vorel {

// kNameChars counts the terminating null, so the longest name or path held is 259 characters.
enum : u32 { kExtractChunk = 16384, kNameChars = 260 };

struct ZipReader {
  // Stays null for an empty archive; count is then 0, so the tests against count keep indexes away
  // from the library.
  unzFile unz = nullptr;
  i32 count = 0;
  i32 at = 0;             // the entry the unzip library is positioned on
  i32 currentEntry = -1;  // open for streaming to memory
  // Made by the first extraction, reused for later entries and freed by CloseZip.
  ZipEntryStream* stream = nullptr;
  ZipEntry cached;
  // -1 until an entry has been read completely; cached means nothing before that.
  i32 cachedIndex = -1;
  char* password = nullptr;
  u8* buffer = nullptr;
  // Either empty or ending in a separator, so that a relative path can be appended directly.
  wchar_t baseDir[kNameChars];
  std::unordered_set<std::wstring> folders;  // known to exist: each is looked at once per archive
};

namespace {

// One value for all threads and handles: a later call on another thread replaces it. Relaxed order
// is enough because no other data is published through it.
std::atomic<u32> g_lastResult{0};
thread_local volatile LONG* t_stopFlag = nullptr;

u32 Store(u32 result) {
  g_lastResult.store(result, std::memory_order_relaxed);
  return result;
}

u32 CheckHandle(ZipHandle* h) {
  if (h == nullptr) return kZipArgs;
  if (h->kind != 1 || h->reader == nullptr) return kZipZipMixed;
  return kZipOk;
}

bool EndsWithSeparator(const wchar_t* s) {
  size_t n = wcslen(s);
  return n > 0 && (s[n - 1] == L'\\' || s[n - 1] == L'/');
}

// The test of s[0] before s[1] keeps an empty string from being read past its end.
bool IsAbsolute(const wchar_t* s) { return s[0] == L'\\' || s[0] == L'/' || (s[0] && s[1] == L':'); }

// A currentEntry of 0 or more implies that stream exists, because it is set only after OpenStream
// has succeeded.
void CloseStreaming(ZipReader* r) {
  if (r->currentEntry < 0) return;
  r->stream->Close();
  r->currentEntry = -1;
}

// Opens the entry the library is positioned on in the reader's stream.
u32 OpenStream(ZipReader* r) {
  if (r->stream == nullptr) r->stream = new (std::nothrow) ZipEntryStream;
  if (r->stream == nullptr) return kZipNoMemory;
  return r->stream->Open(r->unz, r->password);
}

// The library steps forward only or returns to the first entry. From 5 to 3 means a restart at 0
// and three steps, while reading in ascending order costs one step per entry.
bool Position(ZipReader* r, i32 index) {
  if (index < r->at) {
    if (unzGoToFirstFile(r->unz) != UNZ_OK) return false;
    r->at = 0;
  }
  while (r->at < index) {
    if (unzGoToNextFile(r->unz) != UNZ_OK) return false;
    ++r->at;
  }
  return true;
}

// The local extra field is readable only while the entry is open, so the entry is opened raw,
// without inflating. This would disturb an entry being streamed, hence callers close that first. A
// size of 0 leaves extra empty and is no error.
u32 ReadLocalExtra(ZipReader* r, std::vector<u8>* extra) {
  if (unzOpenCurrentFile2(r->unz, nullptr, nullptr, 1) != UNZ_OK) return kZipCorrupt;
  int size = unzGetLocalExtrafield(r->unz, nullptr, 0);
  u32 result = kZipOk;
  if (size < 0) {
    result = kZipRead;
  } else if (size > 0) {
    extra->resize(size);
    if (unzGetLocalExtrafield(r->unz, extra->data(), size) != size) result = kZipRead;
  }
  unzCloseCurrentFile(r->unz);
  return result;
}

u32 ReadEntry(ZipReader* r, i32 index, ZipEntry* e) {
  if (!Position(r, index)) return kZipCorrupt;
  unz_file_info64 info;
  char name[kNameChars];
  if (unzGetCurrentFileInfo64(r->unz, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK)
    return kZipCorrupt;
  std::vector<char> longName;
  const char* stored = name;
  // A name of exactly 260 bytes fills the buffer without a terminating zero, which is enough
  // because the length is passed on separately; from 261 bytes on it is read again into a larger
  // buffer.
  if (info.size_filename > sizeof(name)) {
    longName.resize(info.size_filename);
    unzGetCurrentFileInfo64(r->unz, nullptr, longName.data(), longName.size(), nullptr, 0, nullptr, 0);
    stored = longName.data();
  }
  std::vector<u8> extra;
  u32 result = ReadLocalExtra(r, &extra);
  if (result != kZipOk) return result;
  std::wstring decoded = DecodeZipName(stored, static_cast<int>(info.size_filename));
  decoded.resize(wcslen(decoded.c_str()));  // the rule must see the name that will be used
  std::wstring safe = MakeSafeEntryName(decoded);
  // A name that cannot be held whole would be extracted under another name.
  if (safe.size() >= kNameChars) return kZipCorrupt;
  memset(e, 0, sizeof(*e));
  e->index = index;
  wcscpy(e->name, safe.c_str());
  e->attributes = ZipEntryAttributes(info);
  // Sizes are kept in 32 bits: 3,000,000,000 bytes shows as -1,294,967,296 and is right again once
  // cast to u32.
  e->compressedSize = static_cast<i32>(info.compressed_size);
  e->uncompressedSize = static_cast<i32>(info.uncompressed_size);
  // The DOS time fills all three times first; the extra field is applied afterwards, so that what
  // it sets is not overwritten.
  ZipDosTimeToFileTime(static_cast<u32>(info.dosDate), &e->writeTime);
  e->accessTime = e->creationTime = e->writeTime;
  ApplyZipUnixTimes(extra, e);
  return kZipOk;
}

// Takes over the input: it is freed here on failures before the library opens it, and closed by
// the library from then on. A null input is reported with the failure code the caller chose for
// its kind of source.
ZipHandle* Open(ZipInput* input, u32 failure, const char* password) {
  if (input == nullptr) {
    Store(failure);
    return nullptr;
  }
  ZipReader* r = new (std::nothrow) ZipReader;
  ZipHandle* h = new (std::nothrow) ZipHandle;
  if (r == nullptr || h == nullptr) {
    delete r;
    delete h;
    FreeZipInput(input);
    Store(kZipNoMemory);
    return nullptr;
  }
  DWORD n = GetCurrentDirectoryW(kNameChars, r->baseDir);
  // A result of 259 or more leaves no room for the separator: 258 characters, the separator and
  // the null make 260. With an empty base, relative paths follow the process's current directory.
  if (n == 0 || n >= kNameChars - 1) r->baseDir[0] = L'\0';
  if (r->baseDir[0] && !EndsWithSeparator(r->baseDir)) wcscat(r->baseDir, L"\\");
  if (password != nullptr) {
    r->password = new (std::nothrow) char[strlen(password) + 1];
    if (r->password != nullptr) strcpy(r->password, password);
  }
  zlib_filefunc64_def functions;
  FillZipInputFunctions(&functions);
  // An archive without entries never reaches the library: its input is freed at once and the
  // handle works with a null unz and a count of 0.
  if (IsEmptyZipArchive(input)) {
    FreeZipInput(input);
    h->kind = 1;
    h->reader = r;
    Store(kZipOk);
    return h;
  }
  LocateZipEnd(input);
  r->unz = unzOpen2_64(input, &functions);  // closes the input itself when it fails
  unz_global_info64 global;
  // Entries are numbered with i32, so a count above 0x7FFFFFFF could not be addressed.
  if (r->unz == nullptr || unzGetGlobalInfo64(r->unz, &global) != UNZ_OK || global.number_entry > 0x7FFFFFFF) {
    if (r->unz != nullptr) unzClose(r->unz);
    delete[] r->password;
    delete r;
    delete h;
    Store(kZipNoFile);
    return nullptr;
  }
  r->count = static_cast<i32>(global.number_entry);
  h->kind = 1;
  h->reader = r;
  Store(kZipOk);
  return h;
}

// Reports nothing: a folder that could not be made shows up later, when the file inside it cannot
// be created. The key is lower case with backslashes, so "A/b" and "a\B" count as one folder.
void MakeFolder(ZipReader* r, const std::wstring& path) {
  if (path.empty()) return;
  std::wstring key = path;
  for (wchar_t& c : key) c = c == L'/' ? L'\\' : towlower(c);
  if (r->folders.count(key)) return;
  DWORD a = GetFileAttributesW(path.c_str());
  // If another thread makes the folder between the two calls, creation fails and the folder is
  // merely not remembered; the next call finds it.
  if (a == INVALID_FILE_ATTRIBUTES && CreateDirectoryW(path.c_str(), nullptr)) a = FILE_ATTRIBUTE_DIRECTORY;
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) r->folders.insert(key);
}

// Creates base (when given) and every folder of relative, shortest first.
void EnsureDirectory(ZipReader* r, const wchar_t* base, const wchar_t* relative) {
  std::wstring root = base ? base : L"";
  if (base != nullptr) {
    // Trailing separators go only from the copy used to make the base itself; root keeps them for
    // joining.
    std::wstring b = root;
    while (!b.empty() && (b.back() == L'\\' || b.back() == L'/')) b.pop_back();
    MakeFolder(r, b);
  }
  std::wstring rel = relative;
  // With base "C:\out\" and relative "a/b/" this makes "C:\out\a" and then "C:\out\a/b". For "a/b"
  // the loop makes only the first, and the line after it makes the last folder.
  for (size_t i = 0; i < rel.size(); ++i) {
    if (rel[i] == L'\\' || rel[i] == L'/') MakeFolder(r, root + rel.substr(0, i));
  }
  if (!rel.empty() && rel.back() != L'\\' && rel.back() != L'/') MakeFolder(r, root + rel);
}

// Expects the cursor on the entry, as Prepare leaves it. What was written before a failure stays
// in the output, so the caller has to discard it.
u32 CopyEntry(ZipReader* r, HANDLE out) {
  if (r->buffer == nullptr) r->buffer = new (std::nothrow) u8[kExtractChunk];
  if (r->buffer == nullptr) return kZipNoMemory;
  u32 result = OpenStream(r);
  while (result == kZipOk && !r->stream->AtEnd()) {
    if (ZipStopRequested()) {
      result = kZipFailed;
      break;
    }
    u32 got = 0;
    result = r->stream->Read(r->buffer, kExtractChunk, &got);
    // A read that gives nothing before the end would otherwise pass for a complete entry.
    if (result == kZipOk && got == 0 && !r->stream->AtEnd()) result = kZipFlate;
    if (result != kZipOk || got == 0) break;
    DWORD written = 0;
    if (!WriteFile(out, r->buffer, got, &written, nullptr) || written != got) result = kZipWrite;
  }
  if (r->stream != nullptr) r->stream->Close();
  return result;
}

// Looks up the entry and leaves the library positioned on it.
u32 Prepare(ZipHandle* h, i32 index, ZipEntry* e) {
  u32 check = CheckHandle(h);
  if (check != kZipOk) return check;
  ZipReader* r = h->reader;
  CloseStreaming(r);
  // GetZipItem takes -1 as a request for the summary, so -1 has to be refused here.
  if (index < 0 || index >= r->count) return kZipArgs;
  u32 result = GetZipItem(h, index, e);
  if (result != kZipOk) return result;
  // GetZipItem may answer from its cache without moving the cursor, so the position is set
  // separately.
  return Position(r, index) ? kZipOk : kZipCorrupt;
}

// The placed attributes are the ones carried over from the archive; the guarding ones are those
// that can make an existing file refuse replacement.
enum : u32 {
  kPlacedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE,
  kGuardingAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
  kAsideAttempts = 16,
};

std::atomic<u32> g_asideCounter{0};

// A path at or beyond 260 characters is only reached in its \\?\ form.
std::wstring Reachable(const std::wstring& path) {
  if (path.size() < kNameChars || path.size() < 3 || path[1] != L':') return path;
  std::wstring out = L"\\\\?\\" + path;
  // Windows does not turn "/" into "\" in paths of this form, so it is done here.
  for (wchar_t& c : out)
    if (c == L'/') c = L'\\';
  return out;
}

// A new file beside the target, so that the target is only touched once the item is whole.
HANDLE CreateAside(const std::wstring& target, u32 attributes, std::wstring* aside) {
  size_t cut = target.find_last_of(L"\\/");
  std::wstring folder = target.substr(0, cut == std::wstring::npos ? 0 : cut + 1);
  // Read-only is held back until the file is in place, where PutInPlace sets it.
  DWORD flags = attributes & kPlacedAttributes & ~FILE_ATTRIBUTE_READONLY;
  if (flags == 0) flags = FILE_ATTRIBUTE_NORMAL;
  for (u32 attempt = 0; attempt < kAsideAttempts; ++attempt) {
    wchar_t name[16];
    // Process 0x1234 with counter 5 gives "~12340005.tmp". The counter is shared by all threads,
    // so that helpers writing to the same folder get different names.
    swprintf(name, 16, L"~%08x.tmp", (GetCurrentProcessId() << 16) ^ g_asideCounter.fetch_add(1));
    *aside = Reachable(folder + name);
    // Delete access: the open file is renamed onto the target, which costs less than a move by name.
    HANDLE f = CreateFileW(aside->c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, flags, nullptr);
    // Only a name already taken is worth another try, with the next counter value; other errors
    // would come back each time.
    if (f != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return f;
  }
  return INVALID_HANDLE_VALUE;
}

// Replaces the target with the finished file open in f; a target that stays keeps its old
// attributes.
bool PutInPlace(HANDLE f, const std::wstring& target, u32 attributes) {
  // The first call returns the size with the null, the second the length without it: 9 and then 8
  // for "C:\a.txt". A second result that is not smaller means the path grew in between.
  DWORD n = GetFullPathNameW(target.c_str(), 0, nullptr, nullptr);
  if (n == 0) return false;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(target.c_str(), n, &full[0], nullptr);
  if (n == 0 || n >= full.size()) return false;
  full.resize(n);
  bool placed = RenameOpenFile(f, full);
  std::wstring to = Reachable(full);
  if (!placed) {
    // A read-only, hidden or system file from an earlier extraction refuses to be replaced.
    DWORD old = GetFileAttributesW(to.c_str());
    // A retry makes sense only for an existing file with a guarding attribute; a missing target, a
    // folder or a plain file failed for another reason.
    if (old == INVALID_FILE_ATTRIBUTES || (old & FILE_ATTRIBUTE_DIRECTORY) || !(old & kGuardingAttributes)) return false;
    if (!SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_NORMAL)) return false;
    placed = RenameOpenFile(f, full);
    if (!placed) SetFileAttributesW(to.c_str(), old);
  }
  // Hidden, system and archive were given at creation. They are repeated here because the call
  // replaces the whole set.
  if (placed && (attributes & FILE_ATTRIBUTE_READONLY)) SetFileAttributesW(to.c_str(), attributes & kPlacedAttributes);
  return placed;
}

}  // namespace

ZipHandle* OpenZipFile(const wchar_t* path, const char* password) {
  if (path == nullptr) {
    Store(kZipArgs);
    return nullptr;
  }
  return Open(MakeZipFileInput(path), kZipNoFile, password);
}

ZipHandle* OpenZipHandle(HANDLE file, const char* password) {
  return Open(MakeZipHandleInput(file), kZipSeek, password);
}

ZipHandle* OpenZipMemory(const void* block, u32 length, const char* password) {
  if (block == nullptr) {
    Store(kZipArgs);
    return nullptr;
  }
  return Open(MakeZipMemoryInput(block, length), kZipNoMemory, password);
}

// Index -1 returns the number of entries in e->index. Any valid call closes an entry being
// streamed, so the next UnzipItemToMemory for it starts again from its first byte.
u32 GetZipItem(ZipHandle* h, i32 index, ZipEntry* e) {
  if (e != nullptr) {
    e->index = 0;
    e->name[0] = L'\0';
    e->uncompressedSize = 0;
  }
  u32 check = CheckHandle(h);
  if (check != kZipOk || e == nullptr) return Store(check != kZipOk ? check : kZipArgs);
  ZipReader* r = h->reader;
  if (index < -1 || index >= r->count) return Store(kZipArgs);
  CloseStreaming(r);
  if (index == -1) {
    memset(e, 0, sizeof(*e));
    e->index = r->count;
    return Store(kZipOk);
  }
  if (index == r->cachedIndex) {
    *e = r->cached;
    return Store(kZipOk);
  }
  // Read into a local first, so that a failure leaves neither the caller's record nor the cache
  // half filled.
  ZipEntry fresh;
  u32 result = ReadEntry(r, index, &fresh);
  if (result != kZipOk) return Store(result);
  *e = fresh;
  r->cached = fresh;
  r->cachedIndex = index;
  return Store(kZipOk);
}

u32 FindZipItem(ZipHandle* h, const wchar_t* name, i32 ignoreCase, i32* index, ZipEntry* e) {
  u32 check = CheckHandle(h);
  if (check != kZipOk || name == nullptr) return Store(check != kZipOk ? check : kZipArgs);
  ZipReader* r = h->reader;
  char utf8[kNameChars];
  // A name whose UTF-8 form exceeds 259 bytes fails to convert and is reported as not found.
  int n = WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, sizeof(utf8), nullptr, nullptr);
  bool found = n > 0 && r->unz != nullptr && unzLocateFile(r->unz, utf8, ignoreCase ? 2 : 1) == UNZ_OK;
  if (!found) {
    if (index != nullptr) *index = -1;
    if (e != nullptr) {
      memset(e, 0, sizeof(*e));
      e->index = -1;
    }
    return Store(kZipNotFound);
  }
  unz64_file_pos pos;
  unzGetFilePos64(r->unz, &pos);
  // The search moved the cursor, so at must follow or Position would count from the wrong entry.
  // After a failed search the library restores its old position and at still holds.
  r->at = static_cast<i32>(pos.num_of_file);
  CloseStreaming(r);
  if (index != nullptr) *index = r->at;
  if (e != nullptr) return GetZipItem(h, r->at, e);
  return Store(kZipOk);
}

// Repeated calls with the same index continue the entry. With a 4096-byte buffer, 10,000 bytes
// arrive as 4096, 4096 and 1808 if each read fills the buffer. The number of bytes is not
// returned; the caller works it out from uncompressedSize.
u32 UnzipItemToMemory(ZipHandle* h, i32 index, void* buffer, u32 length) {
  u32 check = CheckHandle(h);
  if (check != kZipOk || buffer == nullptr) return Store(check != kZipOk ? check : kZipArgs);
  ZipReader* r = h->reader;
  if (index != r->currentEntry) {
    CloseStreaming(r);
    if (index < 0 || index >= r->count) return Store(kZipArgs);
    if (!Position(r, index)) return Store(kZipCorrupt);
    u32 opened = OpenStream(r);
    if (opened != kZipOk) return Store(opened);
    r->currentEntry = index;
  }
  u32 got = 0;
  u32 result = r->stream->Read(static_cast<u8*>(buffer), length, &got);
  if (result != kZipOk || got == 0) {
    CloseStreaming(r);
    return Store(result);
  }
  // The entry stays open until a read gives nothing, as a caller reading to the end expects.
  return Store(r->stream->AtEnd() ? kZipOk : kZipMore);
}

// The handle remains the caller's and is not closed. A folder entry succeeds without writing
// anything.
u32 UnzipItemToHandle(ZipHandle* h, i32 index, HANDLE file) {
  ZipEntry e;
  u32 result = Prepare(h, index, &e);
  if (result != kZipOk) return Store(result);
  if (e.attributes & FILE_ATTRIBUTE_DIRECTORY) return Store(kZipOk);
  return Store(CopyEntry(h->reader, file));
}

u32 UnzipItemToFile(ZipHandle* h, i32 index, const wchar_t* path) {
  if (path == nullptr) return Store(kZipArgs);
  ZipEntry e;
  u32 result = Prepare(h, index, &e);
  if (result != kZipOk) return Store(result);
  ZipReader* r = h->reader;
  bool absolute = IsAbsolute(path);
  if (e.attributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (!absolute && wcslen(r->baseDir) + wcslen(path) >= kNameChars) return Store(kZipNoFile);
    EnsureDirectory(r, absolute ? nullptr : r->baseDir, path);
    return Store(kZipOk);
  }
  const wchar_t* slash = wcsrchr(path, L'\\');
  const wchar_t* other = wcsrchr(path, L'/');
  if (other > slash) slash = other;
  // The folder part keeps its last separator: "docs/a\b.txt" gives "docs/a\". Without a separator
  // it is empty and the file goes straight into the base.
  std::wstring folder(path, slash ? slash + 1 - path : 0);
  std::wstring target = (IsAbsolute(folder.c_str()) ? L"" : r->baseDir) + std::wstring(path);
  // A cut path would name another file.
  if (target.size() >= kNameChars) return Store(kZipNoFile);
  if (IsAbsolute(folder.c_str()))
    EnsureDirectory(r, nullptr, folder.c_str());
  else
    EnsureDirectory(r, r->baseDir, folder.c_str());
  std::wstring aside;
  HANDLE f = CreateAside(target, e.attributes, &aside);
  if (f == INVALID_HANDLE_VALUE) return Store(kZipNoFile);
  result = CopyEntry(r, f);
  // Set after the last write, since a later write would change the write time again.
  if (result == kZipOk) SetFileTime(f, &e.creationTime, &e.accessTime, &e.writeTime);
  // The rename works through the open handle, so it has to come before CloseHandle.
  if (result == kZipOk && !PutInPlace(f, target, e.attributes)) result = kZipNoFile;
  // The file was opened without sharing, so it could not be deleted by name while this handle is
  // open.
  CloseHandle(f);
  // A failed item leaves what an earlier run put at the target, and nothing of its own.
  if (result != kZipOk) DeleteFileW(aside.c_str());
  return Store(result);
}

// A refused folder leaves the old base in force. Without a trailing separator 258 characters fit,
// with one 259.
u32 SetUnzipBaseDir(ZipHandle* h, const wchar_t* folder) {
  u32 check = CheckHandle(h);
  if (check != kZipOk || folder == nullptr) return Store(check != kZipOk ? check : kZipArgs);
  size_t n = wcslen(folder);
  bool separator = EndsWithSeparator(folder);
  // A base cut short would put the files somewhere else.
  if (n + (separator ? 0 : 1) >= kNameChars) return Store(kZipArgs);
  wcscpy(h->reader->baseDir, folder);
  if (!separator) wcscat(h->reader->baseDir, L"\\");
  return Store(kZipOk);
}

// The stream is closed before the library it reads from, and unzClose closes the input as well.
// The handle must not be used after success.
u32 CloseZip(ZipHandle* h) {
  u32 check = CheckHandle(h);
  if (check != kZipOk) return Store(check);
  ZipReader* r = h->reader;
  CloseStreaming(r);
  if (r->unz != nullptr) unzClose(r->unz);
  // A plain memset just before the delete could be optimised away.
  if (r->password != nullptr) SecureZeroMemory(r->password, strlen(r->password));
  delete[] r->password;
  delete[] r->buffer;
  delete r->stream;
  delete r;
  h->kind = 0;
  h->reader = nullptr;
  delete h;
  return Store(kZipOk);
}

bool IsZipHandle(ZipHandle* h) { return h != nullptr && h->kind == 1; }

// Returns the full text length even when the text is cut, so a null buffer serves to ask for the
// size. Capacity 5 turns "Success" into "Succ" and still returns 7.
u32 FormatZipMessage(u32 code, wchar_t* buffer, u32 capacity) {
  static const struct {
    u32 code;
    const wchar_t* text;
  } kTexts[] = {
      {0x0, L"Success"},
      {0x100, L"Culdn't duplicate handle"},
      {0x200, L"Couldn't create/open file"},
      {0x300, L"Failed to allocate memory"},
      {0x400, L"Error writing to file"},
      {0x500, L"File not found in the zipfile"},
      {0x600, L"Still more data to unzip"},
      {0x700, L"Zipfile is corrupt or not a zipfile"},
      {0x800, L"Error reading file"},
      {0x1000, L"Correct password required"},
      {0x10000, L"Caller: faulty arguments"},
      {0x20000, L"Caller: can only get memory of a memory zipfile"},
      {0x30000, L"Caller: not enough space allocated for memory zipfile"},
      {0x40000, L"Caller: there was a previous error"},
      {0x50000, L"Caller: additions to the zip have already been ended"},
      {0x60000, L"Zip-bug: the anticipated size turned out wrong"},
      {0x70000, L"Caller: the file had already been partially unzipped"},
      {0x80000, L"Caller: mixing creation and opening of zip"},
      {0x1000000, L"Zip-bug: internal initialisation not completed"},
      {0x2000000, L"Zip-bug: trying to seek the unseekable"},
      {0x4000000, L"Zip-bug: tried to change mind, but not allowed"},
      {0x5000000, L"Zip-bug: an internal error during flation"},
  };
  if (code == kZipLastResult) code = g_lastResult.load(std::memory_order_relaxed);
  const wchar_t* text = L"unknown zip result code";
  for (const auto& t : kTexts)
    if (t.code == code) text = t.text;
  u32 length = static_cast<u32>(wcslen(text));
  if (buffer != nullptr && capacity != 0) {
    // Capacity is not 0 here, so the subtraction cannot wrap.
    u32 n = length < capacity - 1 ? length : capacity - 1;
    wmemcpy(buffer, text, n);
    buffer[n] = L'\0';
  }
  return length;
}

// Scopes nest: each restores the flag it found, so they must end in reverse order on the thread
// that made them.
ZipStopScope::ZipStopScope(volatile LONG* flag) : previous_(t_stopFlag) { t_stopFlag = flag; }
ZipStopScope::~ZipStopScope() { t_stopFlag = previous_; }
bool ZipStopRequested() { return t_stopFlag != nullptr && *t_stopFlag != 0; }
volatile LONG* ZipStopFlag() { return t_stopFlag; }

}  // namespace Vorel
