/*
 * Stores the keys and values of INI sections, either straight in the file through the Windows
 * profile functions or in a model held in memory. Open fixes the current file and section for the
 * single-value calls; in cached mode it also loads the model, edits then set changed_, and Close
 * writes the model back. In enciphered mode a key becomes an MD5 digest and a value becomes
 * enciphered hex text before either kind of storage sees it. Listing and deleting sections use the
 * model when the named file is the current one, and otherwise go to the file itself.
 */
#include "storage/INIFileStorage.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "framework/PathUtil.h"
#include "storage/FullPath.h"
#include "storage/INICipher.h"
#include "storage/INILines.h"
#include "vorel/IMD5Hash.h"
#include "vorel/ISymmetryCrypt.h"

namespace Vorel {

namespace {
// What a read gets back for a key that is not there; a stored text equal to it counts as missing.
const wchar_t kMissing[] = L"@#$_&(*7^%566^%&%4*&^jhkdsfiuerkj*&(*kjhsdfvc";
const u8 kBomBytes[] = {0xFF, 0xFE};

// The strict comparison leaves room for the terminator: a capacity of 50 admits 49 characters. The
// capacity must not be negative, because the cast would turn it into a huge limit.
bool Fits(const wchar_t* text, i32 capacity) { return text != nullptr && wcslen(text) < static_cast<size_t>(capacity); }

// A byte copy is enough only while INIKeyValue holds plain data; a member that owns memory would
// need a real copy here.
void CopyRecord(INIKeyValue* to, const INIKeyValue& from) { memcpy(to, &from, sizeof(INIKeyValue)); }
}  // namespace

CINIFileStorage::CINIFileStorage() {
  // The key is read once, at construction, so a later change to the configuration file does not
  // reach an object that already exists.
  wchar_t registryPath[kPathChars] = {0};
  CopyRegistryPath(registryPath, kPathChars);
  LoadINICipherKey(registryPath, cipherKey_);
}

// ---- current file and section ----

i32 CINIFileStorage::Open(const wchar_t* file, const wchar_t* section) {
  if (file == nullptr || section == nullptr) {
    LogError(L"文件名或字段名为空");
    return 0;
  }
  wchar_t full[MAX_PATH] = {0};
  if (!ResolveFullPath(file, full) || !Fits(section, 512)) return 0;
  // The model is loaded before file_ and section_ change, so a failed load leaves the earlier
  // selection in force.
  if (cacheMode_ && !LoadModel(file)) return 0;
  wcscpy(file_, full);
  wcscpy(section_, section);
  LogInfo(L"文件 %s，字段 %s", file_, section_);
  return 1;
}

// Compares with the full path that Open stored, ignoring case and outer blanks. An empty file_
// means that nothing has been opened, and then no name matches.
bool CINIFileStorage::IsCurrent(const wchar_t* file) const {
  return file != nullptr && file_[0] != L'\0' && SameTrimmedNoCase(file, file_);
}

// Returns 0 when there is no loaded model to close. An unchanged model is not written, only marked
// as unloaded; LoadModel clears its contents before the next read.
i32 CINIFileStorage::Close() {
  if (!cacheMode_ || !loaded_) return 0;
  if (changed_ && !SaveModel()) return 0;  // the model stays loaded and changed: nothing is lost
  loaded_ = 0;
  return 1;
}

// ---- single values ----

bool CINIFileStorage::CanAccess(const wchar_t* key) const { return !IsBlankString(key) && file_[0] != L'\0'; }

// Returns 1 only for a stored value. A missing key gives the default in out together with a result
// of 0, while a blank key or no open file leaves out untouched.
i32 CINIFileStorage::GetInt(const wchar_t* key, i32* out, i32 def) {
  if (out == nullptr || !CanAccess(key)) return 0;
  wchar_t text[50] = {0};
  if (!ReadValue(key, text, 50)) {
    *out = def;
    return 0;
  }
  *out = static_cast<i32>(wcstol(text, nullptr, 10));
  return 1;
}

// Parsed as 64 bits because a long has 32 on Windows: wcstol would stop 4294967295 at 2147483647,
// whereas here it survives the cast to u32.
i32 CINIFileStorage::GetUInt(const wchar_t* key, u32* out, u32 def) {
  if (out == nullptr || !CanAccess(key)) return 0;
  wchar_t text[50] = {0};
  if (!ReadValue(key, text, 50)) {
    *out = def;
    return 0;
  }
  *out = static_cast<u32>(_wcstoi64(text, nullptr, 10));
  return 1;
}

// As with the numbers, a result of 0 can still mean that out now holds the default. A default too
// long for outLen is not copied at all.
i32 CINIFileStorage::GetString(const wchar_t* key, wchar_t* out, i32 outLen, const wchar_t* def) {
  if (out == nullptr || outLen < 1 || !CanAccess(key)) return 0;
  if (ReadValue(key, out, outLen)) return 1;
  if (def != nullptr && Fits(def, outLen)) wcscpy(out, def);
  return 0;
}

i32 CINIFileStorage::SetInt(const wchar_t* key, i32 value) {
  wchar_t text[32];
  _snwprintf(text, 32, L"%d", value);
  return SetString(key, text);
}

i32 CINIFileStorage::SetUInt(const wchar_t* key, u32 value) {
  wchar_t text[32];
  _snwprintf(text, 32, L"%u", value);
  return SetString(key, text);
}

i32 CINIFileStorage::SetString(const wchar_t* key, const wchar_t* value) { return WriteValue(key, value); }

// Found: the value (deciphered in enciphered mode) goes to out when it fits. A value that does
// not decipher counts as missing, so that the caller's default applies.
i32 CINIFileStorage::ReadValue(const wchar_t* key, wchar_t* out, i32 outLen) {
  LogInfo(L"ReadValue start");
  wchar_t prepared[2048] = {0};
  // The key must take the same form here as in WriteValue, or a stored value would not be found
  // again.
  if (encrypt_) {
    if (!HashKey(key, prepared, 2048)) return 0;
  } else if (!SafeStrCopy(prepared, 2048, key)) {
    return 0;
  }
  wchar_t stored[2048] = {0};
  FetchStored(prepared, stored, 2048);
  // The marker tells an absent key from one stored with an empty value: the empty value is found
  // and returned as an empty string, and the caller's default is not used.
  if (SameTrimmedNoCase(stored, kMissing)) {
    LogInfo(L"Read from ini by key %s is null", prepared);
    return 0;
  }
  wchar_t value[kValueChars] = {0};
  if (encrypt_) {
    if (!DecipherValue(stored, value, kValueChars)) return 0;
  } else {
    SafeStrCopy(value, kValueChars, stored);
  }
  if (Fits(value, outLen)) wcscpy(out, value);
  return 1;
}

// Both sources report an absent key with the same marker, so ReadValue needs a single test
// whichever mode is on.
bool CINIFileStorage::FetchStored(const wchar_t* key, wchar_t* stored, i32 capacity) {
  if (!cacheMode_) {
    GetPrivateProfileStringW(section_, key, kMissing, stored, capacity, file_);
    return true;
  }
  INISectionRecords* records = FindSection(section_);
  INIKeyValue* record = records ? records->Find(key) : nullptr;
  SafeStrCopy(stored, capacity, record ? record->value : kMissing);
  return true;
}

i32 CINIFileStorage::WriteValue(const wchar_t* key, const wchar_t* value) {
  LogInfo(L"WriteValue start");
  if (!CanAccess(key) || value == nullptr) return 0;
  wchar_t preparedKey[kValueChars] = {0}, preparedValue[kValueChars] = {0};
  // Key and value are both prepared before any storage is touched, so a failure in either leaves
  // the old entry as it was.
  if (encrypt_) {
    if (!HashKey(key, preparedKey, kValueChars) || !EncipherValue(value, preparedValue, kValueChars)) return 0;
  } else if (!SafeStrCopy(preparedKey, kValueChars, key) || !SafeStrCopy(preparedValue, kValueChars, value)) {
    return 0;
  }
  if (cacheMode_) return WriteCached(preparedKey, preparedValue);
  return WriteDirect(file_, section_, preparedKey, preparedValue);
}

// Updates the record in place when the key exists, which keeps its position in the section, and
// appends one otherwise. The limits apply to the prepared text: in enciphered mode 255 sealed
// bytes make 510 digits and pass, while 256 make 512 and are refused. Nothing reaches the disk
// until the model is saved.
i32 CINIFileStorage::WriteCached(const wchar_t* key, const wchar_t* value) {
  if (!Fits(key, 128) || !Fits(value, 512) || !Fits(section_, 126)) return 0;
  INISectionRecords& records = AddSection(section_);
  INIKeyValue* record = records.Find(key);
  if (record == nullptr) {
    INIKeyValue added = {};
    wcscpy(added.key, key);
    record = &records.Append(added);
  }
  wcscpy(record->value, value);
  changed_ = 1;
  return 1;
}

// A file that the platform would create is started as UTF-16LE with its mark, the format that
// every reader of this component expects.
i32 CINIFileStorage::WriteDirect(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                 const wchar_t* value) {
  // CREATE_NEW fails when the file exists, so the mark is written to a new file only and existing
  // content is not touched. The handle is closed before the profile call, which could not open the
  // file for writing while this one shares it for reading alone.
  HANDLE h = CreateFileW(file, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(h, kBomBytes, sizeof(kBomBytes), &written, nullptr);
    CloseHandle(h);
  }
  return WritePrivateProfileStringW(section, key, value, file) ? 1 : 0;
}

// ---- the cached model ----

void CINIFileStorage::ResetModel() {
  // Leaves loaded_ and modelFile_ alone; LoadModel and Close look after those.
  changed_ = 0;
  order_.clear();
  sections_.clear();
  preamble_.clear();
}

// A model already loaded for this file is kept together with its unsaved edits. For another file
// the old model is closed first, which saves it if it changed. loaded_ is set only after a
// complete read, and a failed read clears whatever had been collected.
bool CINIFileStorage::LoadModel(const wchar_t* file) {
  if (loaded_ && !SameTrimmedNoCase(modelFile_, file)) {
    if (!Close()) return false;  // unsaved changes would be lost with the switch
  }
  if (loaded_) return true;
  ResetModel();
  wchar_t full[MAX_PATH] = {0};
  if (!ResolveFullPath(file, full) || !ReadModel(full)) {
    ResetModel();
    return false;
  }
  wcscpy(modelFile_, full);
  loaded_ = 1;
  return true;
}

// An existing file that cannot be read is not taken for an empty one: its save would wipe it.
bool CINIFileStorage::ReadModel(const wchar_t* file) {
  // A file that does not exist counts as an empty model, so a new file can be opened in cached
  // mode and filled before it is on disk.
  if (!FileExists(file, 0)) return true;
  ITextFile* reader = nullptr;
  if (!GetSharedComponent(&reader)) return false;
  INISectionRecords* current = nullptr;
  return ReadINILines(reader, file, [&](const wchar_t* line) {
    wchar_t name[128] = {0};
    INIKeyValue record;
    INILineKind kind = ClassifyINILine(line, name, &record);
    // Records go to the section of the latest header. Lines before the first header are kept as
    // raw text in preamble_, so that a save can put them back on top; blank lines are dropped and
    // do not come back.
    if (kind == kINIHeader) {
      current = &AddSection(name);
      current->Clear();  // a section that comes twice keeps its later records
    } else if (kind != kINIBlank && current != nullptr) {
      current->Append(record);
    } else if (kind != kINIBlank) {
      preamble_.push_back(line);
    }
    return true;
  });
}

bool CINIFileStorage::SaveModel() {
  ITextFile* writer = nullptr;
  if (!CreateComponent(&writer)) return false;
  std::wstring temp = MakeSiblingTempFile(modelFile_);
  bool ok = !temp.empty() && writer->OpenWrite(temp.c_str(), 0) && WriteModel(writer);
  // Close comes first in the expression so that it runs even after a failed write: the temporary
  // file has to be closed before it is deleted or renamed. A failing Close also counts as a failed
  // save.
  ok = writer->Close() && ok;
  ReleaseComponent(&writer);
  if (!ok) {
    if (!temp.empty()) DeleteFileW(temp.c_str());
    return false;
  }
  // The model is cleared only once the new file is in place. If the replacement fails, the records
  // and changed_ stay as they are, and a later Close can try again.
  if (!ReplaceWithTemp(temp, modelFile_)) return false;
  ResetModel();
  return true;
}

bool CINIFileStorage::WriteModel(ITextFile* writer) {
  bool first = true;
  auto line = [&](const std::wstring& text) {
    // The byte order mark is put in front of the first line written, whether that is a preamble
    // line or a header, and before no other.
    bool ok = writer->WriteLine(((first ? L"\xFEFF" : L"") + text).c_str()) != 0;
    first = false;
    return ok;
  };
  for (const std::wstring& text : preamble_) {
    if (!line(text)) return false;
  }
  // order_ decides the sequence of the sections in the file; a name that has no entry in sections_
  // is passed over.
  for (const std::wstring& name : order_) {
    auto it = sections_.find(name);
    if (it == sections_.end()) continue;
    if (!line(L"[" + name + L"]")) return false;
    for (const INIKeyValue& record : it->second.Records()) {
      if (!line(std::wstring(record.key) + L"=" + record.value)) return false;
    }
  }
  return true;
}

INISectionRecords* CINIFileStorage::FindSection(const wchar_t* section) {
  auto it = sections_.find(section);
  return it == sections_.end() ? nullptr : &it->second;
}

// Returns the existing section untouched or creates an empty one. A new name enters order_ and
// sections_ together; a section missing from order_ would not be written by WriteModel.
INISectionRecords& CINIFileStorage::AddSection(const wchar_t* section) {
  auto it = sections_.find(section);
  if (it != sections_.end()) return it->second;
  order_.push_back(section);
  return sections_[section];
}

// ---- enciphered mode ----

bool CINIFileStorage::HashKey(const wchar_t* name, wchar_t* out, i32 capacity) {
  IMD5Hash* md5 = nullptr;
  if (!GetSharedComponent(&md5)) {
    LogError(L"HashString：创建加密模块失败");
    return false;
  }
  u8 digest[16];
  // The digest covers the UTF-16 bytes without the terminator, so case matters: "Speed" and
  // "speed" become two different keys in enciphered mode. Sixteen bytes give 32 digits, and the
  // original name cannot be read back from them.
  md5->HashBuffer(digest, reinterpret_cast<const u8*>(name), static_cast<u32>(wcslen(name) * sizeof(wchar_t)));
  wchar_t digits[33];
  FormatHexUpper(digest, 16, digits);
  LogInfo(L"加密后的内容 %s", digits);
  return !IsBlankString(digits) && SafeStrCopy(out, capacity, digits);
}

// A value whose hex text would not fit is refused rather than stored cut.
bool CINIFileStorage::EncipherValue(const wchar_t* value, wchar_t* out, i32 capacity) {
  ISymmetryCrypt* cipher = nullptr;
  if (!GetSharedComponent(&cipher)) {
    LogError(L"CryptString：创建加密模块失败");
    return false;
  }
  enum { kSealedBytes = 1024 };
  i32 plainBytes = static_cast<i32>(wcslen(value) * sizeof(wchar_t));
  // The sealed length is asked for first because Encrypt writes into a fixed buffer of 1,024
  // bytes. The terminator is not enciphered; DecipherValue supplies it again.
  if (cipher->GetEncryptedLength(plainBytes) > kSealedBytes) return false;
  u8 sealed[kSealedBytes];
  i32 length = 0;
  cipher->Encrypt(reinterpret_cast<const u8*>(value), plainBytes, cipherKey_, sealed, &length);
  LogInfo(L"加密后的长度 %d", length);
  // Each sealed byte takes two digits, and the strict limit leaves room for the terminator: 16
  // bytes need a capacity of at least 33.
  if (length <= 0 || length > kSealedBytes || 2 * length >= capacity) return false;
  wchar_t digits[2 * kSealedBytes + 1];
  FormatHexUpper(sealed, static_cast<u32>(length), digits);
  LogInfo(L"再次加密后的内容 %s", digits);
  return SafeStrCopy(out, capacity, digits) != 0;
}

// False when the text does not decipher under the key (damaged, plain, or another key).
bool CINIFileStorage::DecipherValue(const wchar_t* text, wchar_t* out, i32 capacity) {
  ISymmetryCrypt* cipher = nullptr;
  if (!GetSharedComponent(&cipher)) {
    LogError(L"DecryptString：创建加密模块失败");
    return false;
  }
  // ParseHexPairs yields at most 2,048 bytes, the size of sealed. The plain buffer has one zeroed
  // character beyond the 2,048 bytes offered to Decrypt, so the text is terminated even when all
  // of them are used.
  std::vector<u8> sealed(2048, 0), plain(2048 + sizeof(wchar_t), 0);
  u32 count = ParseHexPairs(text, sealed.data());
  i32 length = 2048;
  if (!cipher->Decrypt(sealed.data(), static_cast<i32>(count), cipherKey_, plain.data(), &length)) return false;
  return SafeStrCopy(out, capacity, reinterpret_cast<const wchar_t*>(plain.data())) != 0;
}

// ---- sections ----

namespace {
// With no output array, or max below 1, this returns the number of records instead of copying;
// FetchSection uses that to size its array.
i32 CopyRecordsOut(const std::vector<INIKeyValue>& records, INIKeyValue* out, i32 max) {
  if (out == nullptr || max < 1) return static_cast<i32>(records.size());
  i32 n = 0;
  for (; n < max && n < static_cast<i32>(records.size()); ++n) CopyRecord(&out[n], records[n]);
  return n;
}
}  // namespace

// Works on the model only when the file is the current one and cached mode is on, and otherwise
// rewrites the file. With removeHeader at 0 the section stays as an empty one, so its header is
// still written at the next save.
i32 CINIFileStorage::DeleteSection(const wchar_t* file, const wchar_t* section, i32 removeHeader) {
  wchar_t full[MAX_PATH] = {0};
  if (IsBlankString(section) || !ResolveFullPath(file, full) || !FileExists(full, 0)) return 0;
  if (!(IsCurrent(file) && cacheMode_)) return RewriteWithoutSection(full, section, removeHeader) ? 1 : 0;
  INISectionRecords* records = FindSection(section);
  if (records == nullptr) return 0;
  records->Clear();
  changed_ = 1;
  if (removeHeader) {
    // The name leaves both containers, to keep them in step. The loop must end right after the
    // erase, which invalidates its iterator.
    sections_.erase(section);
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      if (*it != section) continue;
      order_.erase(it);
      break;
    }
  }
  return 1;
}

// Writes the file without the section's lines to a sibling temporary file and renames that over
// the file, so that a failure half way leaves the file as it was.
bool CINIFileStorage::RewriteWithoutSection(const wchar_t* file, const wchar_t* section, i32 removeHeader) {
  ITextFile* reader = nullptr;
  ITextFile* writer = nullptr;
  // Reader and writer are open at the same time, so each is an instance of its own and not the
  // shared one.
  if (!CreateComponent(&reader)) return false;
  if (!CreateComponent(&writer)) {
    ReleaseComponent(&reader);
    return false;
  }
  std::wstring temp = MakeSiblingTempFile(file);
  bool ok = !temp.empty() && writer->OpenWrite(temp.c_str(), 0);
  bool inSection = false, first = true;
  ok = ok && ReadINILines(reader, file, [&](const wchar_t* line) {
         std::wstring trimmed = TrimBlanks(line);
         bool header = !trimmed.empty() && trimmed[0] == L'[';
         if (header) inSection = IsHeaderOf(line, section);
         // Given [A], x=1, [B], y=2 and section A, this drops x=1 and keeps [A] when removeHeader
         // is 0, or drops both lines when it is set. The header of B ends the skipping, because
         // inSection is decided anew at each header.
         if (inSection && !(header && !removeHeader)) return true;
         ok = writer->WriteLine(((first ? L"\xFEFF" : L"") + std::wstring(line)).c_str()) != 0;
         first = false;
         // Returning false stops the reading after a failed write. The final "&& ok" below then
         // picks up that failure, whatever ReadINILines itself returns.
         return ok;
       }) && ok;
  ok = writer->Close() && ok;
  ReleaseComponent(&reader);
  ReleaseComponent(&writer);
  if (!ok) {
    if (!temp.empty()) DeleteFileW(temp.c_str());
    return false;
  }
  return ReplaceWithTemp(temp, file);
}

// A null section or file stands for the current one. Only the cached model is edited: outside
// cached mode, or for a file other than the current one, the result is 0 and nothing changes.
i32 CINIFileStorage::DeleteKey(const wchar_t* file, const wchar_t* section, const wchar_t* key) {
  wchar_t name[128] = {0};
  if (!SafeStrCopy(name, 128, section != nullptr ? section : section_)) return 0;
  if (file == nullptr) file = file_;
  if (key == nullptr || !cacheMode_ || !IsCurrent(file) || !FileExists(file_, 0)) return 0;
  INISectionRecords* records = FindSection(name);
  if (records == nullptr || !records->EraseFirst(key)) return 0;
  changed_ = 1;
  return 1;
}

// Stored keys and values are copied as they stand (hashes and hex text in enciphered mode), so
// that they are not enciphered a second time. The source is read before the target is touched.
i32 CINIFileStorage::CopySection(const wchar_t* srcFile, const wchar_t* srcSection, const wchar_t* dstFile,
                                 const wchar_t* dstSection) {
  if (!IsFileExist(srcFile) || IsBlankString(dstFile) || IsBlankString(srcSection) || IsBlankString(dstSection)) {
    return 0;
  }
  i32 wasCached = cacheMode_;
  wchar_t keptFile[MAX_PATH], keptSection[512];
  wcscpy(keptFile, file_);
  wcscpy(keptSection, section_);
  // With cached mode off, DeleteSection and Open act on the files and leave the loaded model
  // alone. The source can still come from that model, because GetSectionKeys looks at loaded_ and
  // not at cacheMode_, so unsaved edits are copied too.
  cacheMode_ = 0;
  INIKeyValue* records = nullptr;
  i32 count = 0;
  bool ok = FetchSection(srcFile, srcSection, &records, &count);
  if (ok) {
    // A result of 0 does not end the copy, since the target file may not exist yet; WriteDirect
    // creates it with the first record.
    DeleteSection(dstFile, dstSection, 0);
    ok = CopyRecords(dstFile, dstSection, records, count);
  }
  // The target was changed on disk behind a loaded model, so its section is replaced here as well;
  // otherwise the next save would write the old records back.
  if (ok && wasCached && loaded_ && SameTrimmedNoCase(dstFile, modelFile_)) {
    INISectionRecords& model = AddSection(dstSection);
    model.Clear();
    for (i32 i = 0; i < count; ++i) {
      if (records[i].key[0] != L'\0') model.Append(records[i]);
    }
  }
  if (records != nullptr) Free(records);
  // CopyRecords moved the current file and section to the target through Open. They are put back
  // directly, because another Open in cached mode could load or switch the model.
  if (wasCached) {
    wcscpy(file_, keptFile);
    wcscpy(section_, keptSection);
    cacheMode_ = 1;
  }
  return ok ? 1 : 0;
}

// Lines without a key (comments) have no form that the platform's profile write can make.
bool CINIFileStorage::CopyRecords(const wchar_t* dstFile, const wchar_t* dstSection, const INIKeyValue* records,
                                  i32 count) {
  // An empty source is a success with nothing to write, and Open is then not called.
  if (count == 0) return true;
  if (!Open(dstFile, dstSection)) return false;
  for (i32 i = 0; i < count; ++i) {
    if (records[i].key[0] == L'\0') continue;
    if (!WriteDirect(file_, section_, records[i].key, records[i].value)) return false;
  }
  return true;
}

// Copies within the loaded model only, and the file follows at the next save. The records are
// taken by value first, so the assignment does not read from the section it is changing when both
// names are the same.
i32 CINIFileStorage::DuplicateSection(const wchar_t* srcSection, const wchar_t* dstSection) {
  if (!cacheMode_ || !loaded_ || srcSection == nullptr || IsBlankString(dstSection)) return 0;
  INISectionRecords* source = FindSection(srcSection);
  if (source == nullptr) return 0;
  Records copy = source->Records();
  AddSection(dstSection).Assign(copy);
  changed_ = 1;
  return 1;
}

// The loaded model takes precedence over the file, so the result includes edits that have not been
// saved. Like CopyRecordsOut, it gives the count when there is no output array.
i32 CINIFileStorage::GetSectionKeys(const wchar_t* file, const wchar_t* section, INIKeyValue* out, i32 max) {
  if (section == nullptr) return 0;
  if (IsCurrent(file) && loaded_) {
    INISectionRecords* records = FindSection(section);
    return records ? CopyRecordsOut(records->Records(), out, max) : 0;
  }
  return SectionKeysFromFile(file, section, out, max);
}

i32 CINIFileStorage::SectionKeysFromFile(const wchar_t* file, const wchar_t* section, INIKeyValue* out, i32 max) {
  wchar_t full[MAX_PATH] = {0};
  ITextFile* reader = nullptr;
  if (IsBlankString(section) || !ResolveFullPath(file, full) || !IsFileExist(full)) return 0;
  if (!GetSharedComponent(&reader)) return 0;
  Records records;
  bool inSection = false;
  ReadINILines(reader, full, [&](const wchar_t* line) {
    wchar_t name[128];
    INIKeyValue record;
    INILineKind kind = ClassifyINILine(line, name, &record);
    if (kind == kINIHeader) {
      // The first header after the wanted section ends the reading, so a later section of the same
      // name is not looked at.
      if (inSection) return false;
      inSection = IsHeaderOf(line, section);
    } else if (inSection && kind != kINIBlank) {
      records.push_back(record);
    }
    return true;
  });
  return CopyRecordsOut(records, out, max);
}

// Names come in file order, from order_ when the model is loaded and from the header lines
// otherwise. Without an output array the result is the number of names.
i32 CINIFileStorage::GetSectionNames(const wchar_t* file, wchar_t (*names)[128], i32 max) {
  std::vector<std::wstring> found;
  if (IsCurrent(file) && loaded_) {
    found = order_;
  } else {
    wchar_t full[MAX_PATH] = {0};
    ITextFile* reader = nullptr;
    if (!ResolveFullPath(file, full) || !IsFileExist(full) || !GetSharedComponent(&reader)) return 0;
    ReadINILines(reader, full, [&](const wchar_t* line) {
      wchar_t name[128];
      INIKeyValue record;
      if (ClassifyINILine(line, name, &record) == kINIHeader) found.push_back(name);
      return true;
    });
  }
  if (names == nullptr || max < 1) return static_cast<i32>(found.size());
  i32 n = 0;
  for (; n < max && n < static_cast<i32>(found.size()); ++n) {
    if (found[n].size() < 128) wcscpy(names[n], found[n].c_str());
  }
  return n;
}

// The section's records in an array from the memory component; none when the section is empty.
bool CINIFileStorage::FetchSection(const wchar_t* file, const wchar_t* section, INIKeyValue** records, i32* count) {
  *records = nullptr;
  *count = GetSectionKeys(file, section, nullptr, 0);
  // An empty section succeeds with a null array, so callers test the pointer before they free it.
  // Otherwise the caller owns the block and returns it with Free.
  if (*count == 0) return true;
  void* block = nullptr;
  if (!Alloc(&block, static_cast<u32>(*count) * sizeof(INIKeyValue), 1, 113)) return false;
  *records = static_cast<INIKeyValue*>(block);
  *count = GetSectionKeys(file, section, *records, *count);
  return true;
}

// Compares stored texts, so enciphered values are not deciphered. The two counts are checked first
// because that needs no allocation; two sections without records are equal.
i32 CINIFileStorage::CompareSections(const wchar_t* file1, const wchar_t* section1, const wchar_t* file2,
                                     const wchar_t* section2) {
  if (!IsFileExist(file1) || !IsFileExist(file2) || IsBlankString(section1) || IsBlankString(section2)) return 0;
  if (GetSectionKeys(file1, section1, nullptr, 0) != GetSectionKeys(file2, section2, nullptr, 0)) return 0;
  INIKeyValue *a = nullptr, *b = nullptr;
  i32 na = 0, nb = 0;
  bool same = FetchSection(file1, section1, &a, &na) && FetchSection(file2, section2, &b, &nb) && na == nb;
  for (i32 i = 0; same && i < na; ++i) {
    bool matched = false;
    for (i32 j = 0; !matched && j < nb; ++j) {
      // The position of a record does not matter: each record of the first section is searched for
      // in the whole second one. Keys match without regard to case or outer blanks, while values
      // must be identical.
      matched = SameTrimmedNoCase(a[i].key, b[j].key) && wcscmp(a[i].value, b[j].value) == 0;
    }
    same = matched;
  }
  // Both arrays are checked, because a failure of the first fetch skips the second and leaves b
  // null.
  if (a != nullptr) Free(a);
  if (b != nullptr) Free(b);
  return same ? 1 : 0;
}

VOREL_REGISTER_COMPONENT(CINIFileStorage);

}  // namespace Vorel
