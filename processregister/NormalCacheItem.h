#pragma once
#include <string>

#include "framework/ComponentImpl.h"
#include "framework/LogClient.h"
#include "vorel/ICacheItem.h"

namespace Vorel {

// A key of the normal or the pre store: only its name; the values are the storage's.
class CNormalCacheItem : public TComponentImpl<INormalCacheItem, CNormalCacheItem, 1135, 1, 0>,
                         public TLogHelp<CNormalCacheItem, 1135> {
 public:
  i32 SetName(const wchar_t* fullName) override;
  i32 GetName(wchar_t* buf, i32 len) override;
  i32 SetValue(const wchar_t* valueName, u32 type, const void* data, u32 size) override;
  i32 EnumValue(u32 index, wchar_t* nameBuf, i32 nameLen, u32* type, void* data, u32* size) override;
  i32 QueryValue(const wchar_t* valueName, u32* type, void* data, u32* size) override;
  i32 DeleteValue(const wchar_t* valueName) override;
  i32 ClearValue(const wchar_t* valueName) override;
  i32 DeleteStored() override;
  i32 Flush() override;
  void SetStorage(IPRStorage* storage) override;
  void ComponentFinalize() override { storage_ = nullptr; }

 private:
  IPRStorage* storage_ = nullptr;  // the factory's
  std::wstring name_;
};

}  // namespace Vorel
