// The process-wide host cache of the URL downloaders: which of several cached spellings a name
// finds, forgetting, and lists that stay whole while workers store and read at once.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "download/DNSCache.h"

using namespace Vorel;

namespace {

IPPortPacketList ListOf(u32 marker, u16 count) {
  IPPortPacketList list = {};
  list.count = count;
  for (u16 i = 0; i < count; ++i) {
    list.packets[i].ip = marker;
    list.packets[i].port = marker & 0xFFFF;
  }
  return list;
}

struct Hammer {
  int index;
  volatile LONG* torn;
};

// Stores its own lists under shared names and checks that every list it reads is one list.
DWORD WINAPI HammerCache(void* context) {
  Hammer* h = static_cast<Hammer*>(context);
  const wchar_t* names[] = {L"a.test", L"A.TEST", L"b.test"};
  for (int i = 0; i < 3000; ++i) {
    const wchar_t* name = names[i % 3];
    u32 marker = static_cast<u32>(h->index * 100000 + i + 1);
    DNSCache::Store(name, ListOf(marker, static_cast<u16>(1 + i % 64)));
    IPPortPacketList found;
    if (DNSCache::Find(name, &found)) {
      for (u16 k = 1; k < found.count; ++k) {
        if (found.packets[k].ip != found.packets[0].ip) InterlockedIncrement(h->torn);
      }
    }
    if (i % 97 == 0) DNSCache::Forget(names[(i + 1) % 3]);
  }
  return 0;
}

}  // namespace

TEST(DNSCache, ANameFindsTheLastOfItsSpellingsInOrdinalOrder) {
  IPPortPacketList found;
  EXPECT_FALSE(DNSCache::Find(L"files.test", &found));
  DNSCache::Store(L"files.test", ListOf(1, 2));
  DNSCache::Store(L"FILES.test", ListOf(2, 3));
  DNSCache::Store(L"Files.Test", ListOf(3, 4));
  // "FILES.test" < "Files.Test" < "files.test" by code units: the lower-case one wins.
  for (const wchar_t* asked : {L"files.test", L"FILES.TEST", L"fIlEs.TeSt"}) {
    ASSERT_TRUE(DNSCache::Find(asked, &found));
    EXPECT_EQ(1u, found.packets[0].ip);
    EXPECT_EQ(2, found.count);
  }
  DNSCache::Store(L"files.test", ListOf(4, 5));
  ASSERT_TRUE(DNSCache::Find(L"FILES.TEST", &found));
  EXPECT_EQ(4u, found.packets[0].ip) << "a store replaces the list of the same text";
  DNSCache::Forget(L"Files.TEST");
  EXPECT_FALSE(DNSCache::Find(L"files.test", &found)) << "every spelling is forgotten";
}

TEST(DNSCache, ListsStayWholeWhileWorkersStoreAndRead) {
  volatile LONG torn = 0;
  Hammer hammers[4];
  HANDLE threads[4];
  for (int i = 0; i < 4; ++i) {
    hammers[i] = {i, &torn};
    threads[i] = CreateThread(nullptr, 0, &HammerCache, &hammers[i], 0, nullptr);
  }
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForMultipleObjects(4, threads, TRUE, 60000));
  for (HANDLE t : threads) CloseHandle(t);
  EXPECT_EQ(0, torn);
}
