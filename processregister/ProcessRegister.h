#pragma once
#include "framework/CSWrapper.h"
#include "framework/ComponentImpl.h"
#include "framework/LogClient.h"
#include "vorel/IProcessRegister.h"

namespace Vorel {

struct IPRCacheManager;

// The host's process register: one object per library, shared by every module of the process;
// it forwards each operation to its cache manager.
class CProcessRegister : public TComponentImpl<IProcessRegister, CProcessRegister, 991, 1, 1>,
                         public TLogHelp<CProcessRegister, 991> {
 public:
  CProcessRegister();

  i32 SetStorageFile(const wchar_t* path) override;
  i32 CreateKey(u32 parent, const wchar_t* subKey, u32 storeKind, u32 reserved, u32* key, u32* disposition,
                u32 reserved2) override;
  i32 DeleteKey(u32 key) override;
  i32 OpenKey(u32 parent, const wchar_t* subKey, u32 storeKind, u32 reserved, u32* key) override;
  i32 CloseKey(u32 key) override;
  i32 ReleaseKey(u32 key) override;
  i32 QueryValue(u32 key, const wchar_t* valueName, u32* type, void* data, u32* size) override;
  i32 EnumValue(u32 key, u32 index, wchar_t* nameBuf, i32 nameLen, u32* type, void* data, u32* size) override;
  i32 SetValue(u32 key, const wchar_t* valueName, u32 type, const void* data, u32 size) override;
  i32 ClearValue(u32 key, const wchar_t* valueName) override;
  i32 GetKeyName(u32 key, wchar_t* buf, i32 len) override;
  i32 QueryString(u32 key, const wchar_t* valueName, wchar_t* buf, u32* size) override;
  i32 QueryDWORD(u32 key, const wchar_t* valueName, u32* value) override;
  i32 QueryBinary(u32 key, const wchar_t* valueName, void* buf, u32* size) override;
  i32 DeleteValue(u32 key, const wchar_t* valueName) override;
  i32 EnumKey(u32 parent, u32 index, wchar_t* buf, i32 len) override;
  i32 Flush() override;
  void CloseAllKeys() override;
  void ComponentFinalize() override;

 private:
  IPRCacheManager* manager_ = nullptr;
  // Modules of one process may call from several threads; the stores below take no lock.
  CCSWrapper lock_;
};

}  // namespace Vorel
