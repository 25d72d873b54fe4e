#include "processregister/PRStorage.h"

#include <stdint.h>
#include <string.h>
#include <wchar.h>

#include <mutex>

#include "processregister/PRFileLayout.h"
#include "processregister/PRNames.h"
#include "processregister/PRProcessEnd.h"

namespace Vorel {

VOREL_REGISTER_COMPONENT(CPRStorage);

namespace {

enum : u32 { kNumberBytes = 4, kHexPrefixChars = 2 };

// Every segment of a full key name becomes an element name, so each must be one.
bool IsStorableKeyName(const wchar_t* fullName) {
  if (fullName == nullptr) return false;
  const wchar_t* start = fullName;
  for (const wchar_t* p = fullName;; ++p) {
    if (*p != PRFile::kSegmentSeparator && *p != L'\0') continue;
    if (!PRNames::IsElementName(start, static_cast<i32>(p - start))) return false;
    if (*p == L'\0') return true;
    start = p + 1;
  }
}

bool IsStorableValueName(const wchar_t* valueName) {
  return valueName != nullptr && PRNames::IsElementName(valueName, static_cast<i32>(wcslen(valueName)));
}

}  // namespace

CPRStorage::CPRStorage() {
  CreateComponent(&document_);
  PRLiveStorages::Add(this);
}

bool CPRStorage::HasTypeAttribute() {
  wchar_t text[PRFile::kNumberChars];
  return document_->GetAttribute(PRFile::kTypeAttribute, text, PRFile::kNumberChars) != 0;
}

// Key elements carry no attributes and value elements carry "type": a value named like a
// deeper key's segment is a separate element, and neither search finds the other.
bool CPRStorage::FindKeyElement(const wchar_t* segment) {
  document_->ResetLevel();
  while (document_->FindElement(segment)) {
    if (!HasTypeAttribute()) return true;
  }
  return false;
}

bool CPRStorage::FindValueElement(const wchar_t* valueName) {
  document_->ResetLevel();
  while (document_->FindElement(valueName)) {
    if (HasTypeAttribute()) return true;
  }
  return false;
}

// From the top into the key's element, adding missing segments when asked; the position ends
// among the key's children with none current.
bool CPRStorage::WalkToKey(const wchar_t* fullName, bool create, bool* added) {
  document_->ResetToTop();
  if (!document_->FindElement(PRFile::kRootElement) || !document_->EnterElement()) return false;
  std::wstring name(fullName);
  size_t start = 0;
  for (;;) {
    size_t end = name.find(PRFile::kSegmentSeparator, start);
    std::wstring segment = name.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (FindKeyElement(segment.c_str())) {
      if (!document_->EnterElement()) return false;
    } else if (create) {
      document_->ResetLevel();
      if (!document_->AddElement(segment.c_str(), L"", 0) || !document_->EnterElement()) return false;
      *added = true;
    } else {
      return false;
    }
    if (end == std::wstring::npos) return true;
    start = end + 1;
  }
}

// The document stays positioned in the current key while the host works on it; another key is
// looked up again from the top, after a load when the file changed and no edit waits.
i32 CPRStorage::SelectKey(const wchar_t* fullName) {
  if (!IsStorableKeyName(fullName)) return 0;
  if (loaded_ && !currentKey_.empty() && PRNames::EqualFoldingAscii(currentKey_.c_str(), fullName)) {
    document_->ResetLevel();
    return 1;
  }
  currentKey_.clear();
  if (!Reload()) return 0;
  bool added = false;
  if (!WalkToKey(fullName, false, &added)) return 0;
  currentKey_ = fullName;
  return 1;
}

i32 CPRStorage::SelectValue(const wchar_t* fullName, const wchar_t* valueName) {
  if (!IsStorableValueName(valueName) || !SelectKey(fullName)) return 0;
  return FindValueElement(valueName) ? 1 : 0;
}

i32 CPRStorage::CreateKey(const wchar_t* fullName) {
  VOREL_CALL_GUARD();
  std::lock_guard<SlimLock> hold(lock_);
  if (document_ == nullptr || !IsStorableKeyName(fullName) || !Reload()) return 0;
  bool added = false;
  bool ok = WalkToKey(fullName, true, &added);
  document_->EndEdit();
  if (added) {
    dirty_ = true;
    changes_.AddKey(fullName);
  }
  // A new key reaches the file at once; the whole working copy goes with it.
  if (dirty_) WriteFile();
  currentKey_.clear();
  return ok ? 1 : 0;
}

i32 CPRStorage::SetValue(const wchar_t* fullName, const wchar_t* valueName, u32 type, const void* data, u32 size) {
  VOREL_CALL_GUARD();
  std::lock_guard<SlimLock> hold(lock_);
  if (document_ == nullptr || fullName == nullptr || data == nullptr || size == 0) return 0;
  if (!IsStorableValueName(valueName)) return 0;
  // The hexadecimal text of a bytes value must be countable in 32 bits.
  if (type == kPRTypeBytes && static_cast<uint64_t>(size) * 4 + 2 > 0xFFFFFFFFu) return 0;
  if (!SelectKey(fullName)) return 0;
  if (!FindValueElement(valueName)) {
    document_->ResetLevel();
    if (!document_->AddElement(valueName, L"", 0)) return 0;
  }
  dirty_ = true;
  // A type the file has no text for keeps its attributes and reads as a failure.
  std::wstring text;
  bool known = TextOf(type, data, size, &text);
  changes_.SetValue(fullName, valueName, type, size, text);
  return PutValue(type, size, text) && known ? 1 : 0;
}

i32 CPRStorage::PutValue(u32 type, u32 size, const std::wstring& text) {
  return document_->SetAttributeInt(PRFile::kTypeAttribute, static_cast<i32>(type)) &&
                 document_->SetAttributeInt(PRFile::kSizeAttribute, static_cast<i32>(size)) &&
                 document_->SetText(text.c_str())
             ? 1
             : 0;
}

// Every read of the host's data stays within the size it gave.
bool CPRStorage::TextOf(u32 type, const void* data, u32 size, std::wstring* text) {
  text->clear();
  if (type == kPRTypeText) {
    u32 chars = size / sizeof(wchar_t);
    text->assign(chars, L'\0');
    if (chars > 0) memcpy(&(*text)[0], data, chars * sizeof(wchar_t));
    text->resize(wcsnlen(text->c_str(), chars));
    return true;
  }
  if (type == kPRTypeNumber) {
    u32 number = 0;
    memcpy(&number, data, size < kNumberBytes ? size : kNumberBytes);
    wchar_t digits[PRFile::kNumberChars];
    if (!SafeFormat(digits, PRFile::kNumberChars, 0, L"%u", number)) return false;
    text->assign(digits);
    return true;
  }
  if (type == kPRTypeBytes) {
    wchar_t* hex = nullptr;
    u32 chars = size * 2 + 1;
    if (!Alloc(&hex, chars * sizeof(wchar_t), 0, ComponentID)) return false;
    bool ok = BytesToHex(static_cast<const u8*>(data), size, hex, static_cast<i32>(chars)) != 0;
    if (ok) text->assign(hex);
    Free(hex);
    return ok;
  }
  return false;
}

i32 CPRStorage::QueryValue(const wchar_t* fullName, const wchar_t* valueName, u32* type, void* data, u32* size) {
  VOREL_CALL_GUARD();
  std::lock_guard<SlimLock> hold(lock_);
  if (document_ == nullptr || fullName == nullptr || valueName == nullptr || data == nullptr) return 0;
  if (type == nullptr || size == nullptr || *size == 0) return 0;
  u32 capacity = *size;
  if (!SelectValue(fullName, valueName)) return 0;
  wchar_t text[PRFile::kNumberChars];
  *type = document_->GetAttribute(PRFile::kTypeAttribute, text, PRFile::kNumberChars) ? PRNames::ParseNumber(text) : 0;
  *size = document_->GetAttribute(PRFile::kSizeAttribute, text, PRFile::kNumberChars) ? PRNames::ParseNumber(text) : 0;
  if (capacity < *size) return 0;
  return ReadText(*type, *size, data, capacity);
}

// A damaged element reads as a failure: a text longer than its size says, or digits that are
// not hexadecimal. Nothing is written past the caller's capacity.
i32 CPRStorage::ReadText(u32 type, u32 stored, void* data, u32 capacity) {
  if (type == kPRTypeText) return document_->GetValueText(static_cast<wchar_t*>(data), static_cast<i32>(capacity / 2));
  if (type == kPRTypeNumber) {
    wchar_t text[PRFile::kNumberChars];
    if (!document_->GetValueText(text, PRFile::kNumberChars)) return 0;
    u32 number = PRNames::ParseNumber(text);
    memcpy(data, &number, capacity < kNumberBytes ? capacity : kNumberBytes);
    return 1;
  }
  if (type == kPRTypeBytes) {
    // Room for the digits, an optional "0x" and one more character that shows a longer text.
    uint64_t chars = static_cast<uint64_t>(stored) * 2 + kHexPrefixChars + 2;
    if (chars * sizeof(wchar_t) > 0xFFFFFFFFu) return 0;
    wchar_t* hex = nullptr;
    if (!Alloc(&hex, static_cast<u32>(chars * sizeof(wchar_t)), 1, ComponentID)) return 0;
    i32 ok = document_->GetValueText(hex, static_cast<i32>(chars)) &&
             wcslen(hex) < chars - 1 && HexToBytes(hex, static_cast<u8*>(data), capacity);
    Free(hex);
    return ok;
  }
  // A cleared value reads as empty, as in the memory store.
  return type == kPRTypeCleared && stored == 0 ? 1 : 0;
}

i32 CPRStorage::FindValue(const wchar_t* fullName, const wchar_t* valueName) {
  VOREL_CALL_GUARD();
  std::lock_guard<SlimLock> hold(lock_);
  if (document_ == nullptr || fullName == nullptr || valueName == nullptr) return 0;
  return SelectValue(fullName, valueName);
}

i32 CPRStorage::ClearValue(const wchar_t* fullName, const wchar_t* valueName) {
  VOREL_CALL_GUARD();
  std::lock_guard<SlimLock> hold(lock_);
  if (document_ == nullptr || fullName == nullptr || !SelectValue(fullName, valueName)) return 0;
  dirty_ = true;
  changes_.SetValue(fullName, valueName, kPRTypeCleared, 0, L"");
  return PutValue(kPRTypeCleared, 0, L"");
}

i32 CPRStorage::DeleteValue(const wchar_t* fullName, const wchar_t* valueName) {
  VOREL_CALL_GUARD();
  std::lock_guard<SlimLock> hold(lock_);
  if (document_ == nullptr || fullName == nullptr || !SelectValue(fullName, valueName)) return 0;
  if (!document_->RemoveElement()) return 0;
  dirty_ = true;
  changes_.DeleteValue(fullName, valueName);
  return 1;
}

// The key's element goes with everything inside it: its values and deeper keys.
i32 CPRStorage::DeleteKey(const wchar_t* fullName) {
  VOREL_CALL_GUARD();
  std::lock_guard<SlimLock> hold(lock_);
  if (document_ == nullptr || fullName == nullptr || !SelectKey(fullName)) return 0;
  currentKey_.clear();
  if (!document_->LeaveElement() || !document_->RemoveElement()) return 0;
  dirty_ = true;
  changes_.DeleteKey(fullName);
  return 1;
}

// One edit of this process laid over the file as another process left it: a key or value it
// set is made again, one it deleted goes if it is there.
void CPRStorage::Replay(const PRChange& change) {
  bool added = false;
  if (change.kind == PRChange::kKey) {
    WalkToKey(change.key.c_str(), true, &added);
  } else if (change.kind == PRChange::kValue) {
    if (!WalkToKey(change.key.c_str(), true, &added)) return;
    if (!FindValueElement(change.value.c_str())) {
      document_->ResetLevel();
      if (!document_->AddElement(change.value.c_str(), L"", 0)) return;
    }
    PutValue(change.type, change.size, change.text);
  } else if (change.kind == PRChange::kDeleteValue) {
    if (WalkToKey(change.key.c_str(), false, &added) && FindValueElement(change.value.c_str())) {
      document_->RemoveElement();
    }
  } else if (change.kind == PRChange::kDeleteKey) {
    if (WalkToKey(change.key.c_str(), false, &added) && document_->LeaveElement()) document_->RemoveElement();
  }
}

i32 CPRStorage::GetEntryName(const wchar_t* fullName, i32 index, wchar_t* buf, i32 len) {
  VOREL_CALL_GUARD();
  std::lock_guard<SlimLock> hold(lock_);
  if (document_ == nullptr || fullName == nullptr || buf == nullptr || len < 1 || index < 1) return 0;
  if (!SelectKey(fullName)) return 0;
  for (i32 i = 0; i < index; ++i) {
    if (!document_->FindElement(nullptr)) return 0;
  }
  return document_->GetElementName(buf, len);
}

i32 CPRStorage::GetValueName(const wchar_t* fullName, i32 index, wchar_t* buf, i32 len) {
  VOREL_CALL_GUARD();
  std::lock_guard<SlimLock> hold(lock_);
  if (document_ == nullptr || fullName == nullptr || buf == nullptr || len < 1 || index < 1) return 0;
  if (!SelectKey(fullName)) return 0;
  return document_->GetChildName(index, buf, len);
}

}  // namespace Vorel
