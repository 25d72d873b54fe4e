#pragma once
#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "vorel/IHostLookUp.h"

namespace Vorel {

// Gives a socket component a lazily created host-lookup component and a sink for its answers;
// the class C implements OnHostLookupSuccess and OnHostLookupFail.
template <class I, class C, u32 id, int a, int b>
class THostLookUpImpl : public TComponentImpl<I, C, id, a, b>, public IEventImpl<IHostLookUpEvent, 1> {
 public:
  ~THostLookUpImpl() override { ReleaseHostLookUp(); }

 protected:
  IHostLookUp* GetHostLookUp() {
    if (lookup_ == nullptr) {
      IHostLookUp* created = nullptr;
      if (this->CreateComponent(&created)) lookup_ = created;
    }
    return lookup_;
  }

  // Returns whether a lookup was started.
  bool LookupHost(const wchar_t* host) {
    IHostLookUp* lookup = GetHostLookUp();
    if (lookup == nullptr) return false;
    lookup->AddEventSink(Sink(), 0);
    lookup->Lookup(host);
    return true;
  }

  // A finalised object must not hear a late answer.
  void DetachHostLookUp() {
    if (lookup_ != nullptr) lookup_->RemoveEventSink(Sink());
  }

  void ReleaseHostLookUp() {
    if (lookup_ == nullptr) return;
    IHostLookUp* lookup = lookup_;
    lookup_ = nullptr;
    this->ReleaseComponent(&lookup);
  }

 private:
  IHostLookUpEvent* Sink() { return static_cast<IHostLookUpEvent*>(this); }

  IHostLookUp* lookup_ = nullptr;
};

}  // namespace Vorel
