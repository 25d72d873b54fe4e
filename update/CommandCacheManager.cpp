#include "update/CommandCacheManager.h"

#include <windows.h>
#include <string.h>
#include <wchar.h>

#include "engine/CacheRegistry.h"
#include "framework/FileManipulate.h"
#include "framework/StringManipulate.h"

namespace Vorel {

VOREL_REGISTER_COMPONENT(CCommandCacheManager);

namespace {
const wchar_t kRelativePath[] = L"config\\DLScript.xml";
const wchar_t kDeclaration[] = L"xml version=\"1.0\"";
const wchar_t kRoot[] = L"Command";
const wchar_t kGroup[] = L"Group";
const wchar_t kFile[] = L"File";
const wchar_t kId[] = L"ID";
const wchar_t kName[] = L"Name";
const wchar_t kType[] = L"Type";
const wchar_t kVersion[] = L"Version";
const wchar_t kPriority[] = L"Priority";
const u32 kNoVersion = 0xFFFFFFFF;

// Held around each load-change-save of the file, against every other instance and process.
class FileLock {
 public:
  FileLock(const wchar_t* path, const wchar_t* owner) : lock_(path, owner) {}

 private:
  CacheRegistry::Lock lock_;
};

// A group id as the file holds it: decimal digits (blanks around them allowed) of a number from
// 1 to kMaxGroupId; anything else, a number the file cannot hold among it, reads as 0.
u32 ParseGroupId(const wchar_t* text) {
  const wchar_t* p = text;
  while (*p == L' ' || *p == L'\t') ++p;
  u32 id = 0;
  const wchar_t* digits = p;
  for (; *p >= L'0' && *p <= L'9'; ++p) {
    u32 digit = static_cast<u32>(*p - L'0');
    if (id > (CCommandCacheManager::kMaxGroupId - digit) / 10) return 0;
    id = id * 10 + digit;
  }
  if (p == digits) return 0;
  while (*p == L' ' || *p == L'\t') ++p;
  return *p == L'\0' ? id : 0;
}

bool ReadNumber(ITinyXMLParser* doc, const wchar_t* name, i32* out) {
  wchar_t text[32] = L"";
  if (!doc->GetAttribute(name, text, 32)) return false;
  *out = StringOps::StrToIntTrimmed(text);
  return true;
}
}  // namespace

CCommandCacheManager::CCommandCacheManager() {
  JoinHostPath(kRelativePath, path_, kPathChars);
  CreateComponent(&doc_);
  FileLock lock(path_, L"CCommandCacheManager::CCommandCacheManager");
  if (!FileOps::FileExists(path_, 0)) {
    if (!FileOps::EnsureParentFolder(path_)) {
      LogInfo(L"[Download][CCommandCacheManager::CCommandCacheManager]Error : 目录 %s 创建失败!", path_);
    }
    CreateFresh();
  }
  highestId_ = HighestIdInFile();
}

CCommandCacheManager::~CCommandCacheManager() = default;

void CCommandCacheManager::ComponentFinalize() { ReleaseComponent(&doc_); }

bool CCommandCacheManager::CreateFresh() {
  if (doc_ == nullptr) return false;
  doc_->LoadFile(L"");  // an empty document
  doc_->ResetToTop();
  bool ok = doc_->AddNode(ITinyXMLParser::kNodeDeclaration, kDeclaration) && doc_->AddElement(kRoot, L"", 0) && Save();
  if (!ok) LogError(L"[Download][CCommandCacheManager::CreateFresh]Error : %s could not be written", path_);
  return ok;
}

bool CCommandCacheManager::Save() {
  wchar_t aside[kPathChars + 8];
  if (!StringOps::SafeFormat(aside, kPathChars + 8, 0, L"%s.new", path_)) return false;
  doc_->EndEdit();
  if (!doc_->SaveFile(aside)) {
    DeleteFileW(aside);
    return false;
  }
  if (!MoveFileExW(aside, path_, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    LogError(L"[Download][CCommandCacheManager::Save]Error : %s not replaced, error %u", path_,
             static_cast<u32>(GetLastError()));
    DeleteFileW(aside);
    return false;
  }
  return true;
}

bool CCommandCacheManager::Open() {
  if (doc_ == nullptr) return false;
  if (doc_->LoadFile(path_)) {
    doc_->ResetToTop();
    if (doc_->FindElement(kRoot)) return true;
  }
  // Missing, empty or damaged: what it held cannot be read, so it is kept for a person to look
  // at and the cache starts afresh rather than failing every later operation.
  if (FileOps::FileExists(path_, 0)) {
    wchar_t aside[kPathChars + 16];
    if (StringOps::SafeFormat(aside, kPathChars + 16, 0, L"%s.damaged", path_)) {
      MoveFileExW(path_, aside, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    }
    LogError(L"[Download][CCommandCacheManager::Open]Error : %s unreadable, set aside", path_);
  }
  if (!CreateFresh() || !doc_->LoadFile(path_)) return false;
  doc_->ResetToTop();
  return doc_->FindElement(kRoot) != 0;
}

i32 CCommandCacheManager::ReadId() {
  wchar_t text[kIdChars] = L"";
  if (!doc_->GetAttribute(kId, text, kIdChars)) return 0;
  return static_cast<i32>(ParseGroupId(text));
}

u32 CCommandCacheManager::HighestIdInFile(std::set<u32>* ids) {
  if (!Open()) return 0;
  u32 highest = 0;
  doc_->EnterElement();
  while (doc_->FindElement(nullptr)) {
    i32 id = ReadId();
    if (id > 0 && static_cast<u32>(id) > highest) highest = static_cast<u32>(id);
    if (id > 0 && ids != nullptr) ids->insert(static_cast<u32>(id));
  }
  doc_->LeaveElement();
  return highest;
}

// The next id above every one given out; once the highest id the file can hold is reached, the
// lowest one no group holds. 0 when every id is taken.
u32 CCommandCacheManager::NextFreeId() {
  std::set<u32> used;
  u32 inFile = HighestIdInFile(&used);
  if (inFile > highestId_) highestId_ = inFile;
  if (highestId_ < kMaxGroupId) return ++highestId_;
  u32 id = 1;
  for (u32 taken : used) {
    if (taken != id) break;
    ++id;
  }
  return id <= kMaxGroupId ? id : 0;
}

bool CCommandCacheManager::ReadFiles(DownloadFileList* out) {
  memset(out, 0, sizeof(DownloadFileList));
  doc_->EnterElement();
  bool ok = true;
  while (ok && out->Count < kMaxDownloadFiles && doc_->FindElement(nullptr)) {
    i32 k = out->Count;
    i32 version = 0, priority = 0;
    ok = doc_->GetAttribute(kName, out->FileName[k], kDownloadNameChars) &&
         doc_->GetAttribute(kType, out->DownloadType[k], kDownloadNameChars) && ReadNumber(doc_, kPriority, &priority);
    if (!ok) break;
    out->Version[k] = ReadNumber(doc_, kVersion, &version) ? static_cast<u32>(version) : kNoVersion;
    out->Priority[k] = static_cast<u32>(priority);
    ++out->Count;
  }
  doc_->LeaveElement();
  return ok;
}

i32 CCommandCacheManager::GetGroupCount() {
  VOREL_CALL_GUARD();
  FileLock lock(path_, L"CCommandCacheManager::GetGroupCount");
  if (!Open()) return 0;
  i32 count = 0;
  doc_->EnterElement();
  while (doc_->FindElement(nullptr)) ++count;
  doc_->LeaveElement();
  return count;
}

i32 CCommandCacheManager::GetFirstGroup(u32* groupId, DownloadFileList* out) {
  VOREL_CALL_GUARD();
  position_ = 1;
  return GetNextGroup(groupId, out);
}

// A group that cannot be read is passed over, so one damaged group does not hide those after
// it; a group without files could never be resumed and is dropped from the file.
i32 CCommandCacheManager::GetNextGroup(u32* groupId, DownloadFileList* out) {
  VOREL_CALL_GUARD();
  if (groupId == nullptr || out == nullptr) return 0;
  FileLock lock(path_, L"CCommandCacheManager::GetNextGroup");
  if (!Open()) return 0;
  for (;;) {
    doc_->ResetToTop();
    doc_->FindElement(kRoot);
    doc_->EnterElement();
    u32 index = 0;
    bool found = false;
    while (index < position_ && (found = doc_->FindElement(nullptr) != 0)) ++index;
    if (!found) {
      doc_->LeaveElement();
      return 0;
    }
    i32 id = ReadId();
    bool read = id > 0 && ReadFiles(out);
    if (read && out->Count == 0) {
      LogError(L"[Download][CCommandCacheManager::GetNextGroup]Error : group %d has no files, dropped", id);
      doc_->RemoveElement();
      doc_->LeaveElement();
      Save();
      continue;  // the next group now stands at this position
    }
    doc_->LeaveElement();
    ++position_;
    if (!read) {
      LogError(L"[Download][CCommandCacheManager::GetNextGroup]Error : group %u of the file unreadable, skipped",
               position_ - 1);
      continue;
    }
    *groupId = static_cast<u32>(id);
    return 1;
  }
}

bool CCommandCacheManager::FindById(i32 groupId) {
  doc_->EnterElement();
  while (doc_->FindElement(nullptr)) {
    if (ReadId() == groupId) return true;
  }
  return false;
}

i32 CCommandCacheManager::GetGroup(i32 groupId, DownloadFileList* out) {
  VOREL_CALL_GUARD();
  if (groupId < 1 || out == nullptr) return 0;
  FileLock lock(path_, L"CCommandCacheManager::GetGroup");
  if (!Open()) return 0;
  bool found = FindById(groupId);
  i32 result = found && ReadFiles(out) ? 1 : 0;
  doc_->LeaveElement();
  return result;
}

u32 CCommandCacheManager::AddGroup(const DownloadFileList* files) {
  VOREL_CALL_GUARD();
  if (files == nullptr || !IsDownloadFileCountValid(files->Count)) return 0;
  FileLock lock(path_, L"CCommandCacheManager::AddGroup");
  // Another instance may have added groups since: the file has the last word on ids.
  u32 id = NextFreeId();
  if (id == 0 || !Open()) return 0;
  doc_->EnterElement();
  while (doc_->FindElement(nullptr)) {
  }
  bool ok = doc_->AddElement(kGroup, L"", 0) && doc_->AddAttributeInt(kId, static_cast<i32>(id));
  if (ok) {
    doc_->EnterElement();
    for (i32 i = 0; ok && i < files->Count; ++i) {
      ok = doc_->AddElement(kFile, L"", 0) && doc_->AddAttributeText(kName, files->FileName[i]) &&
           doc_->AddAttributeText(kType, files->DownloadType[i]) &&
           (files->Version[i] == kNoVersion || doc_->AddAttributeInt(kVersion, static_cast<i32>(files->Version[i]))) &&
           doc_->AddAttributeInt(kPriority, static_cast<i32>(files->Priority[i]));
    }
    doc_->LeaveElement();
  }
  doc_->LeaveElement();
  // A half-written group is not saved: it could only fail its resumption.
  if (!ok || !Save()) return 0;
  return id;
}

i32 CCommandCacheManager::FindGroup(const DownloadFileList* files) {
  VOREL_CALL_GUARD();
  if (files == nullptr || files->Count < 0 || files->Count > kMaxDownloadFiles) return 0;
  FileLock lock(path_, L"CCommandCacheManager::FindGroup");
  if (!Open()) return 0;
  doc_->EnterElement();
  bool matched = false;
  DownloadFileList* stored = new DownloadFileList();
  while (!matched && doc_->FindElement(nullptr)) {
    if (!ReadFiles(stored) || stored->Count == 0 || stored->Count > files->Count) continue;
    matched = true;
    for (i32 i = 0; matched && i < stored->Count; ++i) {
      matched = _wcsicmp(stored->FileName[i], files->FileName[i]) == 0 &&
                wcscmp(stored->DownloadType[i], files->DownloadType[i]) == 0;
    }
  }
  delete stored;
  if (matched) doc_->RemoveElement();
  doc_->LeaveElement();
  Save();
  return matched ? 1 : 0;
}

i32 CCommandCacheManager::RemoveGroup(i32 groupId) {
  VOREL_CALL_GUARD();
  if (groupId < 1) return 0;
  FileLock lock(path_, L"CCommandCacheManager::RemoveGroup");
  if (!Open()) return 0;
  i32 result = FindById(groupId) ? doc_->RemoveElement() : 0;
  doc_->LeaveElement();
  if (result) Save();
  return result;
}

// The ids in the file stay as they are: the engine holds them, and a renumbering another
// instance saved would make its RemoveGroup take someone else's group.
void CCommandCacheManager::RenumberGroups() {
  VOREL_CALL_GUARD();
  FileLock lock(path_, L"CCommandCacheManager::RenumberGroups");
  if (!Open()) return;
  doc_->EnterElement();
  i32 n = 0;
  while (doc_->FindElement(nullptr)) doc_->SetAttributeInt(kId, ++n);
  doc_->LeaveElement();
}

}  // namespace Vorel
