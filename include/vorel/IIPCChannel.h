#pragma once
#include <stddef.h>

#include "vorel/IComponent.h"
#include "vorel/IEvent.h"

namespace Vorel {

enum : u32 { kIPCNameChars = 260, IPCChannelQueuedMessage = 0x4445 };

struct IPCChannelNames {
  wchar_t ownName[kIPCNameChars];
  wchar_t peerName[kIPCNameChars];
};
static_assert(sizeof(IPCChannelNames) == 1040 && offsetof(IPCChannelNames, peerName) == 520, "IPCChannelNames layout");

// Blocks of bytes between processes through WM_COPYDATA to "static" windows titled with channel
// names (component 1068).
struct IIPCChannel : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = 1068 };
  virtual i32 Open(const IPCChannelNames* names) = 0;           // 8
  virtual void Send(const void* data, u32 size, u32 tag) = 0;  // 9
};

struct IIPCChannelEvent : IEvent {
  // The bytes are valid only during the call.
  virtual void OnReceiveData(const void* data, u32 size) = 0;  // 1
};

}  // namespace Vorel
