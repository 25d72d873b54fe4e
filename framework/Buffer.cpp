/*
 * Manages one growable heap block, with the used length kept apart from the capacity. Init
 * replaces the block and zeroes it, while Reserve keeps the contents and zeroes what it adds.
 * Either may move the block, so a pointer from GetData must be fetched again afterwards.
 */
#include "framework/Buffer.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

namespace Vorel {

namespace {
const i32 kGrowthStep = 0x400000;

i32 UsableSize(void* block) {
  size_t usable = _msize(block);
  return usable > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<i32>(usable);
}
}  // namespace

CBuffer::~CBuffer() {
  // A zero-sized block is a block too.
  free(data_);
}

i32 CBuffer::Init(i32 length, i32 size) {
  void* block = size >= 0 ? malloc(static_cast<size_t>(size)) : nullptr;
  if (block == nullptr) {
    LogError(L"[vfs][Buffer] Init Failed, malloc(%d) return NULL", size);
    return 0;
  }
  // A length beyond the block would let readers run past it.
  if (length < 0 || length > size) {
    free(block);
    return 0;
  }
  // The old block goes only now, so a failed Init leaves the buffer as it was.
  free(data_);
  data_ = static_cast<u8*>(block);
  capacity_ = UsableSize(block);
  memset(data_, 0, static_cast<size_t>(capacity_));
  length_ = length;
  return 1;
}

i32 CBuffer::Reserve(i32 needed) {
  if (needed <= capacity_) return 1;
  size_t n = static_cast<size_t>(needed);
  // Small requests double, larger ones add a fixed step: 1000 asks for 2000 bytes, 5000000 for
  // 9194304.
  size_t size = n <= static_cast<size_t>(kGrowthStep) ? 2 * n : n + kGrowthStep;
  void* block = realloc(data_, size);
  if (block == nullptr) return 0;
  i32 usable = UsableSize(block);
  // Stored before the check below, because realloc has already given up the old block.
  data_ = static_cast<u8*>(block);
  if (usable < needed) {
    // The old contents are kept; the capacity stays what it was.
    return 0;
  }
  memset(data_ + capacity_, 0, static_cast<size_t>(usable - capacity_));
  capacity_ = usable;
  return 1;
}

// An out-of-range length is clamped and still takes effect, although the result is 0.
i32 CBuffer::SetLength(i32 length) {
  if (length < 0) {
    length_ = 0;
    return 0;
  }
  if (length > capacity_) {
    length_ = capacity_;
    return 0;
  }
  length_ = length;
  return 1;
}

IBuffer* CreateBuffer(i32 size, u32) {
  TVorel<CBuffer> cache;
  IBuffer* buffer = nullptr;
  if (!cache.CreateComponent(&buffer)) return nullptr;
  if (!buffer->Init(size, size)) {
    cache.ReleaseComponent(&buffer);
    return nullptr;
  }
  return buffer;
}

VOREL_REGISTER_COMPONENT(CBuffer);

}  // namespace Vorel
