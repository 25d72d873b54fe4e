// The buffer cache with the virtual file system's handle allocator and file mapper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/BufferCache.h"
#include "support/HostLibrary.h"
#include "vorel/Exports.h"
#include "vorel/IBuffer.h"
#include "vorel/IBufferCache.h"
#include "vorel/IFileMapper.h"
#include "vorel/IHandleAlloc.h"

using namespace Vorel;

namespace {
// A buffer of a fixed length that records its release.
class FakeBuffer : public IBuffer {
 public:
  explicit FakeBuffer(i32 length) : length_(length) {}
  u32 GetComponentID() override { return 256; }
  u32 GetImplFlag() override { return 1; }
  // Both Release overloads feed one counter, and neither deletes the object. The test keeps
  // ownership, so the count can still be read after the cache has let go, and a double release
  // shows as 2.
  void Release(i32) override { ++releases; }
  i32 IsAutoRelease() override { return 0; }
  void SetAutoRelease(i32) override {}
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}
  i32 Init(i32, i32) override { return 0; }
  void Release() override { ++releases; }
  i32 Reserve(i32) override { return 0; }
  // Capacity and length agree, so the sizes used in the tests hold whichever of the two the cache
  // adds up.
  i32 GetCapacity() override { return length_; }
  i32 GetLength() override { return length_; }
  i32 SetLength(i32) override { return 0; }
  u8* GetData() override { return nullptr; }
  int releases = 0;

 private:
  i32 length_;
};

// Lets a test make MapFile fail on demand. Calls without an expectation return gmock's defaults, 0
// or null.
class MockMapper : public IFileMapper {
 public:
  MOCK_METHOD(i32, MapFile, (const wchar_t*, u32, u32), (override));
  MOCK_METHOD(u32, GetMap, (const wchar_t*, u32*), (override));
  MOCK_METHOD(void, Clear, (), (override));
  MOCK_METHOD(void, Release, (), (override));
  MOCK_METHOD(const wchar_t*, GetNextMappedPath, (), (override));
};

// Serves as both the key of a refused Add and the root of a path the mapper does not know.
const u32 kNone = 0xFFFFFFFFu;

// Joins a cache to a real handle allocator and a real mapper, so that tests can see keys being
// handed back and paths being remapped. Each test makes its own cache because the limit differs.
// The fake buffers are members and outlive TearDown, where the cache may still release them.
class BufferCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.Load());
    ForwardFactoryToThisProgram();
    handles = CreateHandleAlloc();
    mapper = CreateFileMapper();
    ASSERT_TRUE(handles && mapper);
  }
  void TearDown() override {
    // The cache goes first: it works with the mapper and the allocator, which must still exist
    // while it is released.
    if (cache) cache->Release();
    mapper->Release();
    handles->Release();
  }
  void MakeCache(i32 limit) {
    cache = CreateBufferCache(handles, mapper, limit, 0);
    ASSERT_NE(nullptr, cache);
  }
  FakeBuffer* NewBuffer(i32 length) {
    buffers.emplace_back(new FakeBuffer(length));
    return buffers.back().get();
  }
  // Adds a file that the mapper had at (7, index) before caching.
  u32 AddFile(const wchar_t* path, i32 length, u32 previousValue = 0) {
    // The same pair goes to the mapper and to Add, because the cache restores it when it drops the
    // entry. Tests can therefore tell by the root: the cache's id means cached, 7 means dropped.
    mapper->MapFile(path, 7, previousValue);
    return cache->Add(path, 7, previousValue, NewBuffer(length));
  }
  u32 RootOf(const wchar_t* path, u32* value = nullptr) { return mapper->GetMap(path, value); }

  HostLibrary host;
  IHandleAlloc* handles = nullptr;
  IFileMapper* mapper = nullptr;
  IBufferCache* cache = nullptr;
  std::vector<std::unique_ptr<FakeBuffer>> buffers;
};
}  // namespace

TEST_F(BufferCacheTest, TakesItsIdAndKeysFromTheAllocatorAndMapsThePath) {
  handles->AllocHandle();  // 0 belongs to someone else
  MakeCache(1000);
  // Ids and keys share one sequence: 0 is taken above, the cache gets 1 and its first entry 2.
  EXPECT_EQ(1u, cache->GetId());
  u32 key = AddFile(L"a.txt", 10, 4);
  EXPECT_EQ(2u, key);
  u32 value = 0;
  EXPECT_EQ(1u, RootOf(L"a.txt", &value));
  EXPECT_EQ(2u, value);
  EXPECT_EQ(buffers[0].get(), cache->GetBuffer(key));
  EXPECT_EQ(nullptr, cache->GetBuffer(99));
}

TEST_F(BufferCacheTest, LimitZeroDropsAnEntryAtItsLastReference) {
  MakeCache(0);
  u32 key = AddFile(L"big.bin", 500, 33);
  EXPECT_NE(kNone, key);
  EXPECT_EQ(cache->GetId(), RootOf(L"big.bin"));
  // A new entry starts with one reference held by the caller, which keeps its 500 bytes in place
  // despite the limit of 0.
  EXPECT_EQ(0, buffers[0]->releases);
  EXPECT_EQ(0, cache->DecRefCount(key));
  EXPECT_EQ(1, buffers[0]->releases);
  u32 value = 0;
  // Dropping the entry puts back the pair given to Add, root 7 with value 33.
  EXPECT_EQ(7u, RootOf(L"big.bin", &value));
  EXPECT_EQ(33u, value);
  EXPECT_EQ(nullptr, cache->GetBuffer(key));
  EXPECT_EQ(key, handles->AllocHandle());  // the key went back to the allocator
}

TEST_F(BufferCacheTest, AddingPastTheLimitDropsTheUnreferencedEntry) {
  MakeCache(100);
  u32 a = AddFile(L"a", 60);
  cache->DecRefCount(a);
  // Without references the entry is only a candidate for removal: 60 is within 100, so it stays
  // until b brings the total to 120.
  EXPECT_EQ(0, buffers[0]->releases);
  u32 b = AddFile(L"b", 60);
  EXPECT_EQ(1, buffers[0]->releases);
  EXPECT_EQ(nullptr, cache->GetBuffer(a));
  EXPECT_EQ(buffers[1].get(), cache->GetBuffer(b));
  EXPECT_EQ(7u, RootOf(L"a"));
}

TEST_F(BufferCacheTest, ReferencedEntriesAreNeverDropped) {
  MakeCache(10);
  u32 a = AddFile(L"a", 60);
  u32 b = AddFile(L"b", 60);
  EXPECT_EQ(2, cache->IncRefCount(b));
  // Both entries are referenced, so nothing can be dropped to meet the new limit and the call
  // returns 0. The limit still takes effect, as the later release of a shows.
  EXPECT_EQ(0, cache->SetCacheSize(0));
  EXPECT_EQ(0, buffers[0]->releases + buffers[1]->releases);
  EXPECT_EQ(1, cache->DecRefCount(b));
  EXPECT_EQ(buffers[1].get(), cache->GetBuffer(b));
  EXPECT_EQ(0, cache->DecRefCount(a));  // a goes, b keeps one reference
  EXPECT_EQ(1, buffers[0]->releases);
  EXPECT_EQ(0, buffers[1]->releases);
}

TEST_F(BufferCacheTest, LeastRecentlyUsedGoesFirstAndUseRefreshes) {
  MakeCache(1000);
  u32 a = AddFile(L"a", 40);
  u32 b = AddFile(L"b", 40);
  u32 c = AddFile(L"c", 40);
  for (u32 k : {a, b, c}) cache->DecRefCount(k);
  // A lookup counts as use, so it changes the order of removal, not just the result.
  cache->GetBuffer(a);  // now b is the oldest
  // Adding a path already in this cache only refreshes it; the new buffer is not taken.
  FakeBuffer* other = NewBuffer(40);
  // The entry is recognised by its root and value, the cache's id and b's key, not by the path,
  // which is new here. The returned kNone is thus no sign that the file is uncached.
  EXPECT_EQ(kNone, cache->Add(L"b-again", cache->GetId(), b, other));
  EXPECT_EQ(0, other->releases);
  // Order now: c, a, b. Cut to two entries, then to one.
  EXPECT_EQ(1, cache->SetCacheSize(80));
  EXPECT_EQ(nullptr, cache->GetBuffer(c));
  // Two entries of 40 make 80, so a limit one lower costs exactly one of them. The root is checked
  // next because GetBuffer would refresh the entry it finds.
  EXPECT_EQ(1, cache->SetCacheSize(79));
  EXPECT_EQ(7u, RootOf(L"a"));
  EXPECT_EQ(cache->GetId(), RootOf(L"b"));
}

TEST_F(BufferCacheTest, ReferenceCountsStayAtZeroAndUnknownKeysAreLogged) {
  MakeCache(1000);
  u32 a = AddFile(L"a", 1);
  EXPECT_EQ(0, cache->DecRefCount(a));
  // The count stops at 0. Had it gone to -1, the increment below would return 0 instead of 1.
  EXPECT_EQ(0, cache->DecRefCount(a));
  EXPECT_EQ(1, cache->IncRefCount(a));
  // An unknown key returns 0, the same as an entry without references; the log line tells them
  // apart.
  EXPECT_EQ(0, cache->IncRefCount(1234));
  EXPECT_EQ(0, cache->DecRefCount(1234));
  std::wstring log = host.LogText();
  EXPECT_NE(std::wstring::npos, log.find(L"0 300 [P"));
  EXPECT_NE(std::wstring::npos, log.find(L"[vfs] IncRefCount() 不存在的Cache，可能导致严重错误\n"));
  EXPECT_NE(std::wstring::npos, log.find(L"[vfs] DecRefCount() 不存在的Cache，可能导致严重错误\n"));
}

TEST_F(BufferCacheTest, BadArgumentsAreRefusedWithTheLine) {
  MakeCache(1000);
  FakeBuffer* buffer = NewBuffer(5);
  EXPECT_EQ(kNone, cache->Add(nullptr, 1, 0, buffer));
  EXPECT_EQ(kNone, cache->Add(L"p", 1, 0, nullptr));
  EXPECT_EQ(kNone, cache->Add(L"p", kNone, 0, buffer));
  // A refused Add leaves the buffer with the caller, who must still release it.
  EXPECT_EQ(0, buffer->releases);
  EXPECT_EQ(kNone, RootOf(L"p"));
  std::wstring log = host.LogText();
  size_t first = log.find(L"param error!\n");
  ASSERT_NE(std::wstring::npos, first);
  EXPECT_NE(std::wstring::npos, log.find(L"param error!\n", first + 1));
  EXPECT_EQ(nullptr, CreateBufferCache(nullptr, mapper, 0, 0));
  EXPECT_EQ(nullptr, CreateBufferCache(handles, nullptr, 0, 0));
}

TEST_F(BufferCacheTest, NothingWorksBeforeInitAndInitRunsOnce) {
  // Built directly, since the factory function would hand out a cache that is already initialised.
  // The fixture's own cache stays null, so this one is released at the end of the test.
  CBufferCache* raw = new CBufferCache();
  EXPECT_EQ(0xFFFFFFFFu, raw->GetId());
  EXPECT_EQ(kNone, raw->Add(L"p", 1, 0, NewBuffer(3)));
  EXPECT_EQ(0, raw->SetCacheSize(0));
  EXPECT_EQ(1, raw->Init(handles, mapper, -5));
  // The second Init must not replace the limit: with 100 the 3-byte entry below would survive its
  // last reference.
  EXPECT_EQ(0, raw->Init(handles, mapper, 100));
  u32 key = raw->Add(L"p", 1, 0, NewBuffer(3));
  EXPECT_NE(kNone, key);
  EXPECT_EQ(0, raw->DecRefCount(key));  // a negative limit counts as 0
  EXPECT_EQ(nullptr, raw->GetBuffer(key));
  raw->Release();
}

TEST_F(BufferCacheTest, FailedMappingGivesTheKeyBackAndKeepsTheBuffer) {
  MockMapper failing;
  // The cache took handle 0 as its id, so the first key is 1, and these are the values it maps the
  // path to.
  EXPECT_CALL(failing, MapFile(::testing::StrEq(L"p"), 0u, 1u)).WillOnce(::testing::Return(0));
  IBufferCache* own = CreateBufferCache(handles, &failing, 0, 0);
  ASSERT_NE(nullptr, own);
  FakeBuffer* buffer = NewBuffer(3);
  EXPECT_EQ(kNone, own->Add(L"p", 5, 0, buffer));
  EXPECT_EQ(0, buffer->releases);
  // Getting 1 again proves that the key was returned; a leaked key would make this 2.
  EXPECT_EQ(1u, handles->AllocHandle());
  // Released here because the mock is a local and must outlive the cache that uses it.
  own->Release();
}

TEST_F(BufferCacheTest, ClearReleasesEverythingWithoutTellingTheMapper) {
  MakeCache(1000);
  u32 a = AddFile(L"a", 10);
  u32 b = AddFile(L"b", 10);
  cache->IncRefCount(b);
  // References do not protect against Clear: a holds one and b two, and both buffers are released.
  EXPECT_EQ(1, cache->Clear());
  EXPECT_EQ(1, buffers[0]->releases);
  EXPECT_EQ(1, buffers[1]->releases);
  EXPECT_EQ(nullptr, cache->GetBuffer(a));
  // Unlike a dropped entry, a cleared one keeps its mapping, so the path still leads to the cache
  // with a key that no longer finds anything.
  EXPECT_EQ(cache->GetId(), RootOf(L"a"));
  // Both keys are back: the counter walked down to just above the cache's id.
  EXPECT_EQ(cache->GetId() + 1, handles->AllocHandle());
  // The cache still works after a clear.
  u32 c = AddFile(L"c", 10);
  EXPECT_NE(kNone, c);
  cache->Release();
  // Cleared so that TearDown does not release the cache a second time.
  cache = nullptr;
  EXPECT_EQ(1, buffers[2]->releases);
}

TEST_F(BufferCacheTest, RealBuffersLeaveWithTheCache) {
  MakeCache(1000);
  IBuffer* one = CreateBuffer(100, 0);
  IBuffer* two = CreateBuffer(50, 0);
  ASSERT_TRUE(one && two);
  u32 k1 = cache->Add(L"one", 3, 0, one);
  cache->Add(L"two", 3, 0, two);
  EXPECT_EQ(one, cache->GetBuffer(k1));
  EXPECT_EQ(0, VorelDllCanUnloadNow());
  cache->Release();
  cache = nullptr;
  // The allocator and the mapper still exist here, so they do not hold back unloading; the buffers
  // and the cache must be gone.
  EXPECT_EQ(1, VorelDllCanUnloadNow());
}

namespace {
// Each thread fills its own list of buffers, so the lists need no lock; the test reads them after
// the threads have ended.
struct CacheWork {
  IBufferCache* cache;
  int thread;
  std::vector<std::unique_ptr<FakeBuffer>> made;
};

DWORD WINAPI AddAndDrop(void* p) {
  CacheWork* work = static_cast<CacheWork*>(p);
  for (int i = 0; i < 300; ++i) {
    work->made.emplace_back(new FakeBuffer(16));
    // The thread number keeps paths distinct, so threads compete for the cache's shared state and
    // not for the same file.
    std::wstring path = std::to_wstring(work->thread) + L"\\" + std::to_wstring(i);
    u32 key = work->cache->Add(path.c_str(), 1, 0, work->made.back().get());
    // A refused Add gave no reference, so there is none to drop.
    if (key != 0xFFFFFFFFu) work->cache->DecRefCount(key);
  }
  return 0;
}
}  // namespace

TEST_F(BufferCacheTest, ThreadsShareOneCache) {
  MakeCache(64);
  CacheWork works[4];
  HANDLE threads[4];
  for (int i = 0; i < 4; ++i) {
    works[i].cache = cache;
    works[i].thread = i;
    threads[i] = CreateThread(nullptr, 0, AddAndDrop, &works[i], 0, nullptr);
  }
  ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(4, threads, TRUE, 60000));
  int released = 0;
  for (int i = 0; i < 4; ++i) {
    CloseHandle(threads[i]);
    for (auto& b : works[i].made) {
      // Two threads dropping the same entry would show here as a second release.
      EXPECT_LE(b->releases, 1);
      released += b->releases;
    }
  }
  EXPECT_GE(released, 1200 - 4);  // at most 64 bytes of 16-byte files stay
  // Releases the few entries that remain, while their buffers in works still exist. The total must
  // then be 4 * 300, one release for each buffer.
  cache->Release();
  cache = nullptr;
  released = 0;
  for (auto& w : works) {
    for (auto& b : w.made) released += b->releases;
  }
  EXPECT_EQ(1200, released);
}
