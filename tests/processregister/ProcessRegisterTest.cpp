// The register's contract as a host sees it: one object, key handles and names, stores,
// enumeration and flushing, through DruBase.dll.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "RegisterTestSupport.h"

using namespace Vorel;

namespace {

// The top two bits of a handle name its store: 0x40000000 memory, 0x80000000 normal, 0xC0000000
// pre. The plain root has neither bit, which suits CreateKey and OpenKey, where the store is a
// separate argument; EnumKey takes the store from the parent handle and needs one of the other
// forms.
const u32 kRoot = kPRKeyRoot;
const u32 kMemoryRoot = kPRKeyRoot | kPRHandlesMemory;
const u32 kNormalRoot = kPRKeyRoot | kPRHandlesNormal;

class ProcessRegister : public RegisterTest {
 protected:
  // Turns a failed call into the text "<fails>", so a test can expect failure through the same
  // comparison. len is the length told to the register, terminator included, and must not exceed
  // kPRNameChars.
  std::wstring KeyName(u32 key, i32 len = kPRNameChars) {
    wchar_t out[kPRNameChars] = L"";
    if (!pr->GetKeyName(key, out, len)) return L"<fails>";
    return out;
  }
  std::vector<std::wstring> EnumKeys(u32 parent) {
    std::vector<std::wstring> names;
    wchar_t out[kPRNameChars];
    // The first refused index ends the list. A parent that names no store is refused at index 0
    // and gives an empty list, so emptiness alone does not tell a bad parent from one without
    // keys.
    for (u32 i = 0; pr->EnumKey(parent, i, out, kPRNameChars); ++i) names.push_back(out);
    return names;
  }
};

TEST_F(ProcessRegister, IsOneObjectRegisteredOnceAndOutlivesUnforcedReleases) {
  IComponent* again = host.Create<IComponent>(991);
  // The second Create asks for another interface, so both pointers are compared as IComponent,
  // their common base.
  EXPECT_EQ(static_cast<IComponent*>(pr), again);
  pr->Release(0);
  u32 key = Key(kRoot, L"alive", kPRStoreMemory);
  EXPECT_EQ(0x40000001u, key) << "an unforced release leaves the register working";
  std::wstring log = host.CallLog();
  size_t at = log.find(L"RegisterSingleton 991");
  ASSERT_NE(std::wstring::npos, at) << log;
  // Searching on from just behind the first entry shows that the second Create found the register
  // and did not register another.
  EXPECT_EQ(std::wstring::npos, log.find(L"RegisterSingleton 991", at + 1));
  host.ReleaseSingletons();
  EXPECT_NE(std::wstring::npos, host.CallLog().find(L"ReleaseSingleton 991"));
  EXPECT_EQ(1, host.VorelDllCanUnloadNow()) << "the forced release ends the register and all it made";
  // ReleaseSingletons ended the object behind pr, so pr must be replaced before its next use.
  pr = host.Create<IProcessRegister>(991);
  EXPECT_EQ(0x40000001u, Key(kRoot, L"fresh", kPRStoreMemory)) << "a new register starts its stores anew";
}

TEST_F(ProcessRegister, HandlesCountPerStoreAndNamesFoldToLowerCase) {
  u32 how = 0;
  EXPECT_EQ(0x40000001u, Key(kRoot, L"App/Main", kPRStoreMemory, &how));
  EXPECT_EQ(kPRKeyOpenedNow, how);
  EXPECT_EQ(0x40000001u, Key(kRoot, L"app/main", kPRStoreMemory, &how)) << "the same key";
  EXPECT_EQ(kPRKeyWasOpen, how);
  // This is the third call but the second key: opening app/main again used up no number.
  EXPECT_EQ(0x40000002u, Key(kRoot, L"app/other", kPRStoreMemory));
  EXPECT_EQ(0x80000001u, Key(kRoot, L"app/main", kPRStoreNormal, &how)) << "another store, another handle";
  EXPECT_EQ(kPRKeyOpenedNow, how);
  EXPECT_EQ(0xC0000001u, Key(kRoot, L"app/main", kPRStorePre));
  EXPECT_EQ(0xC0000002u, Key(kRoot, L"app/second", kPRStorePre));
  EXPECT_EQ(L"root/app/main", KeyName(0x40000001));
  u32 found = 7;
  // OpenKey folds its name as CreateKey does, and the store argument selects the handle: the same
  // name in the memory store is 0x40000001.
  EXPECT_TRUE(pr->OpenKey(kRoot, L"APP/MAIN", kPRStoreNormal, 0, &found));
  EXPECT_EQ(0x80000001u, found);
  // A non-ASCII letter is not folded: these are two keys.
  u32 upper = Key(kRoot, L"\u00C4", kPRStoreMemory), lower = Key(kRoot, L"\u00E4", kPRStoreMemory);
  EXPECT_NE(upper, lower);
  EXPECT_EQ(L"root/\u00C4", KeyName(upper));
}

TEST_F(ProcessRegister, FullNamesHoldAtMost259Characters) {
  // The limit covers the whole name. "root/" takes 5 characters, so 254 more make 259 and fit,
  // while 255 make 260 and are refused.
  std::wstring fits(259 - 5, L'k'), tooLong(260 - 5, L'k');  // "root/" + the sub-key
  u32 key = Key(kRoot, fits.c_str(), kPRStoreMemory);
  ASSERT_NE(0u, key);
  EXPECT_EQ(259u, KeyName(key).size());
  u32 out = 5, how = 5;
  EXPECT_FALSE(pr->CreateKey(kRoot, tooLong.c_str(), kPRStoreMemory, 0, &out, &how, 0));
  EXPECT_EQ(5u, out) << "no name, nothing written";
  // The parent's 259 characters, a slash and one letter would make 261, so the parent's length
  // counts even for a very short sub-key.
  EXPECT_FALSE(pr->CreateKey(key, L"x", kPRStoreMemory, 0, &out, &how, 0)) << "below a 259-character key";
}

TEST_F(ProcessRegister, BadArgumentsFailWithoutWriting) {
  u32 key = Key(kRoot, L"a", kPRStoreMemory);
  ASSERT_TRUE(SetNumber(key, L"n", 1));
  // The calls below run while the array is being built and share these outputs. Starting them at 9
  // lets the checks after the loop show that no refused call wrote to out, how or type.
  u32 out = 9, how = 9, type = 9, size = 4, number = 0;
  wchar_t name[16];
  struct Row {
    const char* name;
    bool result;
  } rows[] = {
      {"null sub-key", pr->CreateKey(kRoot, nullptr, kPRStoreMemory, 0, &out, &how, 0) != 0},
      {"null key out", pr->CreateKey(kRoot, L"b", kPRStoreMemory, 0, nullptr, &how, 0) != 0},
      {"null disposition out", pr->CreateKey(kRoot, L"b", kPRStoreMemory, 0, &out, nullptr, 0) != 0},
      {"store 0", pr->CreateKey(kRoot, L"b", 0, 0, &out, &how, 0) != 0},
      {"store 4", pr->CreateKey(kRoot, L"b", 4, 0, &out, &how, 0) != 0},
      {"parent 0", pr->CreateKey(0, L"b", kPRStoreMemory, 0, &out, &how, 0) != 0},
      {"unknown parent", pr->CreateKey(0x40000077, L"b", kPRStoreMemory, 0, &out, &how, 0) != 0},
      {"parent of another store", pr->CreateKey(0x80000001, L"b", kPRStoreMemory, 0, &out, &how, 0) != 0},
      {"open: null out", pr->OpenKey(kRoot, L"a", kPRStoreMemory, 0, nullptr) != 0},
      {"query: null type", pr->QueryValue(key, L"n", nullptr, &number, &size) != 0},
      {"query: null size", pr->QueryValue(key, L"n", &type, &number, nullptr) != 0},
      {"query: null data", pr->QueryValue(key, L"n", &type, nullptr, &size) != 0},
      {"query: null name", pr->QueryValue(key, nullptr, &type, &number, &size) != 0},
      {"query: unknown handle", pr->QueryValue(0x40000099, L"n", &type, &number, &size) != 0},
      {"enum: null type", pr->EnumValue(key, 0, name, 16, nullptr, &number, &size) != 0},
      {"enum: null size", pr->EnumValue(key, 0, name, 16, &type, &number, nullptr) != 0},
      {"set: null data", pr->SetValue(key, L"m", kPRTypeNumber, nullptr, 4) != 0},
      {"set: size 0", pr->SetValue(key, L"m", kPRTypeNumber, &number, 0) != 0},
      {"dword: null out", pr->QueryDWORD(key, L"n", nullptr) != 0},
      {"key name: null buffer", pr->GetKeyName(key, nullptr, 16) != 0},
      {"enum key: null buffer", pr->EnumKey(kMemoryRoot, 0, nullptr, 16) != 0},
      {"enum key: length 0", pr->EnumKey(kMemoryRoot, 0, name, 0) != 0},
  };
  // The calls have already run; naming the row tells which of them was wrongly accepted.
  for (const Row& row : rows) EXPECT_FALSE(row.result) << row.name;
  EXPECT_EQ(9u, out);
  EXPECT_EQ(9u, how);
  EXPECT_EQ(9u, type);
}

TEST_F(ProcessRegister, RootsNameButHoldNothing) {
  // The roots appear with all four settings of the store bits. Without the top two bits,
  // 0x7FFFFFF2 is 0x3FFFFFF2, the second root, and 0xFFFFFFF4 is 0x3FFFFFF4, the fourth, so the
  // store bits do not change a root's name.
  const u32 roots[] = {0x3FFFFFF1, 0x7FFFFFF2, 0xBFFFFFF3, 0xFFFFFFF4, 0x3FFFFFF5};
  const wchar_t* names[] = {L"root", L"vorel", L"share", L"user", L"winreg"};
  u32 number = 1, type = 0, size = 4;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(names[i], KeyName(roots[i]));
    EXPECT_FALSE(pr->SetValue(roots[i], L"v", kPRTypeNumber, &number, 4));
    EXPECT_FALSE(pr->QueryValue(roots[i], L"v", &type, &number, &size));
    EXPECT_FALSE(pr->ClearValue(roots[i], L"v"));
    EXPECT_FALSE(pr->DeleteValue(roots[i], L"v"));
    EXPECT_FALSE(pr->CloseKey(roots[i]));
    EXPECT_FALSE(pr->ReleaseKey(roots[i]));
    EXPECT_FALSE(pr->DeleteKey(roots[i]));
  }
  // "share" needs 5 characters and a terminator: a length of 6 just holds it, and 5 fails instead
  // of returning a shortened name.
  EXPECT_EQ(L"share", KeyName(0xBFFFFFF3, 6));
  EXPECT_EQ(L"<fails>", KeyName(0xBFFFFFF3, 5));
}

TEST_F(ProcessRegister, EnumKeyListsEveryDepthBelowAParentOfItsStore) {
  // The last name has root/a/ in its middle. A search that did not insist on the start of the name
  // would list it below a.
  const wchar_t* open[] = {L"b", L"a/b", L"a", L"b/root/a/c"};
  for (const wchar_t* sub : open) ASSERT_NE(0u, Key(kRoot, sub, kPRStoreMemory));
  u32 share = Key(kPRKeyShare, L"x", kPRStoreMemory);
  ASSERT_NE(0u, share);
  // The list is in name order, not in the order of creation, and root/share names stay apart: the
  // key made under the share root is missing because its full name begins differently.
  EXPECT_EQ((std::vector<std::wstring>{L"root/a", L"root/a/b", L"root/b", L"root/b/root/a/c"}), EnumKeys(kMemoryRoot));
  u32 a = 0;
  ASSERT_TRUE(pr->OpenKey(kRoot, L"a", kPRStoreMemory, 0, &a));
  EXPECT_EQ((std::vector<std::wstring>{L"root/a/b"}), EnumKeys(a)) << "not the parent itself, nor a name that holds it";
  EXPECT_TRUE(EnumKeys(kRoot).empty()) << "a root without store bits names no store";
  EXPECT_TRUE(EnumKeys(kNormalRoot).empty());
  wchar_t small[7];
  EXPECT_FALSE(pr->EnumKey(kMemoryRoot, 0, small, 6)) << "root/a needs 7 characters";
  EXPECT_TRUE(pr->EnumKey(kMemoryRoot, 0, small, 7));
}

TEST_F(ProcessRegister, CloseDeleteAndCloseAllKeys) {
  u32 m1 = Key(kRoot, L"m1", kPRStoreMemory), m2 = Key(kRoot, L"m2", kPRStoreMemory);
  u32 n1 = Key(kRoot, L"n1", kPRStoreNormal), n2 = Key(kRoot, L"n2", kPRStoreNormal);
  u32 p1 = Key(kRoot, L"p1", kPRStorePre);
  ASSERT_TRUE(m1 && m2 && n1 && n2 && p1);
  ASSERT_TRUE(SetNumber(m1, L"v", 1));
  EXPECT_TRUE(pr->CloseKey(m1));
  EXPECT_FALSE(pr->CloseKey(m1)) << "no longer open";
  // m1 and m2 took 1 and 2. Closing m1 does not free its number, so the same name now gets 3, and
  // an old handle cannot reach the new key.
  u32 reopened = Key(kRoot, L"m1", kPRStoreMemory);
  EXPECT_EQ(0x40000003u, reopened) << "a number is never given twice";
  EXPECT_EQ(~0u, Number(reopened, L"v")) << "memory values die with their key";
  EXPECT_TRUE(pr->ReleaseKey(m2));
  EXPECT_TRUE(pr->DeleteKey(n2));
  EXPECT_FALSE(pr->DeleteKey(n2));
  // Unlike closing a single key, this starts the numbers over. A handle kept from before can then
  // name another key: 0x40000001 was root/m1 and below becomes root/x.
  pr->CloseAllKeys();
  u32 found = 5;
  // OpenKey finds only keys that are open and makes none. On this failure it sets found to 0
  // instead of leaving the 5.
  EXPECT_FALSE(pr->OpenKey(kRoot, L"n1", kPRStoreNormal, 0, &found));
  EXPECT_EQ(0u, found);
  EXPECT_EQ(0x40000001u, Key(kRoot, L"x", kPRStoreMemory)) << "stores start again at 1";
  EXPECT_EQ(0x80000001u, Key(kRoot, L"x", kPRStoreNormal));
  EXPECT_EQ(0xC0000001u, Key(kRoot, L"x", kPRStorePre));
  EXPECT_EQ(0, host.VorelDllCanUnloadNow()) << "the register itself lives on";
}

TEST_F(ProcessRegister, FlushWritesThroughTheFirstKeyOfEachPersistentStore) {
  EXPECT_TRUE(pr->Flush()) << "no persistent store";
  ASSERT_NE(0u, Key(kRoot, L"mem", kPRStoreMemory));
  EXPECT_TRUE(pr->Flush()) << "only the memory store";
  u32 normal = Key(kRoot, L"n", kPRStoreNormal), pre = Key(kRoot, L"p", kPRStorePre);
  ASSERT_TRUE(normal && pre);
  ASSERT_TRUE(SetNumber(pre, L"v", 5));
  EXPECT_TRUE(pr->Flush());
  // The value was set through the pre store, so finding it shows that the flush covered that store
  // and not just the normal one.
  EXPECT_NE(std::string::npos, FileText().find(">5<"));
  ASSERT_TRUE(SetNumber(pre, L"v", 6));
  // Closing its only key leaves the normal store in place but empty. Flush then has no key to
  // write through and fails before the 6 set in the pre store reaches the file.
  ASSERT_TRUE(pr->CloseKey(normal));
  EXPECT_FALSE(pr->Flush()) << "the normal store exists but holds no key";
  EXPECT_EQ(std::string::npos, FileText().find(">6<")) << "nothing was written";
}

TEST_F(ProcessRegister, APathGivenAfterTheFirstPersistentKeyCountsForNothing) {
  u32 key = 0, how = 0;
  EXPECT_FALSE(pr->CreateKey(kRoot, L"early", kPRStoreNormal, 0, &key, &how, 0)) << "no file named yet";
  EXPECT_EQ(0u, key);
  // Success here says nothing about the path being used: the failed CreateKey above has already
  // settled the matter for this register, and the next CreateKey fails as well.
  EXPECT_TRUE(pr->SetStorageFile(file.c_str()));
  EXPECT_FALSE(pr->CreateKey(kRoot, L"late", kPRStoreNormal, 0, &key, &how, 0));
  EXPECT_FALSE(FileExists(file));
  EXPECT_NE(0u, Key(kRoot, L"mem", kPRStoreMemory)) << "the memory store keeps working";
  std::wstring long260(260, L'a');
  // A path counts only before the first persistent key, so trying another one takes a new
  // register.
  Restart();
  EXPECT_TRUE(pr->SetStorageFile(long260.c_str())) << "accepted and ignored";
  EXPECT_FALSE(pr->CreateKey(kRoot, L"x", kPRStoreNormal, 0, &key, &how, 0));
}

TEST_F(ProcessRegister, OneKeyInTwoPersistentStoresSharesItsStoredValues) {
  u32 normal = Key(kRoot, L"shared", kPRStoreNormal);
  ASSERT_TRUE(SetText(normal, L"greeting", L"hello"));
  ASSERT_TRUE(pr->Flush());
  // The value is already flushed, so this drops the open keys and their handles but not what the
  // file holds.
  pr->CloseAllKeys();
  u32 found = 1;
  EXPECT_FALSE(pr->OpenKey(kRoot, L"shared", kPRStoreNormal, 0, &found)) << "only the file has it now";
  EXPECT_EQ(0u, found);
  u32 how = 0;
  // The key counts as newly opened although the file already has it: the disposition tells whether
  // the key was open in this process, not whether it was stored.
  u32 again = Key(kRoot, L"shared", kPRStoreNormal, &how);
  EXPECT_EQ(kPRKeyOpenedNow, how);
  u32 pre = Key(kRoot, L"shared", kPRStorePre);
  EXPECT_EQ(L"hello", Text(again, L"greeting"));
  EXPECT_EQ(L"hello", Text(pre, L"greeting"));
}

// Modules of one process call from their own threads; each call is taken whole.
TEST_F(ProcessRegister, ThreadsOfOneProcessShareTheRegister) {
  const int kThreads = 4, kRounds = 3000;
  std::vector<std::thread> threads;
  // One slot for each thread. A thread writes only its own slot and the vector does not grow
  // meanwhile, so no lock is needed; the slots are read after the joins.
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      u32 key = 0, how = 0;
      std::wstring sub = L"thread" + std::to_wstring(t);
      if (!pr->CreateKey(kRoot, sub.c_str(), kPRStoreMemory, 0, &key, &how, 0)) {
        // -1 marks a key that could not be made, as opposed to a count of failed rounds.
        wrong[t] = -1;
        return;
      }
      for (u32 i = 0; i < kRounds; ++i) {
        // Fifty names over 3000 rounds mean that each value is set 60 times, so reading back an
        // older number would show as a difference.
        std::wstring name = L"v" + std::to_wstring(i % 50);
        // size is the capacity going in and is set again for each round, as the query can change
        // it.
        u32 back = 0, type = 0, size = 4;
        if (!pr->SetValue(key, name.c_str(), kPRTypeNumber, &i, 4) ||
            !pr->QueryValue(key, name.c_str(), &type, &back, &size) || back != i) {
          ++wrong[t];
        }
        wchar_t listed[kPRNameChars];
        // Walks the store while other threads add keys and values. The result is not checked,
        // because which key comes first depends on which threads have made theirs.
        pr->EnumKey(kMemoryRoot, 0, listed, kPRNameChars);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, wrong[t]) << "thread " << t;
  // Exactly one key per thread must remain in the store, so none was lost or made twice while the
  // threads ran together.
  EXPECT_EQ(static_cast<size_t>(kThreads), EnumKeys(kMemoryRoot).size());
}

}  // namespace
