/*
 * Copies the engine files from the host's folder into a per-user folder, then loads the engine
 * library from one of the two and hands out the engine object it creates. The constructor does the
 * copying; the first GetModule or GetDownloader call does the loading, through CreateVorelDL.
 * m_bPerUser links the two stages: a failed copy clears it, and LibraryPath then picks the host's
 * own library. m_hModule and m_pEngine are filled separately, so a library can stay loaded without
 * an engine until a later call asks the factory again. ReleaseVorelDL clears both, whichever way
 * the shutdown went.
 */
#include "download/VorelDLManager.h"

#include <string.h>
#include <wchar.h>

#include <vector>

#include "framework/CrashGuard.h"
#include "framework/Md5Hash.h"
#include "storage/LiveUpdateConfig.h"

namespace Vorel {
namespace {

const wchar_t kEngineFolder[] = L"Vorel\\VorelDL\\";
const wchar_t kFallbackLibrary[] = L"Vorel\\VorelDL\\VorelDL.dll";
const wchar_t kLibraryName[] = L"\\VorelDL.dll";

// CallGuarded hands its callback a single context pointer, so engine and module travel together in
// this record.
struct EngineEnd {
  IVorelDownloader* engine;
  HMODULE module;
};

// Exit runs code inside the library, so it has to come before FreeLibrary.
void ExitAndUnload(void* context) {
  EngineEnd* end = static_cast<EngineEnd*>(context);
  end->engine->Exit();
  FreeLibrary(end->module);
}

}  // namespace

// Constructing the manager already does disk work: it may replace files and stop a running engine
// process.
CVorelDLManager::CVorelDLManager() { PrepareEngineFolder(); }

CVorelDLManager::~CVorelDLManager() {}

HMODULE CVorelDLManager::GetModule() {
  VOREL_CALL_GUARD();
  if (m_hModule == nullptr) CreateVorelDL();
  return m_hModule;
}

IVorelDownloader* CVorelDLManager::GetDownloader() {
  VOREL_CALL_GUARD();
  if (m_pEngine == nullptr) CreateVorelDL();
  return m_pEngine;
}

void CVorelDLManager::PrepareEngineFolder() {
  wchar_t appData[kPathChars];
  // m_bPerUser stays set here; LibraryPath reads APPDATA again and returns the host's library if
  // that fails too.
  if (!ReadAppData(appData, kPathChars)) return;
  wchar_t folder[kPathChars];
  if (!GetVorelDLUserFolder(folder, kPathChars) || !CreateDirectories(folder)) {
    m_bPerUser = 0;
    return;
  }
  wchar_t source[kPathChars];
  wchar_t pattern[kPathChars];
  if (!GetFullPath(kEngineFolder, source, kPathChars) || !SafeFormat(pattern, kPathChars, 0, L"%s*", source)) {
    m_bPerUser = 0;
    return;
  }
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(pattern, &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    // Only the top level is copied: the test drops subfolders together with the "." and ".."
    // entries.
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) CopyEngineFile(folder, entry.cFileName);
  } while (FindNextFileW(find, &entry));
  FindClose(find);
}

void CVorelDLManager::CopyEngineFile(const std::wstring& folder, const wchar_t* name) {
  wchar_t base[kPathChars];
  wchar_t source[kCopyPathChars];
  wchar_t destination[kCopyPathChars];
  if (!GetFullPath(L"Vorel", base, kPathChars) ||
      !SafeFormat(source, kCopyPathChars, 0, L"%s\\VorelDL\\%s", base, name) ||
      !SafeFormat(destination, kCopyPathChars, 0, L"%s\\%s", folder.c_str(), name)) {
    m_bPerUser = 0;
    return;
  }
  // A missing destination goes straight to the copy. An identical one is left alone, so the engine
  // process is not stopped when nothing changed.
  if (GetFileAttributesW(destination) != INVALID_FILE_ATTRIBUTES) {
    if (SameDigest(source, destination)) return;
    // A running engine holds its files: it is stopped before one of them is replaced.
    wchar_t process[kCopyPathChars];
    if (SafeFormat(process, kCopyPathChars, 0, L"%s\\VorelDL.exe", folder.c_str())) {
      StopProcessByPath(process, kEngineStopPauseMs);
    }
    // CopyFileW cannot overwrite a read-only file, so that attribute is cleared first.
    DWORD attributes = GetFileAttributesW(destination);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      SetFileAttributesW(destination, FILE_ATTRIBUTE_NORMAL);
    }
  }
  // FALSE lets the copy overwrite. One failed file gives up the per-user folder for this object's
  // lifetime, since nothing sets m_bPerUser back to 1; the remaining files are still tried.
  if (!CopyFileW(source, destination, FALSE)) {
    m_bPerUser = 0;
    LogError(L"Copy File From %s to %s fail!ErrorCode : %d", source, destination, static_cast<i32>(GetLastError()));
  }
}

bool CVorelDLManager::SameDigest(const wchar_t* a, const wchar_t* b) {
  u8 digestA[kDigestBytes];
  u8 digestB[kDigestBytes];
  u32 errorA = HashFileMd5(a, digestA, nullptr);
  u32 errorB = HashFileMd5(b, digestB, nullptr);
  // Two unreadable files are not the same file.
  return errorA == 0 && errorB == 0 && memcmp(digestA, digestB, kDigestBytes) == 0;
}

// Works on the full path with trailing backslashes removed, so that each cut takes off one real
// folder name. With "C:\A\B\C" where only "C:\A" exists, missing collects "C:\A\B\C" and "C:\A\B";
// walking it backwards creates "C:\A\B" first and then "C:\A\B\C".
bool CVorelDLManager::CreateDirectories(const wchar_t* path) {
  wchar_t full[kPathChars];
  if (path == nullptr || !GetFullPath(path, full, kPathChars) || wcschr(full, L'\\') == nullptr) return false;
  std::wstring text(full);
  while (!text.empty() && text.back() == L'\\') text.pop_back();
  // Up to the first folder that exists, then down again creating each level.
  std::wstring existing = text;
  std::vector<std::wstring> missing;
  while (GetFileAttributesW(existing.c_str()) == INVALID_FILE_ATTRIBUTES) {
    size_t cut = existing.rfind(L'\\');
    // No separator is left, as with a drive that does not exist: there is no parent to build on.
    if (cut == std::wstring::npos) return false;
    missing.push_back(existing);
    existing.resize(cut);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may create the same folder between the check and this call, which serves
    // just as well.
    if (!CreateDirectoryW(it->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  // A plain file of that name has attributes too, so the directory bit decides.
  DWORD attributes = GetFileAttributesW(text.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::wstring CVorelDLManager::LibraryPath() {
  wchar_t fallback[kPathChars];
  if (!GetFullPath(kFallbackLibrary, fallback, kPathChars)) fallback[0] = L'\0';
  wchar_t appData[kPathChars];
  wchar_t folder[kPathChars];
  if (!m_bPerUser || !ReadAppData(appData, kPathChars) || !GetVorelDLUserFolder(folder, kPathChars)) return fallback;
  // The result is not checked: without a matching copy the digest comparison below picks the
  // host's library anyway.
  CreateDirectories(folder);
  wchar_t library[kPathChars];
  // kLibraryName brings its own backslash because the folder ends in "VorelDL" without one; the
  // result ends in "\VorelDL\VorelDL.dll".
  if (!SafeFormat(library, kPathChars, 0, L"%s%s", folder, kLibraryName)) return fallback;
  // The per-user folder is the user's to write: its library is loaded only while it is still the
  // host's file, checked now rather than when it was copied.
  if (!SameDigest(library, fallback)) {
    LogError(L"[Download][CVorelDLManager::CreateVorelDL]%s differs from %s, loading the latter", library, fallback);
    return fallback;
  }
  return library;
}

void CVorelDLManager::CreateVorelDL() {
  CLiveUpdateConfig config;
  i32 componentId = kUnreadConfigComponentId;
  CLiveUpdateConfig::GetTaskInfo(L"DownloadComponent", L"DownloadComponentID", &componentId);
  // An id of 0 stops before anything is loaded. Both members stay as they were, so the next getter
  // that finds its member null tries again.
  if (componentId == 0) {
    LogInfo(L"[Download][CVorelDLManager::CreateVorelDL]GetLiveUpdateInfo failed");
    return;
  }
  // A library already loaded is asked again for its engine, never loaded a second time.
  if (m_hModule == nullptr) {
    std::wstring path = LibraryPath();
    LogInfo(L"[Download][CVorelDLManager::CreateVorelDL]voreldl file: %s", path.c_str());
    m_hModule = LoadLibraryW(path.c_str());
    if (m_hModule == nullptr) {
      LogError(L"[Download][CVorelDLManager::CreateVorelDL] LoadLibrary Success failed GetLastError = %d",
               static_cast<i32>(GetLastError()));
      return;
    }
  }
  // The factory is found by ordinal, so the library must keep that export number; a missing export
  // gives a null engine instead of a call through a null pointer.
  CreateVorelDownloaderFn create = reinterpret_cast<CreateVorelDownloaderFn>(
      reinterpret_cast<void*>(GetProcAddress(m_hModule, MAKEINTRESOURCEA(kVorelCreateDownloaderOrdinal))));
  m_pEngine = create != nullptr ? create() : nullptr;
  LogInfo(L"[Download][CVorelDLManager::CreateVorelDL] LoadLibrary Success");
  // The library stays loaded here: GetModule still returns it, and the next GetDownloader call
  // repeats the factory step without loading again.
  if (m_pEngine == nullptr) {
    LogError(L"[Download][CVorelDLManager::CreateVorelDL]CreateVorelDownloader failed GetLastError = %d",
             static_cast<i32>(GetLastError()));
    return;
  }
  i32 businessId = 0;
  CLiveUpdateConfig::GetTaskInfo(L"DownloadComponent", L"P2PBusinessID", &businessId);
  VorelDownloaderInitRecord record;
  // Record fields not assigned below reach the engine as zero.
  memset(&record, 0, sizeof record);
  record.businessId = static_cast<u32>(businessId);
  record.one = kVorelInitRecordOne;
  m_pEngine->Init(&record);
  m_pEngine->SetDownloadMode(kVorelDownloadModeDefault);
  LogInfo(L"[Download][CVorelDLManager::CreateVorelDL]CreateVorelDownloader success");
}

void CVorelDLManager::ReleaseVorelDL() {
  VOREL_CALL_GUARD();
  if (m_hModule != nullptr && m_pEngine != nullptr) {
    LogInfo(L"[Download][CVorelDLManager::ReleaseVorelDL]SetDownloadMode finish");
    m_pEngine->SetDownloadMode(kVorelDownloadModeDefault);
    LogInfo(L"[Download][CVorelDLManager::ReleaseVorelDL]Uninit finish");
    m_pEngine->Uninit();
    LogInfo(L"[Download][CVorelDLManager::ReleaseVorelDL]voreldl exit");
    EngineEnd end = {m_pEngine, m_hModule};
    // An engine that faults on its way out keeps its library: its threads may still run there.
    if (!CallGuarded(&ExitAndUnload, &end, nullptr)) {
      LogError(L"[Download][CVorelDLManager::ReleaseVorelDL]something crash");
    }
  } else if (m_hModule != nullptr) {
    // Loaded without an engine: nothing to shut down, only the library to give back.
    FreeLibrary(m_hModule);
  }
  // Cleared even after a fault, so the getters do not hand out a stale engine or module, and a
  // later call to them starts from loading again.
  m_hModule = nullptr;
  m_pEngine = nullptr;
}

// Harmless after an explicit ReleaseVorelDL: with both members null there is nothing left to shut
// down or free.
void CVorelDLManager::ComponentFinalize() { ReleaseVorelDL(); }

VOREL_REGISTER_COMPONENT(CVorelDLManager);

}  // namespace Vorel
