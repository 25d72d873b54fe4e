/*
 * Packs file data with zlib for saving and unpacks it on loading. A caller sizes the target buffer
 * with GetSaveSize before PreSave; PostLoad reverses the packing, and both set the target's length
 * to the bytes produced. PreSave keeps one deflate stream between calls and guards it with lock_,
 * while PostLoad shares no state.
 */
#include "vfs/ZlibRWFilter.h"

#include <zlib.h>

#include <new>

#include "framework/Locker.h"
#include "vfs/VfsLogSink.h"

namespace Vorel {

CZlibRWFilter::~CZlibRWFilter() {
  if (deflater_ == nullptr) return;
  deflateEnd(deflater_);
  delete deflater_;
}

void CZlibRWFilter::Release() { delete this; }

u32 CZlibRWFilter::GetSaveSize(IBuffer* src) {
  if (src == nullptr) {
    VfsLogSink(L"[vfs][CZlibRWFilter] GetSaveSize param error!");
    return 0;
  }
  return static_cast<u32>(compressBound(static_cast<uLong>(src->GetLength())));
}

i32 CZlibRWFilter::PreSave(IBuffer* src, IBuffer* dst) {
  if (src == nullptr || dst == nullptr || src->GetData() == nullptr || dst->GetData() == nullptr) {
    VfsLogSink(L"[vfs][CZlibRWFilter] PreSave param error!");
    return 0;
  }
  CLocker<CCSWrapper> hold(lock_);
  // The first call creates the stream and later calls reset it, which also restarts total_out. If
  // either fails, deflater_ is null, this call falls back to compress, and the next one tries to
  // create the stream again.
  if (deflater_ == nullptr) {
    deflater_ = new (std::nothrow) z_stream();
    if (deflater_ != nullptr && deflateInit(deflater_, Z_DEFAULT_COMPRESSION) != Z_OK) {
      delete deflater_;
      deflater_ = nullptr;
    }
  } else if (deflateReset(deflater_) != Z_OK) {
    deflateEnd(deflater_);
    delete deflater_;
    deflater_ = nullptr;
  }
  bool done = false;
  uLongf written = static_cast<uLongf>(dst->GetCapacity());
  if (deflater_ == nullptr) {
    done = compress(dst->GetData(), &written, src->GetData(), static_cast<uLong>(src->GetLength())) == Z_OK;
  } else {
    deflater_->next_in = src->GetData();
    deflater_->avail_in = static_cast<uInt>(src->GetLength());
    deflater_->next_out = dst->GetData();
    deflater_->avail_out = static_cast<uInt>(dst->GetCapacity());
    // All input must fit in one call: anything but Z_STREAM_END, such as Z_OK when the output is
    // full, counts as failure.
    done = deflate(deflater_, Z_FINISH) == Z_STREAM_END;
    written = deflater_->total_out;
  }
  if (!done) {
    VfsLogSink(L"[vfs][CZlibRWFilter] RWFilter PreSave error!");
    return 0;
  }
  return dst->SetLength(static_cast<i32>(written));
}

i32 CZlibRWFilter::PostLoad(IBuffer* src, IBuffer* dst) {
  if (src == nullptr || dst == nullptr || src->GetData() == nullptr || dst->GetData() == nullptr) {
    VfsLogSink(L"[vfs][CZlibRWFilter] PostLoad param error!");
    return 0;
  }
  // Goes in as the room available and comes back as the bytes written, so dst needs capacity for
  // the whole unpacked data.
  uLongf written = static_cast<uLongf>(dst->GetCapacity());
  if (uncompress(dst->GetData(), &written, src->GetData(), static_cast<uLong>(src->GetLength())) != Z_OK) {
    VfsLogSink(L"[vfs][CZlibRWFilter] RWFilter PostLoad error!");
    return 0;
  }
  return dst->SetLength(static_cast<i32>(written));
}

IRWFilter* CreateZlibRWFilter() { return new (std::nothrow) CZlibRWFilter(); }

}  // namespace Vorel
