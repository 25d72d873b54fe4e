#pragma once
#include <new>

#include "framework/ComponentRegistry.h"
#include "framework/VorelPtr.h"
#include "vorel/IComponent.h"
#include "vorel/IVorelComponentFactory.h"

namespace Vorel {

// Debug break of the framework: a debugger-output line, never the end of the process.
void ReportCallerError(const wchar_t* what, u32 componentId);

// Common operations of every component: id, release with deferred deletion, auto-release flag,
// finalise-once and the per-library singleton mode (b = 1).
template <class IXxx, class CXxx, u32 id, int a, int b>
class TComponentImpl : public IXxx, public TVorel<CXxx> {
 public:
  enum : u32 { ComponentID = id };

  u32 GetComponentID() override { return id; }
  u32 GetImplFlag() override { return 1; }
  void Release(i32 force) override {
    if (!SafeFlag()) return;
    if (singleton_ && !force) return;
    if (notFinalised_) {
      ComponentFinalize();
      this->ReleaseSharedComponents();
      notFinalised_ = 0;
    }
    if (callDepth_ != 0) return;
    IComponent* key = static_cast<IComponent*>(static_cast<IXxx*>(this));
    i32 notify = id != 361 ? 1 : 0;
    if (b && key == s_instance) s_instance = nullptr;  // a later create makes a fresh one
    delete static_cast<CXxx*>(this);
    RemoveLiveComponent(key, notify);
  }
  i32 IsAutoRelease() override { return autoRelease_; }
  void SetAutoRelease(i32 flag) override { autoRelease_ = flag; }
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}

  virtual void ComponentFinalize() = 0;
  virtual void GetRegistryPath(const wchar_t* requested, wchar_t* out, u32 capacity) {
    if (out == nullptr || capacity < 1) return;
    if (requested == nullptr || requested[0] == L'\0') {
      CopyRegistryPath(out, capacity);
      return;
    }
    // Cut to fit: a caller's buffer is never overrun.
    u32 i = 0;
    for (; requested[i] && i + 1 < capacity; ++i) out[i] = requested[i];
    out[i] = L'\0';
  }

  // Factory functions: a plain one makes a new object; a singleton one keeps a static instance.
  static IComponent* CreateInstance() {
    if (b) return Singleton();
    CXxx* p = new (std::nothrow) CXxx();
    return p ? static_cast<IComponent*>(static_cast<IXxx*>(p)) : nullptr;
  }

  // Placed at the start of guarded operations; the outermost guard performs a pending deletion.
  class _CallStackCounter {
   public:
    explicit _CallStackCounter(TComponentImpl* object) : object_(object) {
      if (!object_->notFinalised_) ReportCallerError(L"call on a finalized component", id);
      ++object_->callDepth_;
    }
    ~_CallStackCounter() {
      if (--object_->callDepth_ == 0 && !object_->notFinalised_) object_->Release(0);
    }
    _CallStackCounter(const _CallStackCounter&) = delete;
    _CallStackCounter& operator=(const _CallStackCounter&) = delete;

   private:
    TComponentImpl* object_;
  };

 protected:
  TComponentImpl() = default;
  ~TComponentImpl() override {
    if (notFinalised_ || callDepth_) ReportCallerError(L"component destroyed without Release", id);
  }
  bool IsFinalized() const { return notFinalised_ == 0; }

 private:
  static IComponent* Singleton() {
    if (s_instance != nullptr) return s_instance;
    CXxx* p = new (std::nothrow) CXxx();
    if (p == nullptr) return nullptr;
    s_instance = static_cast<IComponent*>(static_cast<IXxx*>(p));
    if (id != 361) {
      TVorelPtr<IVorelComponentFactory, 1> factory;
      if (factory) factory->RegisterSingleton(id, s_instance);
    }
    return s_instance;
  }

  static IComponent* s_instance;

  i32 notFinalised_ = 1;
  i32 callDepth_ = 0;
  i32 singleton_ = b;
  i32 autoRelease_ = 0;
};

template <class IXxx, class CXxx, u32 id, int a, int b>
IComponent* TComponentImpl<IXxx, CXxx, id, a, b>::s_instance = nullptr;

// One per component class, in its source file: stages (id, factory function) for the registry.
template <class CXxx>
struct TComponentRegistrar {
  TComponentRegistrar() { StageComponentFactory(CXxx::ComponentID, &CXxx::CreateInstance); }
};

}  // namespace Vorel

#define VOREL_REGISTER_COMPONENT(CXxx) \
  static ::Vorel::TComponentRegistrar<CXxx> s_registrar_##CXxx

#define VOREL_CALL_GUARD() _CallStackCounter _vorel_call_guard(this)
