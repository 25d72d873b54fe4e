#include "vfs/LZMARWFilter.h"

#include <Lzma86.h>

#include <new>

#include "vfs/VfsLogSink.h"

namespace Vorel {

namespace {
enum : u32 {
  kSmallSource = 512,
  kSmallSaveSize = 1024,
  kSaveSizeFactor = 2,
  kLevel = 5,
  kMaxDictionary = 16u << 20,
  kMinDictionary = 4u << 10,
};
}  // namespace

u32 CLZMARWFilter::DictionarySizeFor(u32 size) {
  // A 16 MiB dictionary costs some 190 MB and its set-up time on every call, even for a tiny
  // file; a dictionary larger than the data gains nothing.
  if (size <= kMinDictionary) return kMinDictionary;
  for (u32 d = kMinDictionary; d < kMaxDictionary; d <<= 1) {
    if (size <= d) return d;
    if (size <= d + d / 2) return d + d / 2;
  }
  return kMaxDictionary;
}

void CLZMARWFilter::Release() { delete this; }

u32 CLZMARWFilter::GetSaveSize(IBuffer* src) {
  if (src == nullptr) return 0;
  u32 length = static_cast<u32>(src->GetLength());
  return length <= kSmallSource ? kSmallSaveSize : kSaveSizeFactor * length;
}

i32 CLZMARWFilter::PreSave(IBuffer* src, IBuffer* dst) {
  if (src == nullptr || dst == nullptr || src->GetData() == nullptr || dst->GetData() == nullptr) {
    VfsLogSink(L"[vfs][CLZMARWFilter] PreSave param error!");
    return 0;
  }
  u32 length = static_cast<u32>(src->GetLength());
  size_t written = static_cast<size_t>(dst->GetCapacity());
  if (Lzma86_Encode(dst->GetData(), &written, src->GetData(), length, kLevel, DictionarySizeFor(length),
                    SZ_FILTER_AUTO) != SZ_OK) {
    VfsLogSink(L"[vfs][CLZMARWFilter] RWFilter PreSave error!");
    return 0;
  }
  return dst->SetLength(static_cast<i32>(written));
}

i32 CLZMARWFilter::PostLoad(IBuffer* src, IBuffer* dst) {
  if (src == nullptr || dst == nullptr || src->GetData() == nullptr || dst->GetData() == nullptr) {
    VfsLogSink(L"[vfs][CLZMARWFilter] PostLoad param error!");
    return 0;
  }
  SizeT stored = static_cast<SizeT>(src->GetLength());
  UInt64 unpacked = 0;
  if (Lzma86_GetUnpackSize(src->GetData(), stored, &unpacked) != SZ_OK) {
    VfsLogSink(L"[vfs][CLZMARWFilter] RWFilter PostLoad error!");
    return 0;
  }
  if (unpacked > static_cast<UInt64>(dst->GetCapacity())) return 0;
  // Decoding stops at the stated size; a stream that ends sooner (an end mark) is refused below
  // rather than handed on short.
  SizeT produced = static_cast<SizeT>(unpacked);
  if (Lzma86_Decode(dst->GetData(), &produced, src->GetData(), &stored) != SZ_OK) return 0;
  if (produced != static_cast<SizeT>(unpacked)) return 0;
  return dst->SetLength(static_cast<i32>(produced));
}

IRWFilter* CreateLZMARWFilter() { return new (std::nothrow) CLZMARWFilter(); }

}  // namespace Vorel
