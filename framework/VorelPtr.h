/*
 * Gets components from the outside factory and manages their lifetime. TVorelPtr creates one by
 * id, loading the factory first if needed, and with n = 1 gives it back on destruction. TVorel
 * builds on it: shared components are created once per id and stay with the object, while
 * CreateComponent detaches a new one that the caller must pass to ReleaseComponent.
 */
#pragma once
#include <string.h>
#include <wchar.h>

#include <list>
#include <map>

#include "framework/ComponentRegistry.h"
#include "framework/FactoryLoader.h"
#include "vorel/IMemoryAllocator.h"
#include "vorel/IVorelComponentFactory.h"

namespace Vorel {

// Used here only as template arguments, so declarations are enough.
struct ILog;
struct IQeltMessageBox;

// Which loader a pointer type uses when the factory is not loaded yet.
template <class I>
struct FactoryLoadPolicy {
  static void Load(const wchar_t* path) { LoadComponentFactory(path); }
};
template <>
struct FactoryLoadPolicy<ILog> {
  // The path is ignored for this type; the loader goes by module name instead.
  static void Load(const wchar_t*) { LoadComponentFactoryByModuleName(nullptr); }
};
template <>
struct FactoryLoadPolicy<IQeltMessageBox> {
  static void Load(const wchar_t*) { LoadComponentFactoryByModuleName(nullptr); }
};

// Obtains a component from the outside factory; n = 1 owns it and hands it back on destruction.
template <class I, int n>
class TVorelPtr {
 public:
  TVorelPtr() { Acquire(nullptr, GetDefaultComponentID<I>()); }
  TVorelPtr(const wchar_t* registryPath, u32 id) { Acquire(registryPath, id); }
  virtual ~TVorelPtr() { Reset(); }
  TVorelPtr(const TVorelPtr&) = delete;
  TVorelPtr& operator=(const TVorelPtr&) = delete;

  operator I*() const { return component_; }
  I* operator->() const { return component_; }
  I* Get() const { return component_; }
  // Passes ownership to the caller: the destructor then finds null and releases nothing.
  I* Detach() {
    I* p = component_;
    component_ = nullptr;
    return p;
  }

 private:
  // On failure component_ stays null, so users must test the pointer before calling through it.
  void Acquire(const wchar_t* registryPath, u32 id) {
    wchar_t path[kPathChars];
    if (registryPath == nullptr || registryPath[0] == L'\0') {
      CopyRegistryPath(path, kPathChars);
    } else {
      wcsncpy(path, registryPath, kPathChars - 1);
      // wcsncpy writes no terminator when the source fills the count; a longer path is cut to
      // kPathChars - 1 characters.
      path[kPathChars - 1] = L'\0';
    }
    if (id == 0) DebugLine(L"[Vorel_Error] TVorelPtr with ComponentId = 0\n");
    if (ComponentFactory() == nullptr) FactoryLoadPolicy<I>::Load(path);
    IVorelComponentFactory* factory = ComponentFactory();
    if (factory == nullptr) return;
    component_ = static_cast<I*>(factory->CreateComponent(id, path));
    if (component_ != nullptr) component_->SetAutoRelease(n == 1 ? 0 : 1);
  }
  // Tries the factory first and falls back to the component's own Release when there is no factory
  // or it answers 0. component_ is cleared beforehand, so a nested call finds nothing to release
  // twice.
  void Reset() {
    if (n != 1 || component_ == nullptr) return;
    IComponent* c = component_;
    component_ = nullptr;
    IVorelComponentFactory* factory = ComponentFactory();
    if (factory == nullptr || factory->ReleaseComponent(c) == 0) c->Release(0);
  }

  I* component_ = nullptr;
};

// Per-object cache of collaborators keyed by component id, and memory through component 3.
template <class C>
class TVorel {
 public:
  typedef TVorelPtr<IComponent, 1> OwnedPtr;

  TVorel() = default;
  TVorel(const TVorel&) = delete;
  TVorel& operator=(const TVorel&) = delete;
  virtual ~TVorel() {
    for (OwnedPtr* p : owned_) delete p;
    owned_.clear();
    ReleaseSharedComponents();
  }

  template <class I>
  i32 GetSharedComponent(I** out, const wchar_t* registryPath = nullptr) {
    if (out == nullptr) return 0;
    IComponent* c = SharedById(GetDefaultComponentID<I>(), registryPath);
    if (c == nullptr) return 0;
    *out = static_cast<I*>(c);
    return 1;
  }

  template <class I>
  i32 CreateComponent(I** out, const wchar_t* registryPath = nullptr) {
    if (out == nullptr) return 0;
    TVorelPtr<I, 1> p(registryPath, GetDefaultComponentID<I>());
    if (!p) return 0;
    *out = p.Detach();
    return 1;
  }

  // Takes shared, owned and detached components alike, and returns 0 only for null. Releasing a
  // shared one drops its cache entry, so the next request for that id creates a new component.
  template <class I>
  i32 ReleaseComponent(I** pp) {
    if (pp == nullptr) return 0;
    IComponent* target = *pp;
    i32 result = 0;
    if (target != nullptr && (ReleaseFromShared(target) || ReleaseFromOwned(target))) {
      result = 1;
    } else if (target != nullptr) {
      target->Release(0);
      result = 1;
    }
    if (result) *pp = nullptr;
    return result;
  }

  // size counts bytes, not elements of T, and no constructor runs. The block goes back through
  // Free, which reaches the same cached allocator.
  template <class T>
  i32 Alloc(T** out, u32 size, i32 zeroFill, u32 ownerId) {
    IMemoryAllocator* memory = nullptr;
    if (out == nullptr || !GetSharedComponent(&memory)) return 0;
    void* block = memory->Alloc(ownerId, size);
    if (block == nullptr) return 0;
    if (zeroFill) memset(block, 0, size);
    *out = static_cast<T*>(block);
    return 1;
  }

  i32 Free(void* block) {
    IMemoryAllocator* memory = nullptr;
    if (!GetSharedComponent(&memory)) return 0;
    return memory->Free(block);
  }

  void ReleaseSharedComponents() {
    std::map<u32, OwnedPtr*> shared;
    // Emptying the member first keeps a call that comes back here during a release from changing
    // the map being walked.
    shared.swap(shared_);
    for (auto& entry : shared) delete entry.second;
  }

 protected:
  IComponent* SharedById(u32 id, const wchar_t* registryPath) {
    auto it = shared_.find(id);
    // registryPath matters only for the first request of an id; later ones get the cached
    // component whatever path they pass.
    if (it != shared_.end()) return *it->second;
    OwnedPtr* p = new OwnedPtr(registryPath, id);
    // A failed creation is not cached, so the next request tries again.
    if (!*p) {
      delete p;
      return nullptr;
    }
    shared_[id] = p;
    return *p;
  }

 private:
  bool ReleaseFromShared(IComponent* target) {
    for (auto it = shared_.begin(); it != shared_.end(); ++it) {
      if (it->second->Get() != target) continue;
      OwnedPtr* p = it->second;
      // The entry goes before Release, so a nested lookup cannot return the component being
      // released; p is copied first because erase invalidates the iterator.
      shared_.erase(it);
      DropWithoutHandBack(p)->Release(0);
      return true;
    }
    return false;
  }
  bool ReleaseFromOwned(IComponent* target) {
    for (auto it = owned_.begin(); it != owned_.end(); ++it) {
      if ((*it)->Get() != target) continue;
      OwnedPtr* p = *it;
      owned_.erase(it);
      DropWithoutHandBack(p)->Release(0);
      return true;
    }
    return false;
  }
  // Detaching first makes the wrapper's destructor skip the factory; the caller must then release
  // the returned component itself.
  static IComponent* DropWithoutHandBack(OwnedPtr* p) {
    IComponent* c = p->Detach();
    delete p;
    return c;
  }

  std::map<u32, OwnedPtr*> shared_;
  std::list<OwnedPtr*> owned_;
};

}  // namespace Vorel
