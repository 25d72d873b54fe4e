/*
 * Forwards the value operations on one key to the storage, sending the key's full name along each
 * time, so the item holds no values itself. It needs a name and a storage, which may arrive in
 * either order: whichever comes second creates the key in the storage. Until a storage is set,
 * reading, writing, deleting and flushing return 0, while SetName still succeeds.
 */
#include "processregister/NormalCacheItem.h"

#include "processregister/PRNames.h"
#include "vorel/IPRStorage.h"
#include "vorel/IProcessRegister.h"

namespace Vorel {

VOREL_REGISTER_COMPONENT(CNormalCacheItem);

i32 CNormalCacheItem::SetName(const wchar_t* fullName) {
  VOREL_CALL_GUARD();
  if (fullName == nullptr) return 0;
  // Cut to kPRNameChars - 1 characters, so that the name and its terminator fit a buffer of
  // kPRNameChars.
  name_.assign(fullName, wcsnlen(fullName, kPRNameChars - 1));
  if (storage_ == nullptr) return 1;
  return storage_->CreateKey(name_.c_str());
}

void CNormalCacheItem::SetStorage(IPRStorage* storage) {
  VOREL_CALL_GUARD();
  storage_ = storage;
  if (storage_ != nullptr && !name_.empty()) storage_->CreateKey(name_.c_str());
}

i32 CNormalCacheItem::GetName(wchar_t* buf, i32 len) {
  VOREL_CALL_GUARD();
  return PRNames::CopyIfShorter(name_.c_str(), buf, len);
}

i32 CNormalCacheItem::SetValue(const wchar_t* valueName, u32 type, const void* data, u32 size) {
  VOREL_CALL_GUARD();
  if (storage_ == nullptr) return 0;
  return storage_->SetValue(name_.c_str(), valueName, type, data, size);
}

i32 CNormalCacheItem::QueryValue(const wchar_t* valueName, u32* type, void* data, u32* size) {
  VOREL_CALL_GUARD();
  if (storage_ == nullptr) return 0;
  return storage_->QueryValue(name_.c_str(), valueName, type, data, size);
}

// Children of a key's element are its values and its deeper keys alike: at a key the name is
// delivered and the read fails.
i32 CNormalCacheItem::EnumValue(u32 index, wchar_t* nameBuf, i32 nameLen, u32* type, void* data, u32* size) {
  VOREL_CALL_GUARD();
  if (storage_ == nullptr) return 0;
  wchar_t child[kPRNameChars] = L"";
  i32 found = storage_->GetValueName(name_.c_str(), static_cast<i32>(index), child, kPRNameChars);
  // Whatever a failed lookup left in the buffer is dropped, so the caller gets an empty name.
  if (!found) child[0] = L'\0';
  // A name too long for nameBuf is not copied, but the value is still read through child.
  if (nameBuf != nullptr) PRNames::CopyIfShorter(child, nameBuf, nameLen);
  if (!found) return 0;
  return storage_->QueryValue(name_.c_str(), child, type, data, size);
}

i32 CNormalCacheItem::DeleteValue(const wchar_t* valueName) {
  VOREL_CALL_GUARD();
  if (storage_ == nullptr || valueName == nullptr) return 0;
  return storage_->DeleteValue(name_.c_str(), valueName);
}

// The value is emptied in the file's document as the memory store empties its record.
i32 CNormalCacheItem::ClearValue(const wchar_t* valueName) {
  VOREL_CALL_GUARD();
  if (storage_ == nullptr || valueName == nullptr) return 0;
  return storage_->ClearValue(name_.c_str(), valueName);
}

// Only the stored key goes; the item keeps its name and storage, so a later SetValue goes to the
// same name again.
i32 CNormalCacheItem::DeleteStored() {
  VOREL_CALL_GUARD();
  if (storage_ == nullptr) return 0;
  return storage_->DeleteKey(name_.c_str());
}

i32 CNormalCacheItem::Flush() {
  VOREL_CALL_GUARD();
  if (storage_ == nullptr) return 0;
  return storage_->Save();
}

}  // namespace Vorel
