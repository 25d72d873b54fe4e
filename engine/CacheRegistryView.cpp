#include "engine/CacheRegistryView.h"

#include <wchar.h>

#include <map>

#include "engine/CacheRegistry.h"
#include "framework/VorelPtr.h"

namespace Vorel {
namespace CacheRegistry {
namespace {

const wchar_t kFileList[] = L"filelist";
enum : i32 { kAttributeChars = 1024 };

// The views of the process by lower-cased path, and their users, under one lock of their own.
struct Views {
  CRITICAL_SECTION lock;
  std::map<std::wstring, View*> byPath;
  Views() { InitializeCriticalSection(&lock); }
};
Views& AllViews() {
  static Views views;
  return views;
}

std::wstring Lowered(const wchar_t* path) {
  std::wstring key(path);
  for (wchar_t& c : key) c = (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
  return key;
}

bool ReadAttribute(ITinyXMLParser* document, const wchar_t* name, std::wstring* out) {
  wchar_t value[kAttributeChars];
  if (!document->GetAttribute(name, value, kAttributeChars)) return false;
  out->assign(value);
  return true;
}

void ReleaseDocument(ITinyXMLParser* document) {
  if (document == nullptr) return;
  IVorelComponentFactory* factory = ComponentFactory();
  if (factory == nullptr || factory->ReleaseComponent(document) == 0) document->Release(0);
}

}  // namespace

bool View::Stamp::operator==(const Stamp& o) const {
  return generation == o.generation && sizeLow == o.sizeLow && sizeHigh == o.sizeHigh &&
         CompareFileTime(&written, &o.written) == 0 && CompareFileTime(&created, &o.created) == 0;
}

View::View(const wchar_t* path) : path_(path) {
  wchar_t name[64];
  ObjectName(path, L".Generation", name, 64);
  generationMap_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG), name);
  if (generationMap_ != nullptr) {
    generation_ = static_cast<volatile LONG*>(MapViewOfFile(generationMap_, FILE_MAP_WRITE, 0, 0, sizeof(LONG)));
  }
}

View::~View() {
  Drop();
  if (generation_ != nullptr) UnmapViewOfFile(const_cast<LONG*>(generation_));
  if (generationMap_ != nullptr) CloseHandle(generationMap_);
}

View* View::Attach(const wchar_t* path) {
  if (path == nullptr || path[0] == L'\0') return nullptr;
  Views& views = AllViews();
  EnterCriticalSection(&views.lock);
  View*& view = views.byPath[Lowered(path)];
  if (view == nullptr) view = new View(path);
  ++view->users_;
  View* attached = view;
  LeaveCriticalSection(&views.lock);
  return attached;
}

// No operation runs on a view without a user, so the last user may take it down.
void View::Detach(View* view) {
  if (view == nullptr) return;
  Views& views = AllViews();
  EnterCriticalSection(&views.lock);
  if (--view->users_ == 0) {
    views.byPath.erase(Lowered(view->path_.c_str()));
    delete view;
  }
  LeaveCriticalSection(&views.lock);
}

// Without the shared generation (no mapping) the copy is never trusted: every operation reads
// the file, as it did before there were copies.
bool View::ReadStamp(Stamp* out) const {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (generation_ == nullptr || !GetFileAttributesExW(path_.c_str(), GetFileExInfoStandard, &data)) return false;
  out->generation = *generation_;
  out->sizeLow = data.nFileSizeLow;
  out->sizeHigh = data.nFileSizeHigh;
  out->written = data.ftLastWriteTime;
  out->created = data.ftCreationTime;
  return true;
}

void View::Drop() {
  current_ = false;
  entries_.clear();
  byName_.clear();
  ReleaseDocument(document_);
  document_ = nullptr;
}

View::Sync View::Refresh() {
  Stamp now;
  bool stamped = ReadStamp(&now);
  if (current_ && stamped && now == stamp_) return kReady;
  Drop();
  TVorelPtr<ITinyXMLParser, 1> document(nullptr, ITinyXMLParser::DefaultComponentID);
  document_ = document.Detach();
  if (document_ == nullptr || !document_->LoadFile(path_.c_str())) return kUnreadable;
  if (!document_->FindElement(kFileList)) return kNoFileList;
  document_->EnterElement();
  while (document_->FindElement(nullptr)) {
    Entry entry;
    ReadAttribute(document_, L"name", &entry.name);
    entry.hasVersion = ReadAttribute(document_, L"version", &entry.version);
    entry.hasModified = ReadAttribute(document_, L"LastModifiedTime", &entry.modified);
    entry.hasSize = ReadAttribute(document_, L"size", &entry.size);
    entries_.push_back(entry);
  }
  document_->LeaveElement();
  Reindex();
  stamp_ = now;
  current_ = stamped;
  return kReady;
}

std::wstring View::Folded(const wchar_t* name) { return Lowered(name); }

void View::Reindex() {
  byName_.clear();
  for (int i = Count() - 1; i >= 0; --i) byName_[Folded(entries_[i].name.c_str())] = i;  // the first one wins
}

int View::Find(const wchar_t* entryName) const {
  auto it = byName_.find(Folded(entryName));
  return it != byName_.end() ? it->second : -1;
}

ITinyXMLParser* View::Position(int index) {
  if (document_ == nullptr) return nullptr;
  document_->ResetToTop();
  if (!document_->FindElement(kFileList)) return nullptr;
  document_->EnterElement();
  // Stepping is cheap; only reading attributes of every entry was not.
  for (int i = 0; i <= index && i < Count(); ++i) document_->FindElement(nullptr);
  // Past the last entry the level is exhausted with the last one current: a new entry goes after it.
  if (index >= Count()) document_->FindElement(nullptr);
  return document_;
}

bool View::Save(int index, const Entry* entry, bool removed) {
  if (document_ == nullptr || !document_->SaveFile(path_.c_str())) {
    Drop();
    return false;
  }
  if (removed) {
    entries_.erase(entries_.begin() + index);
    Reindex();
  } else if (index >= Count()) {
    entries_.push_back(*entry);
    std::wstring key = Folded(entry->name.c_str());
    if (byName_.find(key) == byName_.end()) byName_[key] = Count() - 1;
  } else {
    entries_[index] = *entry;
  }
  if (generation_ != nullptr) InterlockedIncrement(generation_);
  current_ = ReadStamp(&stamp_);
  return true;
}

}  // namespace CacheRegistry
}  // namespace Vorel
