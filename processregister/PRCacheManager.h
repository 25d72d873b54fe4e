/*
 * Declares the manager that stands between callers, who hold plain u32 handles, and the sets that
 * hold the keys. Methods given a key handle find the set through SetOf; CreateKey and OpenKey take
 * the store kind as an argument. The manager owns the sets and the factory, and gives both up in
 * ComponentFinalize.
 */
#pragma once
#include <map>

#include "framework/ComponentImpl.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "vorel/IPRCacheManager.h"
#include "vorel/IProcessRegister.h"

namespace Vorel {

struct ICacheItemFactory;
struct ICacheSet;

// Routes every process-register operation to the store named by a handle's top two bits; makes
// stores on first use and key items through the item factory.
class CPRCacheManager : public TComponentImpl<IPRCacheManager, CPRCacheManager, 1140, 1, 0>,
                        public StringManipulate<CPRCacheManager>,
                        public TLogHelp<CPRCacheManager, 1140> {
 public:
  CPRCacheManager();

  i32 SetStorageFile(const wchar_t* path) override;
  i32 CreateKey(u32 parent, const wchar_t* subKey, u32 storeKind, u32 reserved, u32* key, u32* disposition) override;
  i32 DeleteKey(u32 key) override;
  i32 OpenKey(u32 parent, const wchar_t* subKey, u32 storeKind, u32 reserved, u32* key) override;
  i32 CloseKey(u32 key) override;
  i32 ReleaseKey(u32 key) override;
  i32 QueryValue(u32 key, const wchar_t* valueName, u32* type, void* data, u32* size) override;
  i32 EnumValue(u32 key, u32 index, wchar_t* nameBuf, i32 nameLen, u32* type, void* data, u32* size) override;
  i32 SetValue(u32 key, const wchar_t* valueName, u32 type, const void* data, u32 size) override;
  i32 ClearValue(u32 key, const wchar_t* valueName) override;
  i32 DeleteValue(u32 key, const wchar_t* valueName) override;
  i32 GetKeyName(u32 key, wchar_t* buf, i32 len) override;
  i32 EnumKey(u32 parent, u32 index, wchar_t* buf, i32 len) override;
  i32 Flush() override;
  void CloseAllKeys() override;
  void ComponentFinalize() override;

 private:
  i32 BuildFullName(u32 parent, const wchar_t* subKey, wchar_t* out, i32 len);
  ICacheSet* GetSet(u32 storeKind);
  // Handle 0x80000001 has 2 in its top two bits and so goes to store kind 2. As GetSet makes a
  // missing set, even a mere query can create an empty store.
  ICacheSet* SetOf(u32 key) { return GetSet(key >> kPRStoreShift); }
  void DestroySetItems(ICacheSet* set);

  std::map<u32, ICacheSet*> stores_;
  // Has to outlive the sets in stores_, which are destroyed through it.
  ICacheItemFactory* factory_ = nullptr;
};

}  // namespace Vorel
