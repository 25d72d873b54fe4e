/*
 * Declares the buffer cache: a map finds an entry by key and a list orders the keys by use, both
 * guarded by one lock.
 */
#pragma once
#include <list>
#include <map>
#include <string>

#include "framework/CSWrapper.h"
#include "framework/LogClient.h"
#include "vorel/IBufferCache.h"

namespace Vorel {

class CBufferCache : public IBufferCache, public TLogHelp<CBufferCache, 257> {
 public:
  CBufferCache() = default;
  virtual ~CBufferCache();
  CBufferCache(const CBufferCache&) = delete;
  CBufferCache& operator=(const CBufferCache&) = delete;

  i32 Init(IHandleAlloc* handles, IFileMapper* mapper, i32 limit) override;
  void Release() override;
  i32 Clear() override;
  i32 SetCacheSize(i32 limit) override;
  u32 Add(const wchar_t* path, u32 prevRoot, u32 prevValue, IBuffer* buffer) override;
  IBuffer* GetBuffer(u32 key) override;
  i32 IncRefCount(u32 key) override;
  i32 DecRefCount(u32 key) override;
  u32 GetId() override { return id_; }

 private:
  struct Entry {
    std::wstring path;
    // With prevValue, the mapping the path had before Add, put back when the entry is dropped.
    u32 prevRoot;
    u32 prevValue;
    IBuffer* buffer;  // owned; released when the entry is dropped or cleared
    // Starts at 1 for whoever added the buffer; only at 0 may Trim drop it.
    i32 refCount;
  };

  i32 Touch(u32 key);
  i32 Trim();
  void Drop(u32 key, Entry* entry);

  // The root under which cached paths are mapped; all ones until Init.
  u32 id_ = 0xFFFFFFFFu;
  i32 limit_ = 0;
  // Sum of the buffer lengths, compared with limit_.
  i32 cachedSize_ = 0;
  std::list<u32> recency_;  // least recently used first
  std::map<u32, Entry*> entries_;
  IHandleAlloc* handles_ = nullptr;
  IFileMapper* mapper_ = nullptr;
  bool initialised_ = false;
  // Must be reentrant: GetBuffer calls Touch and DecRefCount calls Trim while holding it.
  CCSWrapper lock_;
};

}  // namespace Vorel
