/*
 * Puts one lock in front of a cache manager component, so that threads sharing a register object
 * enter the manager one at a time. A call takes the lock, then the call guard, and passes its
 * arguments on unchanged; the manager's result comes back as it is, and a null manager gives 0.
 * The typed reads take no lock themselves but go through QueryValue, which does.
 */
#include "processregister/ProcessRegister.h"

#include "framework/Locker.h"
#include "vorel/IPRCacheManager.h"

namespace Vorel {

VOREL_REGISTER_COMPONENT(CProcessRegister);

namespace {
enum : u32 { kNumberSize = 4 };
typedef CLocker<CCSWrapper> Lock;
}  // namespace

// The result is not checked here: the other methods test manager_ for null before using it.
CProcessRegister::CProcessRegister() { CreateComponent(&manager_); }

void CProcessRegister::ComponentFinalize() {
  // Held across the release, so no forwarded call is still running inside the manager when it
  // goes.
  Lock lock(lock_);
  if (manager_ != nullptr) ReleaseComponent(&manager_);
}

// The lock comes before the call guard, whose call count is no lock either.
i32 CProcessRegister::SetStorageFile(const wchar_t* path) {
  // Declared before the guard and so destroyed after it: the guard's end, like the manager's call,
  // still falls under the lock.
  Lock lock(lock_);
  VOREL_CALL_GUARD();
  return manager_ != nullptr ? manager_->SetStorageFile(path) : 0;
}

// The last argument is accepted but unnamed, and does not reach the manager.
i32 CProcessRegister::CreateKey(u32 parent, const wchar_t* subKey, u32 storeKind, u32 reserved, u32* key,
                                u32* disposition, u32) {
  Lock lock(lock_);
  VOREL_CALL_GUARD();
  return manager_ != nullptr ? manager_->CreateKey(parent, subKey, storeKind, reserved, key, disposition) : 0;
}

i32 CProcessRegister::DeleteKey(u32 key) {
  Lock lock(lock_);
  VOREL_CALL_GUARD();
  return manager_ != nullptr ? manager_->DeleteKey(key) : 0;
}

i32 CProcessRegister::OpenKey(u32 parent, const wchar_t* subKey, u32 storeKind, u32 reserved, u32* key) {
  Lock lock(lock_);
  VOREL_CALL_GUARD();
  return manager_ != nullptr ? manager_->OpenKey(parent, subKey, storeKind, reserved, key) : 0;
}

i32 CProcessRegister::CloseKey(u32 key) {
  Lock lock(lock_);
  VOREL_CALL_GUARD();
  return manager_ != nullptr ? manager_->CloseKey(key) : 0;
}

i32 CProcessRegister::ReleaseKey(u32 key) {
  Lock lock(lock_);
  VOREL_CALL_GUARD();
  return manager_ != nullptr ? manager_->ReleaseKey(key) : 0;
}

i32 CProcessRegister::QueryValue(u32 key, const wchar_t* valueName, u32* type, void* data, u32* size) {
  Lock lock(lock_);
  VOREL_CALL_GUARD();
  return manager_ != nullptr ? manager_->QueryValue(key, valueName, type, data, size) : 0;
}

// Name, type and data are fetched under one hold of the lock, so no other call through this object
// can change the value between them.
i32 CProcessRegister::EnumValue(u32 key, u32 index, wchar_t* nameBuf, i32 nameLen, u32* type, void* data,
                                u32* size) {
  Lock lock(lock_);
  VOREL_CALL_GUARD();
  return manager_ != nullptr ? manager_->EnumValue(key, index, nameBuf, nameLen, type, data, size) : 0;
}

i32 CProcessRegister::SetValue(u32 key, const wchar_t* valueName, u32 type, const void* data, u32 size) {
  Lock lock(lock_);
  VOREL_CALL_GUARD();
  return manager_ != nullptr ? manager_->SetValue(key, valueName, type, data, size) : 0;
}

i32 CProcessRegister::ClearValue(u32 key, const wchar_t* valueName) {
  Lock lock(lock_);
  VOREL_CALL_GUARD();
  return manager_ != nullptr ? manager_->ClearValue(key, valueName) : 0;
}

i32 CProcessRegister::GetKeyName(u32 key, wchar_t* buf, i32 len) {
  Lock lock(lock_);
  VOREL_CALL_GUARD();
  return manager_ != nullptr ? manager_->GetKeyName(key, buf, len) : 0;
}

// The three typed reads neither return nor compare the stored type.
i32 CProcessRegister::QueryString(u32 key, const wchar_t* valueName, wchar_t* buf, u32* size) {
  // The size passes through unscaled. The file store counts it in bytes: 20 gives room for 10
  // characters.
  u32 type = 0;
  return QueryValue(key, valueName, &type, buf, size);
}

i32 CProcessRegister::QueryDWORD(u32 key, const wchar_t* valueName, u32* value) {
  // The size is a fresh local for each call, since QueryValue may overwrite it. In the file store
  // a value recorded with size 8 fails here, because the capacity of 4 is smaller.
  u32 type = 0, size = kNumberSize;
  return QueryValue(key, valueName, &type, value, &size);
}

i32 CProcessRegister::QueryBinary(u32 key, const wchar_t* valueName, void* buf, u32* size) {
  u32 type = 0;
  return QueryValue(key, valueName, &type, buf, size);
}

i32 CProcessRegister::DeleteValue(u32 key, const wchar_t* valueName) {
  Lock lock(lock_);
  VOREL_CALL_GUARD();
  return manager_ != nullptr ? manager_->DeleteValue(key, valueName) : 0;
}

// The lock covers one index, not a whole enumeration: between two calls another thread may add or
// delete keys.
i32 CProcessRegister::EnumKey(u32 parent, u32 index, wchar_t* buf, i32 len) {
  Lock lock(lock_);
  VOREL_CALL_GUARD();
  return manager_ != nullptr ? manager_->EnumKey(parent, index, buf, len) : 0;
}

i32 CProcessRegister::Flush() {
  Lock lock(lock_);
  VOREL_CALL_GUARD();
  return manager_ != nullptr ? manager_->Flush() : 0;
}

void CProcessRegister::CloseAllKeys() {
  Lock lock(lock_);
  VOREL_CALL_GUARD();
  // With no result to return, a null manager goes unreported here.
  if (manager_ != nullptr) manager_->CloseAllKeys();
}

}  // namespace Vorel
