// The save at process end. It runs in the library's detach, under the loader lock and after the
// libraries loaded later (the document component's among them) had theirs, with the other
// threads gone: so it uses only this library's own XML code, its heap, file calls and the
// file's named mutex, and it makes no thread, loads nothing and logs nothing. It lays the
// waiting edits over the file as it is now, like every merged save.
#include "processregister/PRProcessEnd.h"

#include <windows.h>

#include <mutex>
#include <string>

#include "framework/SlimLock.h"
#include "processregister/PRFileLayout.h"
#include "processregister/PRFileLock.h"
#include "processregister/PRStorage.h"
#include "tinyxml.h"

namespace Vorel {

namespace {

enum : u32 { kTempChars = 2 * kPRNameChars, kReadChunk = 16384, kRenameAttempts = 20, kRenameRetryMs = 10 };

SlimLock g_liveLock;
CPRStorage* g_firstLive = nullptr;

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

// A missing file reads as empty; a file that cannot be read fails.
bool ReadWhole(const wchar_t* path, std::string* out) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  char buffer[kReadChunk];
  DWORD n = 0;
  bool ok = true;
  while ((ok = ReadFile(file, buffer, sizeof buffer, &n, nullptr) != 0) && n > 0) out->append(buffer, n);
  CloseHandle(file);
  return ok;
}

bool WriteWhole(const wchar_t* path, const std::string& bytes) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size();
  ok = FlushFileBuffers(file) && ok;
  CloseHandle(file);
  return ok;
}

// The file's own rules, as the storage keeps them through the document component: key elements
// carry no "type", value elements do; a text of white space alone is a CDATA section.
class EndDocument {
 public:
  bool Load(const std::string& text) {
    if (text.empty()) {
      document_.InsertEndChild(TiXmlDeclaration("1.0", "", ""));
      document_.InsertEndChild(TiXmlElement(Utf8(PRFile::kRootElement)));
    } else {
      TiXmlBase::SetCondenseWhiteSpace(false);  // no other thread parses any more
      document_.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
      if (document_.Error()) return false;
    }
    top_ = document_.FirstChildElement(Utf8(PRFile::kRootElement));
    return top_ != nullptr;
  }

  void Apply(const PRChange& change) {
    if (change.kind == PRChange::kKey) {
      Walk(change.key, true);
    } else if (change.kind == PRChange::kValue) {
      TiXmlElement* key = Walk(change.key, true);
      if (key == nullptr) return;
      std::string name = Utf8(change.value);
      TiXmlElement* value = Child(key, name, true);
      if (value == nullptr) value = key->InsertEndChild(TiXmlElement(name))->ToElement();
      if (value == nullptr) return;
      value->SetAttribute(typeName_, static_cast<int>(change.type));
      value->SetAttribute(sizeName_, static_cast<int>(change.size));
      SetText(value, Utf8(change.text));
    } else if (change.kind == PRChange::kDeleteValue) {
      TiXmlElement* key = Walk(change.key, false);
      TiXmlElement* value = key != nullptr ? Child(key, Utf8(change.value), true) : nullptr;
      if (value != nullptr) key->RemoveChild(value);
    } else if (change.kind == PRChange::kDeleteKey) {
      TiXmlElement* key = Walk(change.key, false);
      if (key != nullptr && key->Parent() != nullptr) key->Parent()->RemoveChild(key);
    }
  }

  std::string Text() {
    TiXmlPrinter printer;
    printer.SetIndent("  ");
    document_.Accept(&printer);
    return printer.Str();
  }

 private:
  TiXmlElement* Child(TiXmlElement* parent, const std::string& name, bool value) {
    for (TiXmlElement* e = parent->FirstChildElement(name); e != nullptr; e = e->NextSiblingElement(name)) {
      if ((e->Attribute(typeName_) != nullptr) == value) return e;
    }
    return nullptr;
  }

  TiXmlElement* Walk(const std::wstring& key, bool create) {
    TiXmlElement* at = top_;
    size_t start = 0;
    while (at != nullptr) {
      size_t end = key.find(PRFile::kSegmentSeparator, start);
      std::string segment = Utf8(key.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
      TiXmlElement* next = Child(at, segment, false);
      if (next == nullptr && create) {
        TiXmlNode* added = at->InsertEndChild(TiXmlElement(segment));
        next = added != nullptr ? added->ToElement() : nullptr;
      }
      at = next;
      if (end == std::wstring::npos) break;
      start = end + 1;
    }
    return at;
  }

  static void SetText(TiXmlElement* element, const std::string& text) {
    for (TiXmlNode* n = element->FirstChild(); n != nullptr;) {
      TiXmlNode* next = n->NextSibling();
      if (n->ToText() != nullptr) element->RemoveChild(n);
      n = next;
    }
    if (text.empty()) return;
    TiXmlText node(text);
    node.SetCDATA(text.find_first_not_of(" \t\r\n\v\f") == std::string::npos);
    TiXmlNode* front = element->FirstChild();
    if (front != nullptr) {
      element->InsertBeforeChild(front, node);
    } else {
      element->InsertEndChild(node);
    }
  }

  TiXmlDocument document_;
  TiXmlElement* top_ = nullptr;
  std::string typeName_ = Utf8(PRFile::kTypeAttribute), sizeName_ = Utf8(PRFile::kSizeAttribute);
};

// A file that does not load is left for the next process's open to keep aside.
bool WriteMerged(const wchar_t* path, const wchar_t* temp, const CPRChangeLog& changes) {
  CPRFileLock turn(path);
  if (!turn.held()) return false;
  std::string text;
  EndDocument document;
  if (!ReadWhole(path, &text) || !document.Load(text)) return false;
  for (const PRChange& change : changes.Changes()) document.Apply(change);
  bool ok = WriteWhole(temp, document.Text());
  // The last chance for these edits: a reader's handle that refuses the rename goes soon.
  bool moved = false;
  for (u32 attempt = 0; ok && !moved && attempt < kRenameAttempts; ++attempt) {
    if (attempt > 0) Sleep(kRenameRetryMs);
    moved = MoveFileExW(temp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  if (!moved) DeleteFileW(temp);
  return moved;
}

}  // namespace

// An operation that the end cut off left the storage in a state nobody knows: it is left alone.
void CPRStorage::SaveAtProcessEnd() {
  if (!lock_.try_lock()) return;
  wchar_t temp[kTempChars];
  if (loaded_ && dirty_ && !changes_.Empty() && FormatTempPath(temp, kTempChars) &&
      WriteMerged(path_, temp, changes_)) {
    dirty_ = false;
    changes_.Clear();
  }
  lock_.unlock();
}

void PRLiveStorages::Add(CPRStorage* storage) {
  std::lock_guard<SlimLock> hold(g_liveLock);
  storage->previousLive_ = nullptr;
  storage->nextLive_ = g_firstLive;
  if (g_firstLive != nullptr) g_firstLive->previousLive_ = storage;
  g_firstLive = storage;
}

void PRLiveStorages::Remove(CPRStorage* storage) {
  std::lock_guard<SlimLock> hold(g_liveLock);
  if (storage->previousLive_ == nullptr && g_firstLive != storage) return;  // not in the list
  if (storage->previousLive_ != nullptr) storage->previousLive_->nextLive_ = storage->nextLive_;
  if (storage->nextLive_ != nullptr) storage->nextLive_->previousLive_ = storage->previousLive_;
  if (g_firstLive == storage) g_firstLive = storage->nextLive_;
  storage->previousLive_ = storage->nextLive_ = nullptr;
}

void PRLiveStorages::SaveAll() {
  if (g_firstLive == nullptr) return;  // most processes never made a storage: touch nothing
  if (!g_liveLock.try_lock()) return;
  for (CPRStorage* storage = g_firstLive; storage != nullptr; storage = storage->nextLive_) storage->SaveAtProcessEnd();
  g_liveLock.unlock();
}

}  // namespace Vorel
