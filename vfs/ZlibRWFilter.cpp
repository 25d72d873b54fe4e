#include "vfs/ZlibRWFilter.h"

#include <zlib.h>

#include <new>

#include "vfs/VfsLogSink.h"

namespace Vorel {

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
  uLongf written = static_cast<uLongf>(dst->GetCapacity());
  if (compress(dst->GetData(), &written, src->GetData(), static_cast<uLong>(src->GetLength())) != Z_OK) {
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
  uLongf written = static_cast<uLongf>(dst->GetCapacity());
  if (uncompress(dst->GetData(), &written, src->GetData(), static_cast<uLong>(src->GetLength())) != Z_OK) {
    VfsLogSink(L"[vfs][CZlibRWFilter] RWFilter PostLoad error!");
    return 0;
  }
  return dst->SetLength(static_cast<i32>(written));
}

IRWFilter* CreateZlibRWFilter() { return new (std::nothrow) CZlibRWFilter(); }

}  // namespace Vorel
