#pragma once
#include "update/CommandParameter.h"

namespace Vorel {

// One operation of an interpreter's command table: parses the parameter into the number of paths
// its member takes and calls it. Invoke gives 0 when the member returned TRUE, -1 when the
// parameter did not parse or the member returned FALSE.
template <class C>
class InterpreterAdapter {
 public:
  enum : i32 { kNoParameter = 1, kOnePath = 2, kTwoPaths = 3, kThreePaths = 4 };
  typedef i32 (C::*Op0)();
  typedef i32 (C::*Op1)(const wchar_t*);
  typedef i32 (C::*Op2)(const wchar_t*, const wchar_t*);
  typedef i32 (C::*Op3)(const wchar_t*, const wchar_t*, const wchar_t*);

  InterpreterAdapter(C* owner, Op0 op) : owner_(owner), kind_(kNoParameter), op0_(op) {}
  InterpreterAdapter(C* owner, Op1 op) : owner_(owner), kind_(kOnePath), op1_(op) {}
  InterpreterAdapter(C* owner, Op2 op) : owner_(owner), kind_(kTwoPaths), op2_(op) {}
  InterpreterAdapter(C* owner, Op3 op) : owner_(owner), kind_(kThreePaths), op3_(op) {}
  virtual ~InterpreterAdapter() = default;

  virtual i32 Invoke(const wchar_t* parameter) {
    enum : i32 { kDone = 0, kFailed = -1 };
    if (owner_ == nullptr || parameter == nullptr) return kFailed;
    wchar_t paths[kCommandMaxPaths][kCommandPathChars] = {};
    i32 count = kind_ - kNoParameter;
    if (count > 0 && !ParseCommandPaths(parameter, count, paths)) return kFailed;
    i32 ok = 0;
    switch (kind_) {
      case kNoParameter: ok = op0_ ? (owner_->*op0_)() : 0; break;
      case kOnePath: ok = op1_ ? (owner_->*op1_)(paths[0]) : 0; break;
      case kTwoPaths: ok = op2_ ? (owner_->*op2_)(paths[0], paths[1]) : 0; break;
      case kThreePaths: ok = op3_ ? (owner_->*op3_)(paths[0], paths[1], paths[2]) : 0; break;
    }
    return ok ? kDone : kFailed;
  }

 private:
  C* owner_;
  i32 kind_;
  Op0 op0_ = nullptr;
  Op1 op1_ = nullptr;
  Op2 op2_ = nullptr;
  Op3 op3_ = nullptr;
};

}  // namespace Vorel
