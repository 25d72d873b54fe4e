#include "engine/CacheRegistryView.h"

#include <stdio.h>
#include <wchar.h>

#include <map>

#include "engine/CacheRegistry.h"
#include "framework/VorelPtr.h"

namespace Vorel {
namespace CacheRegistry {
namespace {

const wchar_t kFileList[] = L"filelist";
const wchar_t kFileElement[] = L"file";
const wchar_t kName[] = L"name";
const wchar_t kVersion[] = L"version";
const wchar_t kModified[] = L"LastModifiedTime";
const wchar_t kSize[] = L"size";
const char kHeadWord[] = "DruBase cache registry log 1";
enum : i32 { kAttributeChars = 1024, kNumberChars = 12 };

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

// Gives the current element the attribute text when it is wanted and not held already.
bool SetText(ITinyXMLParser* document, const wchar_t* attribute, bool wanted, const std::wstring& text, bool* present,
             std::wstring* stored) {
  if (!wanted || (*present && *stored == text)) return true;
  bool ok = (*present && document->SetAttributeText(attribute, text.c_str())) ||
            document->AddAttributeText(attribute, text.c_str()) != 0;
  if (ok) {
    *present = true;
    *stored = text;
  }
  return ok;
}

// A log line: "U" or "D", the version, modification time and size texts (empty when not set),
// the name as UTF-8 with "%XX" for '%' and control bytes, and an FNV-1a check of all before it.
u32 Check(const std::string& text) {
  u32 hash = 2166136261u;
  for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
  return hash;
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

bool Wide(const std::string& text, std::wstring* out) {
  out->clear();
  if (text.empty()) return true;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  out->resize(n);
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), static_cast<int>(text.size()), &(*out)[0], n) == n;
}

std::string Escaped(const std::wstring& name) {
  std::string out;
  for (unsigned char c : Utf8(name)) {
    if (c < 0x20 || c == '%' || c == 0x7F) {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool Unescaped(const std::string& text, std::wstring* out) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return false;
    }
    bytes += static_cast<char>(strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
    i += 2;
  }
  return Wide(bytes, out);
}

// Numbers are written as signed 32-bit decimals; anything else in a log line is damage.
bool NumberText(const std::string& text) {
  if (text.empty() || text.size() >= kNumberChars) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!(isdigit(static_cast<unsigned char>(text[i])) || (i == 0 && text[i] == '-' && text.size() > 1))) return false;
  }
  return true;
}

std::string Line(char op, const View::Entry& change) {
  std::string text(1, op);
  text += '\t' + (change.hasVersion ? Utf8(change.version) : std::string());
  text += '\t' + (change.hasModified ? Utf8(change.modified) : std::string());
  text += '\t' + (change.hasSize ? Utf8(change.size) : std::string());
  text += '\t' + Escaped(change.name);
  char check[16];
  snprintf(check, sizeof check, "\t%08X\n", Check(text));
  return text + check;
}

// One line without its end; false for a line that is damaged.
bool ParseLine(const std::string& line, char* op, View::Entry* change) {
  size_t cut = line.rfind('\t');
  if (cut == std::string::npos || line.size() - cut != 9) return false;
  if (strtoul(line.substr(cut + 1).c_str(), nullptr, 16) != Check(line.substr(0, cut))) return false;
  std::string fields[5];
  size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    size_t end = i < 4 ? line.find('\t', at) : cut;
    if (end == std::string::npos || end > cut) return false;
    fields[i] = line.substr(at, end - at);
    at = end + 1;
  }
  if (fields[0] != "U" && fields[0] != "D") return false;
  *op = fields[0][0];
  bool* present[3] = {&change->hasVersion, &change->hasModified, &change->hasSize};
  std::wstring* texts[3] = {&change->version, &change->modified, &change->size};
  for (int i = 0; i < 3; ++i) {
    *present[i] = !fields[i + 1].empty();
    if (*present[i] && (*op == 'D' || !NumberText(fields[i + 1]))) return false;
    Wide(fields[i + 1], texts[i]);
  }
  return Unescaped(fields[4], &change->name) && !change->name.empty();
}

}  // namespace

bool View::Stamp::SameFile(const Stamp& o) const {
  return sizeLow == o.sizeLow && sizeHigh == o.sizeHigh && CompareFileTime(&written, &o.written) == 0 &&
         CompareFileTime(&created, &o.created) == 0;
}

View::View(const wchar_t* path) : path_(path), logPath_(std::wstring(path) + L".log") {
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

// No operation runs on a view without a user, so the last user may take it down; a user that
// comes meanwhile gets a view of its own, which reads the registry once this one has saved it.
void View::Detach(View* view) {
  if (view == nullptr) return;
  Views& views = AllViews();
  EnterCriticalSection(&views.lock);
  bool last = --view->users_ == 0;
  if (last) views.byPath.erase(Lowered(view->path_.c_str()));
  LeaveCriticalSection(&views.lock);
  if (!last) return;
  if (view->logChanges_ > 0) {
    Lock lock(view->path_.c_str(), L"CCacheManager::Detach");
    if (lock.Held() && view->Refresh() == kReady && view->logChanges_ > 0) view->Compact();
  }
  delete view;
}

// Without the shared generation (no mapping) the copy is never trusted: every operation reads
// the file, as it did before there were copies.
bool View::ReadStamp(Stamp* out) const {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path_.c_str(), GetFileExInfoStandard, &data)) return false;
  out->generation = generation_ != nullptr ? *generation_ : 0;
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
  if (log_ != INVALID_HANDLE_VALUE) CloseHandle(log_);
  log_ = INVALID_HANDLE_VALUE;
  logValid_ = false;
  logEnd_ = 0;
  logChanges_ = 0;
}

View::Sync View::Refresh() {
  Stamp now;
  bool stamped = ReadStamp(&now);
  if (current_ && stamped && now.SameFile(stamp_)) {
    if (now.generation == stamp_.generation) return kReady;
    // Another process changed the registry through its log: only the new lines are read.
    if (logValid_ && ReadLog(logEnd_)) {
      stamp_.generation = now.generation;
      return kReady;
    }
  }
  Drop();
  TVorelPtr<ITinyXMLParser, 1> document(nullptr, ITinyXMLParser::DefaultComponentID);
  document_ = document.Detach();
  if (document_ == nullptr || !document_->LoadFile(path_.c_str())) return kUnreadable;
  if (!document_->FindElement(kFileList)) return kNoFileList;
  document_->EnterElement();
  while (document_->FindElement(nullptr)) {
    Entry entry;
    ReadAttribute(document_, kName, &entry.name);
    entry.hasVersion = ReadAttribute(document_, kVersion, &entry.version);
    entry.hasModified = ReadAttribute(document_, kModified, &entry.modified);
    entry.hasSize = ReadAttribute(document_, kSize, &entry.size);
    entries_.push_back(entry);
  }
  document_->LeaveElement();
  Reindex();
  stamp_ = now;
  current_ = stamped && generation_ != nullptr;
  // A log that names another registry (a save cut short after it was written, a registry
  // replaced by someone else) holds nothing of this one.
  logValid_ = stamped && OpenLog(false) && ReadLog(0);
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
  return document_;
}

bool View::ApplySet(const Entry& change) {
  int index = Find(change.name.c_str());
  Entry entry;
  ITinyXMLParser* document = nullptr;
  bool ok = false;
  if (index < 0) {
    // Entering a level leaves no current element, so the new one goes after the last.
    document = Position(-1);
    ok = document != nullptr && document->AddElement(kFileElement, nullptr, 0) &&
         document->AddAttributeText(kName, change.name.c_str());
    entry.name = change.name;
  } else {
    document = Position(index);
    ok = document != nullptr;
    entry = entries_[index];
  }
  ok = ok && SetText(document, kVersion, change.hasVersion, change.version, &entry.hasVersion, &entry.version) &&
       SetText(document, kModified, change.hasModified, change.modified, &entry.hasModified, &entry.modified) &&
       SetText(document, kSize, change.hasSize, change.size, &entry.hasSize, &entry.size);
  if (document != nullptr) document->LeaveElement();
  if (!ok) return false;
  if (index >= 0) {
    entries_[index] = entry;
  } else {
    entries_.push_back(entry);
    byName_.emplace(Folded(entry.name.c_str()), Count() - 1);
  }
  return true;
}

bool View::ApplyRemove(int index) {
  if (index < 0 || index >= Count()) return false;
  ITinyXMLParser* document = Position(index);
  bool removed = document != nullptr && document->RemoveElement();
  if (document != nullptr) document->LeaveElement();
  if (!removed) return false;
  entries_.erase(entries_.begin() + index);
  Reindex();
  return true;
}

// A change that the document refused or the log did not take leaves the copy for the file: the
// next operation reads it again, so no caller sees what was not recorded.
bool View::Set(const Entry& change) {
  if (document_ == nullptr || !ApplySet(change) || !AppendLog(Line('U', change))) {
    Drop();
    return false;
  }
  if (logChanges_ >= kMinLogChanges && logChanges_ >= Count() / 2) Compact();
  return true;
}

bool View::Remove(int index) {
  if (document_ == nullptr || index < 0 || index >= Count()) return false;
  Entry change;
  change.name = entries_[index].name;
  if (!ApplyRemove(index) || !AppendLog(Line('D', change))) {
    Drop();
    return false;
  }
  if (logChanges_ >= kMinLogChanges && logChanges_ >= Count() / 2) Compact();
  return true;
}

std::string View::Head() const {
  char head[96];
  snprintf(head, sizeof head, "%s %08lX%08lX %08lX%08lX %08lX%08lX\n", kHeadWord, stamp_.sizeHigh, stamp_.sizeLow,
           stamp_.written.dwHighDateTime, stamp_.written.dwLowDateTime, stamp_.created.dwHighDateTime,
           stamp_.created.dwLowDateTime);
  return head;
}

bool View::OpenLog(bool create) {
  if (log_ != INVALID_HANDLE_VALUE) return true;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  log_ = CreateFileW(logPath_.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  // On a folder that refuses writing the changes logged so far are still read; none is added.
  if (log_ == INVALID_HANDLE_VALUE && !create) {
    log_ = CreateFileW(logPath_.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  return log_ != INVALID_HANDLE_VALUE;
}

bool View::ReadLog(LONGLONG from) {
  LARGE_INTEGER size;
  if (log_ == INVALID_HANDLE_VALUE || !GetFileSizeEx(log_, &size) || size.QuadPart < from ||
      size.QuadPart - from > 0x7FFFFFFF) {
    return false;
  }
  std::string bytes(static_cast<size_t>(size.QuadPart - from), '\0');
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(from);
  at.OffsetHigh = static_cast<DWORD>(from >> 32);
  DWORD n = 0;
  if (!bytes.empty() && (!ReadFile(log_, &bytes[0], static_cast<DWORD>(bytes.size()), &n, &at) || n != bytes.size())) {
    return false;
  }
  size_t pos = 0;
  if (from == 0) {
    std::string head = Head();
    if (bytes.compare(0, head.size(), head) != 0) return false;
    pos = head.size();
  }
  // A line cut short (a write the system never finished) ends what is read; the next change
  // is written over it.
  for (size_t end = bytes.find('\n', pos); end != std::string::npos; end = bytes.find('\n', pos)) {
    char op = 0;
    Entry change;
    if (ParseLine(bytes.substr(pos, end - pos), &op, &change)) {
      if (op == 'U') {
        ApplySet(change);
      } else {
        ApplyRemove(Find(change.name.c_str()));
      }
    }
    ++logChanges_;
    pos = end + 1;
  }
  logEnd_ = from + static_cast<LONGLONG>(pos);
  return true;
}

bool View::AppendLog(const std::string& line) {
  if (!logValid_ && !ResetLog()) return false;
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(logEnd_);
  at.OffsetHigh = static_cast<DWORD>(logEnd_ >> 32);
  DWORD n = 0;
  if (!WriteFile(log_, line.data(), static_cast<DWORD>(line.size()), &n, &at) || n != line.size()) {
    // Whatever part went down is cut off again, so that no later reader takes it for a change.
    LARGE_INTEGER end;
    end.QuadPart = logEnd_;
    if (SetFilePointerEx(log_, end, nullptr, FILE_BEGIN)) SetEndOfFile(log_);
    return false;
  }
  logEnd_ += line.size();
  ++logChanges_;
  if (generation_ != nullptr) stamp_.generation = InterlockedIncrement(generation_);
  return true;
}

bool View::ResetLog() {
  logValid_ = false;
  if (!OpenLog(true)) return false;
  std::string head = Head();
  LARGE_INTEGER start = {};
  DWORD n = 0;
  OVERLAPPED at = {};
  if (!SetFilePointerEx(log_, start, nullptr, FILE_BEGIN) || !SetEndOfFile(log_) ||
      !WriteFile(log_, head.data(), static_cast<DWORD>(head.size()), &n, &at) || n != head.size()) {
    return false;
  }
  logEnd_ = static_cast<LONGLONG>(head.size());
  logChanges_ = 0;
  logValid_ = true;
  return true;
}

// The save goes first and the log is emptied after it: cut off in between, the log names the
// registry before the save and is ignored from then on.
void View::Compact() {
  if (document_ == nullptr || !document_->SaveFile(path_.c_str())) return;
  if (generation_ != nullptr) InterlockedIncrement(generation_);
  Stamp saved;
  if (!ReadStamp(&saved)) {
    Drop();
    return;
  }
  stamp_ = saved;
  ResetLog();
}

}  // namespace CacheRegistry
}  // namespace Vorel
