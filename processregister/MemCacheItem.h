#pragma once
#include <map>
#include <string>

#include "framework/ComponentImpl.h"
#include "framework/LogClient.h"
#include "vorel/ICacheItem.h"

namespace Vorel {

// A key of the memory store: values by name (compared character by character), each with its
// type, size and either the number itself (type 2) or a block from the memory component.
class CMemCacheItem : public TComponentImpl<IMemCacheItem, CMemCacheItem, 1134, 1, 0>,
                      public TLogHelp<CMemCacheItem, 1134> {
 public:
  struct ValueRecord {
    u32 type;
    u32 size;
    u32 number;  // type 2
    u8* block;   // every other type; null once cleared
  };

  i32 SetName(const wchar_t* fullName) override;
  i32 GetName(wchar_t* buf, i32 len) override;
  i32 SetValue(const wchar_t* valueName, u32 type, const void* data, u32 size) override;
  i32 EnumValue(u32 index, wchar_t* nameBuf, i32 nameLen, u32* type, void* data, u32* size) override;
  i32 QueryValue(const wchar_t* valueName, u32* type, void* data, u32* size) override;
  i32 DeleteValue(const wchar_t* valueName) override;
  i32 ClearValue(const wchar_t* valueName) override;
  i32 DeleteStored() override { return 1; }
  i32 Flush() override { return 1; }
  void ComponentFinalize() override;

 private:
  i32 Read(const ValueRecord& record, u32* type, void* data, u32* size);
  void FreeBlock(ValueRecord& record);

  std::map<std::wstring, ValueRecord> values_;
  std::wstring name_;
};

}  // namespace Vorel
