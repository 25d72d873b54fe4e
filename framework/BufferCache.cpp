/*
 * Caches buffers under handle keys and points their paths at the cache through the file mapper.
 * Add takes a buffer in with one reference; IncRefCount and DecRefCount adjust that count, and
 * Trim drops unreferenced buffers, least recently used first, while the total is over the limit.
 * Dropping one restores the path's former mapping. Init must succeed before anything can be added.
 */
#include "framework/BufferCache.h"

#include <new>

#include "framework/Locker.h"
#include "vorel/IBuffer.h"
#include "vorel/IFileMapper.h"
#include "vorel/IHandleAlloc.h"

namespace Vorel {

namespace {
const u32 kFailed = 0xFFFFFFFFu;
typedef CLocker<CCSWrapper> Hold;
}  // namespace

CBufferCache::~CBufferCache() { Clear(); }

i32 CBufferCache::Init(IHandleAlloc* handles, IFileMapper* mapper, i32 limit) {
  if (initialised_ || handles == nullptr || mapper == nullptr) return 0;
  handles_ = handles;
  mapper_ = mapper;
  limit_ = limit < 0 ? 0 : limit;
  cachedSize_ = 0;
  id_ = handles_->AllocHandle();
  initialised_ = true;
  return 1;
}

void CBufferCache::Release() { delete this; }

// Reference counts are not consulted here, unlike in Trim. Before Init there are no entries, so
// the null handles_ is never used.
i32 CBufferCache::Clear() {
  Hold hold(lock_);
  for (auto& item : entries_) {
    item.second->buffer->Release();
    delete item.second;
    handles_->FreeHandle(item.first);
  }
  entries_.clear();
  recency_.clear();
  cachedSize_ = 0;
  return 1;
}

i32 CBufferCache::SetCacheSize(i32 limit) {
  if (!initialised_) return 0;
  {
    Hold hold(lock_);
    limit_ = limit < 0 ? 0 : limit;
  }
  return Trim();
}

// Ownership of the buffer passes to the cache only when a key is returned; on failure it stays
// with the caller.
u32 CBufferCache::Add(const wchar_t* path, u32 prevRoot, u32 prevValue, IBuffer* buffer) {
  if (path == nullptr || buffer == nullptr || prevRoot == kFailed) {
    LogError(L"param error!");
    return kFailed;
  }
  if (!initialised_) return kFailed;
  i32 length = buffer->GetLength();
  // The path already leads into this cache, so prevValue is its key: the entry is marked as
  // recently used and nothing is added.
  if (prevRoot == id_) {
    Touch(prevValue);
    return kFailed;
  }
  Entry* entry = nullptr;
  try {
    entry = new Entry{path, prevRoot, prevValue, buffer, 1};
  } catch (const std::bad_alloc&) {
    return kFailed;
  }
  u32 key = handles_->AllocHandle();
  // Mapping comes before the entry is listed, so a refusal leaves only the key and the entry to
  // undo.
  if (!mapper_->MapFile(path, id_, key)) {
    handles_->FreeHandle(key);
    delete entry;
    return kFailed;
  }
  {
    Hold hold(lock_);
    recency_.push_back(key);
    entries_[key] = entry;
    cachedSize_ += length;
  }
  // The new entry holds one reference, so this can drop older buffers but not the one just added.
  Trim();
  return key;
}

i32 CBufferCache::Touch(u32 key) {
  Hold hold(lock_);
  for (auto it = recency_.begin(); it != recency_.end(); ++it) {
    if (*it != key) continue;
    // Moves the node itself to the most recently used end, without allocating.
    recency_.splice(recency_.end(), recency_, it);
    return 1;
  }
  return 0;
}

// The count is not raised, so the caller needs a reference of its own to keep Trim from releasing
// the buffer.
IBuffer* CBufferCache::GetBuffer(u32 key) {
  Hold hold(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  Touch(key);
  return it->second->buffer;
}

i32 CBufferCache::IncRefCount(u32 key) {
  Hold hold(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    LogError(L"[vfs] IncRefCount() 不存在的Cache，可能导致严重错误");
    return 0;
  }
  return ++it->second->refCount;
}

i32 CBufferCache::DecRefCount(u32 key) {
  Hold hold(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    LogError(L"[vfs] DecRefCount() 不存在的Cache，可能导致严重错误");
    return 0;
  }
  Entry* entry = it->second;
  if (--entry->refCount < 0) entry->refCount = 0;
  // Read before Trim, which may delete this entry.
  i32 count = entry->refCount;
  Trim();
  return count;
}

// Returns how many buffers went. With a limit of 100 and unreferenced buffers of 60, 50 and 30,
// the total of 140 falls to 80 after the first and the rest stay. Referenced ones are passed over,
// so the total can remain above the limit.
i32 CBufferCache::Trim() {
  Hold hold(lock_);
  if (cachedSize_ <= limit_) return 0;
  i32 dropped = 0;
  auto it = recency_.begin();
  while (it != recency_.end() && cachedSize_ > limit_) {
    u32 key = *it;
    auto found = entries_.find(key);
    if (found == entries_.end()) {
      it = recency_.erase(it);
      continue;
    }
    if (found->second->refCount > 0) {
      ++it;
      continue;
    }
    Drop(key, found->second);
    entries_.erase(found);
    it = recency_.erase(it);
    ++dropped;
  }
  return dropped;
}

// Gives the path its previous place back and lets go of the buffer and the key.
void CBufferCache::Drop(u32 key, Entry* entry) {
  mapper_->MapFile(entry->path.c_str(), entry->prevRoot, entry->prevValue);
  cachedSize_ -= entry->buffer->GetLength();
  if (cachedSize_ < 0) cachedSize_ = 0;
  entry->buffer->Release();
  delete entry;
  handles_->FreeHandle(key);
}

IBufferCache* CreateBufferCache(IHandleAlloc* handles, IFileMapper* mapper, i32 limit, u32) {
  CBufferCache* cache = new (std::nothrow) CBufferCache();
  if (cache == nullptr) return nullptr;
  if (!cache->Init(handles, mapper, limit)) {
    cache->Release();
    return nullptr;
  }
  return cache;
}

}  // namespace Vorel
