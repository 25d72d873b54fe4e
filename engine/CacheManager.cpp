#include "engine/CacheManager.h"

#include <wchar.h>
#include <windows.h>

#include "engine/CacheRegistry.h"
#include "engine/CacheRegistryView.h"

namespace Vorel {
namespace {

const wchar_t kOwner[] = L"CCacheManager";

const CacheRegistry::Texts kInitializeTexts = {
    L"[Download][CCacheManager::Initialize]Error : 目录 %s 创建失败!",
    L"[Download][CCacheManager::Initialize]缓存配置文件 %s 创建成功!",
    L"[Download][CCacheManager::Initialize]Error : cache registry %s could not be written, removed again",
};

// A record's name is a fixed field: one without its terminator is refused rather than overrun.
const wchar_t* RecordName(const CacheFileRecord* record) {
  return wmemchr(record->name, L'\0', CCacheManager::kNameChars) != nullptr ? record->name : nullptr;
}

}  // namespace

CCacheManager::CCacheManager() {
  CreateComponent(&document_);
  CacheRegistry::GetPath(registryPath_, kNameChars);
  view_ = CacheRegistry::View::Attach(registryPath_);
}

CCacheManager::~CCacheManager() { CacheRegistry::View::Detach(view_); }

void CCacheManager::ComponentFinalize() {
  if (document_ != nullptr) ReleaseComponent(&document_);
  CacheRegistry::View::Detach(view_);
  view_ = nullptr;
}

bool CCacheManager::Initialize() {
  if (initialised_) return true;
  initialised_ = CacheRegistry::Ensure(registryPath_, document_, kInitializeTexts) != 0;
  return initialised_;
}

// Two names that differ only in case, in slash direction or in being given relative share one
// entry; a name too long for the entry fails instead of sharing a cut one with another file.
bool CCacheManager::MakeEntryName(const wchar_t* name, wchar_t* out) {
  if (name == nullptr || !CacheRegistry::ResolveHostPath(name, out, kNameChars)) {
    LogInfo(L"[Download][CCacheManager::MakeEntryName]Error : name does not fit an entry, %s", name != nullptr ? name : L"");
    return false;
  }
  for (wchar_t* p = out; *p; ++p) {
    if (*p == L'/') *p = L'\\';
    if (*p >= L'A' && *p <= L'Z') *p = static_cast<wchar_t>(*p - L'A' + L'a');
  }
  return true;
}

// Makes the process's copy of the registry current; a damaged registry is logged and left alone.
bool CCacheManager::OpenFileList(const wchar_t* caller) {
  CacheRegistry::View::Sync sync = view_ != nullptr ? view_->Refresh() : CacheRegistry::View::kUnreadable;
  if (sync == CacheRegistry::View::kUnreadable) {
    LogInfo(L"[Download][CCacheManager::%s]Error : cache registry %s cannot be read, left as it is", caller, registryPath_);
    return false;
  }
  if (sync == CacheRegistry::View::kNoFileList) {
    LogInfo(L"[Download][CCacheManager::%s]Error : cache registry %s has no filelist, left as it is", caller,
            registryPath_);
    return false;
  }
  return true;
}

namespace {

void ReadNumber(bool present, const std::wstring& text, u32* out) {
  if (present) *out = static_cast<u32>(StringOps::StrToIntTrimmed(text.c_str()));
}

// Numbers are stored as signed 32-bit decimals; reading them back restores the same bits.
std::wstring NumberText(u32 value) {
  wchar_t text[CCacheManager::kNumberChars];
  StringOps::SafeFormat(text, CCacheManager::kNumberChars, 0, L"%d", static_cast<i32>(value));
  return text;
}

// Whether the record changes the entry: a record it already holds costs no save.
bool Changes(const CacheRegistry::View::Entry& entry, const CacheFileRecord& record) {
  auto differs = [](bool present, const std::wstring& stored, u32 value) { return !present || stored != NumberText(value); };
  return (static_cast<i32>(record.version) > 0 && differs(entry.hasVersion, entry.version, record.version)) ||
         (record.LastModifiedTime != 0 && differs(entry.hasModified, entry.modified, record.LastModifiedTime)) ||
         (record.size != 0 && differs(entry.hasSize, entry.size, record.size));
}

}  // namespace

i32 CCacheManager::IsCacheValid(CacheFileRecord* record) {
  VOREL_CALL_GUARD();
  if (record == nullptr) return 0;
  CacheRegistry::Lock lock(registryPath_, L"CCacheManager::IsCacheValid");
  if (!lock.Held() || !Initialize()) return 0;
  CacheFileRecord entry = {};
  if (RecordName(record) == nullptr || !MakeEntryName(record->name, entry.name)) return 0;
  if (!QueryCache(&entry)) return 1;
  if (record->version != kCacheNoVersion && entry.version != kCacheNoVersion) return record->version == entry.version;
  if (record->LastModifiedTime != 0) return record->LastModifiedTime == entry.LastModifiedTime;
  if (record->size != 0) return record->size == entry.size;
  return 0;
}

u32 CCacheManager::GetCacheSize(const wchar_t* path) {
  VOREL_CALL_GUARD();
  u32 size = 0;
  wchar_t full[kNameChars];
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (path != nullptr && CacheRegistry::ResolveHostPath(path, full, kNameChars) &&
      GetFileAttributesExW(full, GetFileExInfoStandard, &data) && !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    size = data.nFileSizeLow;
  }
  LogInfo(L"[Download][CCacheManager::GetCacheSize]CHTTPSocket::QueryLastFinishedFileSize() return [%u]", size);
  LogInfo(L"[Download][CCacheManager::GetCacheSize]Result(%d) : CHTTPSocket::QueryLastFinishedFileSize()", size != 0 ? 1 : 0);
  return size;
}

i32 CCacheManager::UpdateCache(CacheFileRecord* record) {
  VOREL_CALL_GUARD();
  if (record == nullptr || document_ == nullptr) return 0;
  CacheRegistry::Lock lock(registryPath_, L"CCacheManager::UpdateCache");
  if (!lock.Held() || !Initialize()) return 0;
  wchar_t entry[kNameChars];
  if (RecordName(record) == nullptr || !MakeEntryName(record->name, entry)) return 0;
  if (!OpenFileList(L"UpdateCache")) return 0;
  int index = view_->Find(entry);
  if (index >= 0 && !Changes(view_->At(index), *record)) return 1;
  CacheRegistry::View::Entry changed;
  changed.name = index >= 0 ? view_->At(index).name : std::wstring(entry);
  // Only the values the record gives are written: a version of 0 or with the top bit set never is.
  changed.hasVersion = static_cast<i32>(record->version) > 0;
  changed.hasModified = record->LastModifiedTime != 0;
  changed.hasSize = record->size != 0;
  changed.version = changed.hasVersion ? NumberText(record->version) : std::wstring();
  changed.modified = changed.hasModified ? NumberText(record->LastModifiedTime) : std::wstring();
  changed.size = changed.hasSize ? NumberText(record->size) : std::wstring();
  bool ok = view_->Set(changed);
  if (!ok) LogInfo(L"[Download][CCacheManager::UpdateCache]Error : entry %s not written to %s", entry, registryPath_);
  return ok ? 1 : 0;
}

i32 CCacheManager::QueryCache(CacheFileRecord* record) {
  VOREL_CALL_GUARD();
  if (record == nullptr || document_ == nullptr) return 0;
  CacheRegistry::Lock lock(registryPath_, L"CCacheManager::QueryCache");
  if (!lock.Held() || !Initialize()) return 0;
  wchar_t entry[kNameChars];
  if (RecordName(record) == nullptr || !MakeEntryName(record->name, entry)) return 0;
  if (!OpenFileList(L"QueryCache")) return 0;
  record->version = kCacheNoVersion;
  int index = view_->Find(entry);
  if (index < 0) return 0;
  const CacheRegistry::View::Entry& found = view_->At(index);
  ReadNumber(found.hasVersion, found.version, &record->version);
  ReadNumber(found.hasModified, found.modified, &record->LastModifiedTime);
  ReadNumber(found.hasSize, found.size, &record->size);
  return 1;
}

// True once no file of that path is left; a read-only file loses the attribute only to go.
bool CCacheManager::DeleteDownloadFile(const wchar_t* path) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
  if (DeleteFileW(path)) return true;
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path, attributes);
  return GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES;
}

// The file goes first and its entry only once it is gone: an entry left for a file that could
// not be deleted keeps its stale bytes from passing as a fresh download.
i32 CCacheManager::DeleteCache(const wchar_t* name) {
  VOREL_CALL_GUARD();
  i32 result = 0;
  wchar_t entry[kNameChars] = {};
  wchar_t file[kNameChars];
  if (name != nullptr && name[0] != L'\0' && document_ != nullptr) {
    CacheRegistry::Lock lock(registryPath_, L"CCacheManager::DeleteCache");
    if (lock.Held() && Initialize() && FileOps::FileExists(registryPath_, 0) && MakeEntryName(name, entry) &&
        CacheRegistry::ResolveHostPath(name, file, kNameChars) && OpenFileList(L"DeleteCache")) {
      if (!DeleteDownloadFile(file)) {
        LogInfo(L"[Download][CCacheManager::DeleteCache]Error : %s could not be deleted (%u), entry kept", file,
                static_cast<u32>(GetLastError()));
      } else if (view_->Find(entry) < 0) {
        result = 1;
      } else {
        result = view_->Remove(view_->Find(entry)) ? 1 : 0;
      }
    }
  }
  LogInfo(L"[Download][CCacheManager::DeleteCache]Result(%d) : CCacheManager::DeleteCache( %s )", result,
          entry[0] != L'\0' ? entry : (name != nullptr ? name : L""));
  return result;
}

VOREL_REGISTER_COMPONENT(CCacheManager);

}  // namespace Vorel
