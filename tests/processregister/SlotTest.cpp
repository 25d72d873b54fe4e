// Hosts reach the register by vtable slot: each operation is called here by its number on the
// objects DruBase.dll makes, and the inner interfaces keep their declared order.
#include <gtest/gtest.h>

#include <string>

#include "RegisterTestSupport.h"
#include "support/Slots.h"
#include "vorel/ICacheItem.h"
#include "vorel/ICacheItemFactory.h"
#include "vorel/ICacheSet.h"
#include "vorel/IPRCacheManager.h"
#include "vorel/IPRStorage.h"

using namespace Vorel;

namespace {

class RegisterSlots : public RegisterTest {};

TEST_F(RegisterSlots, ProcessRegisterAnswersInItsSlots) {
  pr->SetStorageFile(file.c_str());
  u32 key = 0, how = 0, type = 0, size = 0, number = 0;
  wchar_t name[64] = L"";
  // EnumKey is given the root combined with the normal-store flag, while CreateKey and OpenKey
  // below take the plain root and name the store in a separate argument.
  const u32 root = kPRKeyRoot | kPRHandlesNormal;
  // The entries stand in the order they have to run, not in slot order, because they share key,
  // number and size: CreateKey supplies the handle, SetValue the 42 that later reads expect, and
  // QueryString the text "t" that ClearValue empties and DeleteValue then removes. Moving an entry
  // can break those after it.
  ExpectSlots(
      "IProcessRegister",
      {
          {8, SLOT_OF(IProcessRegister, SetStorageFile), [&](unsigned s) { return CallSlot<i32>(pr, s, file.c_str()) == 1; }},
          {9, SLOT_OF(IProcessRegister, CreateKey),
           [&](unsigned s) {
             // SetUp provides a fresh register and folder, so this is the first normal-store key
             // and its handle ends in 1.
             return CallSlot<i32>(pr, s, kPRKeyRoot, L"slots", kPRStoreNormal, 0u, &key, &how, 0u) == 1 &&
                    key == 0x80000001u && how == kPRKeyOpenedNow;
           }},
          {16, SLOT_OF(IProcessRegister, SetValue),
           [&](unsigned s) {
             number = 42;
             return CallSlot<i32>(pr, s, key, L"n", kPRTypeNumber, (const void*)&number, 4u) == 1;
           }},
          {14, SLOT_OF(IProcessRegister, QueryValue),
           [&](unsigned s) {
             // Zeroed first so that the 42 must come from this call; size is reset because the
             // call takes the buffer size in and may change it.
             number = 0, size = 4;
             return CallSlot<i32>(pr, s, key, L"n", &type, (void*)&number, &size) == 1 && number == 42;
           }},
          {15, SLOT_OF(IProcessRegister, EnumValue),
           [&](unsigned s) {
             // Index 1 is the first value, since persistent stores count child elements from one.
             number = 0, size = 4;
             return CallSlot<i32>(pr, s, key, 1u, name, 64, &type, (void*)&number, &size) == 1 &&
                    std::wstring(name) == L"n";
           }},
          {20, SLOT_OF(IProcessRegister, QueryDWORD),
           [&](unsigned s) { return CallSlot<i32>(pr, s, key, L"n", &number) == 1 && number == 42; }},
          {19, SLOT_OF(IProcessRegister, QueryString),
           [&](unsigned s) {
             // Six bytes are two characters and the terminator, two bytes each.
             pr->SetValue(key, L"t", kPRTypeText, L"tx", 6);
             size = sizeof name;
             return CallSlot<i32>(pr, s, key, L"t", name, &size) == 1 && std::wstring(name) == L"tx";
           }},
          {21, SLOT_OF(IProcessRegister, QueryBinary),
           [&](unsigned s) {
             size = 4;
             return CallSlot<i32>(pr, s, key, L"n", (void*)&number, &size) == 1 && number == 42;
           }},
          {18, SLOT_OF(IProcessRegister, GetKeyName),
           [&](unsigned s) { return CallSlot<i32>(pr, s, key, name, 64) == 1 && std::wstring(name) == L"root/slots"; }},
          {23, SLOT_OF(IProcessRegister, EnumKey),
           [&](unsigned s) { return CallSlot<i32>(pr, s, root, 0u, name, 64) == 1 && std::wstring(name) == L"root/slots"; }},
          {11, SLOT_OF(IProcessRegister, OpenKey),
           [&](unsigned s) {
             // Opening a key that is already open must give the same handle that CreateKey
             // returned.
             u32 found = 0;
             return CallSlot<i32>(pr, s, kPRKeyRoot, L"slots", kPRStoreNormal, 0u, &found) == 1 && found == key;
           }},
          {17, SLOT_OF(IProcessRegister, ClearValue), [&](unsigned s) { return CallSlot<i32>(pr, s, key, L"t") == 1; }},
          {22, SLOT_OF(IProcessRegister, DeleteValue), [&](unsigned s) { return CallSlot<i32>(pr, s, key, L"t") == 1; }},
          {24, SLOT_OF(IProcessRegister, Flush),
           [&](unsigned s) { return CallSlot<i32>(pr, s) == 1 && FileText().find(">42<") != std::string::npos; }},
          {12, SLOT_OF(IProcessRegister, CloseKey), [&](unsigned s) { return CallSlot<i32>(pr, s, key) == 1; }},
          {13, SLOT_OF(IProcessRegister, ReleaseKey),
           [&](unsigned s) {
             // The CloseKey entry before this one ended the handle, so the key is made again to
             // have something to release.
             pr->CreateKey(kPRKeyRoot, L"slots", kPRStoreNormal, 0, &key, &how, 0);
             return CallSlot<i32>(pr, s, key) == 1;
           }},
          {10, SLOT_OF(IProcessRegister, DeleteKey),
           [&](unsigned s) {
             // Made again for the same reason: ReleaseKey has just given the handle up.
             pr->CreateKey(kPRKeyRoot, L"slots", kPRStoreNormal, 0, &key, &how, 0);
             return CallSlot<i32>(pr, s, key) == 1;
           }},
          {25, SLOT_OF(IProcessRegister, CloseAllKeys),
           [&](unsigned s) {
             // A memory key shows the effect of CloseAllKeys, as nothing in a file could bring it
             // back.
             pr->CreateKey(kPRKeyRoot, L"m", kPRStoreMemory, 0, &key, &how, 0);
             // This slot returns nothing, so success is judged by the OpenKey below failing.
             CallSlot<void>(pr, s);
             u32 found = 0;
             return pr->OpenKey(kPRKeyRoot, L"m", kPRStoreMemory, 0, &found) == 0;
           }},
          {27, SLOT_UNDECLARED(27, "registry path"),
           [&](unsigned s) {
             // No declared method covers slot 27, so it is called by number alone and judged by
             // the name it copies into the buffer of 64 characters.
             CallSlot<void>(pr, s, L"asked", name, 64u);
             return std::wstring(name) == L"asked";
           }},
      });
}

TEST(RegisterInnerSlots, InterfacesDeclareTheirSlots) {
  // Only declarations are checked here and no object is made. Where an interface's first and last
  // methods are both pinned, a method inserted between them shifts the last one and fails the
  // test. INormalCacheItem continues ICacheItem's table: Flush is 16, so SetStorage is 17.
  ExpectSlotOf({
      {"IPRCacheManager::SetStorageFile", SlotOf(&IPRCacheManager::SetStorageFile), 8},
      {"IPRCacheManager::DeleteValue", SlotOf(&IPRCacheManager::DeleteValue), 18},
      {"IPRCacheManager::GetKeyName", SlotOf(&IPRCacheManager::GetKeyName), 19},
      {"IPRCacheManager::CloseAllKeys", SlotOf(&IPRCacheManager::CloseAllKeys), 22},
      {"ICacheItemFactory::SetStoragePath", SlotOf(&ICacheItemFactory::SetStoragePath), 8},
      {"ICacheItemFactory::DestroySet", SlotOf(&ICacheItemFactory::DestroySet), 12},
      {"ICacheSet::AddKey", SlotOf(&ICacheSet::AddKey), 8},
      {"ICacheSet::ReleaseKey", SlotOf(&ICacheSet::ReleaseKey), 16},
      {"ICacheSet::FindKey", SlotOf(&ICacheSet::FindKey), 20},
      {"ICacheSet::Flush", SlotOf(&ICacheSet::Flush), 22},
      {"ICacheItem::SetName", SlotOf(&ICacheItem::SetName), 8},
      {"ICacheItem::EnumValue", SlotOf(&ICacheItem::EnumValue), 11},
      {"ICacheItem::Flush", SlotOf(&ICacheItem::Flush), 16},
      {"INormalCacheItem::SetStorage", SlotOf(&INormalCacheItem::SetStorage), 17},
      {"IPRStorage::Open", SlotOf(&IPRStorage::Open), 8},
      {"IPRStorage::GetValueName", SlotOf(&IPRStorage::GetValueName), 16},
      {"IPRStorage::Save", SlotOf(&IPRStorage::Save), 17},
      {"IPRStorage::ClearValue", SlotOf(&IPRStorage::ClearValue), 18},
  });
}

// The inner components are made by id like any other: their first and last own slots answer.
TEST_F(RegisterSlots, InnerComponentsAnswerByIdAndSlot) {
  IComponent* set = host.CreateComponent(1137, 0);
  IComponent* item = host.CreateComponent(1134, 0);
  IComponent* storage = host.CreateComponent(1139, 0);
  // Stops here if one is null, since the slot calls below go through the objects' tables.
  ASSERT_TRUE(set && item && storage);
  // The name is stored in lower case, so the read below gives "root/item", and that is the
  // spelling the set is then asked for.
  EXPECT_EQ(1, CallSlot<i32>(item, 8, L"Root/Item"));
  wchar_t name[32] = L"";
  EXPECT_EQ(1, CallSlot<i32>(item, 9, name, 32));
  EXPECT_STREQ(L"root/item", name);
  // AddKey returns the new handle, and FindKey must give the same one for the same name. Slot 17
  // below goes the other way, from the handle back to the item's pointer.
  EXPECT_EQ(0xC0000001u, CallSlot<u32>(set, 8, L"root/item", item));
  EXPECT_EQ(0xC0000001u, CallSlot<u32>(set, 20, L"root/item"));
  EXPECT_EQ(1, CallSlot<i32>(set, 22)) << "Flush through the memory item";
  EXPECT_EQ(item, CallSlot<void*>(set, 17, 0xC0000001u));
  // The order matters: the file is opened, the key's path is given, and only then does Save write.
  // The last part of "root/item" becomes the element looked for in the file.
  EXPECT_EQ(1, CallSlot<i32>(storage, 8, file.c_str()));
  EXPECT_EQ(1, CallSlot<i32>(storage, 9, L"root/item"));
  EXPECT_EQ(1, CallSlot<i32>(storage, 17));
  EXPECT_NE(std::string::npos, FileText().find("<item"));
  // The item is released after the set that held it, so adding it to the set did not use up this
  // test's own reference. TearDown then expects the library to be ready to unload.
  for (IComponent* c : {set, item, storage}) c->Release(0);
}

}  // namespace
