#include "update/VersionReader.h"

#include <string.h>
#include <wchar.h>

#include "update/VersionFileStamp.h"

namespace Vorel {

VOREL_REGISTER_COMPONENT(CVersionReader);

namespace {
const wchar_t kFileList[] = L"filelist";
const wchar_t kName[] = L"name";
const wchar_t kPosition[] = L"MyPosition";
// Room beyond the longest valid name, so that a longer one is seen whole and refused.
enum : i32 { kNameReadChars = 1024 };
}  // namespace

bool SplitVersionKey(const wchar_t* name, std::wstring* downloadType, std::wstring* fileName) {
  if (name == nullptr) return false;
  std::wstring pieces[2];
  int found = 0;
  for (const wchar_t* p = name; *p != L'\0' && found < 2;) {
    if (*p == L'@') {
      ++p;
      continue;
    }
    const wchar_t* end = wcschr(p, L'@');
    size_t length = end != nullptr ? static_cast<size_t>(end - p) : wcslen(p);
    pieces[found++].assign(p, length);
    p += length;
  }
  if (found != 2) return false;
  for (const std::wstring& piece : pieces) {
    if (piece.size() >= static_cast<size_t>(kDownloadNameChars)) return false;
  }
  *downloadType = pieces[0];
  *fileName = pieces[1];
  return true;
}

CVersionReader::CVersionReader() {
  this->CreateComponent(&document_);
  this->CreateComponent(&controler_);
}

CVersionReader::~CVersionReader() = default;

void CVersionReader::ComponentFinalize() {
  if (controler_ != nullptr) this->ReleaseComponent(&controler_);
  if (document_ != nullptr) this->ReleaseComponent(&document_);
}

i32 CVersionReader::Open(const wchar_t* path) {
  VOREL_CALL_GUARD();
  if (path == nullptr || !IsShorterThan(path, MAX_PATH)) return 0;
  SafeStrCopy(path_, MAX_PATH, path);
  opened_ = 0;
  if (path_[0] == L'\0' || document_ == nullptr || !FileExists(path_, 0)) return 0;
  if (!ReadFileStamp(path_, &openedSize_, &openedWrite_)) return 0;
  opened_ = document_->LoadFile(path_) && document_->FindElement(kFileList) && document_->EnterElement() ? 1 : 0;
  if (!opened_) LogError(L"[Update][CVersionReader::Open]%s holds no readable filelist", path_);
  return opened_;
}

i32 CVersionReader::Read(VersionFileList* list, i32 max) {
  VOREL_CALL_GUARD();
  if (list == nullptr || max < 1 || document_ == nullptr || controler_ == nullptr || !opened_) return 0;
  return ReadList(list, max);
}

i32 CVersionReader::ReadList(VersionFileList* list, i32 max) {
  VOREL_CALL_GUARD();
  // Public: without the controller nothing can be told current.
  if (list == nullptr || max < 1 || document_ == nullptr || controler_ == nullptr || !opened_) return 0;
  if (max > kMaxDownloadFiles) max = kMaxDownloadFiles;
  memset(list, 0, sizeof(*list));
  wchar_t name[kNameReadChars];
  std::wstring type, file;
  // An entry without a usable name names no file to fetch; stopping on it would leave the stale
  // entries around it unfetched, and one at the end would make them look current.
  while (list->Count < max && document_->FindElement(nullptr)) {
    name[0] = L'\0';
    if (!document_->GetAttribute(kName, name, kNameReadChars) || !IsShorterThan(name, kDownloadNameChars) ||
        !SplitVersionKey(name, &type, &file)) {
      LogError(L"[Update][CVersionReader::ReadList]An entry without a valid name is passed over");
      continue;
    }
    if (controler_->IsFileVersionCurrent(type.c_str(), file.c_str()) == 1) continue;
    SafeStrCopy(list->DownloadType[list->Count], kDownloadNameChars, type.c_str());
    SafeStrCopy(list->FileName[list->Count], kDownloadNameChars, file.c_str());
    ++list->Count;
  }
  return list->Count >= 1 ? 1 : 0;
}

i32 CVersionReader::IsEnd() {
  VOREL_CALL_GUARD();
  if (!opened_ || document_ == nullptr || !document_->SavePosition(kPosition)) return 0;
  i32 more = document_->FindElement(nullptr);
  document_->RestorePosition(kPosition);
  return more ? 0 : 1;
}

// The update file comes from outside: a copy replaced since Open is newer than ours and stays.
i32 CVersionReader::Close() {
  VOREL_CALL_GUARD();
  if (document_ == nullptr) return 0;
  if (opened_) {
    document_->LeaveElement();
    uint64_t size = 0, writeTime = 0;
    if (ReadFileStamp(path_, &size, &writeTime) && size == openedSize_ && writeTime == openedWrite_) {
      document_->SaveFile(path_);
    } else {
      LogInfo(L"[Update][CVersionReader::Close]%s changed since it was opened and is left as it is", path_);
    }
    opened_ = 0;
  }
  return 1;
}

}  // namespace Vorel
