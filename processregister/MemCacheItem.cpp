/*
 * Holds the values of one key in memory, as records found by value name. A number lives inside its
 * record; other types sit in an allocated block that the record owns, so every path that
 * overwrites or drops a record passes through FreeBlock first. QueryValue and EnumValue differ in
 * how they find the record and share Read for copying it out.
 */
#include "processregister/MemCacheItem.h"

#include <string.h>

#include "processregister/PRNames.h"
#include "vorel/IProcessRegister.h"

namespace Vorel {

VOREL_REGISTER_COMPONENT(CMemCacheItem);

namespace {
enum : u32 { kNumberBytes = 4 };
}

void CMemCacheItem::ComponentFinalize() {
  for (auto& entry : values_) FreeBlock(entry.second);
  values_.clear();
}

// Takes the record by reference so that the pointer is nulled in place; a second call on it does
// nothing.
void CMemCacheItem::FreeBlock(ValueRecord& record) {
  if (record.block != nullptr) Free(record.block);
  record.block = nullptr;
}

i32 CMemCacheItem::SetName(const wchar_t* fullName) {
  VOREL_CALL_GUARD();
  if (fullName == nullptr) return 0;
  // The same cut and lower-casing as in the cache set's AddKey, so both hold the name in one form.
  name_.assign(fullName, wcsnlen(fullName, kPRNameChars - 1));
  PRNames::LowerAscii(&name_[0]);
  return 1;
}

i32 CMemCacheItem::GetName(wchar_t* buf, i32 len) {
  VOREL_CALL_GUARD();
  return PRNames::CopyIfShorter(name_.c_str(), buf, len);
}

// The new block is had before the old one goes, so that a failed allocation leaves the old value.
i32 CMemCacheItem::SetValue(const wchar_t* valueName, u32 type, const void* data, u32 size) {
  VOREL_CALL_GUARD();
  if (valueName == nullptr || data == nullptr || size == 0) return 0;
  // The number starts at 0, so bytes the host did not give stay zero: a single byte 5 is stored as
  // 5, with size 1.
  ValueRecord record = {type, size, 0, nullptr};
  if (type == kPRTypeNumber) {
    // A size below four reads only the bytes the host gave.
    memcpy(&record.number, data, size < kNumberBytes ? size : kNumberBytes);
  } else {
    if (!Alloc(&record.block, size, 1, ComponentID)) return 0;
    memcpy(record.block, data, size);
  }
  auto it = values_.find(valueName);
  if (it != values_.end()) {
    // The old block must go before the record is overwritten, or its only pointer would be lost.
    FreeBlock(it->second);
    it->second = record;
  } else {
    values_.emplace(valueName, record);
  }
  return 1;
}

// *size goes in as the capacity and comes out as the stored size, even on failure. A 10-byte value
// read with capacity 4 gives 0 and *size 10, with type and data untouched, so the caller can retry
// with a larger buffer.
i32 CMemCacheItem::Read(const ValueRecord& record, u32* type, void* data, u32* size) {
  u32 capacity = *size;
  *size = record.size;
  if (record.size > capacity) return 0;
  *type = record.type;
  if (record.type == kPRTypeNumber) {
    // A buffer smaller than the number gets only its low bytes.
    memcpy(data, &record.number, capacity < kNumberBytes ? capacity : kNumberBytes);
  } else if (record.block != nullptr) {
    memcpy(data, record.block, record.size);
  }
  return 1;
}

i32 CMemCacheItem::QueryValue(const wchar_t* valueName, u32* type, void* data, u32* size) {
  VOREL_CALL_GUARD();
  if (valueName == nullptr || data == nullptr || type == nullptr || size == nullptr || *size == 0) return 0;
  auto it = values_.find(valueName);
  if (it == values_.end()) return 0;
  return Read(it->second, type, data, size);
}

// The index follows the container's order, so adding or deleting values during a walk can shift
// what an index means.
i32 CMemCacheItem::EnumValue(u32 index, wchar_t* nameBuf, i32 nameLen, u32* type, void* data, u32* size) {
  VOREL_CALL_GUARD();
  if (data == nullptr || type == nullptr || size == nullptr || *size == 0) return 0;
  if (index >= values_.size()) return 0;
  auto it = values_.begin();
  std::advance(it, index);
  // The data is copied before the name, so a name that does not fit gives 0 with type, data and
  // size already filled in.
  if (!Read(it->second, type, data, size)) return 0;
  if (nameBuf == nullptr) return 1;
  return PRNames::CopyIfShorter(it->first.c_str(), nameBuf, nameLen);
}

i32 CMemCacheItem::DeleteValue(const wchar_t* valueName) {
  VOREL_CALL_GUARD();
  if (valueName == nullptr) return 0;
  auto it = values_.find(valueName);
  if (it == values_.end()) return 0;
  // Erasing the entry would not free the block.
  FreeBlock(it->second);
  values_.erase(it);
  return 1;
}

i32 CMemCacheItem::ClearValue(const wchar_t* valueName) {
  VOREL_CALL_GUARD();
  if (valueName == nullptr) return 0;
  auto it = values_.find(valueName);
  if (it == values_.end()) return 0;
  FreeBlock(it->second);
  // The entry stays, unlike in DeleteValue: it is still enumerated, and reading it succeeds with
  // size 0 and leaves the data buffer alone.
  it->second = ValueRecord{kPRTypeCleared, 0, 0, nullptr};
  return 1;
}

}  // namespace Vorel
