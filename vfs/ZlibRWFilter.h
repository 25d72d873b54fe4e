#pragma once
#include "framework/CSWrapper.h"
#include "vorel/IRWFilter.h"

struct z_stream_s;

namespace Vorel {

// File data as a zlib stream (RFC 1950), nothing of our own around it.
class CZlibRWFilter final : public IRWFilter {
 public:
  CZlibRWFilter() = default;
  ~CZlibRWFilter();
  CZlibRWFilter(const CZlibRWFilter&) = delete;
  CZlibRWFilter& operator=(const CZlibRWFilter&) = delete;
  void Release() override;
  u32 GetSaveSize(IBuffer* src) override;
  i32 PreSave(IBuffer* src, IBuffer* dst) override;
  i32 PostLoad(IBuffer* src, IBuffer* dst) override;
  i32 SetKey(u8) override { return 0; }

 private:
  // One deflate state kept from call to call: setting it up costs more than compressing a small
  // file. Reset, it gives exactly the bytes compress() gives.
  z_stream_s* deflater_ = nullptr;
  CCSWrapper lock_;
};

}  // namespace Vorel
