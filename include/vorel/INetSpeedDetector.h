#pragma once
#include <stddef.h>

#include "vorel/IComponent.h"
#include "vorel/IEvent.h"
#include "vorel/SocketTypes.h"

namespace Vorel {

// One probed server; the delay is 5000 and the load 100 until a reply says otherwise.
struct DetectedIP {
  wchar_t ip[16];
  u32 port;
  u32 delay;
  u32 load;
};

struct SortedIPArray {
  u32 count;
  DetectedIP entries[128];
};

// Input of Detect (slot 10): every address is probed on port 8000.
struct IPAddressTextList {
  i32 count;
  wchar_t ips[64][16];
};

struct NetSpeedProbe {
  u32 dwCmd;
  u16 ushSeq;
  u16 reserved;
  u32 dwTick;
  u32 dwFillData;
};

static_assert(sizeof(DetectedIP) == 44 && offsetof(DetectedIP, port) == 32, "DetectedIP layout");
static_assert(sizeof(SortedIPArray) == 4 + 128 * 44 && offsetof(SortedIPArray, entries) == 4, "SortedIPArray layout");
static_assert(sizeof(IPAddressTextList) == 4 + 64 * 32 && offsetof(IPAddressTextList, ips) == 4,
              "IPAddressTextList layout");
static_assert(sizeof(NetSpeedProbe) == 16 && offsetof(NetSpeedProbe, ushSeq) == 4 && offsetof(NetSpeedProbe, dwTick) == 8 &&
                  offsetof(NetSpeedProbe, dwFillData) == 12,
              "NetSpeedProbe layout");

struct INetSpeedDetectorEvent : IEvent {
  virtual void OnDetectReply(const wchar_t* ip, u16 port, u32 delay) = 0;  // 1
  virtual void OnDetectTimeout() = 0;                                       // 2
};

// Ranks servers by the delay and load of a UDP probe (component 39).
struct INetSpeedDetector : IComponent {
  enum : u32 { DefaultComponentID = 39 };
  virtual i32 Initialize(INetSpeedDetectorEvent* sink) = 0;                 // 8
  virtual i32 Finalize() = 0;                                               // 9
  virtual i32 Detect(const IPAddressTextList* list, u32 timeoutMs) = 0;     // 10
  virtual i32 Detect(const IPPortPacketList* list, u32 timeoutMs) = 0;      // 11
  virtual i32 GetSortedIPArray(SortedIPArray* out) = 0;                     // 12
};

}  // namespace Vorel
