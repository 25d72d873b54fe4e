/*
 * Resolves a host name without blocking the caller: Lookup starts a thread, and the thread posts a
 * heap record to a hidden window that belongs to the component. The window procedure hands the
 * record to OnLookupResult, which fires the event and frees the record. A sequence number ties
 * each record to its Lookup, so an answer to a replaced request is dropped, and a timer reports
 * failure if no answer comes in time. Because the answer travels as a window message, the thread
 * that created the component has to run a message loop. A global list of live objects lets the
 * window procedure check its stored pointer before using it.
 */
#include "net/HostLookUp.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>

namespace Vorel {
namespace {

// Holds the objects that may still receive answers. The lock covers the list and not the objects
// in it, so a true from Contains holds only as long as the object is not finalised meanwhile.
class HostLookupLiveList {
 public:
  HostLookupLiveList() {
    if (!hasLock_) InitializeCriticalSection(&lock_);
    hasLock_ = 1;
  }
  ~HostLookupLiveList() {
    if (hasLock_) DeleteCriticalSection(&lock_);
    hasLock_ = 0;
  }
  void Add(CHostLookUp* p) {
    EnterCriticalSection(&lock_);
    list_.push_back(p);
    LeaveCriticalSection(&lock_);
  }
  // An absent pointer is no error, which matters because both ComponentFinalize and the destructor
  // call this.
  void Remove(CHostLookUp* p) {
    EnterCriticalSection(&lock_);
    list_.erase(std::remove(list_.begin(), list_.end(), p), list_.end());
    LeaveCriticalSection(&lock_);
  }
  bool Contains(CHostLookUp* p) {
    EnterCriticalSection(&lock_);
    bool found = std::find(list_.begin(), list_.end(), p) != list_.end();
    LeaveCriticalSection(&lock_);
    return found;
  }

 private:
  CRITICAL_SECTION lock_;
  u32 hasLock_ = 0;
  std::vector<CHostLookUp*> list_;
};

HostLookupLiveList g_live;
// Changed with interlocked calls because records are allocated on lookup threads and freed on the
// owner thread.
volatile LONG g_outstanding;
u32 g_timeoutMs = CHostLookUp::kLookupTimeoutMs;
HostResolverFn g_resolver = &gethostbyname;

// What a lookup thread owns: its own copy of the name, so that a newer Lookup cannot change it.
struct LookupJob {
  HWND window;
  u32 sequence;
  char host[260];
};

// The record starts zeroed, so it means "failed, no addresses" until the thread fills it in. Each
// record counted here must end in FreeResult, or the count stays too high.
HostLookupResult* NewResult(u32 sequence) {
  HostLookupResult* r = new (std::nothrow) HostLookupResult{};
  if (r == nullptr) return nullptr;
  r->sequence = sequence;
  InterlockedIncrement(&g_outstanding);
  return r;
}

void FreeResult(HostLookupResult* r) {
  if (r == nullptr) return;
  delete r;
  InterlockedDecrement(&g_outstanding);
}

// Takes IPv4 addresses only, at most kMaxHostAddresses of them; for another address type count
// stays 0.
void CopyHostAddresses(const hostent* entry, HostLookupResult* r) {
  if (entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list == nullptr) return;
  for (u32 i = 0; i < kMaxHostAddresses && entry->h_addr_list[i] != nullptr; ++i) {
    memcpy(&r->addresses[i], entry->h_addr_list[i], 4);
    r->count = i + 1;
  }
}

// A successful post hands the record to the window procedure, so the caller must not touch it
// afterwards. If the window is gone or the post fails, it is freed here.
void PostResult(HWND window, HostLookupResult* r, i32 code) {
  if (!IsWindow(window) || !PostMessageW(window, CHostLookUp::kResultMessage, reinterpret_cast<WPARAM>(r), code)) {
    FreeResult(r);
  }
}

DWORD WINAPI HostLookUpThreadProc(void* arg) {
  LookupJob* job = static_cast<LookupJob*>(arg);
  HostLookupResult* r = NewResult(job->sequence);
  if (r != nullptr) {
    i32 code = 0;
    u32 address = inet_addr(job->host);
    if (address != INADDR_NONE) {
      r->count = 1;
      r->addresses[0] = address;
      r->ok = 1;
    } else if (const hostent* entry = g_resolver(job->host)) {
      r->ok = 1;
      // The default resolver returns storage that Winsock owns for this thread, so the addresses
      // are copied before the thread ends.
      CopyHostAddresses(entry, r);
    } else {
      // The Winsock error is kept per thread, so it is read here and travels with the message.
      code = WSAGetLastError();
    }
    PostResult(job->window, r, code);
  }
  delete job;
  return 0;
}

}  // namespace

void SetHostLookupTimeoutForTest(u32 ms) { g_timeoutMs = ms != 0 ? ms : CHostLookUp::kLookupTimeoutMs; }
void SetHostResolverForTest(HostResolverFn resolver) { g_resolver = resolver != nullptr ? resolver : &gethostbyname; }
long HostLookupResultsOutstanding() { return g_outstanding; }

CHostLookUp::CHostLookUp() {
  g_live.Add(this);
  CreateRecvWindow();
}

CHostLookUp::~CHostLookUp() {
  g_live.Remove(this);
  WaitForThreads();
}

void CHostLookUp::CreateRecvWindow() {
  wchar_t name[31];
  _snwprintf(name, 30, L"HostRecvWindow%d", static_cast<int>(reinterpret_cast<INT_PTR>(this)));
  // _snwprintf writes no terminator when the text fills the given length.
  name[30] = L'\0';
  // The class name is made from the object's address. ComponentFinalize does not unregister it, so
  // an earlier object at the same address can have left its class behind.
  UnregisterClassW(name, nullptr);
  WNDCLASSW wc = {};
  wc.lpfnWndProc = &HostRecvWindowProc;
  wc.lpszClassName = name;
  RegisterClassW(&wc);
  window_ = CreateWindowExW(0, name, name, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                            nullptr, nullptr, nullptr);
  if (window_ == nullptr) {
    LogInfo(L"createwindow fail!\n");
    return;
  }
  // SetWindowLongPtrW returns the previous value, which is 0 for a new window; only a cleared last
  // error tells that from a failure.
  SetLastError(0);
  if (SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this)) == 0 && GetLastError() != 0) {
    LogInfo(L"setwindowlong fail!\n");
  }
}

void CHostLookUp::Lookup(const wchar_t* host) {
  VOREL_CALL_GUARD();
  // Raised even if no thread can be started, so answers to earlier requests are out of date from
  // here on.
  ++sequence_;
  LookupJob* job = new (std::nothrow) LookupJob{window_, sequence_, {}};
  bool fits = job != nullptr && host != nullptr && host[0] != L'\0' &&
              WideCharToMultiByte(CP_ACP, 0, host, -1, job->host, sizeof job->host, nullptr, nullptr) > 0;
  if (job != nullptr) memcpy(host_, job->host, sizeof host_);
  if (job != nullptr && !fits) {
    // No name can be made of it: answered as not found, from the window like any answer.
    delete job;
    HostLookupResult* r = NewResult(sequence_);
    if (r != nullptr) PostResult(window_, r, WSAHOST_NOT_FOUND);
  } else if (job != nullptr) {
    HANDLE thread = CreateThread(nullptr, 0, &HostLookUpThreadProc, job, 0, nullptr);
    if (thread == nullptr) delete job;  // the time-out answers
    // A null handle is passed on too: the previous thread still has to move to the earlier ones.
    KeepThread(thread);
  }
  DisarmTimer(kTimeoutTimer);
  timedOut_ = 0;
  ArmTimer(kTimeoutTimer, g_timeoutMs, &CHostLookUp::OnLookupTimeout);
}

// The latest thread stays in thread_; replaced ones are kept until they end.
void CHostLookUp::KeepThread(HANDLE thread) {
  // Tests without waiting and closes the handle of a thread that has ended, so a handle must not
  // be used after this returned true. remove_if calls it once per element, so no handle is closed
  // twice.
  auto done = [](HANDLE h) {
    if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
    CloseHandle(h);
    return true;
  };
  earlierThreads_.erase(std::remove_if(earlierThreads_.begin(), earlierThreads_.end(), done), earlierThreads_.end());
  if (thread_ != nullptr && !done(thread_)) earlierThreads_.push_back(thread_);
  thread_ = thread;
}

// Waits as long as the resolver takes. The threads post their answers instead of sending them, so
// they do not wait for this thread in turn.
void CHostLookUp::WaitForThreads() {
  if (thread_ != nullptr) earlierThreads_.push_back(thread_);
  thread_ = nullptr;
  for (HANDLE h : earlierThreads_) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
  earlierThreads_.clear();
}

LRESULT CALLBACK CHostLookUp::HostRecvWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kResultMessage) {
    CHostLookUp* self = reinterpret_cast<CHostLookUp*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    HostLookupResult* r = reinterpret_cast<HostLookupResult*>(wParam);
    if (self != nullptr && g_live.Contains(self)) {
      self->OnLookupResult(r, static_cast<i32>(lParam));
    } else {
      FreeResult(r);
    }
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Only the answer of the latest Lookup counts, and only before its time-out.
void CHostLookUp::OnLookupResult(HostLookupResult* r, i32 code) {
  VOREL_CALL_GUARD();
  if (r->sequence == sequence_ && !timedOut_) {
    // Disarmed before the event fires: a listener may call Lookup from its handler, and that new
    // timer must survive. The address array lies in the record and is gone once the handler has
    // returned and the record is freed.
    DisarmTimer(kTimeoutTimer);
    if (r->ok) {
      Fire(&IHostLookUpEvent::OnHostLookupSuccess, static_cast<const u32*>(r->addresses), static_cast<i32>(r->count));
    } else {
      Fire(&IHostLookUpEvent::OnHostLookupFail, code);
    }
  }
  FreeResult(r);
}

void CHostLookUp::OnLookupTimeout() {
  VOREL_CALL_GUARD();
  DisarmTimer(kTimeoutTimer);
  // Set before the event fires, so that a Lookup made by the listener can clear it again for its
  // own answer.
  timedOut_ = 1;
  Fire(&IHostLookUpEvent::OnHostLookupFail, 0);
}

void CHostLookUp::ComponentFinalize() {
  // The threads have to end first; one still running could post a record after the queue is
  // emptied below, and destroying the window would lose it.
  WaitForThreads();
  g_live.Remove(this);
  if (window_ != nullptr) {
    // Answers already queued are freed by the window procedure: this object is no longer listed.
    MSG msg;
    while (PeekMessageW(&msg, window_, kResultMessage, kResultMessage, PM_REMOVE)) DispatchMessageW(&msg);
    DestroyWindow(window_);
    window_ = nullptr;
  }
  DisarmTimer(kTimeoutTimer);
}

VOREL_REGISTER_COMPONENT(CHostLookUp);

}  // namespace Vorel
