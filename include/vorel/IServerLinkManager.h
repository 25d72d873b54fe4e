/*
 * Declares a link that is set up with a server list and then used by sending, while data and
 * failures come back through the event interface. Connecting has neither a call of its own nor a
 * success event.
 */
#pragma once
#include "vorel/IComponent.h"
#include "vorel/IEvent.h"
#include "vorel/SocketTypes.h"

namespace Vorel {

struct IServerLinkManagerEvent : IEvent {
  virtual void OnConnectFail(i32 error) = 0;                    // 1
  // A handler that needs the bytes later must copy them before it returns.
  virtual void OnDataArrive(const char* data, u32 length) = 0;  // 2: valid only during the call
  virtual void OnClosed(i32 error) = 0;                         // 3
};

// One lazily made link to the first server of a list that accepts.
struct IServerLinkManager : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = 323 };
  virtual i32 SetServerList(const ServerList* list) = 0;                     // 8
  virtual i32 SetSocketParam(const SocketParam* param) = 0;                  // 9
  virtual void SetPacketParam(i32 maxPacketLength, int16_t lengthWidth) = 0; // 10
  virtual void SendData(const char* data, u32 length) = 0;                   // 11
  virtual void Disconnect() = 0;                                             // 12
  virtual i32 GetCurrentServer(ServerInfo* out) = 0;                         // 13
};

struct IShortLinkManager : IServerLinkManager {
  enum : u32 { DefaultComponentID = 323 };
};

// Hides the inherited id 323, which the base shares with the short link, so the id depends on the
// static type it is read through.
struct ILongLinkManager : IServerLinkManager {
  enum : u32 { DefaultComponentID = 324 };
};

}  // namespace Vorel
