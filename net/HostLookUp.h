#pragma once
#include <winsock2.h>
#include <windows.h>

#include <vector>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/LogClient.h"
#include "framework/Timerable.h"
#include "net/SocketLibLockControl.h"
#include "vorel/IHostLookUp.h"

namespace Vorel {

enum : u32 { kMaxHostAddresses = 20 };

// Heap record of one answer, posted by a lookup thread and freed on the owner thread.
struct HostLookupResult {
  u32 ok;
  u32 count;
  u32 addresses[kMaxHostAddresses];  // network byte order
  u32 sequence;                      // which Lookup asked
};

// Resolves names on a thread per lookup; the answer or the 5 s time-out fires on the owner thread.
class CHostLookUp : public IEventProducerImpl<IHostLookUpEvent, TComponentImpl<IHostLookUp, CHostLookUp, 66, 1, 0>>,
                    public TLogHelp<CHostLookUp, 66>,
                    public CSocketLibLockControl,
                    public TTimerable<CHostLookUp, 0> {
 public:
  enum : UINT { kResultMessage = 1572 };
  enum : u32 { kTimeoutTimer = 1, kLookupTimeoutMs = 5000 };

  CHostLookUp();
  ~CHostLookUp() override;

  void Lookup(const wchar_t* host) override;
  void ComponentFinalize() override;

 private:
  static LRESULT CALLBACK HostRecvWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void CreateRecvWindow();
  void OnLookupResult(HostLookupResult* result, i32 code);
  void OnLookupTimeout();
  void KeepThread(HANDLE thread);
  void WaitForThreads();

  HANDLE thread_ = nullptr;
  HWND window_ = nullptr;
  char host_[260] = {};
  u32 timedOut_ = 0;
  u32 sequence_ = 0;
  std::vector<HANDLE> earlierThreads_;  // still resolving for lookups that were replaced
};

// Test hooks: the lookup time-out (0 restores 5,000 ms) and the resolver of the lookup threads
// (null restores gethostbyname).
typedef hostent*(WSAAPI* HostResolverFn)(const char* name);
void SetHostLookupTimeoutForTest(u32 ms);
void SetHostResolverForTest(HostResolverFn resolver);
// Answers allocated by lookup threads and not yet freed.
long HostLookupResultsOutstanding();

}  // namespace Vorel
