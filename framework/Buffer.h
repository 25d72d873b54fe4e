/*
 * Declares the buffer component, which owns its block from Init or Reserve until destruction.
 */
#pragma once
#include "framework/ComponentImpl.h"
#include "framework/LogClient.h"
#include "vorel/IBuffer.h"

namespace Vorel {

class CBuffer : public TComponentImpl<IBuffer, CBuffer, 256, 1, 0>, public TLogHelp<CBuffer, 256> {
 public:
  using TComponentImpl::Release;
  CBuffer() = default;
  ~CBuffer() override;
  i32 Init(i32 length, i32 size) override;
  void Release() override { Release(0); }
  i32 Reserve(i32 needed) override;
  i32 GetCapacity() override { return capacity_; }
  i32 GetLength() override { return length_; }
  i32 SetLength(i32 length) override;
  u8* GetData() override { return data_; }
  void ComponentFinalize() override {}

 private:
  u8* data_ = nullptr;
  // Stays between 0 and capacity_.
  i32 length_ = 0;
  // The block's usable size as the heap reports it, which can exceed what was asked for.
  i32 capacity_ = 0;
};

}  // namespace Vorel
