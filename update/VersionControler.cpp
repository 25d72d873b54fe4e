/*
 * Keeps the installed versions in a local XML file, reads the offered ones from an update XML
 * file, and tells whether the two agree for a given file. Entries are matched by a lower-cased
 * "downloadType@fileName" key. Reads go through Refresh, which parses a file into a VersionIndex
 * and reuses it while the file's stamp is unchanged. Writes edit the local document, save it and
 * mark its index invalid. The paths must be resolved before either, and InitVersionFiles also
 * creates the local file on first use. The constructor makes one parser per file, and
 * ComponentFinalize releases them.
 */
#include "update/VersionControler.h"

#include <wchar.h>

#include "framework/PathUtil.h"
#include "update/VersionFileStamp.h"
#include "vorel/DownloadRecords.h"

namespace Vorel {

VOREL_REGISTER_COMPONENT(CVersionControler);

namespace {
const wchar_t kLocalFile[] = L"config\\LocalVersionFile.xml";
const wchar_t kUpdateFile[] = L"config\\UpdateVersionFile.xml";
const wchar_t kFileList[] = L"filelist";
const wchar_t kFileTag[] = L"file";
const wchar_t kName[] = L"name";
const wchar_t kVersion[] = L"version";
const wchar_t kDeclaration[] = L"xml version=\"1.0\"";
// Twenty characters hold any 32-bit number in decimal: "-2147483648" takes 11 and its closing zero
// one more. kMaxAttributes bounds the attribute probe, should the parser never answer with an
// empty name.
enum : i32 { kNodeDeclaration = 16, kVersionChars = 20, kLongPathChars = 2048, kMaxAttributes = 64 };
const wchar_t kAtSign = L'@';

// Any case of any letter, not only ASCII's.
std::wstring Lower(const wchar_t* text) {
  std::wstring out(text);
  if (!out.empty()) CharLowerBuffW(&out[0], static_cast<DWORD>(out.size()));
  return out;
}

// Component 1 answers an empty text for a missing attribute as for an empty one.
bool HasAttribute(IXMLParser* parser, const wchar_t* name) {
  wchar_t found[kVersionChars];
  for (i32 i = 0; i < kMaxAttributes; ++i) {
    // Cleared on each round, so a call that writes nothing is not mistaken for the previous
    // attribute's name.
    found[0] = L'\0';
    parser->GetAttributeName(i, found, kVersionChars);
    if (wcscmp(found, name) == 0) return true;
    // An empty name ends the search from index 1 on; at index 0 it does not, and the next index is
    // still tried.
    if (found[0] == L'\0' && i > 0) break;
  }
  return false;
}

// The parser replaces a file by rename, which would go over a read-only file where Windows
// refuses to write it.
bool IsReadOnly(const wchar_t* path) {
  DWORD attributes = GetFileAttributesW(path);
  // INVALID_FILE_ATTRIBUTES has every bit set, so it is ruled out first; otherwise a missing file
  // would count as read-only and could not be written anew.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

// Both version files are UTF-8, the form the update file arrives in and the document component
// reads it as. The XML parser works in the ANSI code page, so names pass it as the UTF-8 bytes
// seen through that code page; text that is no UTF-8 (a file written in ANSI) is taken as read.
// Recode: the text's bytes in one code page read in another; unchanged when they do not fit.
std::wstring Recode(const std::wstring& text, UINT from, UINT to, DWORD readFlags) {
  if (from == to || text.empty()) return text;
  int bytes = WideCharToMultiByte(from, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  // The length -1 makes the count include the closing zero, so 1 means no text and 0 a failed
  // conversion; both hand the input back.
  if (bytes <= 1) return text;
  std::string narrow(bytes, '\0');
  WideCharToMultiByte(from, 0, text.c_str(), -1, &narrow[0], bytes, nullptr, nullptr);
  int wide = MultiByteToWideChar(to, readFlags, narrow.c_str(), -1, nullptr, 0);
  // With MB_ERR_INVALID_CHARS, bytes that are not valid UTF-8 give 0 here, which is how a name
  // written in ANSI stays as it was read.
  if (wide <= 0) return text;
  std::wstring out(wide, L'\0');
  MultiByteToWideChar(to, 0, narrow.c_str(), -1, &out[0], wide);
  // Drops the closing zero that the count included; left in, it would be part of the string and no
  // key would compare equal.
  out.resize(wide - 1);
  return out;
}

std::wstring FromParserText(const wchar_t* text) {
  // Where the ANSI code page is 1252, the parser shows a UTF-8 "é" (bytes C3 A9) as "Ã©"; this
  // turns it back into those bytes and reads them as "é". When the ANSI code page is UTF-8 itself,
  // passing CP_UTF8 makes both sides equal, so Recode returns at once; CP_ACP is a different
  // number and would not match.
  return Recode(text, GetACP() == CP_UTF8 ? CP_UTF8 : CP_ACP, CP_UTF8, MB_ERR_INVALID_CHARS);
}
std::wstring ToParserText(const std::wstring& text) {
  return Recode(text, CP_UTF8, GetACP() == CP_UTF8 ? CP_UTF8 : CP_ACP, 0);
}

}  // namespace

bool BuildEntryKey(const wchar_t* downloadType, const wchar_t* fileName, std::wstring* name, std::wstring* key) {
  if (downloadType == nullptr || fileName == nullptr) return false;
  // The 1 is the at sign, and the limit leaves room for the closing zero. With a limit of 260, a
  // type of 4 and a file name of 254 give 259 and pass; one letter more is refused.
  size_t length = wcslen(downloadType) + 1 + wcslen(fileName);
  if (length >= static_cast<size_t>(kDownloadNameChars)) return false;
  *name = std::wstring(downloadType) + kAtSign + fileName;
  *key = Lower(name->c_str());
  return true;
}

CVersionControler::CVersionControler() {
  LogInfo(L"CVersionControler::CVersionControler");
  this->CreateComponent(&localParser_);
  this->CreateComponent(&updateParser_);
}

CVersionControler::~CVersionControler() {
  LogInfo(L"CVersionControler::~CVersionControler(), this = %d", static_cast<int>(reinterpret_cast<intptr_t>(this)));
}

void CVersionControler::ComponentFinalize() {
  LogInfo(L"CVersionControler::ComponentFinalize()");
  // The parsers are given back here and not in the destructor. Either may be null if it could not
  // be created, so the code that uses them checks first.
  if (localParser_ != nullptr) this->ReleaseComponent(&localParser_);
  if (updateParser_ != nullptr) this->ReleaseComponent(&updateParser_);
}

// Both paths whole or not at all: a cut path would name another file.
bool CVersionControler::ResolvePaths() {
  // The two paths are filled together at the end, so later calls return here without resolving
  // again.
  if (localPath_[0] != L'\0' && updatePath_[0] != L'\0') return true;
  // These buffers are longer than MAX_PATH so that an overlong path arrives whole and can be
  // refused by the length test below.
  wchar_t local[kLongPathChars], update[kLongPathChars];
  if (!GetFullPath(kLocalFile, local, kLongPathChars) || !GetFullPath(kUpdateFile, update, kLongPathChars)) return false;
  if (!IsShorterThan(local, MAX_PATH) || !IsShorterThan(update, MAX_PATH)) {
    LogError(L"[Update][CVersionControler::InitVersionFiles]Version file path too long: %s", local);
    return false;
  }
  SafeStrCopy(localPath_, MAX_PATH, local);
  SafeStrCopy(updatePath_, MAX_PATH, update);
  return true;
}

bool CVersionControler::InitVersionFiles() {
  // Only success is remembered. After a failure the flag stays 0, and the next call tries the
  // paths, the folder and the file again.
  if (initialised_) return true;
  if (!ResolvePaths()) return false;
  if (FileExists(localPath_, 0)) {
    initialised_ = 1;
    return true;
  }
  if (!EnsureParentFolder(localPath_)) {
    LogInfo(L"Error : 目录 %s 创建失败!", localPath_);
    return false;
  }
  initialised_ = CreateLocalFile() ? 1 : 0;
  return initialised_ != 0;
}

// The handle is closed before the parser saves: its save replaces the file by rename, which an
// open handle refuses.
bool CVersionControler::CreateLocalFile() {
  // CREATE_NEW fails when the file already exists, so a list that someone else has just created is
  // not emptied.
  HANDLE file = CreateFileW(localPath_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FileExists(localPath_, 0) != 0;  // made meanwhile by another
  CloseHandle(file);
  bool made = false;
  if (localParser_ != nullptr) {
    localParser_->SetDoc(L"");
    made = localParser_->AddNode(kNodeDeclaration, kDeclaration) && localParser_->AddElement(kFileList, L"", 0) &&
           localParser_->Save(localPath_);
    localParser_->SetDoc(nullptr);
  }
  if (!made) {
    // The file exists but has no list yet. Left behind, it would pass the FileExists test in
    // InitVersionFiles and be taken for a finished one.
    DeleteFileW(localPath_);
    LogError(L"[Update][CVersionControler::InitVersionFiles]Cannot create %s", localPath_);
  }
  local_.valid = false;
  return made;
}

i32 CVersionControler::IsUpdateVersionFileExist() {
  VOREL_CALL_GUARD();
  if (!ResolvePaths()) return 0;
  return FileExists(updatePath_, 0);
}

// Loads the file anew only when it changed since it was read; a missing or unreadable file
// lists nothing.
bool CVersionControler::Refresh(IXMLParser* parser, const wchar_t* path, VersionIndex* index, bool force,
                                bool* existsOut) {
  uint64_t size = 0, writeTime = 0;
  // The stamp is taken before the load. If the file changes in between, the index carries the
  // older stamp, so the next call sees a difference and loads again.
  bool exists = ReadFileStamp(path, &size, &writeTime);
  if (existsOut != nullptr) *existsOut = exists;
  if (!force && index->valid && exists && index->size == size && index->writeTime == writeTime) return index->listed;
  // Emptied before anything can fail, so a failed load leaves no old versions to be found and, as
  // valid stays false, the next call tries again. A file that loads but has no list becomes valid
  // with listed false and is not parsed again until it changes.
  index->valid = false;
  index->listed = false;
  index->versions.clear();
  if (!exists || parser == nullptr || !parser->Load(path)) return false;
  index->valid = true;
  index->size = size;
  index->writeTime = writeTime;
  parser->ResetPosition();
  if (parser->FindElement(kFileList) && parser->EnterElement()) {
    index->listed = true;
    wchar_t name[kDownloadNameChars], version[kVersionChars];
    while (parser->FindElement(nullptr)) {
      name[0] = L'\0';
      if (!parser->GetAttribute(kName, name, kDownloadNameChars) || name[0] == L'\0') continue;
      i32 number = kNoVersion;
      // A missing version stays kNoVersion, while one that is present, even if empty, goes through
      // the number conversion. GetAttribute alone could not tell the two apart.
      if (HasAttribute(parser, kVersion)) {
        version[0] = L'\0';
        parser->GetAttribute(kVersion, version, kVersionChars);
        number = StrToIntTrimmed(version);
      }
      index->versions.emplace(Lower(FromParserText(name).c_str()), number);  // the first of equal names is the one read
    }
    parser->LeaveElement();
  }
  // Only the map is kept; the document itself is let go once its entries are copied.
  parser->SetDoc(nullptr);
  return index->listed;
}

i32 CVersionControler::ReadVersion(IXMLParser* parser, const wchar_t* path, VersionIndex* index,
                                   const wchar_t* downloadType, const wchar_t* fileName) {
  std::wstring name, key;
  if (!BuildEntryKey(downloadType, fileName, &name, &key)) return kNoVersion;
  if (!Refresh(parser, path, index, false)) return kNoVersion;
  auto it = index->versions.find(key);
  return it == index->versions.end() ? kNoVersion : it->second;
}

i32 CVersionControler::GetLocalFileVersion(const wchar_t* downloadType, const wchar_t* fileName) {
  VOREL_CALL_GUARD();
  if (downloadType == nullptr || fileName == nullptr || !InitVersionFiles()) return kNoVersion;
  return ReadVersion(localParser_, localPath_, &local_, downloadType, fileName);
}

i32 CVersionControler::GetUpdateFileVersion(const wchar_t* downloadType, const wchar_t* fileName) {
  VOREL_CALL_GUARD();
  // Failure and an unlisted file both answer 0 here, whereas GetLocalFileVersion answers
  // kNoVersion. Callers that must tell "not offered" from version 0 need ReadVersion or the index.
  if (downloadType == nullptr || fileName == nullptr || !InitVersionFiles()) return 0;
  i32 version = ReadVersion(updateParser_, updatePath_, &update_, downloadType, fileName);
  return version == kNoVersion ? 0 : version;
}

void CVersionControler::SyncLocalFileVersion(const wchar_t* downloadType, const wchar_t* fileName) {
  VOREL_CALL_GUARD();
  if (downloadType == nullptr || fileName == nullptr || !ResolvePaths()) return;
  i32 version = ReadVersion(updateParser_, updatePath_, &update_, downloadType, fileName);
  // A file the update list does not name is recorded locally as version 0, so it then counts as
  // installed with a known version.
  SetLocalFileVersion(downloadType, fileName, version == kNoVersion ? 0 : version);
}

void CVersionControler::SetLocalFileVersion(const wchar_t* downloadType, const wchar_t* fileName, i32 version) {
  VOREL_CALL_GUARD();
  if (downloadType == nullptr || fileName == nullptr || version < 0 || !InitVersionFiles()) return;
  WriteVersion(downloadType, fileName, version);
}

bool CVersionControler::EnterLocalList() {
  localParser_->SetDoc(nullptr);
  bool loaded = localParser_->Load(localPath_) != 0;
  localParser_->ResetPosition();
  if (loaded && localParser_->FindElement(kFileList) && localParser_->EnterElement()) return true;
  // Reached when the load failed as well as when the list is absent. The document built here
  // starts with an empty list, so the caller's Save replaces the file with one that holds just the
  // entry being recorded.
  LogInfo(L"[Update][CVersionControler::WriteVersion]%s holds no filelist, it is started afresh", localPath_);
  localParser_->SetDoc(L"");
  if (!localParser_->AddNode(kNodeDeclaration, kDeclaration) || !localParser_->AddElement(kFileList, L"", 0)) return false;
  localParser_->ResetPosition();
  return localParser_->FindElement(kFileList) && localParser_->EnterElement();
}

bool CVersionControler::FindEntry(IXMLParser* parser, const std::wstring& key) {
  wchar_t name[kDownloadNameChars];
  // On success the parser stays on the entry found, and WriteVersion and DeleteVersion rely on
  // that position for their change. The caller must have entered the list first, since the search
  // runs from the current position.
  while (parser->FindElement(nullptr)) {
    name[0] = L'\0';
    parser->GetAttribute(kName, name, kDownloadNameChars);
    if (name[0] != L'\0' && Lower(FromParserText(name).c_str()) == key) return true;
  }
  return false;
}

void CVersionControler::WriteVersion(const wchar_t* downloadType, const wchar_t* fileName, i32 version) {
  std::wstring name, key;
  if (localParser_ == nullptr || !BuildEntryKey(downloadType, fileName, &name, &key)) return;
  if (IsReadOnly(localPath_)) {
    LogError(L"[Update][CVersionControler::WriteVersion]%s is read-only, %s is not recorded", localPath_, name.c_str());
    return;
  }
  if (EnterLocalList()) {
    wchar_t number[kVersionChars];
    SafeFormat(number, kVersionChars, 0, L"%d", version);
    bool placed;
    if (FindEntry(localParser_, key)) {
      placed = localParser_->AddAttribute(kVersion, number) != 0;
    } else {
      // A new entry keeps the caller's letter case in its name; only comparisons use the
      // lower-cased key. ToParserText undoes in advance what FromParserText does on reading, so
      // the name is found again.
      placed = localParser_->AddElement(kFileTag, L"", 0) && localParser_->SetAttribute(kName, ToParserText(name).c_str()) &&
               localParser_->SetAttribute(kVersion, number);
    }
    localParser_->LeaveElement();
    // The parser writes beside the file and renames: a failed save leaves the old file whole.
    if (!placed || !localParser_->Save(localPath_))
      LogError(L"[Update][CVersionControler::WriteVersion]Cannot record %s = %d in %s", name.c_str(), version, localPath_);
  }
  localParser_->SetDoc(nullptr);
  // The stamp alone may miss our own write: going from 12 to 13 keeps the size, and two quick
  // saves can share a write time. Marking the index invalid forces the next read to load.
  local_.valid = false;
}

i32 CVersionControler::DeleteLocalFileVersion(const wchar_t* downloadType, const wchar_t* fileName) {
  VOREL_CALL_GUARD();
  i32 result = 0;
  if (downloadType != nullptr && fileName != nullptr && InitVersionFiles()) {
    LogInfo(L"CVersionControler::DeleteLocalFileVersion(LPTSTR %s, LPTSTR %s): enter", downloadType, fileName);
    result = DeleteVersion(downloadType, fileName);
  } else {
    LogInfo(L"error : CVersionControler::DeleteLocalFileVersion(LPTSTR): \t\t\t\tenter, lpszFileName == NULL, "
            L"lpszDownloadType == NULL");
  }
  LogInfo(L"Result(%d) : CVersionControler::DeleteLocalFileVersion: exit", static_cast<int>(result));
  return result;
}

i32 CVersionControler::DeleteVersion(const wchar_t* downloadType, const wchar_t* fileName) {
  std::wstring name, key;
  if (localParser_ == nullptr || !FileExists(localPath_, 0) || !BuildEntryKey(downloadType, fileName, &name, &key) ||
      IsReadOnly(localPath_))
    return 0;
  localParser_->SetDoc(nullptr);
  if (!localParser_->Load(localPath_)) return 0;
  i32 result = 0;
  localParser_->ResetPosition();
  if (localParser_->FindElement(kFileList) && localParser_->EnterElement()) {
    // An entry that is not listed counts as deleted and gives 1, provided the save below succeeds.
    // A missing or read-only file, or one that does not load or has no list, gives 0.
    result = FindEntry(localParser_, key) ? localParser_->RemoveElement() : 1;
    localParser_->LeaveElement();
    if (!localParser_->Save(localPath_)) result = 0;
  }
  localParser_->SetDoc(nullptr);
  local_.valid = false;
  return result;
}

i32 CVersionControler::IsFileVersionCurrent(const wchar_t* downloadType, const wchar_t* fileName) {
  VOREL_CALL_GUARD();
  std::wstring name, key;
  if (!ResolvePaths() || !BuildEntryKey(downloadType, fileName, &name, &key)) return 0;
  // One look at the update file tells both that it exists and whether it changed: a check asks
  // this for every entry.
  bool exists = false;
  bool listed = Refresh(updateParser_, updatePath_, &update_, false, &exists);
  if (!exists) return 0;
  // This goes through the local parser and local index, so the update index refreshed above is
  // still intact for the lookup below.
  i32 installed = GetLocalFileVersion(downloadType, fileName);
  i32 offered = kNoVersion;
  if (listed) {
    auto it = update_.versions.find(key);
    if (it != update_.versions.end()) offered = it->second;
  }
  // Any difference means not current, not just a higher offer. With 7 installed, an offer of 7 or
  // no offer gives 1, while 8 and 6 both give 0. Without a known installed version the answer is
  // 0, even when nothing is offered.
  return installed != kNoVersion && (offered == kNoVersion || offered == installed) ? 1 : 0;
}

i32 CVersionControler::IsValidVersion(i32 version) { return version != kNoVersion ? 1 : 0; }

// The update document is read again whenever the file changed, so a file that arrives or is
// replaced later is seen without this call; it forces the reload.
void CVersionControler::LoadUpdateVersionFile() {
  VOREL_CALL_GUARD();
  if (updateParser_ == nullptr || !ResolvePaths()) return;
  Refresh(updateParser_, updatePath_, &update_, true);
  updateLoaded_ = update_.valid ? 1 : 0;
}

void CVersionControler::Reserved17(u32) {}

void CVersionControler::OnReady() {
  VOREL_CALL_GUARD();
  LogInfo(L"CVersionControler::OnReady()");
  updateLoaded_ = 0;
  if (updateParser_ != nullptr && ResolvePaths()) {
    // The forced load comes before the event, so a listener that asks for versions finds the
    // update file already read. The event is fired even when the file is missing or the paths
    // could not be resolved.
    Refresh(updateParser_, updatePath_, &update_, true);
    updateLoaded_ = update_.valid ? 1 : 0;
  }
  Fire(&IVersionControlerEvent::OnVersionControlerReady, static_cast<IVersionControler*>(this));
}

}  // namespace Vorel
