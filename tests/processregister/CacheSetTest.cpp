// A store's handle counter and enumeration walk, on the store class itself: the counter only
// reaches its wrap after 2^30 keys, so the test starts it near there.
#include <gtest/gtest.h>

#include "framework/ComponentRegistry.h"
#include "processregister/MemCacheSet.h"

using namespace Vorel;

namespace {

// Deriving from the store opens its protected counter_, so a test can set the number that the next
// handle follows.
class CountedSet : public CMemCacheSet {
 public:
  void StartCounterAt(u32 value) { counter_ = value; }
};

// Gives distinct non-null addresses, 0x1010 for 1 and 0x1020 for 2. They serve only for
// comparison: no object lies there, so nothing may dereference them.
ICacheItem* Item(int n) { return reinterpret_cast<ICacheItem*>(static_cast<uintptr_t>(0x1000 + 16 * n)); }

TEST(CacheSet, HandlesPassOverRootsZeroAndOpenKeysWhenTheCounterWraps) {
  CountedSet* set = new CountedSet();
  AddLiveComponent(set, CountedSet::ComponentID, 0);
  ASSERT_EQ(0x40000001u, set->AddKey(L"root/first", Item(1)));
  // One more is 0x3FFFFFF0, which with the memory store's bit 0x40000000 makes 0x7FFFFFF0. The
  // next five numbers are taken by roots, so root/b lands on 0x3FFFFFF6.
  set->StartCounterAt(0x3FFFFFEF);
  EXPECT_EQ(0x7FFFFFF0u, set->AddKey(L"root/a", Item(2)));
  EXPECT_EQ(0x7FFFFFF6u, set->AddKey(L"root/b", Item(3))) << "0x3FFFFFF1 to 0x3FFFFFF5 name roots";
  // One more overflows the 30 counter bits to 0. Zero is skipped, 1 still belongs to root/first,
  // so 2 is handed out.
  set->StartCounterAt(0x3FFFFFFF);
  EXPECT_EQ(0x40000002u, set->AddKey(L"root/c", Item(4))) << "past 0 and the still open first key";
  EXPECT_EQ(Item(1), set->DetachKey(0x40000001));
  EXPECT_EQ(0u, set->FindKey(L"root/first"));
  set->Release(0);
}

TEST(CacheSet, NextKeyStaysOnTheFirstRemainingKey) {
  CMemCacheSet* set = new CMemCacheSet();
  AddLiveComponent(set, CMemCacheSet::ComponentID, 0);
  for (int i = 1; i <= 3; ++i) set->AddKey((L"root/k" + std::to_wstring(i)).c_str(), Item(i));
  u32 key = 0;
  EXPECT_EQ(Item(1), set->GetFirstKey(&key));
  EXPECT_EQ(Item(1), set->GetNextKey(&key)) << "without a detach the walk does not move";
  int visited = 0;
  // The walk advances only because the body detaches the current key and the next one becomes
  // first. Without DetachKey this loop would not end; key becomes 0 once the store is empty.
  for (set->GetFirstKey(&key); key != 0; set->GetNextKey(&key)) {
    EXPECT_NE(nullptr, set->DetachKey(key));
    ++visited;
  }
  EXPECT_EQ(3, visited);
  EXPECT_EQ(nullptr, set->DetachKey(0x40000001)) << "not there any more";
  EXPECT_EQ(1, set->Flush()) << "the memory store has nothing to write";
  set->Release(0);
}

}  // namespace
