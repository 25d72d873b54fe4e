#pragma once
#include "vorel/IComponent.h"
#include "vorel/IEvent.h"

namespace Vorel {

struct IHostLookUpEvent : IEvent {
  // addresses in network byte order, valid only during the call; count 0 to 20
  virtual void OnHostLookupSuccess(const u32* addresses, i32 count) = 0;  // 1
  virtual void OnHostLookupFail(i32 code) = 0;                            // 2: 0 after the time-out
};

// Resolves one host name to IPv4 addresses; the answer arrives on the owner thread.
struct IHostLookUp : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = 66 };
  virtual void Lookup(const wchar_t* host) = 0;  // 8
};

}  // namespace Vorel
