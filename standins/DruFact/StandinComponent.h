#pragma once
#include "vorel/IComponent.h"

// The common operations for the stand-in's own components, which live as long as the process.
template <class I, Vorel::u32 kId>
class TStandinComponent : public I {
 public:
  Vorel::u32 GetComponentID() override { return kId; }
  Vorel::u32 GetImplFlag() override { return 1; }
  void Release(Vorel::i32) override {}
  Vorel::i32 IsAutoRelease() override { return autoRelease_; }
  void SetAutoRelease(Vorel::i32 flag) override { autoRelease_ = flag; }
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}

 private:
  Vorel::i32 autoRelease_ = 0;
};
