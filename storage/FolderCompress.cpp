/*
 * Packs a folder into a cabinet and unpacks cabinets, using the Windows cabinet library's FCI
 * calls for writing and its FDI calls for reading. Both work through callbacks: the library opens,
 * reads and writes files by way of the small functions at the top, and reports progress to static
 * methods that get the component as their user value. Compressing runs from Setup through
 * AddFolder to the flush and the destruction of the context. Extracting runs from Extract into
 * FDICopy, whose notifications reach OnNotify; there one note opens each target file and a later
 * one closes and stamps it. Listeners hear of the steps through Fire and can stop or take over
 * some of them.
 */
#include "storage/FolderCompress.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>

#include "storage/ZipNames.h"

namespace Vorel {
namespace {

// A fallback for Notify when a notification carries no user value. Extract sets it, and the
// destructor clears it so that it does not point to a dead object.
CFolderCompress* g_currentExtractor = nullptr;

// The texts stand in the order of the library's FCI error codes, which serve as the index; a code
// outside 0 to 8 gets the general text.
const wchar_t* FciErrorText(int n) {
  static const wchar_t* const kTexts[] = {
      L"No error", L"Failure opening file to be stored in cabinet", L"Failure reading file to be stored in cabinet",
      L"Insufficient memory in FCI", L"Could not create a temporary file", L"Unknown compression type",
      L"Could not create cabinet file", L"Client requested abort", L"Failure compressing data"};
  return n >= 0 && n < 9 ? kTexts[n] : L"Unknown error";
}

// The same for the FDI error codes, which are a different list with 12 entries, so the two tables
// cannot be exchanged.
const wchar_t* FdiErrorText(int n) {
  static const wchar_t* const kTexts[] = {L"No error",
                                          L"Cabinet not found",
                                          L"Not a cabinet",
                                          L"Unknown cabinet version",
                                          L"Corrupt cabinet",
                                          L"Memory allocation failed",
                                          L"Unknown compression type",
                                          L"Failure decompressing data",
                                          L"Failure writing to target file",
                                          L"Cabinets in set have different RESERVE sizes",
                                          L"Cabinet returned on fdintNEXT_CABINET is incorrect",
                                          L"User aborted"};
  return n >= 0 && n < 12 ? kTexts[n] : L"Unknown error";
}

std::wstring Wide(const char* text, UINT codePage = CP_ACP) {
  // Null gives an empty string, so callers can pass on notification fields that the library has
  // not set.
  if (text == nullptr || text[0] == '\0') return std::wstring();
  int n = MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(n, L'\0');
  MultiByteToWideChar(codePage, 0, text, -1, &out[0], n);
  // With a length of -1 the count includes the closing zero: "ab" gives n = 3, and the string is
  // cut back to 2 characters.
  out.resize(n - 1);
  return out;
}

// ANSI text of at most capacity - 1 bytes; false when it does not fit.
bool Ansi(const std::wstring& text, char* out, int capacity) {
  out[0] = '\0';
  // Empty text is valid input: a cabinet path without a backslash has no folder part.
  if (text.empty()) return true;
  int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out, capacity, nullptr, nullptr);
  return n > 0;
}

std::string Ansi(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(n, '\0');
  WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
  out.resize(n - 1);
  return out;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Lets callers append a separator or an extension without doubling anything: "C:\data\" becomes
// "C:\data", from which Setup makes "C:\data.zip".
std::wstring TrimSeparators(std::wstring s) {
  while (!s.empty() && IsSeparator(s.back())) s.pop_back();
  return s;
}

// Every folder of path that ends before a "\", shortest first.
void MakeFolders(const std::wstring& path) {
  for (size_t i = path.find(L'\\'); i != std::wstring::npos; i = path.find(L'\\', i + 1)) {
    // Skips a leading backslash and the drive. For "C:\a\b\f.txt" the loop creates "C:\a" and then
    // "C:\a\b"; the last part has no backslash after it and is left for the file itself.
    if (i == 0 || path[i - 1] == L':') continue;
    std::wstring folder = path.substr(0, i);
    if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) CreateDirectoryW(folder.c_str(), nullptr);
  }
}

// The FN macros come from the cabinet headers and declare the whole signature, which is where
// parameters such as cb, hf, err and pv have their names from.
FNFCIALLOC(MemAlloc) { return malloc(cb); }
FNFCIFREE(MemFree) { free(memory); }

// File handles are C runtime descriptors throughout, so what is opened here can be used only by
// the matching read, write, seek and close functions. A failure is passed on as the errno value in
// *err.
FNFCIOPEN(FciOpen) {
  int h = _open(pszFile, oflag, pmode);
  if (h == -1) *err = errno;
  return h;
}
FNFCIREAD(FciRead) {
  // _read returns -1 on an error, which as a UINT is the largest value and so differs from cb.
  UINT n = static_cast<UINT>(_read(static_cast<int>(hf), memory, cb));
  if (n != cb) *err = errno;
  return n;
}
FNFCIWRITE(FciWrite) {
  UINT n = static_cast<UINT>(_write(static_cast<int>(hf), memory, cb));
  if (n != cb) *err = errno;
  return n;
}
FNFCICLOSE(FciClose) {
  int r = _close(static_cast<int>(hf));
  if (r != 0) *err = errno;
  return r;
}
FNFCISEEK(FciSeek) {
  long r = _lseek(static_cast<int>(hf), dist, seektype);
  if (r == -1) *err = errno;
  return r;
}
FNFCIDELETE(FciDelete) {
  int r = remove(pszFile);
  if (r != 0) *err = errno;
  return r;
}

FNFCIGETTEMPFILE(TempFile) {
  char* name = _tempnam("", "KX");
  if (name == nullptr) return FALSE;
  // The length must stay below cbTempName to leave room for the closing zero. A name that is too
  // long is reported as a failure and not cut. _tempnam allocates the string, so it is freed on
  // both ways out.
  BOOL fits = static_cast<int>(strlen(name)) < cbTempName;
  if (fits) strcpy(pszTempName, name);
  free(name);
  return fits;
}

// Opens the file twice: a Win32 handle serves to read the time stamp, and the returned descriptor
// is the one that FciRead and FciClose work with afterwards.
FNFCIGETOPENINFO(OpenInfo) {
  HANDLE f = CreateFileA(pszName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (f == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  SYSTEMTIME utc, local;
  FILETIME localTime;
  // File times are kept in UTC, while the cabinet gets a DOS date and time in local time.
  // SetTimesFromDos goes the same way back when unpacking.
  bool ok = GetFileInformationByHandle(f, &info) && FileTimeToSystemTime(&info.ftLastWriteTime, &utc) &&
            SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) && SystemTimeToFileTime(&local, &localTime) &&
            FileTimeToDosDateTime(&localTime, pdate, ptime);
  CloseHandle(f);
  if (!ok) return -1;
  DWORD attributes = GetFileAttributesA(pszName);
  *pattribs = attributes == INVALID_FILE_ATTRIBUTES ? 0 : static_cast<USHORT>(attributes & 0x27);
  int h = _open(pszName, _O_RDONLY | _O_BINARY);
  if (h == -1) *err = errno;
  return h;
}

// The FDI functions have no err parameter; the library sees a failure from the return value alone.
// FdiWrite also receives the handles returned by OnCopyFileNote, so those must be C runtime
// descriptors as well.
FNOPEN(FdiOpen) { return _open(pszFile, oflag, pmode); }
FNREAD(FdiRead) { return static_cast<UINT>(_read(static_cast<int>(hf), pv, cb)); }
FNWRITE(FdiWrite) { return static_cast<UINT>(_write(static_cast<int>(hf), pv, cb)); }
FNCLOSE(FdiClose) { return _close(static_cast<int>(hf)); }
FNSEEK(FdiSeek) { return _lseek(static_cast<int>(hf), dist, seektype); }
FNALLOC(FdiAlloc) { return malloc(cb); }
FNFREE(FdiFree) { free(pv); }

void SetTimesFromDos(const std::wstring& path, USHORT date, USHORT time) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  FILETIME localTime, utcTime;
  SYSTEMTIME local, utc;
  if (DosDateTimeToFileTime(date, time, &localTime) && FileTimeToSystemTime(&localTime, &local) &&
      TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) && SystemTimeToFileTime(&utc, &utcTime))
    SetFileTime(f, &utcTime, nullptr, &utcTime);
  CloseHandle(f);
}

}  // namespace

CFolderCompress::CFolderCompress() {
  memset(&cabinet_, 0, sizeof(cabinet_));
  memset(&compressError_, 0, sizeof(compressError_));
  memset(&extractError_, 0, sizeof(extractError_));
  memset(&find_, 0, sizeof(find_));
  destination_[0] = L'\0';
}

CFolderCompress::~CFolderCompress() {
  if (fci_ != nullptr) FCIDestroy(fci_);
  if (g_currentExtractor == this) g_currentExtractor = nullptr;
}

i32 CFolderCompress::CompressFolder(const wchar_t* folder, const wchar_t* cabinetPath) {
  if (folder == nullptr) return 0;
  return Setup(folder, cabinetPath);
}

bool CFolderCompress::DestroyContext(const wchar_t* format) {
  HFCI context = fci_;
  // The member is cleared before the context is destroyed, so a failed FCIDestroy cannot lead to a
  // second one on the same handle. Having no context counts as success, which lets Setup call this
  // at its start.
  fci_ = nullptr;
  if (context == nullptr || FCIDestroy(context)) return true;
  // The format must take a number and a string, in that order. Callers pass null when they have
  // already logged the real cause.
  if (format != nullptr) LogError(format, compressError_.erfOper, FciErrorText(compressError_.erfOper));
  return false;
}

bool CFolderCompress::FillCabinetParameters(const std::wstring& cabinetPath) {
  memset(&cabinet_, 0, sizeof(cabinet_));
  // The size limit of one cabinet in bytes: 0x40000000 is 1,073,741,824, or 1 GiB. When the data
  // needs more, the library asks NextCabinet for the name of a further cabinet.
  cabinet_.cb = 0x40000000;
  cabinet_.cbFolderThresh = 0x6400000;
  cabinet_.iCab = 1;
  cabinet_.iDisk = 0;
  cabinet_.setID = 12345;
  strcpy(cabinet_.szDisk, "Disk1");
  // Splits "C:\out\a.zip" into the folder "C:\out\" and the name "a.zip". The folder keeps its
  // backslash because the library puts the two together without adding one.
  size_t cut = cabinetPath.find_last_of(L'\\');
  std::wstring name = cut == std::wstring::npos ? cabinetPath : cabinetPath.substr(cut + 1);
  std::wstring path = cut == std::wstring::npos ? std::wstring() : cabinetPath.substr(0, cut + 1);
  // A cut name or folder would put the cabinet somewhere else.
  if (name.size() >= 256 || path.size() >= 256) return false;
  // Some ANSI code pages need two bytes for one character, so a name that passed the test in
  // characters can still be too long in bytes.
  if (!Ansi(name, cabinet_.szCab, sizeof(cabinet_.szCab)) || !Ansi(path, cabinet_.szCabPath, sizeof(cabinet_.szCabPath)))
    return false;
  // The stem is the name without its last extension, "a" for "a.zip"; NextCabinet builds the names
  // of further cabinets from it.
  cabinetStem_ = cabinet_.szCab;
  size_t dot = cabinetStem_.find_last_of('.');
  if (dot != std::string::npos) cabinetStem_.resize(dot);
  return true;
}

// Runs the whole compression. Each way out after FCICreate has succeeded goes through
// DestroyContext, so that no context is left behind. Without a cabinet path, the cabinet is placed
// beside the folder under the folder's name with ".zip" added.
i32 CFolderCompress::Setup(const wchar_t* folder, const wchar_t* cabinetPath) {
  std::wstring cabinet = cabinetPath ? cabinetPath : TrimSeparators(folder) + L".zip";
  if (!DestroyContext(L"Setup() FCIDestroy() failed: code %d [%s]\n")) return 0;
  if (!FillCabinetParameters(cabinet)) {
    LogError(L"Setup() cabinet path too long: %s\n", cabinet.c_str());
    return 0;
  }
  // The library keeps the address of compressError_ for the life of the context, which is why it
  // is a member and not a local variable. The last argument comes back as pv in FilePlaced, Status
  // and NextCabinet.
  fci_ = FCICreate(&compressError_, FilePlaced, MemAlloc, MemFree, FciOpen, FciRead, FciWrite, FciClose, FciSeek,
                   FciDelete, TempFile, &cabinet_, this);
  if (fci_ == nullptr) {
    LogError(L"Setup() FCICreate() failed: code %d [%s]\n", compressError_.erfOper, FciErrorText(compressError_.erfOper));
    return 0;
  }
  if (!AddFolder(folder, nullptr)) {
    LogError(L"Setup() AddFolder %s Failed!Quit!!\n", folder);
    DestroyContext(nullptr);
    return 0;
  }
  // Data still held by the library is written to the cabinet only here; destroying the context
  // without this call would leave the cabinet unfinished.
  if (!FCIFlushCabinet(fci_, FALSE, NextCabinet, Status)) {
    LogError(L"FCIFlushCabinet() failed: code %d [%s]\n", compressError_.erfOper, FciErrorText(compressError_.erfOper));
    DestroyContext(nullptr);
    return 0;
  }
  return DestroyContext(L"FCIDestroy() failed: code %d [%s]\n") ? 1 : 0;
}

i32 CFolderCompress::AddFolder(const std::wstring& folder, const std::wstring* prefix) {
  std::wstring base = TrimSeparators(folder);
  size_t cut = base.find_last_of(L"\\/");
  // The top folder's own name starts each stored path: for "C:\data", a file x.txt is stored as
  // "data\x.txt" and one in a subfolder as "data\sub\y.txt". Inner calls pass the path built up so
  // far as the prefix.
  std::wstring name = prefix ? *prefix : base.substr(cut == std::wstring::npos ? 0 : cut + 1);
  HANDLE find = FindFirstFileW((base + L"\\*.*").c_str(), &find_);
  if (find == INVALID_HANDLE_VALUE) return 0;
  do {
    // The name is copied because find_ is shared by all levels of the recursion and an inner call
    // overwrites it. On return, FindNextFileW fills it again from this level's own handle.
    std::wstring entry = find_.cFileName;
    if (find_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // Leaves out each folder whose name begins with a dot. That covers "." and "..", without
      // which the recursion would not end.
      if (entry[0] == L'.') continue;
      std::wstring inner = name + L"\\" + entry;
      AddFolder(base + L"\\" + entry, &inner);
      continue;
    }
    // FCIAddFile takes narrow strings that are not const, so both names are made as local copies
    // that last for the call.
    std::string source = Ansi(base + L"\\" + entry), stored = Ansi(name + L"\\" + entry);
    // A file that cannot be added does not stop the walk, but it is not passed over in silence.
    if (!FCIAddFile(fci_, &source[0], &stored[0], FALSE, NextCabinet, Status, OpenInfo, tcompTYPE_MSZIP))
      LogError(L"AddFolder() FCIAddFile %s failed: code %d [%s]\n", (base + L"\\" + entry).c_str(),
               compressError_.erfOper, FciErrorText(compressError_.erfOper));
  } while (FindNextFileW(find, &find_));
  FindClose(find);
  return 1;
}

FNFCIFILEPLACED(CFolderCompress::FilePlaced) {
  CFolderCompress* self = static_cast<CFolderCompress*>(pv);
  if (self == nullptr) return 0;
  std::wstring cabinet = TrimSeparators(Wide(pccab->szCabPath)) + L"\\" + Wide(pccab->szCab);
  std::wstring name = Wide(pszFile);
  self->Fire(&IFolderCompressEvent::OnFilePlaced, cabinet.c_str(), name.c_str(), static_cast<i32>(cbFile),
             static_cast<i32>(fContinuation));
  // Listeners are only told of a placed file; the constant 0 means that they cannot stop the
  // compression from here.
  return 0;
}

FNFCISTATUS(CFolderCompress::Status) {
  CFolderCompress* self = static_cast<CFolderCompress*>(pv);
  if (self == nullptr) return 0;
  // The result starts at 1, so the work continues when no listener changes it. A listener that
  // sets 0 or less turns it into -1, the library's code for an abort.
  i32 result = 1;
  u32 a = static_cast<u32>(cb1), b = static_cast<u32>(cb2);
  if (typeStatus == statusFile)
    self->Fire(&IFolderCompressEvent::OnCompressFileStatus, a, b, &result);
  else if (typeStatus == statusFolder)
    self->Fire(&IFolderCompressEvent::OnCompressFolderStatus, a, b, &result);
  else if (typeStatus == statusCabinet)
    self->Fire(&IFolderCompressEvent::OnCompressCabinetStatus, a, b, &result);
  return result <= 0 ? -1 : 0;
}

FNFCIGETNEXTCABINET(CFolderCompress::NextCabinet) {
  CFolderCompress* self = static_cast<CFolderCompress*>(pv);
  const char* stem = self ? self->cabinetStem_.c_str() : "cabinet";
  // The library has set iCab to the new cabinet's number before it calls. With the stem "a" and
  // the number 2 the name is "a2.cab".
  _snprintf(pccab->szCab, sizeof(pccab->szCab) - 1, "%s%d.cab", stem, pccab->iCab);
  _snprintf(pccab->szDisk, sizeof(pccab->szDisk) - 1, "Disk%d", pccab->iDisk);
  if (self != nullptr) {
    std::wstring cab = Wide(pccab->szCab), disk = Wide(pccab->szDisk), path = Wide(pccab->szCabPath);
    self->Fire(&IFolderCompressEvent::OnGetNextCabinet, cab.c_str(), disk.c_str(), path.c_str(), static_cast<u32>(cbPrevCab));
  }
  return TRUE;
}

i32 CFolderCompress::ExtractCabinet(const wchar_t* cabinetPath, const wchar_t* folder) {
  if (cabinetPath == nullptr) return 0;
  return Extract(cabinetPath, folder);
}

void CFolderCompress::LogCabinetInfo(const wchar_t* cabinetPath, const FDICABINETINFO& info) {
  LogInfo(L"Extract()\n-- Information on cabinet file  '%s'\n"
          L"   Total length of cabinet file : %d\n   Number of folders in cabinet  : %d\n"
          L"   Number of files in cabinet    : %d\n   Cabinet set ID                : %d\n"
          L"   Cabinet number in set         : %d\n   RESERVE area in cabinet?      : %s\n"
          L"   Chained to prev cabinet?      : %s\n   Chained to next cabinet?      : %s\n",
          cabinetPath, info.cbCabinet, info.cFolders, info.cFiles, info.setID, info.iCabinet,
          info.fReserve ? L"yes" : L"no", info.hasprev ? L"yes" : L"no", info.hasnext ? L"yes" : L"no");
}

i32 CFolderCompress::Extract(const wchar_t* cabinetPath, const wchar_t* folder) {
  g_currentExtractor = this;
  HFDI fdi = FDICreate(FdiAlloc, FdiFree, FdiOpen, FdiRead, FdiWrite, FdiClose, FdiSeek, cpu80386, &extractError_);
  if (fdi == nullptr) {
    LogError(L"Extract() failed: code %d [%s]\n", extractError_.erfOper, FdiErrorText(extractError_.erfOper));
    return 0;
  }
  // This descriptor only serves the check by FDIIsCabinet and is closed right after it; FDICopy
  // opens the cabinet again by name through FdiOpen.
  int h = _wopen(cabinetPath, _O_RDONLY | _O_BINARY | _O_SEQUENTIAL);
  if (h == -1) {
    FDIDestroy(fdi);
    LogError(L"Extract() Unable to open '%s' for input\n", cabinetPath);
    return 0;
  }
  FDICABINETINFO info;
  memset(&info, 0, sizeof(info));
  BOOL isCabinet = FDIIsCabinet(fdi, h, &info);
  _close(h);
  if (!isCabinet) {
    LogError(L"Extract() failed: '%s' is not a cabinet\n", cabinetPath);
    FDIDestroy(fdi);
    return 0;
  }
  LogCabinetInfo(cabinetPath, info);
  std::wstring path = cabinetPath;
  size_t cut = path.find_last_of(L'\\');
  std::wstring cabFolder = cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
  std::wstring cabName = cut == std::wstring::npos ? path : path.substr(cut + 1);
  // Without a folder the files go into one named after the cabinet: "C:\v1.2\pack.cab" is unpacked
  // to "C:\v1.2\pack". For "C:\v1.2\pack" the last dot lies before the last backslash, so nothing
  // is cut off.
  std::wstring dest = folder ? folder : path;
  // Only a dot of the cabinet's own name starts its extension.
  size_t dot = dest.find_last_of(L'.');
  if (folder == nullptr && dot != std::wstring::npos && (cut == std::wstring::npos || dot > cut)) dest.resize(dot);
  // The length must stay below kPathChars so that the copy into destination_ has room for its
  // closing zero.
  if (dest.size() >= kPathChars) {
    LogError(L"Extract() failed: destination '%s' is too long\n", dest.c_str());
    FDIDestroy(fdi);
    return 0;
  }
  wcscpy(destination_, dest.c_str());
  std::string ansiName = Ansi(cabName), ansiFolder = Ansi(cabFolder);
  // The component rides along as the user value, so that other instances cannot disturb it.
  if (!FDICopy(fdi, &ansiName[0], &ansiFolder[0], 0, Notify, nullptr, this)) {
    LogError(L"Extract() failed: code %d [%s]\n", extractError_.erfOper, FdiErrorText(extractError_.erfOper));
    FDIDestroy(fdi);
    return 0;
  }
  if (!FDIDestroy(fdi)) {
    LogError(L"Extract() failed: code %d [%s]\n", extractError_.erfOper, FdiErrorText(extractError_.erfOper));
    return 0;
  }
  return 1;
}

FNFDINOTIFY(CFolderCompress::Notify) {
  CFolderCompress* self = pfdin->pv ? static_cast<CFolderCompress*>(pfdin->pv) : g_currentExtractor;
  if (self == nullptr) return 0;
  return self->OnNotify(fdint, pfdin);
}

std::wstring CFolderCompress::TargetOf(const char* name, USHORT attributes) const {
  // The flag in the attributes tells how the name is encoded. Both the copy note and the close
  // note build their path here, so the close note finds the very file that the copy note opened.
  std::wstring stored = Wide(name, (attributes & _A_NAME_IS_UTF) ? CP_UTF8 : CP_ACP);
  return TrimSeparators(destination_) + L"\\" + stored;
}

INT_PTR CFolderCompress::OnNotify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION note) {
  std::wstring a = Wide(note->psz1), b = Wide(note->psz2), c = Wide(note->psz3);
  // As in Status, 1 means go on unless a listener says otherwise, and 0 or less becomes -1, which
  // ends the extraction.
  i32 result = 1;
  switch (type) {
    case fdintCABINET_INFO:
      LogInfo(L"FireDeCompressEvent CABINET_INFO next cabinet '%s', next disk '%s', path '%s', set id %d, cabinet %d\n",
              a.c_str(), b.c_str(), c.c_str(), note->setID, note->iCabinet);
      Fire(&IFolderCompressEvent::OnCabinetInfo, a.c_str(), b.c_str(), c.c_str(), static_cast<u16>(note->setID),
           static_cast<u16>(note->iCabinet), &result);
      return result <= 0 ? -1 : 0;
    case fdintPARTIAL_FILE:
      LogInfo(L"FireDeCompressEvent PARTIAL_FILE name '%s', first cabinet '%s', first disk '%s'\n", a.c_str(),
              b.c_str(), c.c_str());
      Fire(&IFolderCompressEvent::OnPartialFile, a.c_str(), b.c_str(), c.c_str(), &result);
      return result <= 0 ? -1 : 0;
    // The return value has another meaning for this note: a handle to write to, 0 to skip the
    // file, or -1 to stop.
    case fdintCOPY_FILE:
      LogInfo(L"FireDeCompressEvent COPY_FILE name '%s', size %d, date %d, time %d, attributes %d\n", a.c_str(),
              note->cb, note->date, note->time, note->attribs);
      return OnCopyFileNote(note);
    case fdintCLOSE_FILE_INFO:
      LogInfo(L"FireDeCompressEvent CLOSE_FILE_INFO name '%s', handle %d, date %d, time %d, attributes %d, execute %d\n",
              a.c_str(), static_cast<int>(note->hf), note->date, note->time, note->attribs, note->cb);
      return OnCloseFileNote(note);
    case fdintNEXT_CABINET:
      LogInfo(L"FireDeCompressEvent NEXT_CABINET cabinet '%s', disk '%s', path '%s', error %d\n", a.c_str(), b.c_str(),
              c.c_str(), note->fdie);
      Fire(&IFolderCompressEvent::OnNextCabinet, a.c_str(), b.c_str(), c.c_str(), &result);
      return result <= 0 ? -1 : 0;
    case fdintENUMERATE:
      LogInfo(L"FireDeCompressEvent ENUMERATE position %d, files left %d\n", note->cb, note->iFolder);
      // The listener gets a pointer to iFolder and can change the number of files left that the
      // library goes on with.
      Fire(&IFolderCompressEvent::OnEnumerate, note, &note->iFolder, &result);
      return result <= 0 ? -1 : 0;
    default:
      return 0;
  }
}

INT_PTR CFolderCompress::OnCopyFileNote(PFDINOTIFICATION note) {
  std::wstring stored = Wide(note->psz1, (note->attribs & _A_NAME_IS_UTF) ? CP_UTF8 : CP_ACP);
  // Absolute names, ".." parts, streams and devices are not unpacked.
  for (wchar_t& ch : stored)
    if (ch == L'/') ch = L'\\';
  // Returning 0 passes over this one file and the extraction goes on, whereas the -1 for a path
  // that is too long ends it altogether.
  if (!IsSafeRelativeName(stored)) return 0;
  std::wstring target = TargetOf(note->psz1, note->attribs);
  if (target.size() >= kPathChars) return -1;
  INT_PTR handle = 0;
  i32 copy = 1;
  Fire(&IFolderCompressEvent::OnCopyFile, target.c_str(), static_cast<u32>(note->cb), &handle, &copy);
  // A listener that clears copy takes the file over. Its handle goes to the library as it is, so
  // it must be a C runtime descriptor; if it stays 0 the file is skipped.
  if (!copy) return handle;
  MakeFolders(target);
  // An existing read-only file could not be opened for writing, so its attributes are reset first.
  DWORD old = GetFileAttributesW(target.c_str());
  if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY))
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
  // If the open fails, _wopen returns -1, which the library takes as an order to stop.
  return _wopen(target.c_str(), _O_RDWR | _O_BINARY | _O_SEQUENTIAL | _O_CREAT | _O_TRUNC, _S_IREAD | _S_IWRITE);
}

INT_PTR CFolderCompress::OnCloseFileNote(PFDINOTIFICATION note) {
  std::wstring target = TargetOf(note->psz1, note->attribs);
  ExtractedFileInfo info = {target.c_str(), &note->hf, note->date, note->time, 0};
  // A listener that clears finish must close the handle itself, and the time stamps and attributes
  // are then left to it too.
  i32 finish = 1, result = 1;
  Fire(&IFolderCompressEvent::OnCloseFileInfo, &info, static_cast<u16>(note->iFolder), note, &finish, &result);
  if (finish) {
    // SetTimesFromDos opens the file with read sharing only, which fails while this writable
    // descriptor is still open, so closing comes first.
    _close(static_cast<int>(note->hf));
    MakeFolders(target);
    // The times have to be set before the attributes: once the file is read-only it can no longer
    // be opened for writing.
    SetTimesFromDos(target, note->date, note->time);
    // The mask drops _A_NAME_IS_UTF, which describes the stored name and is not a file attribute.
    // If no bit is left, FILE_ATTRIBUTE_NORMAL is set instead.
    DWORD attributes = note->attribs & 0x27;
    SetFileAttributesW(target.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
  }
  // For this note 0 means stop and 1 means success, unlike the -1 and 0 of the others.
  return result == 0 ? 0 : 1;
}

VOREL_REGISTER_COMPONENT(CFolderCompress);

}  // namespace Vorel
