#include "framework/HiddenWindowPool.h"

#include <wchar.h>

#include <mutex>
#include <unordered_map>

#include "framework/SlimLock.h"

namespace Vorel {
namespace HiddenWindowPool {
namespace {

// A download thread needs about five at once; more than that per thread is not kept.
enum { kPerThread = 8, kParked = 64, kTitleChars = 32 };

thread_local bool t_keeps = false;

// A parked window keeps the title and procedure of its last owner: the next owner of the same
// kind takes it over without a round trip to the server for either.
struct Parked {
  HWND window;
  DWORD thread;
  WNDPROC proc;      // the procedure now in place
  WNDPROC original;  // the class's own
  DWORD style;
  wchar_t title[kTitleChars];
};

struct Pool {
  CRITICAL_SECTION lock;
  Parked parked[kParked];
  int count = 0;
  Pool() { InitializeCriticalSection(&lock); }
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

// Owners of the windows now taken, by window.
struct Owners {
  SlimLock lock;
  std::unordered_map<HWND, void*> of;
};

Owners& TheOwners() {
  static Owners owners;
  return owners;
}

void SetOwner(HWND window, void* owner) {
  Owners& owners = TheOwners();
  std::lock_guard<SlimLock> hold(owners.lock);
  if (owner != nullptr) {
    owners.of[window] = owner;
  } else {
    owners.of.erase(window);
  }
}

// A thread that ended took its windows with it; its entries only take room.
void DropDead(Pool& pool) {
  int kept = 0;
  for (int i = 0; i < pool.count; ++i) {
    if (IsWindow(pool.parked[i].window)) pool.parked[kept++] = pool.parked[i];
  }
  pool.count = kept;
}

bool Same(const Parked& p, const wchar_t* title, WNDPROC proc) { return p.proc == proc && wcscmp(p.title, title) == 0; }

// One of this thread's parked windows, one left by an owner of the same kind first, taken out of
// the pool; false when it has none.
bool TakeParked(DWORD thread, const wchar_t* title, WNDPROC proc, DWORD style, Parked* out) {
  Pool& pool = ThePool();
  bool found = false;
  EnterCriticalSection(&pool.lock);
  while (!found) {
    int pick = -1;
    for (int i = pool.count - 1; i >= 0; --i) {
      if (pool.parked[i].thread != thread || pool.parked[i].style != style) continue;
      bool same = Same(pool.parked[i], title, proc);
      if (pick < 0 || same) pick = i;
      if (same) break;
    }
    if (pick < 0) break;
    Parked p = pool.parked[pick];
    pool.parked[pick] = pool.parked[--pool.count];
    // A thread id can come back with a new thread: the window must still be this thread's.
    if (IsWindow(p.window) && GetWindowThreadProcessId(p.window, nullptr) == thread) {
      *out = p;
      found = true;
    }
  }
  LeaveCriticalSection(&pool.lock);
  return found;
}

bool Park(const Parked& entry) {
  Pool& pool = ThePool();
  bool parked = false;
  EnterCriticalSection(&pool.lock);
  int mine = 0;
  for (int i = 0; i < pool.count; ++i) mine += pool.parked[i].thread == entry.thread ? 1 : 0;
  if (pool.count == kParked) DropDead(pool);
  if (mine < kPerThread && pool.count < kParked) {
    pool.parked[pool.count++] = entry;
    parked = true;
  }
  LeaveCriticalSection(&pool.lock);
  return parked;
}

}  // namespace

void KeepOnThisThread() { t_keeps = true; }

HWND Take(const wchar_t* title, WNDPROC proc, void* owner, WNDPROC* previous, DWORD style) {
  if (title == nullptr) title = L"";
  Parked p;
  HWND window = nullptr;
  if (TakeParked(GetCurrentThreadId(), title, proc, style, &p)) {
    window = p.window;
    if (wcscmp(p.title, title) != 0) SetWindowTextW(window, title);
    if (p.proc != proc) SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc));
    *previous = p.original;
  } else {
    int at = (style & WS_POPUP) != 0 ? 0 : CW_USEDEFAULT;  // a pop-up has no default place
    window = CreateWindowExW(0, L"static", title, style, at, at, at, at, nullptr, nullptr, nullptr, nullptr);
    if (window == nullptr) return nullptr;
    *previous = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc)));
  }
  SetOwner(window, owner);
  return window;
}

void* Owner(HWND window) {
  Owners& owners = TheOwners();
  std::lock_guard<SlimLock> hold(owners.lock);
  auto it = owners.of.find(window);
  return it != owners.of.end() ? it->second : nullptr;
}

void GiveBack(HWND* window, WNDPROC previous, UINT_PTR timer) {
  HWND w = *window;
  *window = nullptr;
  if (w == nullptr) return;
  SetOwner(w, nullptr);
  if (timer != 0) KillTimer(w, timer);
  DWORD thread = GetCurrentThreadId();
  bool own = GetWindowThreadProcessId(w, nullptr) == thread;
  bool keep = own && t_keeps;
  if (own) {
    MSG msg;
    while (PeekMessageW(&msg, w, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  // Parked with the owner's procedure in place: with no owner in the user data it only frees what
  // a late message carries, as it did for the messages above.
  if (keep && previous != nullptr) {
    DWORD style = (GetWindowLongPtrW(w, GWL_STYLE) & WS_POPUP) != 0 ? WS_POPUP : 0;
    Parked p = {w, thread, reinterpret_cast<WNDPROC>(GetWindowLongPtrW(w, GWLP_WNDPROC)), previous, style, {}};
    int length = InternalGetWindowText(w, p.title, kTitleChars);
    // A title too long for the entry is set again by the next owner.
    if (length >= kTitleChars - 1) p.title[0] = L'\1';
    if (Park(p)) return;
  }
  if (previous != nullptr) SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
  DestroyWindow(w);
}

}  // namespace HiddenWindowPool
}  // namespace Vorel
