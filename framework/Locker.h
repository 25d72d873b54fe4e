#pragma once

namespace Vorel {

// Scoped lock: holds the wrapper from construction to destruction when asked to.
template <class Wrapper>
class CLocker {
 public:
  explicit CLocker(Wrapper& wrapper, bool lock = true) : wrapper_(wrapper), locked_(lock) {
    if (locked_) wrapper_.Lock();
  }
  virtual ~CLocker() {
    if (locked_) wrapper_.Unlock();
  }
  CLocker(const CLocker&) = delete;
  CLocker& operator=(const CLocker&) = delete;

 private:
  Wrapper& wrapper_;
  bool locked_;
};

}  // namespace Vorel
